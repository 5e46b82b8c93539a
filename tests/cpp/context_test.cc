// The session's working-memory cache and the session over an engine.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "context/session.h"
#include "context/working_memory_cache.h"
#include "support/engine_fixture.h"

namespace halvane {
namespace {

using testing::EngineTest;

// A record of tenant "t" whose payload is {"text": <n bytes of 'x'>}; its
// compact JSON is 11 + n bytes.
CausalRecord rec_with_text(std::size_t n, double importance = 0.5) {
  JsonObject o;
  o.insert_or_assign("text", JsonValue(std::string(n, 'x')));
  CausalRecord r = CausalRecord::make_new(TenantId("t"), MemoryScope::User, MemoryType::Session,
                                          JsonValue(std::move(o)));
  r.importance = importance;
  return r;
}

// The expected costs are the compact JSON length divided by 4 and rounded up, with a floor of 1.
// So 15 bytes give 4, 13 bytes also give 4, 8 bytes give exactly 2, and 2 bytes give 1.
TEST(WorkingMemoryCacheTest, TokenCostIsPayloadBytesOverFourRoundedUp) {
  struct Case {
    JsonValue payload;
    std::uint64_t cost;
  };
  JsonObject text4;
  text4.insert_or_assign("text", JsonValue("abcd"));  // {"text":"abcd"}: 15 bytes
  JsonObject sorted;                                    // {"a":1,"b":2}: 13 bytes
  // The keys go in as b, then a. The text is 13 bytes in either order, so this case checks the
  // length alone and says nothing about key order.
  sorted.insert_or_assign("b", JsonValue(2));
  sorted.insert_or_assign("a", JsonValue(1));
  const std::vector<Case> cases = {
      {JsonValue(std::move(text4)), 4},
      {JsonValue(std::move(sorted)), 4},
      {JsonValue::object(), 1},  // {}: 2 bytes
      {JsonValue(nullptr), 1},   // null: 4 bytes
      {JsonValue("abcdef"), 2},  // "abcdef": 8 bytes
      {JsonValue(1), 1},         // never below 1
  };
  for (const Case& c : cases) {
    CausalRecord r = CausalRecord::make_new(TenantId("t"), MemoryScope::User,
                                            MemoryType::Session, c.payload);
    EXPECT_EQ(WorkingMemoryCache::token_cost(r), c.cost) << to_json_string(c.payload);
  }
}

TEST(WorkingMemoryCacheTest, NewCacheIsEmpty) {
  WorkingMemoryCache cache(TenantId("t"), "trace", 16000);
  CacheStats s = cache.stats();
  EXPECT_EQ(s.entries, 0u);
  EXPECT_EQ(s.used_tokens, 0u);
  EXPECT_EQ(s.budget_tokens, 16000u);
  // The counters are unsigned, so one comparison of their sum with zero covers all four.
  EXPECT_EQ(s.hits + s.misses + s.evictions + s.step, 0u);
  EXPECT_EQ(cache.tenant_id().value, "t");
  EXPECT_EQ(cache.trace_id(), "trace");
}

TEST(WorkingMemoryCacheTest, EvictsLeastRecentlyUsedFirst) {
  // The budget holds exactly three of the 4-token records, so the fourth insertion has to push one
  // out.
  WorkingMemoryCache cache(TenantId("t"), "", 12);
  CausalRecord a = rec_with_text(5);  // 16 bytes: 4 tokens each
  CausalRecord b = rec_with_text(5);
  CausalRecord c = rec_with_text(5);
  CausalRecord d = rec_with_text(5);
  cache.insert(a);
  cache.insert(b);
  cache.insert(c);
  EXPECT_EQ(cache.stats().used_tokens, 12u);
  // Using a makes b the least recently used.
  ASSERT_TRUE(cache.lookup(a.event_id).has_value());
  // Storing d as well would need 16 tokens against a budget of 12, so one 4-token entry must go.
  // The lookup of a moved it ahead of b and c in recency, which leaves b as the oldest.
  cache.insert(d);
  // This lookup finds nothing but still advances the step counter, which is why the total below
  // includes it.
  EXPECT_FALSE(cache.lookup(b.event_id).has_value());
  EXPECT_TRUE(cache.lookup(a.event_id).has_value());
  EXPECT_TRUE(cache.lookup(c.event_id).has_value());
  EXPECT_TRUE(cache.lookup(d.event_id).has_value());
  CacheStats s = cache.stats();
  EXPECT_EQ(s.entries, 3u);
  EXPECT_EQ(s.used_tokens, 12u);
  EXPECT_EQ(s.evictions, 1u);
  // 4 insertions and 5 lookups, one step each.
  EXPECT_EQ(s.step, 9u);
  // lookup itself counts neither hits nor misses.
  EXPECT_EQ(s.hits + s.misses, 0u);
}

TEST(WorkingMemoryCacheTest, ZeroBudgetKeepsOnlyTheNewestRecord) {
  WorkingMemoryCache cache(TenantId("t"), "", 0);
  CausalRecord last;
  // The five payloads cost 3, 3, 4, 4 and 4 tokens. Each insertion after the first evicts the
  // record before it, so five insertions make four evictions, and the newest stays although it
  // alone exceeds the budget of 0.
  for (int i = 0; i < 5; ++i) {
    last = rec_with_text(static_cast<std::size_t>(i));
    cache.insert(last);
  }
  CacheStats s = cache.stats();
  EXPECT_EQ(s.entries, 1u);
  EXPECT_EQ(s.used_tokens, WorkingMemoryCache::token_cost(last));
  EXPECT_EQ(s.evictions, 4u);
  EXPECT_TRUE(cache.lookup(last.event_id).has_value());
}

TEST(WorkingMemoryCacheTest, OversizedRecordEmptiesTheCacheAndIsStillStored) {
  WorkingMemoryCache cache(TenantId("t"), "", 10);
  // Each small record is 12 bytes, or 3 tokens, so both fit in 10 together and no eviction happens
  // before the big one arrives.
  cache.insert(rec_with_text(1));
  cache.insert(rec_with_text(1));
  CausalRecord big = rec_with_text(100);  // 111 bytes: 28 tokens
  cache.insert(big);
  CacheStats s = cache.stats();
  EXPECT_EQ(s.entries, 1u);
  EXPECT_EQ(s.used_tokens, 28u);
  // The budget decides what is evicted, not what is accepted: a record larger than the whole
  // budget is stored once nothing is left to evict.
  EXPECT_GT(s.used_tokens, s.budget_tokens);
  EXPECT_EQ(s.evictions, 2u);
}

TEST(WorkingMemoryCacheTest, ReinsertReplacesWithoutEvicting) {
  WorkingMemoryCache cache(TenantId("t"), "", 8);
  CausalRecord a = rec_with_text(5);  // 4 tokens
  CausalRecord b = rec_with_text(5);  // 4 tokens
  cache.insert(a);
  cache.insert(b);
  // The copy keeps a's event_id, so inserting it replaces the entry instead of adding a second
  // one. The total becomes 13 + 4 = 17 tokens.
  CausalRecord a2 = a;
  a2.payload = rec_with_text(40).payload;  // 51 bytes: 13 tokens
  cache.insert(a2);
  CacheStats s = cache.stats();
  EXPECT_EQ(s.entries, 2u);
  EXPECT_EQ(s.evictions, 0u);
  EXPECT_EQ(s.used_tokens, 17u);  // over budget: replacing never evicts
  auto got = cache.lookup(a.event_id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, a2.payload);
}

TEST(WorkingMemoryCacheTest, ExplicitEvictCountsOnlyRemovals) {
  WorkingMemoryCache cache(TenantId("t"), "", 100);
  CausalRecord a = rec_with_text(5);
  cache.insert(a);
  // Taken after the insertion, so the last check shows that evict leaves the step alone both when
  // it removes an entry and when it finds none.
  const std::uint64_t step = cache.stats().step;
  EXPECT_TRUE(cache.evict(a.event_id));
  EXPECT_FALSE(cache.evict(a.event_id));
  EXPECT_FALSE(cache.evict(EventId::generate_v7()));
  CacheStats s = cache.stats();
  EXPECT_EQ(s.entries, 0u);
  EXPECT_EQ(s.used_tokens, 0u);
  EXPECT_EQ(s.evictions, 1u);
  EXPECT_EQ(s.step, step);
}

TEST(WorkingMemoryCacheTest, ConcurrentUseKeepsTokensEqualToTheEntries) {
  WorkingMemoryCache cache(TenantId("t"), "", 200);
  std::vector<CausalRecord> recs;
  // Payload texts of 0 to 16 bytes make records of 3 to 7 tokens. All 64 together cost 321 tokens,
  // more than the budget of 200, so insertions can also evict while other threads work.
  for (int i = 0; i < 64; ++i) recs.push_back(rec_with_text(static_cast<std::size_t>(i % 17)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run. The records are
    // shared by reference and only read.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Neither 7 nor 3 shares a factor with 64, so in any 192 consecutive rounds a thread puts
        // each record through all three operations.
        const CausalRecord& r = recs[static_cast<std::size_t>((i * 7 + t) % 64)];
        switch (i % 3) {
          case 0: cache.insert(r); break;
          case 1: (void)cache.lookup(r.event_id); break;
          default: (void)cache.evict(r.event_id); break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Recompute the sum of the remaining entries' costs.
  std::uint64_t sum = 0;
  std::uint64_t n = 0;
  // The threads are joined, so the contents hold still here. These lookups change recency and the
  // step count, but not the entries or their tokens.
  for (const CausalRecord& r : recs) {
    if (cache.lookup(r.event_id)) {
      sum += WorkingMemoryCache::token_cost(r);
      ++n;
    }
  }
  CacheStats s = cache.stats();
  EXPECT_EQ(s.entries, n);
  EXPECT_EQ(s.used_tokens, sum);
  EXPECT_LE(s.used_tokens, 200u + 7u);  // at most one insertion beyond the budget
}

// ---------------------------------------------------------------------------
// Session over an engine

class SessionTest : public EngineTest {
 protected:
  // The default budget is far above what these tests store, so an entry that disappears was not
  // pushed out for space.
  Session session(const std::string& tenant, std::uint64_t budget = 16000) {
    return Session(engine, TenantId(tenant), "trace-1", budget);
  }
  static CausalRecord text_record(const std::string& tenant, const std::string& text) {
    JsonObject o;
    o.insert_or_assign("text", JsonValue(text));
    return CausalRecord::make_new(TenantId(tenant), MemoryScope::Workspace, MemoryType::Session,
                                  JsonValue(std::move(o)));
  }
};

TEST_F(SessionTest, MissOfUnknownIdCachesNothing) {
  Session s = session("acme");
  EXPECT_FALSE(s.get(EventId::generate_v7()).has_value());
  CacheStats st = s.cache_stats();
  EXPECT_EQ(st.misses, 1u);
  // The single step is the lookup. An insertion would have added a second, as it does when a miss
  // finds its record in the engine.
  EXPECT_EQ(st.step, 1u);
  EXPECT_EQ(st.entries, 0u);
}

TEST_F(SessionTest, WriteCachesTheCommittedRecordAndGetHitsIt) {
  Session s = session("acme");
  auto id = s.write(text_record("acme", "abcd"));
  ASSERT_TRUE(id.has_value()) << id.error().message();
  CacheStats st = s.cache_stats();
  EXPECT_EQ(st.entries, 1u);
  // The payload {"text":"abcd"} is 15 bytes, hence 4 tokens.
  EXPECT_EQ(st.used_tokens, 4u);
  auto got = s.get(*id);
  ASSERT_TRUE(got.has_value());
  // The cached copy must be the record as the engine committed it, with a real commit timestamp,
  // not the caller's record as it was passed in.
  EXPECT_NE(got->commit_ts, UNCOMMITTED_COMMIT_TS);
  EXPECT_EQ(s.cache_stats().hits, 1u);
  EXPECT_EQ(s.cache_stats().misses, 0u);
}

TEST_F(SessionTest, FailedWriteLeavesTheCacheAlone) {
  Session s = session("acme");
  CausalRecord r = text_record("acme", "x");
  r.caused_by.push_back(EventId::generate_v7());  // a parent that does not exist
  EXPECT_FALSE(s.write(std::move(r)).has_value());
  EXPECT_EQ(s.cache_stats().entries, 0u);
  // A step of zero shows that no insertion was even tried, which an empty cache alone would not
  // prove.
  EXPECT_EQ(s.cache_stats().step, 0u);
}

TEST_F(SessionTest, OtherTenantAndDeletedRecordsAreNeitherReturnedNorCached) {
  const EventId foreign = write_note("other", "theirs");
  const EventId deleted = write_note("acme", "gone");
  ASSERT_TRUE(engine->soft_delete(deleted).has_value());
  Session s = session("acme");
  // The second round would turn into hits if the first had cached either record. Two ids over two
  // rounds give the 4 misses below.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(s.get(foreign).has_value());
    EXPECT_FALSE(s.get(deleted).has_value());
  }
  CacheStats st = s.cache_stats();
  EXPECT_EQ(st.misses, 4u);
  EXPECT_EQ(st.entries, 0u);
}

TEST_F(SessionTest, MissReadsTheEngineOnceThenHits) {
  // The note is written without the session, so its cache starts empty and the first get has to go
  // to the engine.
  const EventId id = write_note("acme", "hello");
  Session s = session("acme");
  ASSERT_TRUE(s.get(id).has_value());
  ASSERT_TRUE(s.get(id).has_value());
  CacheStats st = s.cache_stats();
  EXPECT_EQ(st.misses, 1u);
  EXPECT_EQ(st.hits, 1u);
  EXPECT_EQ(st.entries, 1u);
  EXPECT_EQ(st.step, 3u);  // the miss advances it twice (lookup, insertion)
}

TEST_F(SessionTest, RecordDeletedAfterCachingIsNotServedFromTheCache) {
  Session s = session("acme");
  auto id = s.write(text_record("acme", "stale soon"));
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(s.get(*id).has_value());
  // The deletion goes straight to the engine, so nothing tells the session's cache. The next get
  // must notice it although the entry is still cached.
  ASSERT_TRUE(engine->soft_delete(*id).has_value());
  EXPECT_FALSE(s.get(*id).has_value());
  // Read before the last get, which would add another miss. The one hit is the get before the
  // deletion; the get after it counts as a miss and drops the stale entry with its tokens.
  CacheStats st = s.cache_stats();
  EXPECT_EQ(st.entries, 0u);
  EXPECT_EQ(st.used_tokens, 0u);
  EXPECT_EQ(st.hits, 1u);
  EXPECT_EQ(st.misses, 1u);
  // And it stays gone.
  EXPECT_FALSE(s.get(*id).has_value());
}

TEST_F(SessionTest, SessionsDoNotShareCaches) {
  const EventId id = write_note("acme", "hello");
  Session a = session("acme");
  Session b = session("acme");
  // Both sessions have the same tenant and trace id, yet this read fills only a's cache.
  ASSERT_TRUE(a.get(id).has_value());
  EXPECT_EQ(b.cache_stats().entries, 0u);
  EXPECT_TRUE(b.evict(id) == false);
}

TEST_F(SessionTest, SessionKeepsTheEngineAlive) {
  const EventId id = write_note("acme", "hello");
  Session s = session("acme");
  // The note was never cached in s, so the get below has to reach the engine, which only the
  // session's own reference can still keep alive.
  engine.reset();
  EXPECT_TRUE(s.get(id).has_value());
}

}  // namespace
}  // namespace halvane
