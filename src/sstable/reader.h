// Opening table files of both layouts. A file is read and verified whole; any
// failed check refuses the file as a whole (no partial table is returned), and
// the failure is an error for the caller to surface, never an empty table.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/record.h"
#include "sstable/error.h"
#include "sstable/summary.h"

namespace halvane {

class SstReader {
 public:
  // Reads and checks the file at `path` (see decode for the checks).
  static SstResult<SstReader> open(const std::filesystem::path& path);

  // Checks a complete file image, in this order: length of at least 60 bytes,
  // opening magic, version (1 or 2), body length against the file length,
  // closing magic, CRC-32 of the body, then decodes the body (version 1 with
  // a header count of 0 is not decoded) and compares the decoded count with
  // the header's.
  static SstResult<SstReader> decode(std::string_view file);

  // Reads the file at `path` with the checks of decode and calls
  // visit(reader) once per record in file order, the reader positioned at
  // the record's value (object or array form), which visit must read whole.
  // No record is built here, and no more than one decoded block is held.
  // The count visited must match the header's; returns it.
  static SstResult<uint64_t> for_each_record(
      const std::filesystem::path& path,
      const std::function<JsonResult<void>(JsonReader&)>& visit);

  // The decoded text of a row-layout file ("[record,record,...]"), for a
  // reader that splits it to read its parts in parallel.
  struct RowText {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    uint32_t header_count = 0;
    std::string_view view() const { return std::string_view(data.get(), size); }
  };
  // Reads the file with the checks of decode and returns its decoded text;
  // nothing for a columnar file or a row file without records.
  static SstResult<std::optional<RowText>> open_row_text(const std::filesystem::path& path);
  // Cuts a row text into at most `parts` byte ranges [begin, end) that
  // probably start at a record each (a record object follows a comma at
  // every cut); read_row_range tells whether a cut really fell between
  // records.
  static std::vector<std::pair<size_t, size_t>> split_row_text(std::string_view text,
                                                                size_t parts);
  // Calls visit(reader) for each record of one range of a row text, the
  // records separated by commas; the reader reads the range alone (its
  // positions count from `begin`). Fails when the records do not end
  // exactly at `end`: read in range order from the first range, every range
  // ending there proves the next one starts at a record. Returns the count.
  static JsonResult<uint64_t> read_row_range(std::string_view text, size_t begin, size_t end,
                                             const std::function<JsonResult<void>(JsonReader&)>& visit);

  // All records, in file order (copies of one event id included).
  const std::vector<CausalRecord>& records() const { return records_; }
  // Moves the records out (for a caller that consumes the file once, such
  // as a compaction); the reader holds none afterwards.
  std::vector<CausalRecord> release_records() && {
    first_.clear();
    return std::move(records_);
  }
  // Rebuilt from the decoded records.
  const SstSummary& summary() const { return summary_; }
  // 1 (row layout) or 2 (columnar layout).
  uint32_t version() const { return version_; }

  // The first record in file order with this id, or nullptr (constant time).
  const CausalRecord* find(const EventId& id) const;

 private:
  SstReader(std::vector<CausalRecord> records, SstSummary summary, uint32_t version);

  std::vector<CausalRecord> records_;
  SstSummary summary_;
  uint32_t version_ = 1;
  // Position of the first record of each event id.
  std::unordered_map<EventId, size_t> first_;
};

}  // namespace halvane
