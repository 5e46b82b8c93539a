// Table files (row and columnar layouts), bloom filter, atomic replacement
// and the table manifest.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <gtest/gtest.h>
#include <lz4.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sstable/atomic_write.h"
#include "sstable/bloom.h"
#include "sstable/frame.h"
#include "sstable/manifest.h"
#include "sstable/pax.h"
#include "sstable/reader.h"
#include "sstable/writer.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

using test::read_file;

void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

JsonValue parse_or_die(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// A record with most optional fields present, varying with i.
CausalRecord sample_record(int i, std::string tenant = "acme") {
  CausalRecord r = CausalRecord::make_new(
      TenantId(std::move(tenant)), static_cast<MemoryScope>(i % 4),
      static_cast<MemoryType>(i % 6),
      parse_or_die(R"({"text":"note \u00e9\t)" + std::to_string(i) + R"(","n":[1,2.5,{"z":null}]})"));
  r.write_ts = HybridTimestamp{1'700'000'000'000ull + static_cast<uint64_t>(i) * 7, static_cast<uint16_t>(i % 3)};
  r.timestamp = r.write_ts;
  r.tags = {"t" + std::to_string(i % 3), "shared"};
  r.importance = 0.25 + i * 0.01;
  if (i % 2 == 0) r.pack_id = "pack-" + std::to_string(i);
  if (i % 3 == 0) r.embedding = std::vector<float>{0.1f, -2.5f, 1e-7f};
  if (i % 5 == 0) {
    r.hypothesis = HypothesisData{"it rains", parse_or_die(R"({"rain":true})"), std::nullopt, 0.75};
  }
  if (i % 4 == 1) r.deleted_at = HybridTimestamp{1'800'000'000'000ull, 1};
  return r;
}

std::vector<CausalRecord> sample_records(int n, std::string tenant = "acme") {
  std::vector<CausalRecord> v;
  for (int i = 0; i < n; ++i) v.push_back(sample_record(i, tenant));
  return v;
}

std::string file_image_v1(std::span<const CausalRecord> records) {
  auto s = SstSummary::from_records(records);
  auto img = SstWriter::encode(records, s);
  EXPECT_TRUE(img.has_value());
  return *img;
}

std::string file_image_v2(std::span<const CausalRecord> records) {
  auto s = SstSummary::from_records(records);
  auto img = PaxWriter::encode(records, s);
  EXPECT_TRUE(img.has_value());
  return *img;
}

// A v2 file around an arbitrary body, with a correct CRC.
std::string pax_frame(std::string_view body, uint32_t count) {
  return sst_frame::assemble({sst_frame::kPaxVersion, count, 0, 0, 0}, body);
}

void put_u32_at(std::string& f, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[off + i] = static_cast<char>(v >> (8 * i));
}
void put_u64_at(std::string& f, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) f[off + i] = static_cast<char>(v >> (8 * i));
}

std::string open_error(std::string_view file) {
  auto r = SstReader::decode(file);
  return r ? std::string("(opened)") : r.error().message();
}

// ---------------------------------------------------------------------------
// Round trips
// ---------------------------------------------------------------------------

