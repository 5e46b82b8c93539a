// Writing a row-layout table file (version 1) from records met one at a time,
// with memory bounded by a constant instead of by the table's size. The file
// holds what SstWriter::write gives for the same records in the same order
// (the same header, the same text once decoded); the block's bytes may differ,
// as two LZ4 compressors may.
//
// How: the records' JSON text goes through an Lz4BlockEncoder, which
// compresses it chunk by chunk into one raw block (on a helper thread of its
// own, while the caller gathers the next chunk); the block waits in an
// unnamed scratch file (page cache, not this process's memory) and finish()
// copies it into the table file between the header and the trailer. The text
// itself is never held whole, in memory or on disk. What the summary needs of
// each record (id, write_ts, tenant) waits in a second scratch file, and the
// summary is built in finish(): a caller that lets its own per-record
// bookkeeping go before finish() never holds both.
//
// Not thread-safe: one writer is used by one thread (its encoder's helper
// thread is internal). Nothing is visible under
// the target's name before finish() succeeds; a writer dropped unfinished (or
// a crash) leaves at most the temporary file atomic_write would leave.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/record.h"
#include "sstable/error.h"
#include "sstable/scratch.h"
#include "sstable/summary.h"

namespace halvane {

class SstStreamWriter {
 public:
  // Prepares a file at `path` that will hold exactly `record_count` records
  // (the bloom filter is sized by it, as SstWriter::write sizes it).
  static SstResult<SstStreamWriter> create(const std::filesystem::path& path,
                                           size_t record_count);

  SstStreamWriter(SstStreamWriter&&) noexcept;
  SstStreamWriter& operator=(SstStreamWriter&&) noexcept;
  ~SstStreamWriter();

  // Appends one record.
  SstResult<void> append(const CausalRecord& r);
  // Appends one record given by its compact JSON text (CausalRecord::serialize)
  // and the fields the summary needs.
  SstResult<void> append_json(std::string_view record_json, const TenantId& tenant,
                              HybridTimestamp write_ts, const EventId& id);

  // Compresses, frames, syncs and renames the file into place (as
  // atomic_write does) and returns its summary. Fails when the number of
  // records appended is not the number announced.
  SstResult<SstSummary> finish() &&;

 private:
  struct State;
  explicit SstStreamWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace halvane
