// Merging level-0 table files into one level-1 file with memory that does
// not grow with the records' size: the tables are read one at a time and one
// record at a time; what stays in memory per record is a small fixed-size
// description of its surviving copy (id, write_ts, marks, tenant, where its
// text is) and a 4-byte slot finding it by id, and the texts themselves wait
// in an unnamed scratch file.
//
// The result holds what the level-1 file of the in-memory merge held (the
// same header, the same text once decoded, the same summary; the LZ4 block's
// bytes may differ, see SstStreamWriter):
// one copy per event id (the latest write_ts; at equal write_ts the copy with
// more marks or the earlier tombstone, then one with an embedding over one
// without, else the first met, tables newest first), stably sorted by tenant
// (byte order) and then write_ts, in the row layout.
//
// Not thread-safe; an L0Merge belongs to the compaction that made it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/record.h"
#include "core/types.h"
#include "sstable/error.h"
#include "sstable/stream_writer.h"
#include "sstable/summary.h"

namespace halvane {

// The surviving copy of one record, 56 bytes (one per record of the
// compaction lives in memory while it runs): the timestamps are kept as
// their parts so that no padding is paid for them.
struct MergedCopy {
  EventId event_id;
  uint64_t write_wall_ms = 0;
  uint64_t deleted_wall_ms = 0;
  uint64_t text_offset = 0;
  uint32_t text_len = 0;
  uint32_t tenant = 0;  // index into L0Merge::tenant()
  uint16_t write_logical = 0;
  uint16_t deleted_logical = 0;
  bool deleted = false;
  bool superseded = false;
  bool embedded = false;
  // Set by the caller for a copy that is to be left out of the output.
  bool dropped = false;

  HybridTimestamp write_ts() const { return HybridTimestamp{write_wall_ms, write_logical}; }
  std::optional<HybridTimestamp> deleted_at() const {
    if (!deleted) return std::nullopt;
    return HybridTimestamp{deleted_wall_ms, deleted_logical};
  }
};

class L0Merge {
 public:
  // Reads `tables` (newest first) once each. Fails with the first table's
  // error (a table that cannot be read must not be merged away).
  // `expected_records` (the tables' record counts summed, say) sizes the
  // bookkeeping up front, so it is never copied while it grows.
  static SstResult<L0Merge> collect(std::span<const std::filesystem::path> tables,
                                    const std::filesystem::path& scratch_dir,
                                    size_t expected_records = 0);

  // One copy per event id, in the order the ids were first met.
  std::vector<MergedCopy>& copies() { return copies_; }
  const TenantId& tenant(const MergedCopy& c) const { return tenants_[c.tenant]; }
  // The whole record of a copy, read back from the scratch file.
  SstResult<CausalRecord> record(const MergedCopy& c);

  // Writes the copies not marked dropped, stably sorted by tenant and then
  // write_ts, as a row-layout file at `path` (empty when none is left). The
  // copies are let go once their texts are written (copies() is empty
  // afterwards), before the file is finished.
  SstResult<SstSummary> write(const std::filesystem::path& path);

 private:
  explicit L0Merge(ScratchFile texts) : texts_(std::move(texts)) {}

  ScratchFile texts_;
  std::vector<MergedCopy> copies_;
  std::vector<TenantId> tenants_;
};

}  // namespace halvane
