// Point reads of table files: every record and every tenant's records read
// through SstPointReader equal what the whole-file reader gives, for files
// this system writes and for record texts of other shapes.
#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sstable/frame.h"
#include "sstable/reader.h"
#include "sstable/writer.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

CausalRecord record(int i, const std::string& tenant) {
  JsonObject o;
  // Quotes, backslashes and brackets inside strings must not cut a record.
  o.insert_or_assign("text", JsonValue("say \"}]\\\" " + std::to_string(i) + " {[\\"));
  o.insert_or_assign("n", JsonValue(static_cast<std::int64_t>(i)));
  CausalRecord r = CausalRecord::make_new(TenantId(tenant), static_cast<MemoryScope>(i % 4),
                                          MemoryType::LongTerm, JsonValue(std::move(o)));
  r.tags = {"t" + std::to_string(i % 3)};
  if (i % 3 == 0) r.embedding = std::vector<float>{0.5f, -1.0f};
  if (i % 4 == 1) r.deleted_at = HybridTimestamp{1'800'000'000'000ull, 1};
  return r;
}

// A row-layout file whose body is `text`, with a correct checksum.
std::string row_file(std::string_view text, uint32_t count) {
  std::string block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(text.size()))), '\0');
  const int n = LZ4_compress_default(text.data(), block.data(), static_cast<int>(text.size()),
                                     static_cast<int>(block.size()));
  block.resize(static_cast<size_t>(n));
  return sst_frame::assemble({sst_frame::kRowVersion, count, 0, 0, text.size()}, block);
}

void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Checks every id and every tenant (and one absent) against the whole-file
// reader of the same file.
void expect_same_as_whole(const fs::path& file, const std::vector<std::string>& tenants) {
  auto whole = SstReader::open(file);
  ASSERT_TRUE(whole) << whole.error().message();
  auto point = SstPointReader::open(file);
  ASSERT_TRUE(point) << point.error().message();
  EXPECT_EQ(point->record_count(), whole->records().size());
  for (const CausalRecord& r : whole->records()) {
    auto found = point->find(r.event_id);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(**found, *whole->find(r.event_id));  // the first copy in file order
  }
  auto absent = point->find(EventId::generate_v7());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  std::vector<std::string> asked = tenants;
  asked.push_back("nobody");
  for (const std::string& t : asked) {
    std::vector<CausalRecord> want;
    for (const CausalRecord& r : whole->records())
      if (r.tenant_id.view() == t) want.push_back(r);
    auto got = point->tenant_records(t);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want) << t;
  }
}

TEST(SstPointReader, EqualsTheWholeFileReaderForBothLayoutsAndOtherRecordShapes) {
  test::TempDir dir;
  const std::vector<std::string> tenants{"a", "ab", "b"};  // "a" a prefix of "ab"
  std::vector<CausalRecord> records;
  for (int i = 0; i < 60; ++i) records.push_back(record(i, tenants[static_cast<size_t>(i) % 3]));
  records.push_back(records[4]);  // a second copy of one id: the first wins
  records.back().importance = 0.9;

  for (SstLayout layout : {SstLayout::Row, SstLayout::Pax}) {
    SCOPED_TRACE(layout == SstLayout::Row ? "row" : "pax");
    const fs::path file = dir.path() / "written.sst";
    ASSERT_TRUE(write_table(file, records, layout));
    expect_same_as_whole(file, tenants);
  }

  // Record texts this system does not write but reads: the tenant before
  // the id, white space between the records, the positional array form.
  std::string reordered = records[0].to_json();
  {
    // {"event_id":"<id>","tenant_id":"a",...} -> {"tenant_id":"a","event_id":"<id>",...}
    const size_t id_end = reordered.find(",\"tenant_id\"");
    const size_t tenant_end = reordered.find(',', id_end + 1);
    reordered = "{" + reordered.substr(id_end + 1, tenant_end - id_end - 1) + "," +
                reordered.substr(1, id_end - 1) + reordered.substr(tenant_end);
  }
  std::string positional = "[";
  {
    auto v = parse_json(records[1].to_json());
    ASSERT_TRUE(v);
    for (std::string_view key : CausalRecord::kFieldNames) {
      if (positional.size() > 1) positional += ",";
      positional += to_json_string(*v->find(key));
    }
    positional += "]";
  }
  const std::string text = " [ " + reordered + " ,\n" + positional + "," + records[2].to_json() + " ] ";
  const fs::path other = dir.path() / "other.sst";
  write_file(other, row_file(text, 3));
  expect_same_as_whole(other, tenants);
}

// The reader keeps its ids sorted and its tenants' names side by side: ids
// written out of order, copies of an id in other runs (the first in file
// order wins), names that sort next to each other or are prefixes of one
// another, over several runs of records.
TEST(SstPointReader, FindsEveryIdAndTenantOfAFileWrittenOutOfOrder) {
  test::TempDir dir;
  const std::vector<std::string> tenants{"t", "T", "t-1", "t_1", "t1", "t10", "t9", "u"};
  std::vector<CausalRecord> records;
  for (int i = 0; i < 150; ++i) {
    records.push_back(record(i, tenants[static_cast<size_t>(i * 7 + i / 5) % tenants.size()]));
  }
  std::reverse(records.begin(), records.end());  // ids descending
  std::swap(records[10], records[120]);
  for (size_t at : {3u, 70u, 149u}) {
    records.push_back(records[at]);
    records.back().importance = 0.25;
  }
  records.insert(records.begin() + 40, records[100]);  // a copy before the first
  records[40].importance = 0.75;
  const fs::path file = dir.path() / "shuffled.sst";
  ASSERT_TRUE(write_table(file, records, SstLayout::Row));
  expect_same_as_whole(file, tenants);
}

TEST(SstPointReader, RefusesWhatTheWholeFileReaderRefuses) {
  test::TempDir dir;
  const CausalRecord first = record(1, "a");
  const std::string one = first.to_json();
  const struct {
    const char* name;
    std::string text;
    uint32_t count;
  } cases[] = {
      {"count above the records", "[" + one + "]", 2},
      {"count below the records", "[" + one + "," + one + "]", 1},
      {"trailing characters", "[" + one + "] x", 1},
      {"record cut short", "[" + one.substr(0, one.size() - 1) + "]", 1},
      {"not an array", one, 1},
      {"a number for a record", "[1]", 1},
      {"missing comma", "[" + one + one + "]", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "bad.sst";
    write_file(file, row_file(c.text, c.count));
    EXPECT_FALSE(SstReader::open(file));
    EXPECT_FALSE(SstPointReader::open(file));
  }

  // Well-formed JSON that is not a record: the whole-file reader refuses the
  // file; the point reader opens it and reports the record when it is built.
  std::string broken = one;
  broken.replace(broken.find("\"importance\":"), 13, "\"importance\":\"high\",\"x\":");
  const fs::path file = dir.path() / "broken.sst";
  write_file(file, row_file("[" + broken + "]", 1));
  EXPECT_FALSE(SstReader::open(file));
  auto point = SstPointReader::open(file);
  ASSERT_TRUE(point) << point.error().message();
  EXPECT_FALSE(point->find(first.event_id));
  EXPECT_FALSE(point->tenant_records("a"));
}

}  // namespace
}  // namespace halvane
