#include "sstable/lz4_stream.h"

#include <cstring>
#include <lz4.h>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace halvane {

namespace {

constexpr size_t kDictBytes = 64 * 1024;

// The parts of one chunk's compressed output the join needs.
struct ChunkSequences {
  // The first sequence, when it is not the last: its token, its literals,
  // and where its match part (offset and match-length bytes) starts.
  bool has_match = false;
  uint8_t first_token = 0;
  std::string_view first_literals;
  const char* first_match = nullptr;
  // The last sequence (literals only): where it starts and its literals.
  const char* last_start = nullptr;
  std::string_view last_literals;
};

// Walks the sequences of a block the compressor just made. The walk trusts
// the block's form (it is the compressor's own output) but never reads past
// its end.
SstResult<ChunkSequences> sequences_of(const char* block, size_t len) {
  const auto* p = reinterpret_cast<const uint8_t*>(block);
  const auto* const end = p + len;
  auto fault = [] {
    return unexpected(SstError::compress("compressor output is not a well-formed block"));
  };
  ChunkSequences out;
  bool first = true;
  while (p < end) {
    const auto* const start = p;
    const uint8_t token = *p++;
    size_t literals = token >> 4;
    if (literals == 15) {
      uint8_t b;
      do {
        if (p >= end) return fault();
        b = *p++;
        literals += b;
      } while (b == 255);
    }
    if (static_cast<size_t>(end - p) < literals) return fault();
    const std::string_view lit(reinterpret_cast<const char*>(p), literals);
    p += literals;
    if (p == end) {
      out.last_start = reinterpret_cast<const char*>(start);
      out.last_literals = lit;
      return out;
    }
    if (first) {
      out.has_match = true;
      out.first_token = token;
      out.first_literals = lit;
      out.first_match = reinterpret_cast<const char*>(p);
      first = false;
    }
    if (end - p < 2) return fault();
    p += 2;  // offset
    if ((token & 15) == 15) {
      uint8_t b;
      do {
        if (p >= end) return fault();
        b = *p++;
      } while (b == 255);
    }
  }
  return fault();  // no literals-only sequence at the end
}

// A token's literal-length field and the bytes that extend it.
void put_literal_length(std::string& out, uint8_t match_nibble, size_t literals) {
  if (literals < 15) {
    out.push_back(static_cast<char>((literals << 4) | match_nibble));
    return;
  }
  out.push_back(static_cast<char>(0xF0 | match_nibble));
  size_t rest = literals - 15;
  for (; rest >= 255; rest -= 255) out.push_back(static_cast<char>(255));
  out.push_back(static_cast<char>(rest));
}

}  // namespace

struct Lz4BlockEncoder::State {
  Sink sink;
  size_t chunk;
  LZ4_stream_t* stream = LZ4_createStream();
  std::vector<char> input;  // the text not yet compressed (the caller's)
  size_t filled = 0;
  // Compression state: the worker's while a chunk is handed over, else the
  // caller's.
  std::vector<char> output;
  std::vector<char> dict;
  // The last literals of the chunks so far, not yet written: they open the
  // next sequence.
  std::string carried;
  std::string head;  // reused: a joined sequence's token and length bytes
  uint64_t text = 0;
  std::atomic<uint64_t> block{0};
  bool finished = false;

  // The background worker, when there is one.
  std::optional<std::thread> worker;
  std::mutex mu;  // guards the four below
  std::condition_variable cv;
  std::vector<char> handed;  // a full chunk for the worker
  size_t handed_len = 0;     // 0: the worker is idle
  bool stop = false;
  std::optional<SstError> failed;  // the first error of a chunk in the background
  std::atomic<bool> broken{false};  // set with `failed`, read without the lock

  State(Sink s, size_t c, bool background)
      : sink(std::move(s)),
        chunk(c == 0 ? 1 : c),
        input(chunk),
        output(static_cast<size_t>(LZ4_compressBound(static_cast<int>(chunk)))),
        dict(kDictBytes) {
    if (!background) return;
    try {
      handed.resize(chunk);
      worker.emplace([this] { work(); });
    } catch (const std::exception&) {
      // no second buffer or thread to be had: chunks are compressed inline
      worker.reset();
    }
  }
  ~State() {
    end_worker();
    LZ4_freeStream(stream);
  }

