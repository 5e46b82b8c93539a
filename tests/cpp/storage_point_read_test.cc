// Reads after a reopen go through point reads of the table files and
// tenant-only reads for scans; what they return must equal what the same
// reads returned before, through whole-file readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/engine_fixture.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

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
    for (const SstEntry& e : list) ASSERT_NE(engine->load_sstable_reader(e), nullptr);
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

// A read lists the table files, then loads them. When a compaction merges a
// listed level-0 file away in between (and clears the reader cache), the read
// still loads that file, but nothing of it may stay cached: no one looks its
// name up again. Each kind of read that loads files after listing them:
// a limited scan (point reader and the tenant's records, kept), a scan
// without limit (files loaded side by side) and a recall (its search state
// built from every file, point readers only).
TEST(ReaderCacheTest, HoldsOnlyLiveFilesAfterAReadThatOverlappedACompaction) {
  struct Case {
    const char* name;
    std::function<std::size_t(StorageEngine&)> read;  // records read
  };
  const std::vector<Case> cases{
      {"scan of 10",
       [](StorageEngine& e) { return e.scan("acme", std::nullopt, std::nullopt, 10).size(); }},
      {"scan without limit",
       [](StorageEngine& e) {
         return e.scan("acme", std::nullopt, std::nullopt, SIZE_MAX).size();
       }},
      {"recall",
       [](StorageEngine& e) {
         return e.recall("note", TenantId("acme"), 5, 100000, std::nullopt, true, std::nullopt,
                         std::nullopt, std::nullopt)
             .size();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    bool armed = false;
    std::string merged;  // the level-0 file the read listed
    std::shared_ptr<StorageEngine> engine;
    EngineOptions options;
    options.after_table_list_hook = [&] {
      if (!armed) return;
      armed = false;
      ASSERT_EQ(engine->manifest().l0().size(), 1u);
      merged = engine->manifest().l0()[0].filename;
      // Three more level-0 files: the fourth compacts level 0.
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(engine->write_auto(testing::make_record("acme", testing::note("during"))));
        ASSERT_TRUE(engine->drain());
      }
      ASSERT_TRUE(engine->manifest().l0().empty());
    };
    engine = testing::open_test_engine(tmp.path() / "data", options);
    ASSERT_NE(engine, nullptr);
    auto write_and_drain = [&](int n) {
      for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(engine->write_auto(
            testing::make_record("acme", testing::note("note " + std::to_string(i)))));
      }
      ASSERT_TRUE(engine->drain());
    };
    for (int f = 0; f < 4; ++f) write_and_drain(20);  // one level-1 file
    write_and_drain(20);                               // and one level-0 file
    ASSERT_EQ(engine->manifest().l1().size(), 1u);

    armed = true;
    EXPECT_GT(c.read(*engine), 0u);
    ASSERT_FALSE(merged.empty());
    EXPECT_FALSE(fs::exists(engine->manifest().table_path(merged)));
    std::vector<std::string> live;
    for (const auto& list : {engine->manifest().l0(), engine->manifest().l1()})
      for (const SstEntry& e : list) live.push_back(e.filename);
    std::vector<std::string> stale;  // cached, but no live file
    for (const std::string& name : engine->cached_table_files()) {
      if (std::find(live.begin(), live.end(), name) == live.end()) stale.push_back(name);
    }
    EXPECT_EQ(stale, std::vector<std::string>{});
    // Reads after the compaction cache the live files as before.
    EXPECT_GT(c.read(*engine), 0u);
    EXPECT_FALSE(engine->cached_table_files().empty());
    engine.reset();
  }
}

}  // namespace
}  // namespace halvane
