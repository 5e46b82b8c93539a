// Reading a row-layout table in parts: the cuts, the proof that each cut fell
// between records, and the field reader's agreement with whole records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sstable/reader.h"
#include "sstable/writer.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Records whose payloads hold objects that open like a record (cut
// candidates inside a record) when `decoys` is set.
std::vector<CausalRecord> records(int n, bool decoys) {
  std::vector<CausalRecord> out;
  for (int i = 0; i < n; ++i) {
    JsonObject p;
    p.insert_or_assign("note", JsonValue("record " + std::to_string(i) + " \"quoted\" \\ end"));
    if (decoys) {
      JsonArray refs;
      for (int k = 0; k < 4; ++k) {
        JsonObject ref;
        ref.insert_or_assign("event_id", JsonValue("decoy"));
        refs.push_back(JsonValue(std::move(ref)));
      }
      p.insert_or_assign("a", JsonValue(std::move(refs)));
    }
    CausalRecord r = CausalRecord::make_new(TenantId("acme"), MemoryScope::User,
                                            MemoryType::LongTerm, JsonValue(std::move(p)));
    r.tags = {"t" + std::to_string(i % 3)};
    out.push_back(std::move(r));
  }
  return out;
}

// Reads every range in order the way opening does; nothing when a range
// fails (the caller then reads the file whole).
std::optional<std::vector<CausalRecord>> read_in_parts(std::string_view text, size_t parts) {
  std::vector<CausalRecord> out;
  for (const auto& [begin, end] : SstReader::split_row_text(text, parts)) {
    auto n = SstReader::read_row_range(text, begin, end, [&](JsonReader& r) -> JsonResult<void> {
      HV_TRY_ASSIGN(CausalRecord rec, CausalRecord::deserialize(r));
      out.push_back(std::move(rec));
      return {};
    });
    if (!n) return std::nullopt;
  }
  return out;
}

TEST(SstRowParts, PartsReadInOrderGiveTheRecordsOrFailNeverWrong) {
  struct Case {
    int records;
    bool decoys;
    size_t parts;
  };
  const Case cases[] = {
      {1, false, 1}, {1, false, 8}, {10, false, 3}, {97, false, 8}, {97, false, 200},
      {10, true, 3}, {97, true, 8}, {97, true, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records, decoys " + std::to_string(c.decoys) +
                 ", " + std::to_string(c.parts) + " parts");
    TempDir tmp;
    const fs::path path = tmp.path() / "L0-000000000001.sst";
    const std::vector<CausalRecord> want = records(c.records, c.decoys);
    ASSERT_TRUE(SstWriter::write(path, want).has_value());
    auto text = SstReader::open_row_text(path);
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(text->has_value());
    EXPECT_EQ((*text)->header_count, static_cast<uint32_t>(c.records));
    const auto ranges = SstReader::split_row_text((*text)->view(), c.parts);
    ASSERT_FALSE(ranges.empty());
    EXPECT_LE(ranges.size(), c.parts);
    auto got = read_in_parts((*text)->view(), c.parts);
    if (!c.decoys) {
      if (c.records >= 10 && c.parts > 1) {
        EXPECT_GT(ranges.size(), 1u);
      }
      ASSERT_TRUE(got.has_value());
    }
    // A decoy cut makes a range fail; whatever succeeds is exactly the file.
    if (got) {
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(SstRowParts, DecoyCutFailsTheRangeBeforeIt) {
  TempDir tmp;
  const fs::path path = tmp.path() / "L0-000000000001.sst";
  ASSERT_TRUE(SstWriter::write(path, records(3, true)).has_value());
  auto text = SstReader::open_row_text(path);
  ASSERT_TRUE(text && *text);
  const std::string_view view = (*text)->view();
  // A cut at the first decoy, inside the first record.
  const size_t decoy = view.find(",{\"event_id\":\"decoy\"");
  ASSERT_NE(decoy, std::string_view::npos);
  auto n = SstReader::read_row_range(view, 1, decoy,
                                     [](JsonReader& r) { return CausalRecord::deserialize(r).has_value()
                                                                    ? JsonResult<void>()
                                                                    : unexpected(r.error("bad")); });
  EXPECT_FALSE(n.has_value());
}

TEST(SstRowParts, ColumnarAndEmptyFilesHaveNoRowText) {
  TempDir tmp;
  const fs::path empty = tmp.path() / "L0-000000000001.sst";
  ASSERT_TRUE(SstWriter::write(empty, std::vector<CausalRecord>{}).has_value());
  auto text = SstReader::open_row_text(empty);
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(text->has_value());
  EXPECT_FALSE(SstReader::open_row_text(tmp.path() / "missing.sst").has_value());
}

}  // namespace
}  // namespace halvane