TEST(SstTable, BothLayoutsRoundTripEveryField) {
  TempDir dir;
  const auto records = sample_records(25);
  for (SstLayout layout : {SstLayout::Row, SstLayout::Pax}) {
    const fs::path path = dir.path() / (layout == SstLayout::Row ? "row.sst" : "pax.sst");
    auto summary = write_table(path, records, layout);
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
    EXPECT_FALSE(fs::exists(atomic_write_temp_path(path)));

    auto reader = SstReader::open(path);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    EXPECT_EQ(reader->version(), layout == SstLayout::Row ? 1u : 2u);
    ASSERT_EQ(reader->records().size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(reader->records()[i], records[i]) << i;
    EXPECT_EQ(reader->summary(), *summary);

    EXPECT_EQ(summary->record_count, 25u);
    EXPECT_EQ(summary->min_ts, records.front().write_ts);
    EXPECT_EQ(summary->max_ts, records.back().write_ts);
    EXPECT_EQ(summary->tenants.size(), 1u);
    EXPECT_EQ(summary->event_ids.size(), 25u);

    // Frame: both magics, the header copied from the summary, the length rule.
    const std::string f = read_file(path);
    EXPECT_EQ(f.substr(0, 8), "ORVISST1");
    EXPECT_EQ(f.substr(f.size() - 8), "ORVISST1");
    EXPECT_EQ(sst_frame::get_u32(f.data() + 12), 25u);
    EXPECT_EQ(sst_frame::get_u64(f.data() + 16), summary->min_ts.to_packed());
    EXPECT_EQ(sst_frame::get_u64(f.data() + 24), summary->max_ts.to_packed());
    if (layout == SstLayout::Row) {
      EXPECT_EQ(f.size(), sst_frame::get_u64(f.data() + 40) + 60);
    } else {
      EXPECT_EQ(f.size(), sst_frame::get_u64(f.data() + 32) + 52);
    }
  }
}

TEST(SstTable, EmptyRowFileAndZeroCountHeader) {
  TempDir dir;
  const fs::path path = dir.path() / "L0-000000000000.sst";
  auto summary = SstWriter::write(path, {});
  ASSERT_TRUE(summary.has_value());
  const std::string f = read_file(path);
  EXPECT_EQ(sst_frame::get_u32(f.data() + 12), 0u);
  EXPECT_EQ(sst_frame::get_u64(f.data() + 16), UINT64_MAX);
  EXPECT_EQ(sst_frame::get_u64(f.data() + 24), 0u);
  EXPECT_EQ(sst_frame::get_u64(f.data() + 32), 2u);  // "[]"
  auto reader = SstReader::open(path);
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE(reader->records().empty());

  // A row file whose header says 0 records is not decompressed at all.
  std::string garbage = sst_frame::assemble({sst_frame::kRowVersion, 0, 0, 0, 1000}, "not lz4 at all");
  auto r2 = SstReader::decode(garbage);
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  EXPECT_TRUE(r2->records().empty());
}

TEST(SstTable, DuplicateIdsAreKeptAndFirstWins) {
  auto records = sample_records(3);
  CausalRecord second = records[1];
  second.importance = 0.99;
  records.push_back(second);
  auto reader = SstReader::decode(file_image_v1(records));
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->summary().record_count, 4u);
  EXPECT_EQ(reader->summary().event_ids.size(), 3u);
  ASSERT_NE(reader->find(records[1].event_id), nullptr);
  EXPECT_EQ(reader->find(records[1].event_id)->importance, records[1].importance);
  EXPECT_EQ(reader->find(EventId::generate_v7()), nullptr);
}

TEST(SstTable, ContainsEventUsesBloomElseExactSet) {
  const auto records = sample_records(50);
  SstSummary s = SstSummary::from_records(records);
  for (const auto& r : records) EXPECT_TRUE(s.contains_event(r.event_id));
  ASSERT_TRUE(s.bloom.has_value());
  EXPECT_EQ(s.bloom->num_bits(), 500u);

  s.bloom.reset();
  for (const auto& r : records) EXPECT_TRUE(s.contains_event(r.event_id));
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(s.contains_event(EventId::generate_v7()));
}

TEST(SstTable, LayoutFromEnvironmentValue) {
  struct Case {
    std::optional<std::string_view> value;
    SstLayout want;
  } cases[] = {
      {"pax", SstLayout::Pax}, {"PaX", SstLayout::Pax},  {"PAX", SstLayout::Pax},
      {" pax", SstLayout::Row}, {"pax ", SstLayout::Row}, {"pax2", SstLayout::Row},
      {"columnar", SstLayout::Row}, {"", SstLayout::Row}, {std::nullopt, SstLayout::Row},
      {"p\xc3\xa1x", SstLayout::Row},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sst_layout_from_value(c.value), c.want) << (c.value ? *c.value : "<unset>");
  }
  ::setenv("ORVI_SSTABLE_FORMAT", "pAx", 1);
  EXPECT_EQ(sst_layout_from_env(), SstLayout::Pax);
  ::unsetenv("ORVI_SSTABLE_FORMAT");
  EXPECT_EQ(sst_layout_from_env(), SstLayout::Row);
}

// ---------------------------------------------------------------------------
// Damaged files
// ---------------------------------------------------------------------------

