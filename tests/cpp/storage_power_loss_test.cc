// Power loss, driven through the file-system seam: writers on several threads
// write, delete and supersede while flushes and compactions run and syncs
// return now and then; then the power goes and only what was fsynced (file
// data and directory entries) is left. After every reopen each record
// covered by a returned sync() is there with its delete and supersede state,
// and no write that failed comes back. With many tenants and a small bound
// on open files, partitions' segments are closed and reopened between the
// appends and the syncs that must cover them, and the store never holds
// more files than its bound.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/engine_fixture.h"
#include "support/fault_fs.h"
#include "support/open_files.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

constexpr int kRoundsPerStore = 20;  // a fresh directory after this many
constexpr int kOpsPerWriter = 24;

struct PowerLossCase {
  const char* name;
  int rounds;
  int writers;
  int tenants;         // 0: one tenant per writer
  int max_open_files;  // the store's bound on open files; 0: its default
  std::uint64_t memtable_bytes;
};
void PrintTo(const PowerLossCase& c, std::ostream* os) { *os << c.name; }

OrviConfig small_config(const fs::path& dir) {
  OrviConfig c = testing::test_config(dir);
  c.memtable_size_bytes = 4 * 1024;  // a flush every few dozen records
  return c;
}

EngineOptions small_options() {
  EngineOptions o;
  o.l0_compaction_threshold = 2;  // flushes compact often
  o.background_flush_min_bytes = 0;
  o.wal_segment_bytes = 8 * 1024;
  return o;
}

// What a returned sync() promised about one record.
struct Promise {
  bool deleted = false;
  std::optional<EventId> successor;
  bool state_unknown = false;  // a delete or supersession not covered by a sync
};

int r_delay(std::mt19937_64& rng) { return static_cast<int>(rng() % 3000); }

// One step a writer completed, in completion order.
struct Step {
  enum Kind { Write, Delete, Supersede } kind;
  EventId id;
  std::optional<EventId> successor;
};

