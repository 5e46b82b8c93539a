// Lz4BlockEncoder: chunks compressed one at a time and joined into one raw
// block that the plain LZ4 decoder reads back in one call.
#include <gtest/gtest.h>
#include <lz4.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sstable/lz4_stream.h"

namespace halvane {
namespace {

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rnd(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rnd());
  return s;
}

// Records of JSON much like a table's text, each a few hundred bytes.
std::string json_records(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += R"({"event_id":"0190a3c2-7b1e-7c3d-8f00-)" + std::to_string(100000000000 + i) +
         R"(","tenant_id":"t)" + std::to_string(i % 4) +
         R"(","payload":{"text":"observation )" + std::to_string(i) +
         R"(: the build finished, the tests passed"},"tags":["build","step-)" +
         std::to_string(i % 50) + R"("]})";
  }
  return s + "]";
}

// The block for `text` given in pieces of `piece` bytes, compressed in
// chunks of `chunk` bytes (on the encoder's helper thread or not).
std::string encode(const std::string& text, size_t chunk, size_t piece, bool background = false) {
  std::string block;
  Lz4BlockEncoder enc(
      [&](std::string_view b) -> SstResult<void> {
        block.append(b);
        return {};
      },
      chunk, background);
  for (size_t at = 0; at < text.size(); at += piece) {
    EXPECT_TRUE(enc.append(std::string_view(text).substr(at, piece)).has_value());
  }
  EXPECT_TRUE(enc.finish().has_value());
  EXPECT_EQ(enc.text_bytes(), text.size());
  EXPECT_EQ(enc.block_bytes(), block.size());
  return block;
}

// Decodes with the plain one-call decoder into room of exactly the text's
// length (its end-of-block checks are strictest there) and into more room.
void expect_decodes_to(const std::string& block, const std::string& text) {
  for (size_t extra : {size_t{0}, size_t{100}}) {
    std::string out(text.size() + extra, '\0');
    const int n = LZ4_decompress_safe(block.data(), out.data(), static_cast<int>(block.size()),
                                      static_cast<int>(out.size()));
    ASSERT_EQ(n, static_cast<int>(text.size())) << "room " << out.size();
    out.resize(static_cast<size_t>(n));
    ASSERT_TRUE(out == text);
  }
}

TEST(Lz4BlockEncoder, ChunkBoundariesAnywhereGiveOneValidBlock) {
  const std::string records = json_records(3000);  // ~400 KB
  const std::string noise = random_bytes(300'000, 7);
  const std::string noise_then_text = random_bytes(70'000, 9) + records;
  // A run of noise repeated: the second copy matches back into chunks
  // before the one being compressed.
  const std::string repeat = random_bytes(50'000, 11);
  const std::string repeated = repeat + repeat + repeat;
  struct Case {
    const char* name;
    const std::string& text;
  };
  const std::string empty, brackets = "[]", twelve = "abcdefghijkl";
  const Case cases[] = {
      {"empty text", empty},
      {"an empty table's text", brackets},
      {"shorter than any match can be", twelve},
      {"records straddling chunks", records},
      {"incompressible: every chunk literals only", noise},
      {"literals carried over many chunks, then matches", noise_then_text},
      {"matches reaching into earlier chunks", repeated},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{13}, size_t{4096}, size_t{65'537},
                         Lz4BlockEncoder::kDefaultChunk}) {
      if (chunk < 4096 && c.text.size() > 20'000) continue;  // slow and says nothing new
      for (size_t piece : {size_t{3}, size_t{1} << 20}) {
        SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk) + ", piece " +
                     std::to_string(piece));
        const std::string block = encode(c.text, chunk, piece);
        expect_decodes_to(block, c.text);
        // The same bytes when the chunks are compressed in the background.
        EXPECT_TRUE(encode(c.text, chunk, piece, /*background=*/true) == block);
      }
    }
  }
}

TEST(Lz4BlockEncoder, SmallInputsStillCompressAndMatchesCrossChunks) {
  // Small chunks and a small text: records straddle many chunk ends.
  const std::string text = json_records(40);
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{1000}}) {
    SCOPED_TRACE(chunk);
    expect_decodes_to(encode(text, chunk, 5), text);
  }
  // The empty text is the one-byte block any LZ4 compressor makes.
  char one[16];
  const int n = LZ4_compress_default("", one, 0, sizeof one);
  EXPECT_EQ(encode("", 1, 1), std::string(one, static_cast<size_t>(n)));
  // A repeat of a chunk's text is found from the next chunk: the block of
  // three copies is barely larger than one copy.
  const std::string once = random_bytes(40'000, 3);
  const std::string block = encode(once + once + once, 40'000, 40'000);
  EXPECT_LT(block.size(), once.size() + once.size() / 10);
  // Table text compresses about as well as in one call.
  const std::string records = json_records(3000);
  std::string whole(static_cast<size_t>(LZ4_compressBound(static_cast<int>(records.size()))), '\0');
  const int c = LZ4_compress_default(records.data(), whole.data(), static_cast<int>(records.size()),
                                     static_cast<int>(whole.size()));
  EXPECT_LT(encode(records, Lz4BlockEncoder::kDefaultChunk / 16, 4096).size(),
            static_cast<size_t>(c) + static_cast<size_t>(c) / 20);
}

TEST(Lz4BlockEncoder, ASinkErrorEndsTheBlock) {
  const std::string text = json_records(100);
  {
    Lz4BlockEncoder enc([](std::string_view) -> SstResult<void> {
      return unexpected(SstError::io("disk full"));
    }, 1024);
    auto appended = enc.append(text);
    ASSERT_FALSE(appended.has_value());
    EXPECT_NE(appended.error().message().find("disk full"), std::string::npos);
  }
  {
    // In the background the error comes back from a later hand-over, at
    // the latest from finish(), and every call after it fails too.
    int calls = 0;
    Lz4BlockEncoder enc([&calls](std::string_view) -> SstResult<void> {
      if (++calls > 3) return unexpected(SstError::io("disk full"));
      return {};
    }, 1024, /*background=*/true);
    SstResult<void> first_failure;
    for (size_t at = 0; at < text.size() && first_failure; at += 100) {
      first_failure = enc.append(std::string_view(text).substr(at, 100));
    }
    if (first_failure) first_failure = enc.finish();
    ASSERT_FALSE(first_failure.has_value());
    EXPECT_NE(first_failure.error().message().find("disk full"), std::string::npos);
    EXPECT_FALSE(enc.append("x").has_value());
  }
  Lz4BlockEncoder done([](std::string_view) -> SstResult<void> { return {}; });
  ASSERT_TRUE(done.finish().has_value());
  EXPECT_FALSE(done.append("x").has_value());
  EXPECT_FALSE(done.finish().has_value());
}

}  // namespace
}  // namespace halvane
