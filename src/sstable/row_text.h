// The row layout's text (the records' compact JSON joined by commas in one
// pair of square brackets) written to a scratch file by several threads at
// once, in the records' order.
//
// How: the records are cut into pieces of consecutive records of about
// `chunk_bytes` of text each. The calling thread and up to `helper_threads`
// helper threads claim pieces in order, each serializing its piece straight
// into a buffer of its own; a finished piece is appended to the scratch file
// as soon as every piece before it is there (by whichever thread finished
// the piece the file waits for). A piece whose text runs past twice
// `chunk_bytes` (records much larger than those before them) is cut where it
// stands and the rest goes back to be claimed next.
//
// Memory: at most `max_pieces` pieces are serialized or waiting for the file
// at any time (the piece the file waits for is always let through), each
// about `chunk_bytes` (at most twice that plus one record), whatever the
// number of records.
//
// The text is the same bytes whichever thread serializes which piece and
// however the records are cut. Helper threads live only for the call; they
// read the records (which must not change during the call) and never touch
// anything else of the caller's.
#pragma once

#include <cstddef>
#include <span>

#include "core/record.h"
#include "sstable/error.h"
#include "sstable/scratch.h"

namespace halvane {

// Records by address: a flush writes a sealed memtable's records in place.
using RecordRefs = std::span<const CausalRecord* const>;

// Records in a piece before the text's average size is known; no helper
// thread starts for a table of no more records than this (it is one piece).
inline constexpr size_t kRowTextFirstPiece = 64;

struct RowTextOptions {
  // Threads besides the caller's; 0 writes the text on the caller alone.
  unsigned helper_threads = 2;
  size_t chunk_bytes = size_t{1} << 20;
  size_t max_pieces = 6;
};

// Appends the records' text to `out`. Fails with the scratch file's first
// write error; the text in `out` is then incomplete. Every helper thread has
// ended when this returns.
SstResult<void> spill_row_text(RecordRefs records, ScratchFile& out,
                               const RowTextOptions& options);

}  // namespace halvane
