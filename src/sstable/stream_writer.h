// Writing a row-layout table file (version 1) from records met one at a time,
// with memory bounded by a constant instead of by the table's size. The file
// is byte for byte the one SstWriter::write gives for the same records in the
// same order.
//
// How: the records' JSON text goes to an unnamed scratch file beside the
// target; finish() maps that text and the target's temporary file and lets the
// compressor run over the two mappings in one call (the row layout is a single
// compressed block, so the whole text must be addressable at once). Pages the
// compressor has touched are handed back to the page cache as it goes, so the
// process's resident memory stays a few megabytes whatever the table's size.
//
// Not thread-safe: one writer is used by one thread. Nothing is visible under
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