TEST(SstTable, DamagedFilesFailWithTheirError) {
  const auto records = sample_records(2);
  const std::string v1 = file_image_v1(records);
  const std::string v2 = file_image_v2(records);
  const uint64_t c1 = sst_frame::get_u64(v1.data() + 40);
  const uint32_t crc1 = sst_frame::get_u32(v1.data() + v1.size() - 12);

  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::string want;
  };
  char crc_text[64];
  std::string flipped = v1;
  flipped[48 + c1 / 2] ^= 0x10;
  std::snprintf(crc_text, sizeof crc_text, "crc32 mismatch: expected %08x, got %08x", crc1,
                sst_frame::crc32_ieee(flipped.data() + 48, c1));

  const Case cases[] = {
      {"59 bytes", [&] { return v1.substr(0, 59); }, "unexpected EOF reading SSTable at byte 59"},
      {"empty", [&] { return std::string(); }, "unexpected EOF reading SSTable at byte 0"},
      {"v1 of 120 bytes announcing 100",
       [&] {
         std::string f = v1.substr(0, 120);
         put_u64_at(f, 40, 100);
         return f;
       },
       "unexpected EOF reading SSTable at byte 148"},
      {"v2 of 200 bytes announcing 300",
       [&] {
         std::string f = v2.substr(0, 200);
         put_u64_at(f, 32, 300);
         return f;
       },
       "unexpected EOF reading SSTable at byte 340"},
      {"body length near 2^64 (v1)",
       [&] {
         std::string f = v1;
         put_u64_at(f, 40, UINT64_MAX - 50);
         return f;
       },
       "unexpected EOF reading SSTable at byte " + std::to_string(UINT64_MAX - 2)},
      {"body length 2^64-1 saturates",
       [&] {
         std::string f = v2;
         put_u64_at(f, 32, UINT64_MAX);
         return f;
       },
       "unexpected EOF reading SSTable at byte " + std::to_string(UINT64_MAX)},
      {"bad opening magic",
       [&] { return "NOTASST1" + v1.substr(8); },
       "invalid magic: expected ORVISST1, got [78, 79, 84, 65, 83, 83, 84, 49]"},
      {"bad closing magic",
       [&] { return v1.substr(0, v1.size() - 8) + "ORVISST2"; },
       "invalid magic: expected ORVISST1, got [79, 82, 86, 73, 83, 83, 84, 50]"},
      {"version 3",
       [&] {
         std::string f = v1;
         put_u32_at(f, 8, 3);
         return f;
       },
       "version mismatch: expected 1, got 3"},
      {"version 0",
       [&] {
         std::string f = v2;
         put_u32_at(f, 8, 0);
         return f;
       },
       "version mismatch: expected 1, got 0"},
      {"flipped body bit", [&] { return flipped; }, crc_text},
      {"count 3 over 2 records (v1)",
       [&] {
         std::string f = v1;
         put_u32_at(f, 12, 3);
         return f;
       },
       "json encode/decode failed: record count mismatch: header=3 payload=2"},
      {"count 0 over 2 rows (v2 decodes anyway)",
       [&] {
         std::string f = v2;
         put_u32_at(f, 12, 0);
         return f;
       },
       "json encode/decode failed: record count mismatch: header=0 payload=2"},
      {"huge count (v2)",
       [&] {
         std::string f = v2;
         put_u32_at(f, 12, UINT32_MAX);
         return f;
       },
       "json encode/decode failed: record count mismatch: header=4294967295 payload=2"},
  };
  for (const Case& c : cases) EXPECT_EQ(open_error(c.make()), c.want) << c.name;
}

TEST(SstTable, HeaderFieldsOutsideTheChecksum) {
  const auto records = sample_records(3);
  const std::string v1 = file_image_v1(records);
  const uint64_t text_len = sst_frame::get_u64(v1.data() + 32);

  // Timestamps are never read.
  std::string f = v1;
  put_u64_at(f, 16, 12345);
  put_u64_at(f, 24, 0);
  EXPECT_TRUE(SstReader::decode(f).has_value());

  // A larger uncompressed length is accepted, even an absurd one (without an
  // allocation of that size); a smaller one fails to decompress.
  for (uint64_t len : {text_len + 100, uint64_t{1} << 40, UINT64_MAX}) {
    f = v1;
    put_u64_at(f, 32, len);
    auto r = SstReader::decode(f);
    ASSERT_TRUE(r.has_value()) << len << ": " << r.error().message();
    EXPECT_EQ(r->records().size(), 3u);
  }
  f = v1;
  put_u64_at(f, 32, text_len - 1);
  auto r = SstReader::decode(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SstError::Kind::Decompress);
  EXPECT_TRUE(r.error().message().starts_with("lz4 decompression failed: ")) << r.error().message();

  // Bytes between the body and the CRC are ignored.
  const uint64_t c = sst_frame::get_u64(v1.data() + 40);
  f = v1.substr(0, 48 + c) + "xxxxxxx" + v1.substr(48 + c);
  r = SstReader::decode(f);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->records().size(), 3u);
}

TEST(SstTable, DamagedBodiesBehindAValidChecksum) {
  // Row layout: a body that decodes but is not an array of records.
  auto row_with_text = [](std::string_view text, uint32_t count) {
    std::string block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(text.size()))), '\0');
    int n = LZ4_compress_default(text.data(), block.data(), static_cast<int>(text.size()),
                                 static_cast<int>(block.size()));
    block.resize(static_cast<size_t>(n));
    return sst_frame::assemble({sst_frame::kRowVersion, count, 0, 0, text.size()}, block);
  };
  auto r = SstReader::decode(row_with_text("[] x", 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SstError::Kind::Json);
  EXPECT_NE(r.error().message().find("trailing characters"), std::string::npos) << r.error().message();

  // Columnar layout: bodies the stream reader refuses. Short bodies are
  // padded out to the minimum file size with bytes before the CRC, which the
  // reader ignores.
  for (std::string_view body : {std::string_view(""), std::string_view("abc"),
                                std::string_view("\xff\xff\xff\xff\x10\x00\x00\x00garbagegarbage!!", 24)}) {
    std::string f = pax_frame(body, 0);
    if (f.size() < 60) f.insert(40 + body.size(), 60 - f.size(), 'p');
    r = SstReader::decode(f);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), SstError::Kind::Arrow) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("arrow columnar encode/decode failed: "));
  }
}

