// Embedder interface, no-op embedder, embedding errors, the embedding cache
// and its file, the safetensors reader, the BERT configuration and the hub
// client's settings: everything that needs no model files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "embedding/bert_backend.h"
#include "embedding/bert_model.h"
#include "embedding/cache.h"
#include "embedding/compute_pool.h"
#include "embedding/error.h"
#include "embedding/hub.h"
#include "embedding/noop.h"
#include "embedding/safetensors.h"
#include "embedding/tokenizer.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// ---------------------------------------------------------------------------

TEST(EmbeddingError, DisplayTexts) {
  EXPECT_EQ(EmbeddingError::empty_text().message(), "empty text cannot be embedded");
  EXPECT_EQ(EmbeddingError::input_too_long(600, 512).message(), "input too long: 600 tokens exceeds max 512");
  EXPECT_EQ(EmbeddingError::model_load("x").message(), "failed to load model: x");
  EXPECT_EQ(EmbeddingError::tokenizer("y").message(), "tokenizer error: y");
  EXPECT_EQ(EmbeddingError::inference("mask mul: z").message(), "inference error: mask mul: z");
  const std::error_code enoent(ENOENT, std::generic_category());
  EXPECT_EQ(EmbeddingError::io(enoent).message(), "IO error: " + enoent.message());
  EXPECT_EQ(EmbeddingError::empty_text().kind(), EmbeddingError::EmptyText);
}

TEST(NoOpEmbedder, ZerosForAnyText) {
  NoOpEmbedder e;
  EXPECT_EQ(e.dimension(), 384u);
  EXPECT_EQ(e.model_id(), "noop");
  for (const char* text : {"", "   \t\n", "hello world"}) {
    auto v = e.embed(text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, std::vector<float>(384, 0.0f)) << text;
  }
  NoOpEmbedder empty(0);
  EXPECT_TRUE(empty.embed("x")->empty());
}

TEST(BertEmbedder, ModelIdNamesBackendAndRepository) {
  EXPECT_EQ(std::string(kLocalBackendName) + ":" + std::string(kLocalModelRepo),
            "local:sentence-transformers/all-MiniLM-L6-v2");
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" hello "), "hello");
  EXPECT_EQ(trim_white_space("\t\n\r\v\f hello\u00a0\u3000\u2029"), "hello");
  EXPECT_EQ(trim_white_space(" \u0085\u1680\u2000\u200a\u202f\u205f "), "");
  // U+200B (zero width space) and U+001C are not White_Space.
  EXPECT_EQ(trim_white_space("\u200bx\u200b"), "\u200bx\u200b");
  EXPECT_EQ(trim_white_space("\x1c" "x"), "\x1c" "x");
  EXPECT_EQ(trim_white_space("a b"), "a b");
  EXPECT_EQ(trim_white_space(""), "");
}

// ---------------------------------------------------------------------------
// Embedding cache

std::vector<float> vec(float a, std::size_t dim = 3) { return std::vector<float>(dim, a); }

TEST(EmbeddingCache, KeyIsXxh3OfTheBytes) {
  EXPECT_EQ(embedding_cache_key(""), 0x2D06800538D394C2ull);
  EXPECT_NE(embedding_cache_key("a"), embedding_cache_key("a "));
}

TEST(EmbeddingCache, CapacityZeroStoresNothing) {
  EmbeddingCache c(0, "m");
  EXPECT_FALSE(c.insert("a", vec(1)));
  EXPECT_FALSE(c.get("a").has_value());
  EXPECT_EQ(c.size(), 0u);
}

TEST(EmbeddingCache, LeastRecentlyUsedIsEvicted) {
  EmbeddingCache c(2, "m");
  c.insert("A", vec(1));
  c.insert("B", vec(2));
  ASSERT_TRUE(c.get("A").has_value());
  c.insert("C", vec(3));
  EXPECT_FALSE(c.get("B").has_value());
  EXPECT_EQ(*c.get("A"), vec(1));
  EXPECT_EQ(*c.get("C"), vec(3));
  EXPECT_EQ(c.keys(), (std::vector<std::uint64_t>{embedding_cache_key("A"), embedding_cache_key("C")}));
}

