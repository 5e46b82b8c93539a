// Writes of many tenants from many threads at once: nothing is lost or
// stored twice, idempotency keys stay unique, deletes stick, every tenant's
// chain stays intact in write order, memtable rotations and flushes in the
// middle of it change none of that, and a reopened engine reads the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/memtable.h"
#include "support/engine_fixture.h"

namespace halvane {
namespace {

using testing::EngineTest;
using testing::make_record;
using testing::note;

constexpr int kThreads = 8;
constexpr int kPerThread = 150;

std::string tenant_of(int t) { return "tenant-" + std::to_string(t % 6); }

class ConcurrentWriteTest : public EngineTest {
 protected:
  struct Outcome {
    std::map<std::string, std::vector<EventId>> live;     // per tenant
    std::map<std::string, std::vector<EventId>> deleted;  // per tenant
    std::map<std::string, EventId> key_owner;             // idempotency key -> id
    int key_conflicts = 0;
  };

  // kThreads threads over six tenants (two pairs of threads share one), each
  // writing kPerThread notes; every fifth write carries an idempotency key
  // that one other thread races for, every seventh accepted record is
  // soft-deleted right away.
  Outcome run_writers() {
    Outcome out;
    std::mutex mu;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        const std::string tenant = tenant_of(t);
        for (int i = 0; i < kPerThread; ++i) {
          CausalRecord r = make_record(tenant, note("t" + std::to_string(t) + " n" +
                                                    std::to_string(i)));
          std::optional<std::string> key;
          if (i % 5 == 0) key = "k-" + std::to_string(t / 2) + "-" + std::to_string(i);
          r.idempotency_key = key;
          auto id = engine->write_auto(std::move(r));
          if (!id) {
            ASSERT_TRUE(key.has_value()) << id.error().message();
            ASSERT_TRUE(id.error().is<OrviError::IdempotencyConflict>()) << id.error().message();
            std::lock_guard lock(mu);
            ++out.key_conflicts;
            continue;
          }
          const bool del = i % 7 == 3;
          if (del) {
            ASSERT_TRUE(engine->soft_delete(*id).has_value());
          }
          std::lock_guard lock(mu);
          (del ? out.deleted : out.live)[tenant].push_back(*id);
          if (key) {
            const bool first = out.key_owner.emplace(*key, *id).second;
            EXPECT_TRUE(first) << "key stored twice: " << *key;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    return out;
  }

  void expect_store_matches(const Outcome& out, const std::string& when) {
    for (const auto& [tenant, ids] : out.live) {
      const auto scanned = engine->scan(tenant, std::nullopt, std::nullopt, 100000);
      std::set<EventId> got;
      for (const CausalRecord& r : scanned) got.insert(r.event_id);
      EXPECT_EQ(got.size(), scanned.size()) << when << ": a record scanned twice";
      EXPECT_EQ(got, std::set<EventId>(ids.begin(), ids.end())) << when << " " << tenant;
      const ChainCheckReport chain = engine->recall_consistency_check(TenantId(tenant));
      EXPECT_TRUE(chain.intact) << when << " " << tenant << ": "
                                << chain.reason.value_or("") << " at "
                                << chain.broken_at.value_or("");
    }
    for (const auto& [tenant, ids] : out.deleted) {
      for (const EventId& id : ids) {
        auto r = engine->get(id);
        ASSERT_TRUE(r.has_value()) << when;
        EXPECT_TRUE(r->deleted_at.has_value()) << when;
      }
    }
    // Every reserved key still refuses a second write.
    for (const auto& [key, id] : out.key_owner) {
      CausalRecord again = make_record("tenant-0", note("again"));
      again.idempotency_key = key;
      auto res = engine->write_auto(std::move(again));
      ASSERT_FALSE(res.has_value()) << when << " " << key;
      EXPECT_TRUE(res.error().is<OrviError::IdempotencyConflict>()) << res.error().message();
    }
  }
};

TEST_F(ConcurrentWriteTest, ManyTenantsLoseNothingAndKeepTheirChains) {
  // Small memtables: rotations and flushes happen while the writers run.
  config.memtable_size_bytes = 64 * 1024;
  options.background_flush_min_bytes = 16 * 1024;
  open();
  const Outcome out = run_writers();

  // Each raced key went to exactly one writer.
  const int keyed_writes = kThreads * ((kPerThread + 4) / 5);
  EXPECT_EQ(static_cast<int>(out.key_owner.size()) * 2, keyed_writes);
  EXPECT_EQ(out.key_conflicts * 2, keyed_writes);
  std::size_t stored = 0;
  for (const auto& [t, ids] : out.live) stored += ids.size();
  for (const auto& [t, ids] : out.deleted) stored += ids.size();
  EXPECT_EQ(stored + out.key_conflicts, static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_GT(engine->stats().rotations_total.get(), 0u);

  engine->wait_for_background_flush();
  expect_store_matches(out, "before reopen");
  reopen();
  expect_store_matches(out, "after reopen");
}

TEST_F(ConcurrentWriteTest, EachTenantsChainFollowsWriteTime) {
  const Outcome out = run_writers();
  for (const auto& [tenant, live] : out.live) {
    std::vector<CausalRecord> recs;
    for (const EventId& id : live) recs.push_back(*engine->get(id));
    for (const EventId& id : out.deleted.at(tenant)) recs.push_back(*engine->get(id));
    std::sort(recs.begin(), recs.end(),
              [](const CausalRecord& a, const CausalRecord& b) { return a.write_ts < b.write_ts; });
    ASSERT_FALSE(recs.empty());
    EXPECT_FALSE(recs.front().prev_chain_hash.has_value()) << tenant;
    for (std::size_t i = 1; i < recs.size(); ++i) {
      ASSERT_TRUE(recs[i].prev_chain_hash.has_value()) << tenant;
      EXPECT_EQ(*recs[i].prev_chain_hash, *recs[i - 1].chain_hash) << tenant << " at " << i;
    }
  }
}

// The memtable's shards: concurrent inserts of many tenants with idempotency
// keys, then the whole-memtable views in key order.
TEST(MemTableShards, ConcurrentInsertsKeepKeysUniqueAndViewsInKeyOrder) {
  MemTable m(1ull << 30);
  constexpr int kWriters = 8, kEach = 200;
  std::atomic<int> key_wins{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        CausalRecord r = make_record("shard-tenant-" + std::to_string((t * 7 + i) % 23),
                                     note(std::to_string(i)));
        r.timestamp = HybridTimestamp{1'700'000'000'000 + static_cast<std::uint64_t>(i),
                                      static_cast<std::uint16_t>(t)};
        r.write_ts = r.timestamp;
        r.commit_ts = r.timestamp;
        // Every writer races for the same keys.
        if (i % 4 == 0) r.idempotency_key = "shared-" + std::to_string(i);
        auto ok = m.insert(std::move(r));
        if (ok) {
          if (i % 4 == 0) key_wins.fetch_add(1);
        } else {
          EXPECT_TRUE(ok.error().is<OrviError::IdempotencyConflict>()) << ok.error().message();
        }
      }
    });
  }
  for (auto& th : writers) th.join();
  EXPECT_EQ(key_wins.load(), kEach / 4);
  const std::size_t expected = kWriters * kEach - (kWriters - 1) * (kEach / 4);
  EXPECT_EQ(m.entry_count(), expected);

  const std::vector<CausalRecord> all = m.records();
  ASSERT_EQ(all.size(), expected);
  for (std::size_t i = 1; i < all.size(); ++i) {
    ASSERT_LT(MemTableKey::of(all[i - 1]), MemTableKey::of(all[i])) << i;
  }
  for (const CausalRecord& r : all) {
    ASSERT_TRUE(m.get(r.event_id).has_value());
    if (r.idempotency_key) {
      EXPECT_EQ(m.lookup_idempotency_key(*r.idempotency_key), r.event_id);
    }
  }
  m.freeze();
  const FlushView view = m.take_flush_view();
  ASSERT_TRUE(view.all_committed);
  ASSERT_EQ(view.records.size(), expected);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(view.records[i]->event_id, all[i].event_id);
  // Sealed: point updates are refused on every shard.
  for (const CausalRecord& r : all) {
    ASSERT_EQ(m.mark_deleted(r.event_id, r.timestamp), MarkResult::Sealed);
  }
}

}  // namespace
}  // namespace halvane
