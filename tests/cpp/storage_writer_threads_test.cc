// Many writer threads on one tenant and on many: every acknowledged write is
// stored once, committed and readable; each tenant's records form one chain
// whose order is their write order, which is also the order of the tenant's
// log entries; each thread's own writes keep the order it made them in; and
// the log replays to the same records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/spin_mutex.h"
#include "support/engine_fixture.h"
#include "support/fault_fs.h"
#include "wal/manager.h"

namespace halvane {
namespace {

using testing::EngineTest;
using testing::make_record;
using testing::note;

struct Case {
  const char* name;
  int threads;
  int tenants;
  int per_thread;
  // Both scopes a tenant writes to have a log partition of their own.
  bool two_scopes;
};

struct Written {
  int thread = 0;
  int seq = 0;  // position among the thread's writes
  EventId id;
  std::string tenant;
};

class WriterThreadsTest : public EngineTest, public ::testing::WithParamInterface<Case> {
 protected:
  std::vector<Written> run_writers(const Case& c) {
    std::vector<std::vector<Written>> per(c.threads);
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < c.threads; ++t) {
      pool.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < c.threads) std::this_thread::yield();
        const std::string tenant = "w-" + std::to_string(t % c.tenants);
        for (int i = 0; i < c.per_thread; ++i) {
          const MemoryScope scope =
              c.two_scopes && i % 2 == 1 ? MemoryScope::Org : MemoryScope::User;
          CausalRecord r = make_record(
              tenant, note("t" + std::to_string(t) + "-" + std::to_string(i)), scope);
          r.tags = {"t" + std::to_string(t)};
          auto id = engine->write_auto(std::move(r));
          ASSERT_TRUE(id.has_value()) << id.error().message();
          per[t].push_back(Written{t, i, *id, tenant});
        }
      });
    }
    for (auto& th : pool) th.join();
    std::vector<Written> all;
    for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
    return all;
  }

  // Checks the stored records against what the writers were told.
  void expect_complete_and_chained(const Case& c, const std::vector<Written>& written,
                                   const std::string& when) {
    std::map<std::string, std::vector<CausalRecord>> by_tenant;
    std::map<int, std::vector<CausalRecord>> by_thread;
    for (const Written& w : written) {
      auto r = engine->get(w.id);
      ASSERT_TRUE(r.has_value()) << when << ": acknowledged write lost";
      EXPECT_NE(r->commit_ts, UNCOMMITTED_COMMIT_TS) << when;
      EXPECT_EQ(r->tenant_id.value, w.tenant) << when;
      EXPECT_EQ(*r->payload.as_object()->find("note")->as_string(),
                "t" + std::to_string(w.thread) + "-" + std::to_string(w.seq))
          << when;
      by_tenant[w.tenant].push_back(*r);
      by_thread[w.thread].push_back(*r);
    }
    // A thread's writes follow one another: their times keep its order.
    for (auto& [t, recs] : by_thread) {
      for (std::size_t i = 1; i < recs.size(); ++i) {
        ASSERT_LT(recs[i - 1].write_ts, recs[i].write_ts) << when << " thread " << t;
      }
    }
    for (auto& [tenant, recs] : by_tenant) {
      // Completeness through a scan too: nothing missing, nothing twice.
      const auto scanned = engine->scan(tenant, std::nullopt, std::nullopt, 1'000'000);
      std::multiset<EventId> got;
      for (const CausalRecord& r : scanned) got.insert(r.event_id);
      std::multiset<EventId> want;
      for (const CausalRecord& r : recs) want.insert(r.event_id);
      EXPECT_EQ(got, want) << when << " " << tenant;

      // One chain in write order, without forks or gaps.
      std::sort(recs.begin(), recs.end(), [](const CausalRecord& a, const CausalRecord& b) {
        return a.write_ts < b.write_ts;
      });
      ASSERT_FALSE(recs.front().prev_chain_hash.has_value()) << when << " " << tenant;
      for (std::size_t i = 1; i < recs.size(); ++i) {
        ASSERT_LT(recs[i - 1].write_ts, recs[i].write_ts) << when << " " << tenant;
        ASSERT_TRUE(recs[i].prev_chain_hash.has_value()) << when << " " << tenant;
        ASSERT_EQ(*recs[i].prev_chain_hash, *recs[i - 1].chain_hash)
            << when << " " << tenant << " at " << i;
      }
      const ChainCheckReport chain = engine->recall_consistency_check(TenantId(tenant));
      EXPECT_TRUE(chain.intact) << when << " " << tenant << ": " << chain.reason.value_or("");
    }
    EXPECT_EQ(by_tenant.size(), static_cast<std::size_t>(std::min(c.threads, c.tenants)));
  }
};