TEST(EmbeddingCache, ReplacingAKeyEvictsNothingAndMakesItNewest) {
  EmbeddingCache c(2, "m");
  c.insert("A", vec(1));
  c.insert("B", vec(2));
  EXPECT_TRUE(c.insert("A", vec(9)));
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(*c.get("B"), vec(2));  // B is now newest
  c.insert("C", vec(3));            // evicts A
  EXPECT_FALSE(c.get("A").has_value());
  EXPECT_EQ(*c.get("C"), vec(3));
}

TEST(EmbeddingCache, RefusesVectorsOfAnotherLength) {
  EmbeddingCache c(4, "m");
  EXPECT_TRUE(c.insert("a", vec(1, 3)));
  EXPECT_FALSE(c.insert("b", vec(1, 4)));
  EXPECT_FALSE(c.insert("a", vec(1, 2)));  // not even as a replacement
  EXPECT_EQ(*c.get("a"), vec(1, 3));
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.dim(), 3u);
}

TEST(EmbeddingCache, SaveLoadRoundTripKeepsOrder) {
  TempDir dir;
  EmbeddingCache c(2, "m");
  c.insert("A", {1.5f, -2.0f});
  c.insert("B", {3.0f, 4.25f});
  c.get("A");
  c.insert("C", {5.0f, 6.0f});  // evicts B; order A, C
  const fs::path path = dir.path() / "sub" / "embedding.cache";
  ASSERT_TRUE(c.save(path).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "sub" / "embedding.tmp"));

  const auto bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 20u + 2 * (8 + 8));
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "ORVIEMBC");
  std::uint32_t hdr[3];
  std::memcpy(hdr, bytes.data() + 8, 12);
  EXPECT_EQ(hdr[0], 1u);
  EXPECT_EQ(hdr[1], 2u);
  EXPECT_EQ(hdr[2], 2u);
  std::uint64_t first_key;
  std::memcpy(&first_key, bytes.data() + 20, 8);
  EXPECT_EQ(first_key, embedding_cache_key("A"));

  auto loaded = load_embedding_cache(path, 10, "m");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ((*loaded)->keys(), c.keys());
  EXPECT_EQ(*(*loaded)->get("A"), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(*(*loaded)->get("C"), (std::vector<float>{5.0f, 6.0f}));
  EXPECT_EQ((*loaded)->owner(), "m");
}

TEST(EmbeddingCache, EmptyCacheSavesTwentyBytes) {
  TempDir dir;
  EmbeddingCache c(10, "m");
  ASSERT_TRUE(c.save(dir.path() / "embedding.cache").has_value());
  const auto bytes = read_bytes(dir.path() / "embedding.cache");
  ASSERT_EQ(bytes.size(), 20u);
  std::uint32_t count, dim;
  std::memcpy(&count, bytes.data() + 12, 4);
  std::memcpy(&dim, bytes.data() + 16, 4);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(dim, 0u);
  auto loaded = load_embedding_cache(dir.path() / "embedding.cache", 10, "m");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)->size(), 0u);
}

TEST(EmbeddingCache, LoadKeepsTheNewestEntriesThatFit) {
  EmbeddingCache big(100, "m");
  for (int i = 0; i < 10; ++i) big.insert("t" + std::to_string(i), vec(static_cast<float>(i)));
  const auto image = big.image();
  auto loaded = parse_embedding_cache(image, 4, "m");
  ASSERT_TRUE(loaded.has_value());
  std::vector<std::uint64_t> want;
  for (int i = 6; i < 10; ++i) want.push_back(embedding_cache_key("t" + std::to_string(i)));
  EXPECT_EQ((*loaded)->keys(), want);
  auto none = parse_embedding_cache(image, 0, "m");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->size(), 0u);
}