// ---------------------------------------------------------------------------
// Columnar layout through Arrow
// ---------------------------------------------------------------------------

std::string ipc_stream(const std::shared_ptr<arrow::Schema>& schema,
                       const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = arrow::ipc::MakeStreamWriter(sink, schema).ValueOrDie();
  for (const auto& b : batches) EXPECT_TRUE(writer->WriteRecordBatch(*b).ok());
  EXPECT_TRUE(writer->Close().ok());
  auto buf = sink->Finish().ValueOrDie();
  return std::string(reinterpret_cast<const char*>(buf->data()), static_cast<size_t>(buf->size()));
}

std::shared_ptr<arrow::Array> string_array(const std::vector<std::string>& values) {
  arrow::StringBuilder b;
  for (const auto& v : values) EXPECT_TRUE(b.Append(v).ok());
  return b.Finish().ValueOrDie();
}

std::vector<std::string> record_texts(std::span<const CausalRecord> records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.to_json());
  return out;
}

TEST(SstPax, WriterProducesTheNineColumnSchema) {
  auto records = sample_records(6);
  records[0].mem_type = MemoryType::LongTerm;
  records[0].scope = MemoryScope::PublicTemplate;
  auto stream = PaxWriter::encode_stream(records);
  ASSERT_TRUE(stream.has_value());

  auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(stream->data()),
                                                static_cast<int64_t>(stream->size()));
  auto reader =
      arrow::ipc::RecordBatchStreamReader::Open(std::make_shared<arrow::io::BufferReader>(buffer))
          .ValueOrDie();
  EXPECT_TRUE(reader->schema()->Equals(*pax_schema(), /*check_metadata=*/true));
  EXPECT_EQ(reader->schema()->metadata(), nullptr);
  std::shared_ptr<arrow::RecordBatch> batch;
  ASSERT_TRUE(reader->ReadNext(&batch).ok());
  ASSERT_NE(batch, nullptr);
  ASSERT_EQ(batch->num_rows(), 6);

  auto col = [&](const char* name) { return batch->GetColumnByName(name); };
  const auto& ids = static_cast<const arrow::StringArray&>(*col("event_id"));
  const auto& mem = static_cast<const arrow::StringArray&>(*col("mem_type"));
  const auto& scope = static_cast<const arrow::StringArray&>(*col("scope"));
  const auto& pack = static_cast<const arrow::StringArray&>(*col("pack_id"));
  const auto& wts = static_cast<const arrow::UInt64Array&>(*col("write_ts"));
  const auto& imp = static_cast<const arrow::DoubleArray&>(*col("importance"));
  const auto& json = static_cast<const arrow::StringArray&>(*col("record_json"));
  EXPECT_EQ(mem.GetString(0), "long_term");
  EXPECT_EQ(scope.GetString(0), "public_template");
  for (int64_t i = 0; i < 6; ++i) {
    const CausalRecord& r = records[static_cast<size_t>(i)];
    EXPECT_EQ(ids.GetString(i), r.event_id.to_string());
    EXPECT_EQ(wts.Value(i), r.write_ts.to_packed());
    EXPECT_EQ(imp.Value(i), r.importance);
    EXPECT_EQ(pack.IsNull(i), !r.pack_id.has_value());
    EXPECT_EQ(json.GetString(i), r.to_json());
  }
  ASSERT_TRUE(reader->ReadNext(&batch).ok());
  EXPECT_EQ(batch, nullptr);
  // Ends with the end-of-stream marker.
  EXPECT_EQ(stream->substr(stream->size() - 8), std::string("\xff\xff\xff\xff\0\0\0\0", 8));
}

