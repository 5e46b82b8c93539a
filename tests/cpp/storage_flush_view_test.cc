// A flush writes a sealed memtable's records in place (take_flush_view): the
// view seals like the copy, holds the same records in the same order, and the
// table file it gives is the one the records themselves would give.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sstable/reader.h"
#include "sstable/writer.h"
#include "engine/memtable.h"
#include "support/engine_fixture.h"

namespace halvane {
namespace {

CausalRecord rec(const std::string& tenant, MemoryScope scope, std::uint64_t wall) {
  JsonObject o;
  o.insert_or_assign("n", JsonValue(wall));
  CausalRecord r = CausalRecord::make_new(TenantId(tenant), scope, MemoryType::Session,
                                          JsonValue(std::move(o)));
  r.timestamp = r.write_ts = HybridTimestamp{wall, 0};
  return r;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(MemTableFlushView, SealsAndHoldsTheCopysRecords) {
  const HybridTimestamp now{1'000'000, 0};
  MemTable mt(1 << 20);
  CausalRecord a = rec("b-tenant", MemoryScope::User, 100);
  CausalRecord b = rec("a-tenant", MemoryScope::Org, 50);
  CausalRecord c = rec("a-tenant", MemoryScope::User, 70);
  for (const CausalRecord& r : {a, b, c}) ASSERT_TRUE(mt.insert(r));
  mt.freeze();
  ASSERT_EQ(mt.set_commit_ts(a.event_id, now), MarkResult::Applied);
  ASSERT_EQ(mt.set_commit_ts(b.event_id, now), MarkResult::Applied);

  // One uncommitted record: nothing taken, nothing sealed.
  FlushView blocked = mt.take_flush_view();
  EXPECT_FALSE(blocked.all_committed);
  EXPECT_TRUE(blocked.records.empty());
  EXPECT_FALSE(mt.is_sealed());

  ASSERT_EQ(mt.set_commit_ts(c.event_id, now), MarkResult::Applied);
  FlushView view = mt.take_flush_view();
  ASSERT_TRUE(view.all_committed);
  EXPECT_TRUE(mt.is_sealed());
  // Key order: tenant, scope, time.
  ASSERT_EQ(view.records.size(), 3u);
  EXPECT_EQ(view.records[0]->event_id, c.event_id);
  EXPECT_EQ(view.records[1]->event_id, b.event_id);
  EXPECT_EQ(view.records[2]->event_id, a.event_id);
  // Sealed: a late mark is refused, so the records in view stay as they are.
  EXPECT_EQ(mt.mark_deleted(a.event_id, now), MarkResult::Sealed);
  EXPECT_FALSE(view.records[2]->deleted_at);
  // The copy of a sealed memtable is the same records.
  FlushCopy copy = mt.take_flush_copy();
  ASSERT_TRUE(copy.all_committed);
  ASSERT_EQ(copy.records.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(copy.records[i], *view.records[i]);
}

class FlushViewEngineTest : public halvane::testing::EngineTest {};

TEST_F(FlushViewEngineTest, FlushedFileIsTheRecordsOwnFile) {
  for (int i = 0; i < 200; ++i) write_note(i % 2 ? "acme" : "zeta", "note " + std::to_string(i));
  auto drained = engine->drain();
  ASSERT_TRUE(drained) << drained.error().message();
  const auto l0 = engine->manifest().l0();
  ASSERT_EQ(l0.size(), 1u);
  const auto path = engine->manifest().table_path(l0[0].filename);
  auto reader = SstReader::open(path);
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_EQ(reader->records().size(), 200u);
  const auto& records = reader->records();
  auto again = SstWriter::encode(records, SstSummary::from_records(records));
  ASSERT_TRUE(again);
  EXPECT_EQ(read_file(path), *again);
  EXPECT_EQ(*l0[0].summary, SstSummary::from_records(records));
}

}  // namespace halvane