TEST_P(WriterThreadsTest, AcknowledgedWritesAreStoredOnceInChainOrder) {
  const Case c = GetParam();
  const std::vector<Written> written = run_writers(c);
  ASSERT_EQ(written.size(), static_cast<std::size_t>(c.threads * c.per_thread));
  expect_complete_and_chained(c, written, "live");

  // Each partition's log holds the tenant's writes in their write order: a
  // tenant's entries are appended one write at a time, in the order the
  // writes were stamped and chained.
  engine.reset();
  {
    auto wal = WalManager::open(data_dir() / WalManager::kDirName, std::nullopt);
    ASSERT_TRUE(wal.has_value()) << wal.error().message();
    std::size_t inserts = 0;
    for (int t = 0; t < std::min(c.threads, c.tenants); ++t) {
      for (MemoryScope scope : {MemoryScope::User, MemoryScope::Org}) {
        auto part = (*wal)->partition(PartitionKey{"w-" + std::to_string(t), scope});
        if (!part) continue;
        auto entries = part->read_all();
        ASSERT_TRUE(entries.has_value()) << entries.error().message();
        for (std::size_t i = 0; i < entries->size(); ++i) {
          if ((*entries)[i].operation == WalOperation::Insert) ++inserts;
          if (i > 0) {
            ASSERT_LT((*entries)[i - 1].timestamp, (*entries)[i].timestamp)
                << "w-" << t << " entry " << i;
          }
        }
      }
    }
    EXPECT_EQ(inserts, written.size());
  }
  open();
  expect_complete_and_chained(c, written, "replayed");
}

