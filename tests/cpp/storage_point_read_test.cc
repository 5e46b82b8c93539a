// Reads after a reopen go through point reads of the table files and
// tenant-only reads for scans; what they return must equal what the same
// reads returned before, through whole-file readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/engine_fixture.h"

namespace halvane {
namespace {

class PointReadTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    // Small memtables: many level-0 files and a compaction into level 1.
    config.memtable_size_bytes = 24 * 1024;
    EngineTest::SetUp();
  }

  // Everything the reads answer, as text, in a fixed order.
  std::vector<std::string> answers(const std::vector<EventId>& ids) {
    std::vector<std::string> out;
    auto put = [&](const std::string& what, const std::vector<CausalRecord>& rs) {
      std::string line = what + ":";
      for (const CausalRecord& r : rs) line += " " + r.to_json();
      out.push_back(std::move(line));
    };
    const HybridTimestamp now = engine->clock()->now();
    for (const char* t : {"acme", "acme-labs", "zeta", "nobody"}) {
      for (std::size_t limit : {1u, 7u, 100u, 100000u}) {
        put(std::string(t) + " scan " + std::to_string(limit),
            engine->scan(t, std::nullopt, std::nullopt, limit));
      }
      put(std::string(t) + " scan workspace",
          engine->scan(t, MemoryScope::Workspace, std::nullopt, 100000));
      put(std::string(t) + " tags", engine->scan_tags_any(t, {"t0", "t2"}, 100000));
      std::vector<CausalRecord> recalled;
      for (RankedMemory& m : engine->recall("observation batch", TenantId(t), 20, 100000,
                                           std::nullopt, true, std::nullopt, std::nullopt,
                                           std::nullopt)) {
        recalled.push_back(std::move(m.record));
      }
      // Scores move with the clock; the records recalled and their copies
      // must not.
      std::sort(recalled.begin(), recalled.end(),
                [](const CausalRecord& a, const CausalRecord& b) { return a.event_id < b.event_id; });
      put(std::string(t) + " recall", recalled);
      for (const EventId& id : ids) {
        auto one = [](std::optional<CausalRecord> r) {
          return r ? std::vector<CausalRecord>{*r} : std::vector<CausalRecord>{};
        };
        put("get", one(engine->get(id)));
        put("get_scoped", one(engine->get_scoped(id, t)));
        put("visible", one(engine->get_visible_scoped_at(id, t, now)));
      }
    }
    return out;
  }
};

TEST_F(PointReadTest, ReadsAfterReopenEqualThoseBefore) {
  const std::vector<std::string> tenants{"acme", "acme-labs", "zeta"};  // "acme" a prefix
  std::vector<EventId> ids;
  for (int i = 0; i < 360; ++i) {
    CausalRecord r = testing::make_record(
        tenants[static_cast<std::size_t>(i) % 3],
        testing::note("observation " + std::to_string(i) + " of batch " + std::to_string(i / 40)),
        i % 5 == 0 ? MemoryScope::Workspace : MemoryScope::User);
    r.tags = {"t" + std::to_string(i % 3), "all"};
    if (i > 10 && i % 7 == 0) r.caused_by = {ids[static_cast<std::size_t>(i) - 9]};
    auto id = engine->write_auto(std::move(r));
    ASSERT_TRUE(id) << id.error().message();
    ids.push_back(*id);
  }
  // Marks on records that already live in table files: marked copies in the
  // memtable, flushed into newer files by the drain.
  for (int i = 1; i < 200; i += 23) ASSERT_TRUE(engine->soft_delete(ids[static_cast<std::size_t>(i)]));
  for (int i = 2; i < 200; i += 31) {
    ASSERT_TRUE(engine->supersede(ids[static_cast<std::size_t>(i)], ids[static_cast<std::size_t>(i) + 3]));
  }
  ASSERT_TRUE(engine->drain());
  ASSERT_FALSE(engine->manifest().l1().empty());
  ASSERT_GE(engine->manifest().l0().size(), 1u);

  // Before: every table file read whole.
  for (const auto& list : {engine->manifest().l0(), engine->manifest().l1()}) {
    for (const SstEntry& e : list) ASSERT_NE(engine->load_sstable_reader(e.filename), nullptr);
  }
  const std::vector<std::string> before = answers(ids);

  reopen();
  ASSERT_EQ(engine->reader_cache_entries(), 0u);
  const std::vector<std::string> after = answers(ids);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
  // The reads filled the cache with point readers and tenant records only.
  EXPECT_GT(engine->reader_cache_entries(), 0u);
}

}  // namespace
}  // namespace halvane