TEST(EmbeddingCache, DamagedFilesLoadNothing) {
  EmbeddingCache c(10, "m");
  c.insert("a", vec(1));
  c.insert("b", vec(2));
  const auto good = c.image();
  using Kind = EmbeddingCacheFileError::Kind;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Kind kind;
  };
  std::vector<Case> cases;
  cases.push_back({"7 bytes", {good.begin(), good.begin() + 7}, Kind::UnexpectedEof});
  cases.push_back({"19 bytes", {good.begin(), good.begin() + 19}, Kind::UnexpectedEof});
  auto bad_magic = good;
  bad_magic[0] = 'X';
  cases.push_back({"magic", bad_magic, Kind::InvalidData});
  auto v2 = good;
  v2[8] = 2;
  cases.push_back({"version 2", v2, Kind::InvalidData});
  cases.push_back({"truncated entry", {good.begin(), good.end() - 1}, Kind::UnexpectedEof});
  auto huge_count = good;
  std::uint32_t big = 0xFFFFFFFFu;
  std::memcpy(huge_count.data() + 12, &big, 4);
  cases.push_back({"count too large", huge_count, Kind::UnexpectedEof});
  auto huge_dim = good;
  std::memcpy(huge_dim.data() + 16, &big, 4);
  cases.push_back({"dim too large", huge_dim, Kind::UnexpectedEof});
  for (const Case& k : cases) {
    auto r = parse_embedding_cache(k.bytes, 10, "m");
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(r.error().kind, k.kind) << k.name;
  }
  EXPECT_EQ(parse_embedding_cache(bad_magic, 10, "m").error().message, "invalid embedding cache magic");
  EXPECT_EQ(parse_embedding_cache(v2, 10, "m").error().message, "unsupported cache version: 2");
  // Trailing bytes are ignored.
  auto trailing = good;
  trailing.push_back(7);
  EXPECT_TRUE(parse_embedding_cache(trailing, 10, "m").has_value());
  // A file of another vector length is refused when the length is known.
  EXPECT_FALSE(parse_embedding_cache(good, 10, "m", 384).has_value());
  EXPECT_TRUE(parse_embedding_cache(good, 10, "m", 3).has_value());
  // A missing file is an I/O error.
  auto missing = load_embedding_cache("/nonexistent/embedding.cache", 10, "m");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::Io);
}

// An embedder that counts its calls.
class CountingEmbedder : public Embedder {
 public:
  CountingEmbedder(std::string id, std::size_t dim) : id_(std::move(id)), dim_(dim) {}
  EmbedResult<std::vector<float>> embed(std::string_view text) const override {
    ++calls;
    if (text.empty()) return unexpected(EmbeddingError::empty_text());
    return std::vector<float>(dim_, static_cast<float>(text.size()));
  }
  std::size_t dimension() const override { return dim_; }
  std::string model_id() const override { return id_; }
  mutable int calls = 0;

 private:
  std::string id_;
  std::size_t dim_;
};

TEST(EmbedCached, HitsSkipTheModelOnlyForTheOwningEmbedder) {
  CountingEmbedder model("local:m", 3);
  EmbeddingCache cache(10, "local:m");
  EXPECT_EQ(*embed_cached(model, &cache, "abc"), vec(3));
  EXPECT_EQ(*embed_cached(model, &cache, "abc"), vec(3));
  EXPECT_EQ(model.calls, 1);
  EXPECT_FALSE(embed_cached(model, &cache, "").has_value());  // errors are not cached
  EXPECT_EQ(cache.size(), 1u);

  // Another model never sees these vectors, nor stores its own here.
  CountingEmbedder other("local:other", 3);
  EXPECT_EQ(*embed_cached(other, &cache, "abc"), vec(3));
  EXPECT_EQ(other.calls, 1);
  EXPECT_EQ(cache.size(), 1u);

  // Same id, other length: bypassed.
  CountingEmbedder wide("local:m", 5);
  EXPECT_EQ(embed_cached(wide, &cache, "abc")->size(), 5u);
  EXPECT_EQ(wide.calls, 1);
}

