// Compressing a text of any length into ONE raw LZ4 block (the block format
// with no frame, as the row layout stores it) while holding only a few
// megabytes of it at a time.
//
// The text is compressed in chunks with the LZ4 streaming compressor, each
// chunk seeing the 64 KiB before it as its dictionary, so a match may reach
// back into the previous chunk. Each chunk's output is a complete block whose
// last sequence holds only literals; the chunks are joined into one block by
// carrying those literals forward into the first sequence of the next chunk
// (its literal length written anew). Offsets stay valid because the joined
// block decodes to the text in one contiguous run, and the end-of-block rules
// (the last five bytes are literals, no match starts in the last twelve)
// hold because every chunk's matches already keep them towards its own end.
//
// Memory: one chunk of input, its compressed output, the dictionary and the
// literals carried forward (a few bytes for text that repeats itself at all;
// a run of text with no 4-byte repeat within 64 KiB is carried whole until a
// match ends it).
//
// With `background` set, each full chunk is compressed on a helper thread of
// the encoder's own while the caller fills the next one (two chunks of input
// then, one being filled and one being compressed); the block's bytes are
// the same either way, as the chunks are compressed in the same order with
// the same calls. The sink is then called on the helper thread, never on two
// threads at once, and only between append() calls' hand-overs: whatever
// the sink touches is the caller's again once finish() has returned.
//
// Not thread-safe; one encoder belongs to one writer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sstable/error.h"

namespace halvane {

class Lz4BlockEncoder {
 public:
  // Receives the block's bytes in order, in pieces of any size; an error it
  // returns ends the encoding and is returned by append() or finish() (in
  // the background, by a later append() than the one whose chunk failed).
  using Sink = std::function<SstResult<void>(std::string_view)>;

  // `chunk_bytes` (at least 1) is how much text is compressed per call.
  explicit Lz4BlockEncoder(Sink sink, size_t chunk_bytes = kDefaultChunk,
                           bool background = false);
  Lz4BlockEncoder(Lz4BlockEncoder&&) noexcept;
  Lz4BlockEncoder& operator=(Lz4BlockEncoder&&) noexcept;
  ~Lz4BlockEncoder();

  static constexpr size_t kDefaultChunk = size_t{1} << 20;

  SstResult<void> append(std::string_view text);
  // Compresses what is left and ends the block (an empty text gives the one
  // byte block an LZ4 compressor gives for it). Nothing may be appended
  // afterwards.
  SstResult<void> finish();

  // Text taken so far, and block bytes handed to the sink (all of them once
  // finish() has returned; before that, in the background, those of the
  // chunks done so far or fewer).
  uint64_t text_bytes() const;
  uint64_t block_bytes() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace halvane