TEST(SstPax, ReaderFindsRecordJsonByNameOnly) {
  auto records = sample_records(5);
  const auto texts = record_texts(records);

  // record_json first, typed columns disagreeing, an extra column, and the
  // rows split over two batches: the records come from record_json alone.
  auto schema = arrow::schema({arrow::field("record_json", arrow::utf8()),
                               arrow::field("tenant_id", arrow::utf8()),
                               arrow::field("extra", arrow::int32())});
  auto extra = [](int n) {
    arrow::Int32Builder b;
    for (int i = 0; i < n; ++i) EXPECT_TRUE(b.Append(i).ok());
    return b.Finish().ValueOrDie();
  };
  auto b1 = arrow::RecordBatch::Make(
      schema, 2, {string_array({texts[0], texts[1]}), string_array({"evil", "evil"}), extra(2)});
  auto b2 = arrow::RecordBatch::Make(
      schema, 3,
      {string_array({texts[2], texts[3], texts[4]}), string_array({"x", "y", "z"}), extra(3)});
  auto r = SstReader::decode(pax_frame(ipc_stream(schema, {b1, b2}), 5));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->records().size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(r->records()[i], records[i]);
  EXPECT_EQ(r->summary().tenants.size(), 1u);

  // A stream without batches yields no records.
  auto empty = SstReader::decode(pax_frame(ipc_stream(schema, {}), 0));
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->records().empty());
  EXPECT_EQ(open_error(pax_frame(ipc_stream(schema, {}), 1)),
            "json encode/decode failed: record count mismatch: header=1 payload=0");
}

TEST(SstPax, ReaderRefusesWrongColumnsAndRows) {
  const auto texts = record_texts(sample_records(1));
  auto large = arrow::schema({arrow::field("record_json", arrow::large_utf8())});
  arrow::LargeStringBuilder lb;
  ASSERT_TRUE(lb.Append(texts[0]).ok());
  auto large_batch = arrow::RecordBatch::Make(large, 1, {lb.Finish().ValueOrDie()});
  EXPECT_EQ(open_error(pax_frame(ipc_stream(large, {large_batch}), 1)),
            "arrow columnar encode/decode failed: record_json not Utf8");

  auto other = arrow::schema({arrow::field("json", arrow::utf8())});
  auto other_batch = arrow::RecordBatch::Make(other, 1, {string_array({texts[0]})});
  EXPECT_EQ(open_error(pax_frame(ipc_stream(other, {other_batch}), 1)),
            "arrow columnar encode/decode failed: missing record_json column");

  // A row that is not one record (empty text, trailing garbage) is a JSON error.
  auto schema = arrow::schema({arrow::field("record_json", arrow::utf8())});
  for (const std::string& row : {std::string(), texts[0] + " x", std::string("{}")}) {
    auto batch = arrow::RecordBatch::Make(schema, 1, {string_array({row})});
    auto r = SstReader::decode(pax_frame(ipc_stream(schema, {batch}), 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), SstError::Kind::Json) << r.error().message();
  }
  // Trailing white space after a row's record is fine.
  auto batch = arrow::RecordBatch::Make(schema, 1, {string_array({texts[0] + " \t\r\n"})});
  EXPECT_TRUE(SstReader::decode(pax_frame(ipc_stream(schema, {batch}), 1)).has_value());
}

// ---------------------------------------------------------------------------
// Bloom filter
// ---------------------------------------------------------------------------

TEST(SstBloom, SizingAndKnownHash) {
  struct Case {
    uint64_t n, bits, bytes;
  } cases[] = {{0, 64, 8}, {1, 64, 8}, {6, 64, 8}, {7, 70, 9}, {100, 1000, 125},
               {1'000'000, 10'000'000, 1'250'000}};
  for (const auto& c : cases) {
    BloomFilter f = BloomFilter::with_capacity(c.n);
    EXPECT_EQ(f.num_bits(), c.bits) << c.n;
    EXPECT_EQ(f.bits().size(), c.bytes) << c.n;
    EXPECT_EQ(f.num_hashes(), 7u);
  }
  // XXH3-64 of the empty input with seed 0 (the published test vector).
  EXPECT_EQ(BloomFilter::hash_pair(std::string_view()).first, 0x2D06800538D394C2ull);
}

TEST(SstBloom, ProbeBitLayout) {
  // Seven probes at h1, h1 + h2, ... modulo m, least significant bit first.
  BloomFilter f = BloomFilter::with_capacity(0);
  f.insert_hashes({10, 0});  // all probes at bit 10: byte 1, value 4
  EXPECT_EQ(f.bits()[1], 4);
  EXPECT_EQ(std::count(f.bits().begin(), f.bits().end(), 0), 7);

  BloomFilter g = BloomFilter::with_capacity(0);
  g.insert_hashes({UINT64_MAX, 1});  // 63, then wraps to 0, 1, ..., 5
  EXPECT_EQ(g.bits()[7], 0x80);
  EXPECT_EQ(g.bits()[0], 0x3F);
  EXPECT_TRUE(g.may_contain_hashes({UINT64_MAX, 1}));
  EXPECT_FALSE(g.may_contain_hashes({UINT64_MAX, 2}));  // reaches bit 1, 3, 5, 7: 7 is clear

  BloomFilter k = BloomFilter::with_capacity(100);
  const std::string key = "idempotency-key";
  EXPECT_FALSE(k.may_contain(key));
  k.insert(key);
  const auto once = k.bits();
  k.insert(key);
  EXPECT_EQ(k.bits(), once);
  EXPECT_TRUE(k.may_contain(key));
  for (int i = 0; i < 100; ++i) k.insert("key-" + std::to_string(i));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(k.may_contain("key-" + std::to_string(i)));
}