TEST(EmbedCached, NoOpVectorsAreNeverCached) {
  NoOpEmbedder noop;
  EmbeddingCache cache(10, "noop");
  EXPECT_EQ(embed_cached(noop, &cache, "text")->size(), 384u);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(embed_cached(noop, nullptr, "text")->size(), 384u);
}

// ---------------------------------------------------------------------------
// Safetensors

std::vector<std::uint8_t> safetensors_image(const std::string& header, std::size_t data_len) {
  std::vector<std::uint8_t> out(8 + header.size() + data_len, 0);
  const std::uint64_t n = header.size();
  std::memcpy(out.data(), &n, 8);
  std::memcpy(out.data() + 8, header.data(), header.size());
  return out;
}

TEST(Safetensors, ReadsF32AndHalfTensors) {
  // A 2x2 F32 tensor, then 2 F16 values (1.0, -2.0) and 1 BF16 value (1.0);
  // header padded to 8 bytes so the floats are aligned.
  std::string header =
      R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]},)"
      R"("h":{"dtype":"F16","shape":[2],"data_offsets":[16,20]},"b":{"dtype":"BF16","shape":[1],"data_offsets":[20,22]}})";
  while ((8 + header.size()) % 8 != 0) header.push_back(' ');
  auto img = safetensors_image(header, 22);
  const std::size_t d = 8 + header.size();
  const float a[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  std::memcpy(img.data() + d, a, 16);
  const std::uint16_t h[2] = {0x3C00, 0xC000};
  std::memcpy(img.data() + d + 16, h, 4);
  const std::uint16_t b = 0x3F80;
  std::memcpy(img.data() + d + 20, &b, 2);
  auto f = SafetensorsFile::from_bytes(img);
  ASSERT_TRUE(f.has_value()) << f.error();
  auto t = (*f)->f32("a");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->shape, (std::vector<std::uint64_t>{2, 2}));
  EXPECT_EQ(t->data[3], 4.0f);
  EXPECT_EQ(t->owned, nullptr);  // used in place
  auto th = (*f)->f32("h");
  ASSERT_TRUE(th.has_value());
  EXPECT_EQ(th->data[0], 1.0f);
  EXPECT_EQ(th->data[1], -2.0f);
  EXPECT_EQ((*f)->f32("b")->data[0], 1.0f);
  EXPECT_FALSE((*f)->f32("missing").has_value());
}

TEST(Safetensors, DamagedHeadersAreRefusedBeforeAllocating) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"too short", {1, 2, 3}});
  {
    std::vector<std::uint8_t> v(16, 0);
    const std::uint64_t n = 1ull << 62;
    std::memcpy(v.data(), &n, 8);
    cases.push_back({"header length beyond file", v});
  }
  cases.push_back({"not JSON", safetensors_image("{nope", 0)});
  cases.push_back({"not an object", safetensors_image("[1]", 0)});
  cases.push_back({"offsets beyond data",
                   safetensors_image(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 2)});
  cases.push_back({"shape and bytes disagree",
                   safetensors_image(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", 4)});
  cases.push_back({"shape overflows",
                   safetensors_image(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", 4)});
  cases.push_back({"reversed offsets",
                   safetensors_image(R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[4,0]}})", 4)});
  cases.push_back({"unknown dtype",
                   safetensors_image(R"({"a":{"dtype":"Q4","shape":[1],"data_offsets":[0,1]}})", 1)});
  cases.push_back({"overlap",
                   safetensors_image(R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]},"b":{"dtype":"U8","shape":[2],"data_offsets":[1,3]}})", 3)});
  cases.push_back({"gap at end",
                   safetensors_image(R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]}})", 3)});
  for (const Case& c : cases) {
    EXPECT_FALSE(SafetensorsFile::from_bytes(c.bytes).has_value()) << c.name;
  }
  TempDir dir;
  write_bytes(dir.path() / "empty.safetensors", {});
  EXPECT_FALSE(SafetensorsFile::open(dir.path() / "empty.safetensors").has_value());
  EXPECT_FALSE(SafetensorsFile::open(dir.path() / "missing.safetensors").has_value());
}

// ---------------------------------------------------------------------------
// BERT configuration

constexpr const char* kConfig = R"({"hidden_act":"gelu","hidden_size":8,"intermediate_size":16,
  "layer_norm_eps":1e-12,"max_position_embeddings":16,"num_attention_heads":2,"num_hidden_layers":1,
  "type_vocab_size":2,"vocab_size":10,"position_embedding_type":"absolute","unknown_key":[1,2]})";

TEST(BertConfig, ParsesTheFieldsItNeeds) {
  auto c = parse_bert_config(kConfig);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->hidden_size, 8u);
  EXPECT_EQ(c->num_attention_heads, 2u);
  EXPECT_EQ(c->hidden_act, BertActivation::Gelu);
}

