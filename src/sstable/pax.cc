/*
 * Encodes records as an Arrow IPC stream of nine columns and reads them back from it. Each row
 * carries the full record as JSON in its last column next to eight columns of single fields, and
 * the readers rebuild records from that JSON alone. Writing runs from a summary through the batch
 * and the stream to a framed file. The three readers share one loop over the stream's batches and
 * differ in what they do with each row's text. Errors come back as results: Arrow statuses are
 * converted where they occur, and standard exceptions are caught at the public stream encoder and
 * readers.
 */
#include "sstable/pax.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>

#include <algorithm>
#include <exception>
#include <functional>

#include "sstable/atomic_write.h"
#include "sstable/frame.h"

namespace halvane {

namespace {

// Readers look the column up by this name, so it must stay equal to the last field name in
// pax_schema.
constexpr std::string_view kRecordJson = "record_json";

SstError arrow_error(const arrow::Status& st) { return SstError::arrow(st.ToString()); }

// JSON string text of `s` without its enclosing quotes.
void append_json_string_inner(std::string& scratch, std::string_view s) {
  scratch.clear();
  json_append_string(scratch, s);
}

// Builds one batch with a row per record. Every builder gets exactly one append per record, null
// included, so the columns end up equally long.
SstResult<std::shared_ptr<arrow::RecordBatch>> build_batch(std::span<const CausalRecord> records) {
  const int64_t n = static_cast<int64_t>(records.size());
  arrow::StringBuilder event_id, tenant_id, mem_type, scope, pack_id, record_json;
  arrow::UInt64Builder write_ts, timestamp;
  arrow::DoubleBuilder importance;

  auto check = [](const arrow::Status& st) -> SstResult<void> {
    if (!st.ok()) return unexpected(arrow_error(st));
    return {};
  };
  HV_TRY(check(event_id.Reserve(n)));
  // Room for the id text as well as the offsets, at 36 bytes an id: two records reserve 72 bytes.
  HV_TRY(check(event_id.ReserveData(n * 36)));
  HV_TRY(check(tenant_id.Reserve(n)));
  HV_TRY(check(mem_type.Reserve(n)));
  HV_TRY(check(scope.Reserve(n)));
  HV_TRY(check(pack_id.Reserve(n)));
  HV_TRY(check(record_json.Reserve(n)));
  // The two timestamps and importance are filled with UnsafeAppend, which checks no capacity:
  // these reservations of n slots must come before the loop.
  HV_TRY(check(write_ts.Reserve(n)));
  HV_TRY(check(timestamp.Reserve(n)));
  HV_TRY(check(importance.Reserve(n)));

  std::string scratch, json, id;
  for (const CausalRecord& r : records) {
    // append_to adds to the string, so without the clear each row would also hold the ids before
    // it.
    id.clear();
    r.event_id.append_to(id);
    HV_TRY(check(event_id.Append(id)));
    append_json_string_inner(scratch, r.tenant_id.view());
    // scratch holds the text with its quotes, and substr drops the first and last character. The
    // tenant a"b becomes the six characters "a\"b" there, and substr(1, 4) stores a\"b: the column
    // keeps the escaped form.
    HV_TRY(check(tenant_id.Append(std::string_view(scratch).substr(1, scratch.size() - 2))));
    write_ts.UnsafeAppend(r.write_ts.to_packed());
    timestamp.UnsafeAppend(r.timestamp.to_packed());
    HV_TRY(check(mem_type.Append(text_name(r.mem_type))));
    HV_TRY(check(scope.Append(text_name(r.scope))));
    if (r.pack_id) {
      HV_TRY(check(pack_id.Append(*r.pack_id)));
    } else {
      // pack_id is the one nullable column of the schema; an absent id still takes a row.
      HV_TRY(check(pack_id.AppendNull()));
    }
    importance.UnsafeAppend(r.importance);
    json.clear();
    r.serialize(json);
    HV_TRY(check(record_json.Append(json)));
  }

  // The index is the column's position in pax_schema, so both must change together. Validate below
  // compares types and lengths but not meaning: write_ts and timestamp, both uint64, could be
  // swapped unnoticed.
  std::vector<std::shared_ptr<arrow::Array>> cols(9);
  HV_TRY(check(event_id.Finish(&cols[0])));
  HV_TRY(check(tenant_id.Finish(&cols[1])));
  HV_TRY(check(write_ts.Finish(&cols[2])));
  HV_TRY(check(timestamp.Finish(&cols[3])));
  HV_TRY(check(mem_type.Finish(&cols[4])));
  HV_TRY(check(scope.Finish(&cols[5])));
  HV_TRY(check(pack_id.Finish(&cols[6])));
  HV_TRY(check(importance.Finish(&cols[7])));
  HV_TRY(check(record_json.Finish(&cols[8])));
  auto batch = arrow::RecordBatch::Make(pax_schema(), n, std::move(cols));
  HV_TRY(check(batch->Validate()));
  return batch;
}

SstResult<std::string> encode_stream_impl(std::span<const CausalRecord> records) {
  HV_TRY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, build_batch(records));