void run_power_loss_rounds(const PowerLossCase& c) {
  EngineOptions options = small_options();
  options.max_open_files = static_cast<std::size_t>(c.max_open_files);
  testing::TempDir tmp;
  std::mt19937_64 rng(16);
  std::size_t checked = 0, lost_unsynced = 0, most_open = 0;
  fs::path dir;
  std::vector<std::string> most_files;  // the files held at the largest count
  auto count_open = [&] {
    std::vector<std::string> files = test::files_open_under(dir);
    if (files.size() > most_open) {
      most_open = files.size();
      most_files = std::move(files);
    }
  };
  std::unique_ptr<test::FaultFs> fault;
  std::map<EventId, Promise> promised;  // of this store, across its rounds
  std::set<EventId> failed;              // writes that reported failure

  for (int round = 0; round < c.rounds; ++round) {
    if (round % kRoundsPerStore == 0) {
      dir = tmp.path() / ("store" + std::to_string(round / kRoundsPerStore));
      promised.clear();
      failed.clear();
      fault = std::make_unique<test::FaultFs>(dir);
    }
    ScopedFileSystem installed(*fault);
    OrviConfig config = small_config(dir);
    config.memtable_size_bytes = c.memtable_bytes;
    auto engine = testing::open_test_engine(dir, options, config);
    ASSERT_NE(engine, nullptr) << "round " << round;

    // Everything promised so far is there, in the promised state.
    for (const auto& [id, want] : promised) {
      auto got = engine->get(id);
      ASSERT_TRUE(got) << "round " << round << ": synced record " << id.to_string() << " lost";
      if (!want.state_unknown) {
        EXPECT_EQ(got->deleted_at.has_value(), want.deleted) << "round " << round;
        EXPECT_EQ(got->superseded_by, want.successor) << "round " << round;
      }
      ++checked;
    }
    for (const EventId& id : failed) {
      ASSERT_FALSE(engine->get(id)) << "round " << round << ": failed write " << id.to_string();
    }

    std::mutex steps_mu;
    std::vector<Step> steps;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < c.writers; ++w) {
      writers.emplace_back([&, w, seed = rng()] {
        std::mt19937_64 r(seed);
        auto tenant = [&] { return "t" + std::to_string(c.tenants ? r() % c.tenants : w); };
        std::vector<EventId> mine;
        std::set<EventId> touched;  // deleted or superseded once already
        for (int i = 0; i < kOpsPerWriter && !stop.load(); ++i) {
          const int op = static_cast<int>(r() % 10);
          if (op < 6 || mine.size() < 3) {
            CausalRecord rec = testing::make_record(tenant(), testing::note(std::string(r() % 400, 'x')));
            if (!mine.empty() && r() % 3 == 0) rec.caused_by = {mine[r() % mine.size()]};
            const EventId id = rec.event_id;
            if (engine->write_auto(std::move(rec))) {
              mine.push_back(id);
              std::lock_guard<std::mutex> lock(steps_mu);
              steps.push_back({Step::Write, id, std::nullopt});
            } else {
              std::lock_guard<std::mutex> lock(steps_mu);
              failed.insert(id);
            }
          } else {
            const EventId a = mine[r() % mine.size()];
            const EventId b = mine[r() % mine.size()];
            if (touched.count(a) || a == b) continue;
            touched.insert(a);
            if (op < 8) {
              if (engine->soft_delete(a)) {
                std::lock_guard<std::mutex> lock(steps_mu);
                steps.push_back({Step::Delete, a, std::nullopt});
              }
            } else if (engine->supersede(a, b)) {
              std::lock_guard<std::mutex> lock(steps_mu);
              steps.push_back({Step::Supersede, a, b});
            }
          }
        }
      });
    }
    // Syncs and drains now and then; each returned sync covers the steps
    // completed before it began.
    std::size_t covered = 0;
    for (int s = 0; s < 3; ++s) {
      std::this_thread::sleep_for(std::chrono::microseconds(r_delay(rng)));
      std::size_t before;
      {
        std::lock_guard<std::mutex> lock(steps_mu);
        before = steps.size();
      }
      const bool drained = rng() % 4 == 0;
      const bool ok = drained ? engine->drain().has_value() : engine->sync().has_value();
      if (ok) covered = std::max(covered, before);
      count_open();
    }
    // The power goes at a random moment while the writers are still busy.
    std::this_thread::sleep_for(std::chrono::microseconds(r_delay(rng)));
    fault->cut_power();
    stop.store(true);
    for (auto& t : writers) t.join();
    count_open();
    if (c.max_open_files > 0) {
      ASSERT_LE(most_open, static_cast<std::size_t>(c.max_open_files))
          << "round " << round << ": the store held " << most_open
          << " files open with a bound of " << c.max_open_files << ":"
          << test::list_files(most_files);
    }
    engine.reset();
    fault->power_loss();

    std::lock_guard<std::mutex> lock(steps_mu);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& st = steps[i];
      if (i >= covered) {
        ++lost_unsynced;  // may or may not have survived
        if (st.kind != Step::Write && promised.count(st.id)) promised[st.id].state_unknown = true;
        continue;
      }
      switch (st.kind) {
        case Step::Write: promised.emplace(st.id, Promise{}); break;
        case Step::Delete: promised[st.id].deleted = true; break;
        case Step::Supersede: promised[st.id].successor = st.successor; break;
      }
    }
    // A write whose step came after the last covering sync may have been
    // acknowledged and then lost: it is neither promised nor failed.
  }
  std::printf("[ info ] %zu promised states checked, %zu steps not covered by a sync, "
              "at most %zu files open\n", checked, lost_unsynced, most_open);
}

class PowerLossRounds : public ::testing::TestWithParam<PowerLossCase> {};