INSTANTIATE_TEST_SUITE_P(
    Writers, WriterThreadsTest,
    ::testing::Values(Case{"EightThreadsOneTenant", 8, 1, 300, false},
                      Case{"EightThreadsEightTenants", 8, 8, 300, false},
                      Case{"SixteenThreadsThreeTenantsTwoScopes", 16, 3, 150, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Writers queued behind a tenant's busy step are stored and logged together
// by one of them, with one log append. When that append fails, every writer
// of the group hears of it and none of their records stays, in memory or in
// the log; the writes before and after the group keep one unbroken chain.
TEST(WriterGroups, AFailedGroupAppendReachesEveryWriterOfTheGroup) {
  using test::FaultFs;
  testing::TempDir tmp;
  const std::filesystem::path dir = tmp.path() / "db";
  FaultFs disk(dir);
  ScopedFileSystem installed(disk);
  auto note_of = [](const CausalRecord& r) { return *r.payload.as_object()->find("note")->as_string(); };

  std::mutex mu;
  std::condition_variable cv;
  bool first_held = false, release = false, injected = false;
  std::set<std::string> in_failing_group;  // stamped before the injected fault struck
  EngineOptions options;
  options.after_stamp_hook = [&](const CausalRecord& r) {
    const std::string n = note_of(r);
    std::unique_lock lock(mu);
    if (n == "first") {
      // The tenant's step stays busy while the others queue up behind it.
      first_held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    } else if (n.rfind("queued", 0) == 0) {
      // The next group's log append fails (written in half, cut back).
      if (!injected) disk.fail(FaultFs::Op::Write, ".wal", ENOSPC);
      injected = true;
      if (disk.injected() == 0) in_failing_group.insert(n);
    }
  };
  auto engine = testing::open_test_engine(dir, options);
  ASSERT_NE(engine, nullptr);
  auto write = [&](const std::string& n) {
    return engine->write_auto(testing::make_record("acme", testing::note(n)));
  };
  std::vector<EventId> stored;
  for (int i = 0; i < 3; ++i) stored.push_back(*write("before " + std::to_string(i)));

  std::thread first([&] { stored.push_back(*write("first")); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first_held; });
  }
  constexpr int kQueued = 7;
  std::vector<std::optional<Result<EventId>>> results(kQueued);
  std::atomic<int> started{0};
  std::vector<std::thread> queued;
  for (int i = 0; i < kQueued; ++i) {
    queued.emplace_back([&, i] {
      started.fetch_add(1);
      results[i] = write("queued " + std::to_string(i));
    });
  }
  while (started.load() < kQueued) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time to queue, no assertion
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  for (auto& th : queued) th.join();
  ASSERT_EQ(disk.injected(), 1);

  std::set<std::string> failed;
  for (int i = 0; i < kQueued; ++i) {
    const std::string n = "queued " + std::to_string(i);
    ASSERT_TRUE(results[i].has_value());
    if (*results[i]) {
      stored.push_back(**results[i]);
    } else {
      failed.insert(n);
      EXPECT_NE(results[i]->error().message().find("os error"), std::string::npos)
          << results[i]->error().message();
    }
  }
  // Exactly the group that met the fault failed, every writer of it.
  EXPECT_EQ(failed, in_failing_group);
  EXPECT_FALSE(failed.empty());
  std::cout << "[ info ] failing group of " << failed.size() << " writers\n";
  for (int i = 0; i < 3; ++i) stored.push_back(*write("after " + std::to_string(i)));

  auto expect_only_stored = [&](const char* when) {
    const auto scanned = engine->scan("acme", std::nullopt, std::nullopt, 1000);
    std::set<EventId> got;
    for (const CausalRecord& r : scanned) {
      got.insert(r.event_id);
      EXPECT_EQ(failed.count(note_of(r)), 0u) << when << ": a failed write was kept";
    }
    EXPECT_EQ(got, std::set<EventId>(stored.begin(), stored.end())) << when;
    const ChainCheckReport chain = engine->recall_consistency_check(TenantId("acme"));
    EXPECT_TRUE(chain.intact) << when << ": " << chain.reason.value_or("");
  };
  expect_only_stored("live");
  engine.reset();
  engine = testing::open_test_engine(dir, EngineOptions{});
  ASSERT_NE(engine, nullptr);
  expect_only_stored("replayed");
}

// A write of a group refused on its own (here: over the memory budget) takes
// nothing of the others with it: the writes queued behind it are stamped
// and chained after the refused one is left out, so the tenant keeps one
// unbroken chain in write-time order, live and after the log's replay.
TEST(WriterGroups, AWriteRefusedInsideAGroupLeavesTheOthersChained) {
  testing::TempDir tmp;
  const std::filesystem::path dir = tmp.path() / "db";
  auto note_of = [](const CausalRecord& r) { return *r.payload.as_object()->find("note")->as_string(); };
  std::mutex mu;
  std::condition_variable cv;
  bool first_held = false, release = false;
  EngineOptions options;
  options.after_stamp_hook = [&](const CausalRecord& r) {
    if (note_of(r) != "first") return;
    std::unique_lock lock(mu);
    first_held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  OrviConfig config = testing::test_config(dir);
  config.total_memory_budget_bytes = 200 * 1024;
  auto engine = testing::open_test_engine(dir, options, config);
  ASSERT_NE(engine, nullptr);
  auto write = [&](const std::string& n) {
    return engine->write_auto(testing::make_record("acme", testing::note(n)));
  };
  std::vector<EventId> stored;
  stored.push_back(*write("before"));
  std::thread first([&] { stored.push_back(*write("first")); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first_held; });
  }
  // The large write queues first, so that most of the group comes after it
  // (the order of the queue is not asserted).
  const std::string big = "big " + std::string(300 * 1024, 'x');
  std::optional<Result<EventId>> refused;
  std::thread big_writer([&] { refused = write(big); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  constexpr int kQueued = 6;
  std::vector<std::optional<Result<EventId>>> results(kQueued);
  std::vector<std::thread> queued;
  for (int i = 0; i < kQueued; ++i) {
    queued.emplace_back([&, i] { results[i] = write("queued " + std::to_string(i)); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  big_writer.join();
  for (auto& th : queued) th.join();

  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value()) << "the write over the budget was taken";
  EXPECT_TRUE(refused->error().is<OrviError::MemoryBudgetExceeded>()) << refused->error().message();
  for (int i = 0; i < kQueued; ++i) {
    ASSERT_TRUE(results[i].has_value());
    ASSERT_TRUE(results[i]->has_value()) << "queued " << i << ": " << (*results[i]).error().message();
    stored.push_back(**results[i]);
  }
  stored.push_back(*write("after"));

  auto expect_chain = [&](const char* when) {
    auto recs = engine->scan("acme", std::nullopt, std::nullopt, 1000);
    std::set<EventId> got;
    for (const CausalRecord& r : recs) {
      got.insert(r.event_id);
      EXPECT_NE(note_of(r), big) << when << ": the refused write was kept";
    }
    EXPECT_EQ(got, std::set<EventId>(stored.begin(), stored.end())) << when;
    std::sort(recs.begin(), recs.end(),
              [](const CausalRecord& a, const CausalRecord& b) { return a.write_ts < b.write_ts; });
    ASSERT_FALSE(recs.empty());
    EXPECT_FALSE(recs.front().prev_chain_hash.has_value()) << when;
    for (std::size_t i = 1; i < recs.size(); ++i) {
      ASSERT_LT(recs[i - 1].write_ts, recs[i].write_ts) << when;
      ASSERT_TRUE(recs[i].prev_chain_hash.has_value()) << when << " at " << i;
      ASSERT_EQ(*recs[i].prev_chain_hash, *recs[i - 1].chain_hash) << when << " at " << i;
    }
    const ChainCheckReport chain = engine->recall_consistency_check(TenantId("acme"));
    EXPECT_TRUE(chain.intact) << when << ": " << chain.reason.value_or("");
  };
  expect_chain("live");
  engine.reset();
  engine = testing::open_test_engine(dir, EngineOptions{}, config);
  ASSERT_NE(engine, nullptr);
  expect_chain("replayed");
}

// The spinning mutex under more threads than cores, so that waiters also
// take its yielding and sleeping paths: no increment is lost, no two
// holders overlap.
template <class Mutex>
void expect_exclusion_under_oversubscription() {
  Mutex mu;
  std::uint64_t counter = 0;  // guarded by mu
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  const int threads = 4 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  constexpr int kEach = 3000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard lock(mu);
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        // Now and then a holder that is away for long: waiters behind it
        // run out of spinning.
        if (i % 512 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, static_cast<std::uint64_t>(threads) * kEach);
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

TEST(SpinMutex, ExcludesUnderOversubscription) {
  expect_exclusion_under_oversubscription<SpinMutex>();
}

TEST(SharedSpinMutex, ExcludesWritersUnderOversubscription) {
  expect_exclusion_under_oversubscription<SharedSpinMutex>();
}

// Readers share the lock (one may take it again while holding it) and keep
// writers out; a writer keeps readers out; under a mix of both a reader never
// sees a writer's change half done.
TEST(SharedSpinMutex, ReadersShareWritersExclude) {
  SharedSpinMutex mu;
  mu.lock_shared();
  EXPECT_TRUE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock_shared();
  mu.unlock_shared();
  mu.lock();
  EXPECT_FALSE(mu.try_lock_shared());
  mu.unlock();

  // Two values a writer changes together; a reader must never see them apart.
  std::uint64_t a = 0, b = 0;  // guarded by mu
  std::atomic<bool> torn{false};
  const int readers = 2 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (int r = 0; r < readers; ++r) {
    pool.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        std::shared_lock lock(mu);
        if (a != b) torn = true;
      }
    });
  }
  std::vector<std::thread> writers;
  constexpr int kWrites = 2000;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) {
        std::lock_guard lock(mu);
        ++a;
        ++b;
      }
    });
  }
  for (auto& th : writers) th.join();
  for (auto& th : pool) th.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 2u * kWrites);
  EXPECT_EQ(b, 2u * kWrites);
}

// A waiter past its spinning (asleep on the word) and one still spinning
// both see the value set; a word set before the wait returns at once.
TEST(TurnWord, WaitersSeeTheValueSetWhetherSpinningOrAsleep) {
  for (int delay_ms : {0, 50}) {
    TurnWord word(0);
    std::atomic<std::uint32_t> seen{0};
    std::thread waiter([&] { seen = word.wait_while(0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    word.set(7);
    waiter.join();
    EXPECT_EQ(seen.load(), 7u) << delay_ms;
    EXPECT_EQ(word.wait_while(0), 7u);
  }
}

}  // namespace
}  // namespace halvane