  // Spelled out so that the layout of written files does not follow the library's defaults; a null
  // codec leaves the buffers uncompressed.
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  options.metadata_version = arrow::ipc::MetadataVersion::V5;
  options.alignment = 64;
  options.codec = nullptr;
  options.emit_dictionary_deltas = false;

  auto sink_r = arrow::io::BufferOutputStream::Create();
  if (!sink_r.ok()) return unexpected(arrow_error(sink_r.status()));
  std::shared_ptr<arrow::io::BufferOutputStream> sink = *sink_r;
  auto writer_r = arrow::ipc::MakeStreamWriter(sink, batch->schema(), options);
  if (!writer_r.ok()) return unexpected(arrow_error(writer_r.status()));
  std::shared_ptr<arrow::ipc::RecordBatchWriter> writer = *writer_r;
  arrow::Status st = writer->WriteRecordBatch(*batch);
  if (st.ok()) st = writer->Close();  // writes the end-of-stream marker
  if (!st.ok()) return unexpected(arrow_error(st));
  auto buf_r = sink->Finish();
  if (!buf_r.ok()) return unexpected(arrow_error(buf_r.status()));
  const std::shared_ptr<arrow::Buffer>& buf = *buf_r;
  return std::string(reinterpret_cast<const char*>(buf->data()), static_cast<size_t>(buf->size()));
}

// Calls visit with the record_json text of each row in stream order and returns the row count. The
// text is a view into the batch, so a visitor that keeps it must copy it. The first error ends the
// loop, but rows already visited stay visited. rows_ahead may be empty; otherwise it gets each
// batch's row count before that batch's first visit.
SstResult<uint64_t> for_each_json_impl(
    std::string_view body, const std::function<SstResult<void>(std::string_view)>& visit,
    const std::function<void(int64_t)>& rows_ahead) {
  // Zero-copy view of the body; the reader never writes to it.
  auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(body.data()),
                                                static_cast<int64_t>(body.size()));
  auto input = std::make_shared<arrow::io::BufferReader>(buffer);
  auto reader_r = arrow::ipc::RecordBatchStreamReader::Open(input);
  if (!reader_r.ok()) return unexpected(arrow_error(reader_r.status()));
  std::shared_ptr<arrow::ipc::RecordBatchReader> reader = *reader_r;

  uint64_t total = 0;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status st = reader->ReadNext(&batch);
    if (!st.ok()) return unexpected(arrow_error(st));
    // A null batch with an ok status marks the end of the stream.
    if (!batch) break;

    const arrow::Schema& schema = *batch->schema();
    // Searched by name, so the column may stand at any position and other columns are ignored.
    int col = -1;
    for (int i = 0; i < schema.num_fields(); ++i) {
      if (schema.field(i)->name() == kRecordJson) {
        col = i;
        break;
      }
    }
    if (col < 0) return unexpected(SstError::arrow("missing record_json column"));
    const std::shared_ptr<arrow::Array>& array = batch->column(col);
    // Must precede the static_cast below, which checks nothing itself.
    if (array->type_id() != arrow::Type::STRING) {
      return unexpected(SstError::arrow("record_json not Utf8"));
    }
    // Offsets of a crafted stream could point outside its data buffer.
    st = array->ValidateFull();
    if (!st.ok()) return unexpected(arrow_error(st));
    const auto& strings = static_cast<const arrow::StringArray&>(*array);
    const int64_t rows = strings.length();
    if (rows_ahead) rows_ahead(rows);
    for (int64_t i = 0; i < rows; ++i) {
      // Null rows are read through their stored text like any other.
      HV_TRY(visit(strings.GetView(i)));
    }
    total += static_cast<uint64_t>(rows);
  }
  return total;
}