  // Lets the worker finish what it was handed and end.
  void end_worker() {
    if (!worker) return;
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    worker->join();
    worker.reset();
  }

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return stop || handed_len > 0; });
      if (handed_len == 0) return;  // stopped with nothing handed over
      const size_t len = handed_len;
      lock.unlock();
      SstResult<void> r = compress(handed.data(), len);
      lock.lock();
      if (!r && !failed) {
        failed = std::move(r).error();
        broken = true;
      }
      handed_len = 0;
      cv.notify_all();
    }
  }

  // Waits until the worker has no chunk; returns the error of one it had.
  SstResult<void> settle() {
    if (!worker) return {};
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return handed_len == 0; });
    if (failed) return unexpected(*failed);
    return {};
  }

  // Compresses the filled input, here or on the worker.
  SstResult<void> compress_filled() {
    if (filled == 0) return {};
    const size_t len = std::exchange(filled, 0);
    if (!worker) return compress(input.data(), len);
    HV_TRY(settle());
    {
      std::lock_guard lock(mu);
      input.swap(handed);
      handed_len = len;
    }
    cv.notify_all();
    return {};
  }

  SstResult<void> emit(std::string_view bytes) {
    if (bytes.empty()) return {};
    block += bytes.size();
    return sink(bytes);
  }

  // Compresses one chunk and passes on all of its output except the
  // literals at its end, which wait in `carried`.
  SstResult<void> compress(const char* src, size_t len) {
    const int c = LZ4_compress_fast_continue(stream, src, output.data(), static_cast<int>(len),
                                             static_cast<int>(output.size()), 1);
    if (c <= 0) return unexpected(SstError::compress("compressor returned " + std::to_string(c)));
    // The next chunk reuses an input buffer: its dictionary is kept aside.
    if (LZ4_saveDict(stream, dict.data(), static_cast<int>(dict.size())) < 0) {
      return unexpected(SstError::compress("could not keep the dictionary"));
    }
    HV_TRY_ASSIGN(ChunkSequences seq, sequences_of(output.data(), static_cast<size_t>(c)));
    if (!seq.has_match) {
      carried.append(seq.last_literals);
      return {};
    }
    head.clear();
    put_literal_length(head, seq.first_token & 15, carried.size() + seq.first_literals.size());
    HV_TRY(emit(head));
    HV_TRY(emit(carried));
    HV_TRY(emit(seq.first_literals));
    HV_TRY(emit(std::string_view(seq.first_match,
                                 static_cast<size_t>(seq.last_start - seq.first_match))));
    carried.assign(seq.last_literals);
    return {};
  }
};

Lz4BlockEncoder::Lz4BlockEncoder(Sink sink, size_t chunk_bytes, bool background)
    : s_(std::make_unique<State>(std::move(sink), chunk_bytes, background)) {}
Lz4BlockEncoder::Lz4BlockEncoder(Lz4BlockEncoder&&) noexcept = default;
Lz4BlockEncoder& Lz4BlockEncoder::operator=(Lz4BlockEncoder&&) noexcept = default;
Lz4BlockEncoder::~Lz4BlockEncoder() = default;

uint64_t Lz4BlockEncoder::text_bytes() const { return s_->text; }
uint64_t Lz4BlockEncoder::block_bytes() const { return s_->block.load(); }

SstResult<void> Lz4BlockEncoder::append(std::string_view text) {
  State& s = *s_;
  if (s.finished) return unexpected(SstError::compress("block already finished"));
  if (s.broken.load()) return s.settle();  // a chunk failed in the background
  while (!text.empty()) {
    const size_t n = std::min(text.size(), s.chunk - s.filled);
    std::memcpy(s.input.data() + s.filled, text.data(), n);
    s.filled += n;
    s.text += n;
    text.remove_prefix(n);
    if (s.filled == s.chunk) HV_TRY(s.compress_filled());
  }
  return {};
}

SstResult<void> Lz4BlockEncoder::finish() {
  State& s = *s_;
  if (s.finished) return unexpected(SstError::compress("block already finished"));
  s.finished = true;
  HV_TRY(s.compress_filled());
  HV_TRY(s.settle());
  s.end_worker();
  s.head.clear();
  put_literal_length(s.head, 0, s.carried.size());
  HV_TRY(s.emit(s.head));
  HV_TRY(s.emit(s.carried));
  s.carried.clear();
  return {};
}

}  // namespace halvane