TEST_P(PowerLossRounds, EverySyncedRecordSurvivesWithItsStateAndNoFailedWriteReturns) {
  run_power_loss_rounds(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Stores, PowerLossRounds,
    ::testing::Values(
        // Each writer on a tenant of its own, every segment open throughout;
        // a flush every few dozen records.
        PowerLossCase{"TenantPerWriter", 200, 3, 0, 0, 4 * 1024},
        // Writers spread over many tenants, few files open: most appends and
        // syncs meet a segment that was closed since the last one. Only
        // drains flush, so between them what a sync covered is in the log
        // alone.
        PowerLossCase{"ManyTenantsFewOpenFiles", 30, 3, 120, 32, 4 * 1024 * 1024}),
    [](const ::testing::TestParamInfo<PowerLossCase>& info) { return info.param.name; });

// A drain that cannot flush everything (another writer's record is still
// uncommitted, so its memtable must wait) still returns only once what was
// written before it is durable: the log is synced.
TEST(PowerLoss, ADrainThatLeavesAMemtableUnflushedStillMakesEarlierWritesDurable) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "store";
  test::FaultFs fault(dir);
  EventId done;
  {
    ScopedFileSystem installed(fault);
    auto engine = testing::open_test_engine(dir);
    ASSERT_NE(engine, nullptr);
    const TxnId pending = engine->begin_txn();
    ASSERT_TRUE(engine->write(pending, testing::make_record("acme", testing::note("in flight"))));
    auto id = engine->write_auto(testing::make_record("acme", testing::note("acknowledged")));
    ASSERT_TRUE(id);
    done = *id;
    auto drained = engine->drain();
    ASSERT_TRUE(drained);
    EXPECT_EQ(drained->frozen_flushed, 0u) << "the pinned memtable was flushed after all";
    fault.cut_power();
  }
  fault.power_loss();
  auto engine = testing::open_test_engine(dir);
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(engine->get(done).has_value()) << "a write acknowledged before the drain was lost";
}

// A drain of many tenants hands most of the collected log to the background
// remover and returns; the power goes before any removal is durable. The
// reopened store has every record from its tables (no log replayed), finds
// the segments left over and collects them; writes to those tenants after
// that start each one's next segment and survive the next power loss.
TEST(PowerLoss, ADrainOfManyTenantsCutShortBeforeItsRemovalsLosesNothing) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "store";
  const fs::path wal = dir / "wal";
  test::FaultFs fault(dir);
  constexpr int kTenants = 150;  // more than a collection removes itself
  auto tenant = [](int i) { return "t" + std::to_string(i); };
  auto wal_files = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(wal)) n += e.path().extension() == ".wal";
    return n;
  };
  std::vector<EventId> ids;
  {
    ScopedFileSystem installed(fault);
    auto engine = testing::open_test_engine(dir);
    ASSERT_NE(engine, nullptr);
    for (int i = 0; i < kTenants; ++i) {
      auto id = engine->write_auto(testing::make_record(tenant(i), testing::note("before")));
      ASSERT_TRUE(id) << i;
      ids.push_back(*id);
    }
    ASSERT_TRUE(engine->drain());
    fault.cut_power();
  }
  fault.power_loss();
  // Removals were not made durable, and the drain's seal made no segment.
  EXPECT_EQ(wal_files(), static_cast<std::size_t>(kTenants));
  {
    ScopedFileSystem installed(fault);
    auto engine = testing::open_test_engine(dir);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->stats().wal_recovery_records.get(), 0u);
    for (const EventId& id : ids) ASSERT_TRUE(engine->get(id).has_value()) << id.to_string();
    engine->wal().wait_for_removals();
    EXPECT_EQ(wal_files(), 0u) << "the opening left the drained log on disk";
    for (int i : {0, 7, kTenants - 1}) {
      auto id = engine->write_auto(testing::make_record(tenant(i), testing::note("after")));
      ASSERT_TRUE(id) << i;
      ids.push_back(*id);
    }
    auto fresh = engine->write_auto(testing::make_record("newcomer", testing::note("after")));
    ASSERT_TRUE(fresh);
    ids.push_back(*fresh);
    ASSERT_TRUE(engine->sync());
    fault.cut_power();
  }
  fault.power_loss();
  EXPECT_TRUE(fs::exists(wal / "t7_user.000001.wal"));
  EXPECT_TRUE(fs::exists(wal / "newcomer_user.000000.wal"));
  EXPECT_EQ(wal_files(), 4u);
  ScopedFileSystem installed(fault);
  auto engine = testing::open_test_engine(dir);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->stats().wal_recovery_records.get(), 4u);
  for (const EventId& id : ids) ASSERT_TRUE(engine->get(id).has_value()) << id.to_string();
}

}  // namespace
}  // namespace halvane