TEST(SstBloom, ByteFormAndItsGuards) {
  BloomFilter f = BloomFilter::with_capacity(3);
  f.insert(std::string_view("a"));
  const auto bytes = f.to_bytes();
  ASSERT_EQ(bytes.size(), 20u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12),
            (std::vector<uint8_t>{64, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}));
  auto back = BloomFilter::from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, f);

  auto with_surplus = bytes;
  with_surplus.push_back(99);
  ASSERT_TRUE(BloomFilter::from_bytes(with_surplus).has_value());
  EXPECT_EQ(*BloomFilter::from_bytes(with_surplus), f);

  auto header = [](uint64_t bits, uint32_t k, size_t extra) {
    std::vector<uint8_t> v;
    for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(k >> (8 * i)));
    v.resize(v.size() + extra, 0xFF);
    return v;
  };
  const std::vector<uint8_t> refused[] = {
      std::vector<uint8_t>(11, 0),   // no complete header
      header(70, 7, 8),              // 70 bits need 9 bytes
      header(UINT64_MAX, 7, 8),      // a bit count whose byte count would wrap
      header(UINT64_MAX - 6, 7, 100),
  };
  for (const auto& v : refused) {
    auto r = BloomFilter::from_bytes(v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "invalid bloom filter data");
  }

  // Zero bits read back from damaged bytes: every key may be present, and
  // inserting changes nothing (no division by zero).
  auto zero = BloomFilter::from_bytes(header(0, 7, 0));
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->may_contain(std::string_view("anything")));
  zero->insert(std::string_view("anything"));
  EXPECT_TRUE(zero->bits().empty());
}

// ---------------------------------------------------------------------------
// Atomic replacement
// ---------------------------------------------------------------------------

TEST(SstAtomicWrite, ReplacesWholeFiles) {
  TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "manifest.json";
  ASSERT_TRUE(atomic_write(target, std::string_view("first")).has_value());
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(atomic_write_temp_path(target), dir.path() / "a" / "b" / "manifest.json.tmp");

  // A stale temporary file is truncated and reused.
  write_file(atomic_write_temp_path(target), "stale content that is longer");
  ASSERT_TRUE(atomic_write(target, std::string_view("new")).has_value());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(atomic_write_temp_path(target)));

  ASSERT_TRUE(atomic_write(target, std::string_view()).has_value());
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);

  // A directory in the target's place: the rename fails, the temporary stays.
  const fs::path d = dir.path() / "L0-000000000001.sst";
  fs::create_directory(d);
  auto r = atomic_write(d, std::string_view("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SstError::Kind::Io);
  EXPECT_TRUE(r.error().message().starts_with("io error: ")) << r.error().message();
  EXPECT_TRUE(fs::exists(dir.path() / "L0-000000000001.sst.tmp"));

  auto root = atomic_write("/", std::string_view("x"));
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().message(), "io error: path has no parent");
}

// ---------------------------------------------------------------------------
// Manifest
// ---------------------------------------------------------------------------

SstEntry entry_for(uint32_t level, uint64_t seq, std::span<const CausalRecord> records) {
  return SstEntry::make(level, seq, SstSummary::from_records(records));
}

TEST(SstManifest, OpenEmptyWritesNothing) {
  TempDir dir;
  auto m = Manifest::open(dir.path() / "sstables");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ((*m)->body(), ManifestBody{});
  EXPECT_EQ((*m)->body().version, 1u);
  EXPECT_TRUE(fs::is_directory(dir.path() / "sstables"));
  EXPECT_FALSE(fs::exists(dir.path() / "sstables" / "manifest.json"));
}

