// Opening table files of both layouts. A file is read and verified whole; any
// failed check refuses the file as a whole (no partial table is returned), and
// the failure is an error for the caller to surface, never an empty table.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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

// Point reads of one table file without building its records up front. A
// row-layout file is kept as its decoded text, packed again in runs of
// kChunkRecords records that decode on their own (a few times smaller than
// the text, and a record costs the decoding of its run), with the place of
// each record and the first place of each event id; a record is built when
// it is asked for; the places are also grouped by the tenant each record's text names
// right after its id, so the records of one tenant are found without a
// pass over the file. A columnar file is decoded whole (its records are read through the
// full reader). Opening checks the frame, the CRC, the record count and the
// array's structure (brackets outside strings); a record is read in full
// only when it is built, and one that does not build is reported then.
// Immutable once opened; safe to use from any number of threads.
class SstPointReader {
 public:
  static SstResult<SstPointReader> open(const std::filesystem::path& path);

  // The first record in file order with this id, built from its text;
  // nothing when the file holds none. An error when it does not build.
  SstResult<std::optional<CausalRecord>> find(const EventId& id) const;
  // The records of `tenant`, in file order. Records of other tenants are
  // not built when their text names the tenant right after the id (as every
  // record this system writes does).
  SstResult<std::vector<CausalRecord>> tenant_records(std::string_view tenant) const;
  uint64_t record_count() const { return count_; }
  // Bytes held: the text, the places and the id index.
  uint64_t memory_bytes() const;

 private:
  // A record's text: its offset within its run's text and its length.
  struct Place {
    uint32_t offset;
    uint32_t length;
  };
  // One run of records: its packed bytes in packed_ and its text's length.
  struct Chunk {
    uint64_t packed_offset;
    uint32_t packed_len;
    uint32_t text_len;
  };
  // The first place of an event id (ids_ is sorted by id).
  struct IdPlace {
    EventId id;
    uint32_t place;
  };
  // A tenant's name (a range of tenant_names_) and its range of by_tenant_.
  struct TenantRange {
    uint32_t name_offset;
    uint32_t name_length;
    uint32_t begin;
    uint32_t count;
  };
  static constexpr uint32_t kChunkRecords = 32;
  // The text of the run holding place k, decoded into the start of `buf`
  // (grown when short).
  SstResult<std::string_view> chunk_text(uint32_t k, std::string& buf) const;
  // Record k built from its run's text.
  SstResult<CausalRecord> build(uint32_t k, std::string_view run) const;
  // The place of the first record with this id, or nothing.
  std::optional<uint32_t> first_place(const EventId& id) const;
  // The range of by_tenant_ holding `tenant`'s places (empty when none).
  std::span<const uint32_t> places_of(std::string_view tenant) const;

  // Every vector below is sized exactly: a reader stays cached for as long
  // as its table is read, one entry or more per record.
  std::shared_ptr<const SstReader> whole_;  // columnar files
  std::string packed_;
  std::vector<Chunk> chunks_;
  std::vector<Place> places_;
  std::vector<IdPlace> ids_;
  // Place numbers grouped by tenant, ascending within a tenant; each
  // tenant's range in it, sorted by name, the names side by side in
  // tenant_names_.
  std::vector<uint32_t> by_tenant_;
  std::vector<TenantRange> tenant_ranges_;
  std::string tenant_names_;
  // Places whose text does not name its tenant in the usual spot (built and
  // checked for every tenant), ascending.
  std::vector<uint32_t> unnamed_;
  uint64_t count_ = 0;
};

}  // namespace halvane