SstResult<std::vector<CausalRecord>> decode_impl(std::string_view body, uint32_t expected_count) {
  // expected_count only sizes the vector: with 1,000,000 and a body of 1,600 bytes, room for 100
  // records is taken. The result holds as many records as the stream has rows.
  std::vector<CausalRecord> out;
  // The header's count is not covered by the CRC: trust it for sizing only
  // as far as the body could hold that many rows.
  out.reserve(std::min<uint64_t>(expected_count, body.size() / 16));
  auto visit = [&out](std::string_view text) -> SstResult<void> {
    auto rec = CausalRecord::deserialize(text);
    if (!rec) return unexpected(SstError::json(rec.error().to_string()));
    out.push_back(std::move(rec).value());
    return {};
  };
  // Grows the vector once per batch, from the validated row count, when the first estimate was too
  // small.
  auto ahead = [&out](int64_t rows) {
    if (out.capacity() < out.size() + static_cast<size_t>(rows)) {
      out.reserve(out.size() + static_cast<size_t>(rows));
    }
  };
  HV_TRY(for_each_json_impl(body, visit, ahead));
  return out;
}

}  // namespace

std::shared_ptr<arrow::Schema> pax_schema() {
  return arrow::schema({
      arrow::field("event_id", arrow::utf8(), false),
      arrow::field("tenant_id", arrow::utf8(), false),
      arrow::field("write_ts", arrow::uint64(), false),
      arrow::field("timestamp", arrow::uint64(), false),
      arrow::field("mem_type", arrow::utf8(), false),
      arrow::field("scope", arrow::utf8(), false),
      arrow::field("pack_id", arrow::utf8(), true),
      arrow::field("importance", arrow::float64(), false),
      arrow::field("record_json", arrow::utf8(), false),
  });
}

SstResult<std::string> PaxWriter::encode_stream(std::span<const CausalRecord> records) {
  // Arrow reports failures as Status; anything thrown (allocation) stops here.
  try {
    return encode_stream_impl(records);
  } catch (const std::exception& e) {
    return unexpected(SstError::arrow(e.what()));
  }
}

// The header's count and time range are taken from summary as given, so it must describe these
// same records.
SstResult<std::string> PaxWriter::encode(std::span<const CausalRecord> records,
                                         const SstSummary& summary) {
  HV_TRY_ASSIGN(std::string stream, encode_stream(records));
  sst_frame::FrameHeader h{sst_frame::kPaxVersion, summary.record_count,
                           summary.min_ts.to_packed(), summary.max_ts.to_packed(), 0};
  return sst_frame::assemble(h, stream);
}

SstResult<SstSummary> PaxWriter::write(const std::filesystem::path& path,
                                       std::span<const CausalRecord> records) {
  SstSummary summary = SstSummary::from_records(records);
  // The whole file is built in memory first; a failed encoding returns before path is touched.
  HV_TRY_ASSIGN(std::string file, encode(records, summary));
  HV_TRY(atomic_write(path, file));
  return summary;
}

// Hands over records one at a time without collecting them. An error from fn stops the reading and
// is returned as it is, while a standard exception thrown by fn comes back as an Arrow error.
SstResult<void> PaxReader::visit(std::string_view body,
                                 const std::function<SstResult<void>(CausalRecord&&)>& fn) {
  auto one = [&fn](std::string_view text) -> SstResult<void> {
    auto rec = CausalRecord::deserialize(text);
    if (!rec) return unexpected(SstError::json(rec.error().to_string()));
    return fn(std::move(rec).value());
  };
  try {
    HV_TRY(for_each_json_impl(body, one, nullptr));
    return {};
  } catch (const std::exception& e) {
    return unexpected(SstError::arrow(e.what()));
  }
}

SstResult<std::vector<CausalRecord>> PaxReader::decode(std::string_view body,
                                                       uint32_t expected_count) {
  try {
    return decode_impl(body, expected_count);
  } catch (const std::exception& e) {
    return unexpected(SstError::arrow(e.what()));
  }
}

// Passes on the raw JSON without parsing it, so malformed record text is not noticed here.
SstResult<uint64_t> PaxReader::for_each_json(
    std::string_view body, const std::function<SstResult<void>(std::string_view)>& visit) {
  try {
    return for_each_json_impl(body, visit, nullptr);
  } catch (const std::exception& e) {
    return unexpected(SstError::arrow(e.what()));
  }
}

}  // namespace halvane