TEST(BertConfig, RefusesBrokenConfigurations) {
  auto edit = [](const std::string& from, const std::string& to) {
    std::string s = kConfig;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "{"},
      {"missing field", edit(R"("hidden_size":8,)", "")},
      {"zero size", edit(R"("hidden_size":8)", R"("hidden_size":0)")},
      {"huge size", edit(R"("vocab_size":10)", R"("vocab_size":99999999999)")},
      {"negative size", edit(R"("vocab_size":10)", R"("vocab_size":-1)")},
      {"heads do not divide", edit(R"("num_attention_heads":2)", R"("num_attention_heads":3)")},
      {"unknown activation", edit(R"("gelu")", R"("swish")")},
      {"relative positions", edit(R"("absolute")", R"("relative_key")")},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(parse_bert_config(text).has_value()) << name;
  }
  EXPECT_EQ(parse_bert_config(edit(R"("hidden_size":8,)", "")).error(), "missing field `hidden_size`");
}

TEST(BertModel, BuildChecksEveryWeightShape) {
  // Weights for the tiny configuration above, all zeros, except one tensor of
  // the wrong shape.
  auto config = parse_bert_config(kConfig);
  ASSERT_TRUE(config.has_value());
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> tensors = {
      {"embeddings.word_embeddings.weight", {10, 8}},
      {"embeddings.position_embeddings.weight", {16, 8}},
      {"embeddings.token_type_embeddings.weight", {2, 8}},
      {"embeddings.LayerNorm.weight", {8}},
      {"embeddings.LayerNorm.bias", {8}}};
  const std::string p = "encoder.layer.0.";
  for (const char* n : {"attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense"}) {
    tensors.push_back({p + n + ".weight", {8, 8}});
    tensors.push_back({p + n + ".bias", {8}});
  }
  tensors.push_back({p + "attention.output.LayerNorm.weight", {8}});
  tensors.push_back({p + "attention.output.LayerNorm.bias", {8}});
  tensors.push_back({p + "intermediate.dense.weight", {16, 8}});
  tensors.push_back({p + "intermediate.dense.bias", {16}});
  tensors.push_back({p + "output.dense.weight", {8, 16}});
  tensors.push_back({p + "output.dense.bias", {8}});
  tensors.push_back({p + "output.LayerNorm.weight", {8}});
  tensors.push_back({p + "output.LayerNorm.bias", {8}});

  auto make = [&](std::size_t broken) {
    JsonObject header;
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
      auto shape = tensors[i].second;
      if (i == broken) shape.back() += 1;
      std::uint64_t n = 4;
      JsonArray dims;
      for (auto d : shape) {
        n *= d;
        dims.push_back(d);
      }
      header.insert_or_assign(tensors[i].first,
                              JsonObject{{"dtype", "F32"}, {"shape", dims}, {"data_offsets", JsonArray{at, at + n}}});
      at += n;
    }
    std::string text = to_json_string(JsonValue(header));
    while ((8 + text.size()) % 8 != 0) text.push_back(' ');
    return safetensors_image(text, at);
  };
  const auto good = make(SIZE_MAX);
  auto file = SafetensorsFile::from_bytes(good);
  ASSERT_TRUE(file.has_value()) << file.error();
  auto model = BertModel::build(std::shared_ptr<const SafetensorsFile>(std::move(*file)), *config);
  ASSERT_TRUE(model.has_value()) << model.error();
  // All-zero weights: the forward pass runs and yields zeros (layer norm of a
  // constant row with zero gain).
  BertWorkspace ws;
  std::vector<float> out;
  const std::vector<std::uint32_t> ids = {1, 2, 3}, types = {0, 0, 0}, mask = {1, 1, 1};
  ASSERT_TRUE((*model)->forward(ids, types, mask, ws, out).has_value());
  EXPECT_EQ(out, std::vector<float>(3 * 8, 0.0f));
  const std::vector<std::uint32_t> bad_ids = {1, 10, 3};
  EXPECT_FALSE((*model)->forward(bad_ids, types, mask, ws, out).has_value());

  const auto broken = make(7);
  auto bfile = SafetensorsFile::from_bytes(broken);
  ASSERT_TRUE(bfile.has_value());
  auto bmodel = BertModel::build(std::shared_ptr<const SafetensorsFile>(std::move(*bfile)), *config);
  ASSERT_FALSE(bmodel.has_value());
  EXPECT_NE(bmodel.error().find("shape mismatch"), std::string::npos) << bmodel.error();
}