TEST(SstManifest, SequenceNumbersAcrossFlushesAndACompaction) {
  TempDir dir;
  auto opened = Manifest::open(dir.path());
  ASSERT_TRUE(opened.has_value());
  Manifest& m = **opened;
  const auto records = sample_records(8);

  std::vector<std::string> l0_names;
  for (int i = 0; i < 4; ++i) {
    const uint64_t seq = m.allocate_seq();
    EXPECT_EQ(seq, static_cast<uint64_t>(i));
    auto part = std::span<const CausalRecord>(records).subspan(static_cast<size_t>(i) * 2, 2);
    auto summary = SstWriter::write(m.table_path(sst_file_name(0, seq)), part);
    ASSERT_TRUE(summary.has_value());
    m.register_l0(SstEntry::make(0, seq, *summary));
    ASSERT_TRUE(m.persist().has_value());
    l0_names.push_back(sst_file_name(0, seq));
    EXPECT_EQ(m.flushed_high_water_mark(), summary->max_ts);
  }
  EXPECT_EQ(m.l0().front().filename, "L0-000000000003.sst");  // newest first
  EXPECT_EQ(m.record_count(), 8u);

  const uint64_t l1_seq = m.allocate_seq();
  EXPECT_EQ(l1_seq, 4u);
  const auto mark = m.flushed_high_water_mark();
  m.register_compaction(entry_for(1, l1_seq, records), l0_names);
  ASSERT_TRUE(m.persist().has_value());
  EXPECT_TRUE(m.l0().empty());
  ASSERT_EQ(m.l1().size(), 1u);
  EXPECT_EQ(m.l1()[0].filename, "L1-000000000004.sst");
  EXPECT_EQ(m.flushed_high_water_mark(), mark);
  EXPECT_EQ(m.allocate_seq(), 5u);

  // A flush whose max_ts is not later leaves the mark alone; the file read
  // back equals the body in memory.
  m.register_l0(entry_for(0, 5, std::span<const CausalRecord>(records).first(1)));
  EXPECT_EQ(m.flushed_high_water_mark(), mark);
  ASSERT_TRUE(m.persist().has_value());
  auto again = Manifest::open(dir.path());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ((*again)->body(), m.body());
}

TEST(SstManifest, CompactionIsOneDurableStep) {
  // The level-1 entry and the removal of the merged level-0 entries reach the
  // file together: no persisted state lists both, so a crash after it cannot
  // make the next compaction merge those files again.
  TempDir dir;
  auto opened = Manifest::open(dir.path());
  ASSERT_TRUE(opened.has_value());
  Manifest& m = **opened;
  const auto records = sample_records(4);
  std::vector<std::string> merged;
  for (uint64_t s = 0; s < 4; ++s) {
    m.register_l0(entry_for(0, m.allocate_seq(), std::span<const CausalRecord>(records).subspan(s, 1)));
    merged.push_back(sst_file_name(0, s));
  }
  // A level-0 file flushed while the compaction ran is not among the merged.
  m.register_l0(entry_for(0, m.allocate_seq(), std::span<const CausalRecord>(records).first(1)));
  ASSERT_TRUE(m.persist().has_value());

  m.register_compaction(entry_for(1, m.allocate_seq(), records), merged);
  ASSERT_TRUE(m.persist().has_value());
  auto on_disk = Manifest::parse(read_file(dir.path() / "manifest.json"));
  ASSERT_TRUE(on_disk.has_value());
  ASSERT_EQ(on_disk->l0.size(), 1u);
  EXPECT_EQ(on_disk->l0[0].filename, "L0-000000000004.sst");
  ASSERT_EQ(on_disk->l1.size(), 1u);
  EXPECT_EQ(on_disk->l1[0].filename, "L1-000000000005.sst");
}

TEST(SstManifest, PrettyFileLayout) {
  ManifestBody body;
  body.next_seq = 1;
  body.flushed_high_water_mark = {5, 2};
  SstSummary s;
  s.record_count = 1;
  s.min_ts = {5, 2};
  s.max_ts = {5, 2};
  s.tenants.push_back(TenantId("acme"));
  s.event_ids.push_back(*EventId::parse("0190a3c2-0000-7000-8000-000000000001"));
  BloomFilter f = BloomFilter::with_capacity(1);
  s.bloom = f;
  body.l0.push_back(SstEntry::make(0, 0, s));
  const std::string text = Manifest::to_json(body);
  std::string want =
      "{\n"
      "  \"version\": 1,\n"
      "  \"next_seq\": 1,\n"
      "  \"flushed_high_water_mark\": {\n"
      "    \"wall_ms\": 5,\n"
      "    \"logical\": 2\n"
      "  },\n"
      "  \"l0\": [\n"
      "    {\n"
      "      \"filename\": \"L0-000000000000.sst\",\n"
      "      \"level\": 0,\n"
      "      \"seq\": 0,\n"
      "      \"summary\": {\n"
      "        \"record_count\": 1,\n"
      "        \"min_ts\": {\n"
      "          \"wall_ms\": 5,\n"
      "          \"logical\": 2\n"
      "        },\n"
      "        \"max_ts\": {\n"
      "          \"wall_ms\": 5,\n"
      "          \"logical\": 2\n"
      "        },\n"
      "        \"tenants\": [\n"
      "          \"acme\"\n"
      "        ],\n"
      "        \"event_ids\": [\n"
      "          \"0190a3c2-0000-7000-8000-000000000001\"\n"
      "        ],\n"
      "        \"bloom\": [\n"
      "          64,\n";
  EXPECT_EQ(text.substr(0, want.size()), want);
  EXPECT_TRUE(text.ends_with("        ]\n      }\n    }\n  ],\n  \"l1\": []\n}")) << text;
  auto back = Manifest::parse(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, body);
}

