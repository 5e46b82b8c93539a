// The columnar table layout (version 2): the body is an Arrow IPC stream of
// one record batch with eight typed columns of record fields plus
// `record_json`, the record's complete JSON. Only `record_json` is read back;
// the typed columns serve consumers that read columns (pyarrow and the like).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "sstable/error.h"
#include "sstable/summary.h"

namespace arrow {
class Schema;
}

namespace halvane {

// event_id, tenant_id, write_ts, timestamp, mem_type, scope, pack_id,
// importance, record_json (only pack_id nullable); no metadata. A new schema
// on every call.
std::shared_ptr<arrow::Schema> pax_schema();

class PaxWriter {
 public:
  // Writes a version-2 file holding `records` (one row each, in order)
  // through atomic_write; returns its summary. The engine never passes an
  // empty list; an empty list still yields a valid file with no rows.
  static SstResult<SstSummary> write(const std::filesystem::path& path,
                                     std::span<const CausalRecord> records);
  // The Arrow IPC stream of the body (schema, one batch, end-of-stream).
  static SstResult<std::string> encode_stream(std::span<const CausalRecord> records);
  // The complete file image write() stores.
  static SstResult<std::string> encode(std::span<const CausalRecord> records,
                                       const SstSummary& summary);
};

class PaxReader {
 public:
  // Decodes a version-2 body whose CRC has been verified: the records of all
  // batches, in stream order, rebuilt from `record_json` (found by name).
  // `expected_count` is the header's count, used only as a sizing hint.
  static SstResult<std::vector<CausalRecord>> decode(std::string_view body,
                                                     uint32_t expected_count);
  // The same records handed one at a time to `fn` (decoded one at a time);
  // an error of `fn` ends the visit and is returned.
  static SstResult<void> visit(std::string_view body,
                               const std::function<SstResult<void>(CausalRecord&&)>& fn);
  // Calls visit(text) with the `record_json` text of every row, in stream
  // order, after the same checks as decode; stops at the first error visit
  // returns. Returns the number of rows.
  static SstResult<uint64_t> for_each_json(
      std::string_view body, const std::function<SstResult<void>(std::string_view)>& visit);
};

}  // namespace halvane
