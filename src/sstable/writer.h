// Writing table files: the row layout (version 1, the records' JSON array as
// one raw LZ4 block) and the choice between it and the columnar layout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/record.h"
#include "sstable/error.h"
#include "sstable/row_text.h"
#include "sstable/summary.h"

namespace halvane {

class SstWriter {
 public:
  // Writes a version-1 file holding `records` in the given order (neither
  // sorted nor deduplicated) through atomic_write; returns its summary.
  static SstResult<SstSummary> write(const std::filesystem::path& path,
                                     std::span<const CausalRecord> records);
  // The complete file image write() stores, without touching the disk.
  static SstResult<std::string> encode(std::span<const CausalRecord> records,
                                       const SstSummary& summary);
  // The same for records by address; the file is byte for byte the one the
  // records themselves give. write_refs (a flush's writer) keeps the
  // records' text in a scratch file beside `path` while it compresses it,
  // so its memory is about the compressed file rather than the text; the
  // text is serialized (and the summary built) on `options.helper_threads`
  // short-lived threads besides the caller's, see spill_row_text. Not
  // thread-safe against changes to the records during the call.
  static SstResult<SstSummary> write_refs(const std::filesystem::path& path, RecordRefs records,
                                          const RowTextOptions& options = {});
  static SstResult<std::string> encode_refs(RecordRefs records, const SstSummary& summary);
};

// SstSummary::from_records over records by address.
SstSummary sst_summary_of_refs(RecordRefs records);

// Table layouts a flush can write.
enum class SstLayout : uint8_t { Row, Pax };

// The layout named by a value of ORVI_SSTABLE_FORMAT: exactly "pax" in any
// ASCII letter case selects the columnar layout; anything else (or no value)
// the row layout.
SstLayout sst_layout_from_value(std::optional<std::string_view> value);
// Reads ORVI_SSTABLE_FORMAT now (the engine asks at every flush).
SstLayout sst_layout_from_env();

// Writes `records` in `layout` (SstWriter or PaxWriter).
SstResult<SstSummary> write_table(const std::filesystem::path& path,
                                  std::span<const CausalRecord> records, SstLayout layout);
SstResult<SstSummary> write_table_refs(const std::filesystem::path& path, RecordRefs records,
                                       SstLayout layout);

// Table file names: "L0-{:012}.sst" and "L1-{:012}.sst".
std::string sst_file_name(uint32_t level, uint64_t seq);
// True only for names sst_file_name can produce (level 0 or 1, the sequence
// number zero-padded to 12 digits, more digits only without a leading zero).
// Names read back from the manifest must pass this before they are joined to
// the table directory.
bool is_sst_file_name(std::string_view name);

}  // namespace halvane