TEST(SstManifest, ReadingRules) {
  const std::string entry =
      R"({"filename":"L0-000000000003.sst","level":0,"seq":3,"summary":{"record_count":0,)"
      R"("min_ts":{"wall_ms":1,"logical":0},"max_ts":[2,0],"tenants":["a","a"],"event_ids":[],"bloom":null}})";
  // Accepted: no "l1", unknown keys at every level, bloom null, blanks around.
  auto ok = Manifest::parse(
      R"(  {"version":7,"next_seq":4,"junk":[1],"flushed_high_water_mark":{"wall_ms":2,"logical":0},"l0":[)" +
      entry + "]}\n ");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->version, 7u);
  EXPECT_TRUE(ok->l1.empty());
  ASSERT_EQ(ok->l0.size(), 1u);
  EXPECT_FALSE(ok->l0[0].summary->bloom.has_value());
  EXPECT_EQ(ok->l0[0].summary->tenants.size(), 1u);
  EXPECT_EQ(ok->l0[0].summary->max_ts, (HybridTimestamp{2, 0}));
  EXPECT_EQ(Manifest::to_json(*ok).find("junk"), std::string::npos);

  auto fails = [](const std::string& text) {
    auto r = Manifest::parse(text);
    return r ? std::string("(parsed)") : r.error().message;
  };
  const std::string head = R"({"version":1,"next_seq":4,"flushed_high_water_mark":{"wall_ms":2,"logical":0},)";
  EXPECT_EQ(fails(""), "EOF while parsing a value");
  EXPECT_EQ(fails(R"({"version":1,"next_seq":4,"flushed_high_water_mark":[0,0]})"), "missing field `l0`");
  EXPECT_EQ(fails(head + R"("l0":[],"l0":[]})"), "duplicate field `l0`");
  EXPECT_EQ(fails(head + R"("l0":[]} x)"), "trailing characters");
  EXPECT_EQ(fails(head + R"("l0":[{"filename":"L0-000000000003.sst","level":0,"seq":3}]})"),
            "missing field `summary`");
  std::string bad_bloom = entry;
  bad_bloom.replace(bad_bloom.find("null"), 4, "[70,0,0,0,0,0,0,0,7,0,0,0,1]");
  EXPECT_EQ(fails(head + R"("l0":[)" + bad_bloom + "]}"), "invalid bloom filter data");
}

TEST(SstManifest, RejectsFileNamesThatAreNotTableFiles) {
  const std::string names[] = {"../L0-000000000001.sst", "/etc/passwd", "L0-1.sst",
                               "L2-000000000001.sst",    "L0-000000000001.sst/../../x",
                               "L0-0000000000001.sst",   "l0-000000000001.sst",
                               "L0-00000000000a.sst",    "L0-000000000001.sst.tmp",
                               "manifest.json",          ""};
  for (const std::string& name : names) {
    EXPECT_FALSE(is_sst_file_name(name)) << name;
    const std::string text =
        R"({"version":1,"next_seq":4,"flushed_high_water_mark":[0,0],"l0":[{"filename":")" + name +
        R"(","level":0,"seq":3,"summary":{"record_count":0,"min_ts":[0,0],"max_ts":[0,0],"tenants":[],"event_ids":[]}}]})";
    auto r = Manifest::parse(text);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().message.starts_with("invalid value: string")) << r.error().message;
  }
  for (const char* good : {"L0-000000000000.sst", "L1-999999999999.sst", "L1-1000000000000.sst",
                           "L0-18446744073709551615.sst"}) {
    EXPECT_TRUE(is_sst_file_name(good)) << good;
  }
  EXPECT_EQ(sst_file_name(0, 42), "L0-000000000042.sst");
  EXPECT_EQ(sst_file_name(1, 1'000'000'000'000ull), "L1-1000000000000.sst");
}

TEST(SstManifest, OpenReportsUnreadableAndDamagedFiles) {
  TempDir dir;
  write_file(dir.path() / "manifest.json", "");
  auto r = Manifest::open(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Internal error: parse manifest: EOF while parsing a value at line 1 column 0");

  write_file(dir.path() / "manifest.json", R"({"version":1,"next_seq":0,"flushed_high_water_mark":[0,0],"l0":[{"filename":"../../x","level":0,"seq":0,"summary":{}}]})");
  r = Manifest::open(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Internal error: parse manifest: invalid value: string \"../../x\""))
      << r.error().message();

  fs::remove(dir.path() / "manifest.json");
  fs::create_directory(dir.path() / "manifest.json");
  r = Manifest::open(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Internal error: read manifest: ")) << r.error().message();

  // A directory that cannot be created is the I/O variant.
  write_file(dir.path() / "plain", "x");
  r = Manifest::open(dir.path() / "plain" / "sstables");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), OrviError::Kind::Io);
}

}  // namespace
}  // namespace halvane