// ---------------------------------------------------------------------------
// Compute pool

TEST(ComputePool, RunsEveryTaskExactlyOncePerRun) {
  for (unsigned threads : {1u, 2u, 8u}) {
    ComputePool pool(threads);
    EXPECT_EQ(pool.size(), threads);
    for (std::size_t n : {0u, 1u, 3u, 1000u}) {
      for (int round = 0; round < 50; ++round) {
        std::vector<std::atomic<int>> hits(n);
        pool.run(n, [&](std::size_t i) { hits[i].fetch_add(1); });
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << threads << " " << n << " " << i;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Hub settings

TEST(HubOptions, FromEnvironment) {
  using Env = std::map<std::string, std::string>;
  auto resolve = [](const Env& env) {
    return HubOptions::from_environment([&env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
  };
  auto home = resolve({{"HOME", "/home/u"}});
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(home->cache_dir, fs::path("/home/u/.cache/huggingface/hub"));
  EXPECT_EQ(*home->token_path, fs::path("/home/u/.cache/huggingface/token"));
  EXPECT_EQ(home->endpoint, "https://huggingface.co");
  EXPECT_FALSE(home->offline);

  auto hf_home = resolve({{"HOME", "/home/u"}, {"HF_HOME", "/data/hf"}, {"HF_ENDPOINT", "http://127.0.0.1:8080/"},
                          {"HF_HUB_OFFLINE", "1"}});
  ASSERT_TRUE(hf_home.has_value());
  EXPECT_EQ(hf_home->cache_dir, fs::path("/data/hf/hub"));
  EXPECT_EQ(*hf_home->token_path, fs::path("/data/hf/token"));
  EXPECT_EQ(hf_home->endpoint, "http://127.0.0.1:8080");
  EXPECT_TRUE(hf_home->offline);

  auto explicit_cache = resolve({{"HOME", "/home/u"}, {"HF_HUB_CACHE", "/c"}, {"HF_TOKEN_PATH", "/t"}});
  EXPECT_EQ(explicit_cache->cache_dir, fs::path("/c"));
  EXPECT_EQ(*explicit_cache->token_path, fs::path("/t"));

  auto xdg = resolve({{"XDG_CACHE_HOME", "/x"}});
  EXPECT_EQ(xdg->cache_dir, fs::path("/x/huggingface/hub"));
}

TEST(HubClient, RefusesUnsafeNamesAndBadEndpoints) {
  TempDir dir;
  HubOptions o;
  o.cache_dir = dir.path();
  o.offline = true;
  auto client = HubClient::create(o);
  ASSERT_TRUE(client.has_value());
  for (const char* f : {"../x", "/etc/passwd", "a/../../b", "", "a\\b", "a//b"}) {
    EXPECT_FALSE((*client)->get("org/name", "main", f).has_value()) << f;
  }
  EXPECT_FALSE((*client)->get("../name", "main", "config.json").has_value());
  EXPECT_FALSE((*client)->get("org/name", "..", "config.json").has_value());
  auto offline = (*client)->get("org/name", "main", "config.json");
  ASSERT_FALSE(offline.has_value());
  EXPECT_NE(offline.error().find("offline"), std::string::npos);

  for (const char* e : {"ftp://host", "not a url", "file:///etc"}) {
    o.endpoint = e;
    EXPECT_FALSE(HubClient::create(o).has_value()) << e;
  }
}

TEST(BertEmbedder, MissingFilesFailWithTheirStep) {
  TempDir dir;
  BertEmbedderOptions o;
  HubOptions hub;
  hub.cache_dir = dir.path();
  hub.offline = true;
  o.hub = hub;
  auto e = BertEmbedder::create(o);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), EmbeddingError::ModelLoad);
  EXPECT_TRUE(e.error().message().starts_with("failed to load model: config.json download failed: "))
      << e.error().message();

  auto io = BertEmbedder::from_files(dir.path() / "config.json", dir.path() / "tokenizer.json",
                                     dir.path() / "model.safetensors");
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().kind(), EmbeddingError::Io);
  EXPECT_EQ(io.error().os_error().value(), ENOENT);
}

// ---------------------------------------------------------------------------
// Tokenizer on a small definition of the same shape as the model's

std::string tiny_tokenizer(const std::string& post_processor, const std::string& extra_added = "") {
  return R"({"version":"1.0","truncation":null,"padding":null,
    "added_tokens":[{"id":0,"content":"[PAD]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
      {"id":1,"content":"[UNK]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
      {"id":2,"content":"[CLS]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
      {"id":3,"content":"[SEP]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
      {"id":4,"content":"[MASK]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true})" +
         extra_added + R"(],
    "normalizer":{"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true},
    "pre_tokenizer":{"type":"BertPreTokenizer"},
    "post_processor":)" + post_processor + R"(,
    "decoder":null,
    "model":{"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##","max_input_chars_per_word":10,
      "vocab":{"[PAD]":0,"[UNK]":1,"[CLS]":2,"[SEP]":3,"[MASK]":4,"hello":5,"world":6,"un":7,"##aff":8,"##able":9,
               "!":10,",":11,"cafe":12,"中":13,"$":14,"i":15,"̇":16,"[":17,"]":18}}})";
}

const std::string kTemplate = R"({"type":"TemplateProcessing",
  "single":[{"SpecialToken":{"id":"[CLS]","type_id":0}},{"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"[SEP]","type_id":0}}],
  "pair":[],"special_tokens":{"[CLS]":{"id":"[CLS]","ids":[2],"tokens":["[CLS]"]},"[SEP]":{"id":"[SEP]","ids":[3],"tokens":["[SEP]"]}}})";

TEST(Tokenizer, NormalizesSplitsAndPiecesWords) {
  auto tok = Tokenizer::from_json(tiny_tokenizer(kTemplate));
  ASSERT_TRUE(tok.has_value()) << tok.error();
  struct Case {
    const char* text;
    std::vector<std::uint32_t> ids;
  };
  const std::vector<Case> cases = {
      {"Hello, WORLD!", {2, 5, 11, 6, 10, 3}},
      {"unaffable", {2, 7, 8, 9, 3}},             // greedy longest pieces
      {"unaffx", {2, 1, 3}},                      // a word that cannot be pieced is one [UNK]
      {"Café	world", {2, 12, 6, 3}},             // accents stripped, tab is white space
      {"hello​world", {2, 1, 3}},      // format and control characters removed: "helloworld"
      {"中world", {2, 13, 6, 3}},                 // CJK ideographs stand alone
      {"$hello", {2, 14, 5, 3}},                  // ASCII symbols are punctuation
      {"hello [MASK] world", {2, 5, 4, 6, 3}},    // special tokens matched in the raw text
      {"[mask]", {2, 17, 1, 18, 3}},              // but only as written
      {"İ", {2, 15, 3}},                          // decomposed, its dot stripped, lower-cased
      {"unaffableaff!", {2, 1, 10, 3}},           // pieces, but more than 10 characters: [UNK]
      {"", {2, 3}},
  };
  for (const Case& c : cases) {
    auto enc = (*tok)->encode(c.text, true);
    ASSERT_TRUE(enc.has_value()) << c.text;
    EXPECT_EQ(enc->ids, c.ids) << c.text;
    EXPECT_EQ(enc->type_ids, std::vector<std::uint32_t>(c.ids.size(), 0u));
  }
  EXPECT_EQ((*tok)->encode("hello", false)->ids, (std::vector<std::uint32_t>{5}));
  EXPECT_FALSE((*tok)->encode(std::string("bad \xff utf8"), true).has_value());
}

TEST(Tokenizer, TruncationKeepsRoomForSpecialTokens) {
  auto tok = Tokenizer::from_json(tiny_tokenizer(kTemplate));
  ASSERT_TRUE(tok.has_value());
  TruncationParams p;
  p.max_length = 4;
  ASSERT_TRUE((*tok)->set_truncation(p).has_value());
  EXPECT_EQ((*tok)->encode("hello world hello world", true)->ids, (std::vector<std::uint32_t>{2, 5, 6, 3}));
  EXPECT_EQ((*tok)->encode("hello world hello world", false)->ids, (std::vector<std::uint32_t>{5, 6, 5, 6}));
  p.direction = TruncationParams::Direction::Left;
  ASSERT_TRUE((*tok)->set_truncation(p).has_value());
  EXPECT_EQ((*tok)->encode("hello world world hello", true)->ids, (std::vector<std::uint32_t>{2, 6, 5, 3}));
  p.max_length = 1;
  EXPECT_FALSE((*tok)->set_truncation(p).has_value());
}

TEST(Tokenizer, BertProcessingAndUnsupportedDefinitions) {
  auto bert = Tokenizer::from_json(tiny_tokenizer(R"({"type":"BertProcessing","sep":["[SEP]",3],"cls":["[CLS]",2]})"));
  ASSERT_TRUE(bert.has_value()) << bert.error();
  EXPECT_EQ((*bert)->encode("hello", true)->ids, (std::vector<std::uint32_t>{2, 5, 3}));

  auto edit = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string base = tiny_tokenizer(kTemplate);
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"not json", "{"},
      {"BPE model", edit(base, R"("type":"WordPiece")", R"("type":"BPE")")},
      {"other normalizer", edit(base, R"("type":"BertNormalizer")", R"("type":"NFC")")},
      {"other pre-tokenizer", edit(base, R"("type":"BertPreTokenizer")", R"("type":"Metaspace")")},
      {"unk missing", edit(base, R"("unk_token":"[UNK]")", R"("unk_token":"<unk>")")},
      {"huge id", edit(base, R"("world":6)", R"("world":4000000000)")},
      {"stripping added token", tiny_tokenizer(kTemplate, R"(,{"id":5,"content":"hello","lstrip":true})")},
  };
  for (const auto& [name, text] : bad) EXPECT_FALSE(Tokenizer::from_json(text).has_value()) << name;
}

}  // namespace
}  // namespace halvane
