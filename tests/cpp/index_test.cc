/*
 * Exercises the in-memory indexes that map event ids, tags and vectors to results, by comparing
 * them with a plain reference: an ordered map, a sorted list or a directly computed cosine. Small
 * helpers build ids from numbers and reduce search results to ids, so an expectation can state
 * order as well as content. Fixed random seeds make the mixed-operation tests repeatable, while
 * the threaded tests check totals after joining, since their interleaving varies. The vector tests
 * first pin down brute-force scoring, then move to the time-bucketed backend, its memory
 * accounting and eviction, and finally to restoring vectors from a snapshot file.
 */
#include "index/flat_id_table.h"
#include "index/tag_index.h"
#include "index/vector_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vector_hnsw/persist.h"

namespace halvane {
namespace {

// Writes n big-endian into the last four bytes, so ids compared byte by byte sort in the same
// order as their numbers. For example, 258 puts 1 in byte 14 and 2 in byte 15.
EventId id_of(uint32_t n) {
  EventId id;
  for (int i = 0; i < 4; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

// Takes its argument by value, so the caller's list keeps its order. Used where a test checks
// membership without relying on the order a lookup returns.
std::vector<EventId> sorted(std::vector<EventId> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Keeps result order and duplicates, so comparing its output also checks ranking and ids that were
// found twice.
std::vector<EventId> ids_of(const std::vector<SearchResult>& r) {
  std::vector<EventId> out;
  for (const auto& x : r) out.push_back(x.event_id);
  return out;
}

// ---------------------------------------------------------------------------
// TagIndex

TEST(FlatIdTable, AgreesWithAnOrderedMapThroughGrowthReplacementAndTheNilId) {
  // Ids that share most bytes (version-7 ids of one millisecond do) and the
  // nil id, which the table keeps beside its slots.
  FlatIdTable<int> table;
  // The reference model: each operation goes to both containers, and any difference in return
  // value or content fails the test.
  std::map<EventId, int> expect;
  std::mt19937 rng(5);
  std::vector<EventId> ids{EventId{}};
  for (int i = 0; i < 5000; ++i) {
    EventId id{};
    // A non-zero first byte keeps the id for i = 0 distinct from the nil id already in the list.
    id.bytes[0] = 0x01;
    // The counter is spread over two bytes to stay unique past 255: i = 300 gives byte 10 = 1 and
    // byte 11 = 44.
    id.bytes[11] = static_cast<std::uint8_t>(i);
    id.bytes[10] = static_cast<std::uint8_t>(i >> 8);
    ids.push_back(id);
  }
  // 20000 draws from 5001 ids hit each id about four times on average, so both first inserts and
  // repeats occur often while the table grows.
  for (int step = 0; step < 20000; ++step) {
    const EventId& id = ids[rng() % ids.size()];
    const bool replace = rng() % 2 == 0;
    const bool fresh = !expect.count(id);
    // put() reports whether the id was new, not whether a value was written: replacing an existing
    // id still returns false. Without replace, the old value must survive, which is why the map is
    // updated under the condition below.
    ASSERT_EQ(table.put(id, step, replace), fresh);
    if (fresh || replace) expect[id] = step;
  }
  EXPECT_EQ(table.size(), expect.size());
  // Ids that were never drawn are probed too, and must come back as null.
  for (const EventId& id : ids) {
    const int* v = table.find(id);
    auto it = expect.find(id);
    ASSERT_EQ(v != nullptr, it != expect.end());
    if (v) {
      EXPECT_EQ(*v, it->second);
    }
  }
  std::map<EventId, int> seen;
  // emplace() fails on a repeated id, so this also catches an entry visited twice, which comparing
  // the finished maps would miss.
  table.for_each([&](const EventId& id, int v) { EXPECT_TRUE(seen.emplace(id, v).second); });
  EXPECT_EQ(seen, expect);
  EventId absent{};
  absent.bytes[15] = 0xEE;
  EXPECT_EQ(table.find(absent), nullptr);
  // Clearing must also drop the nil id, which is held outside the slots and would survive a reset
  // of the slots alone.
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.contains(EventId{}));
}

TEST(FlatIdTable, PrefetchRunsBesideAWriterThatGrowsTheTable) {
  // prefetch() takes no lock: it must never read the slots, which a growing
  // table frees and replaces under it.
  ShardedIdTable<int> table;
  // Enough ids to make a table that starts empty grow many times while the other threads are
  // prefetching.
  std::vector<EventId> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back(EventId::generate_v7());
  std::atomic<bool> done{false};
  std::vector<std::thread> hinters;
  for (int t = 0; t < 3; ++t) {
    hinters.emplace_back([&, t] {
      // Each thread starts at its own offset and steps by 7. As 7 shares no factor with 20000, the
      // walk reaches each id before repeating, including ids not yet inserted. Relaxed loads
      // suffice because the flag only ends the loop and publishes no data.
      for (std::size_t k = t; !done.load(std::memory_order_relaxed); k = (k + 7) % ids.size()) {
        table.prefetch(ids[k]);
      }
    });
  }
  for (std::size_t i = 0; i < ids.size(); ++i) table.insert_or_assign(ids[i], static_cast<int>(i));
  // Must come before the joins, because the prefetching threads loop until they see it.
  done = true;
  for (std::thread& t : hinters) t.join();
  ASSERT_EQ(table.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(table.get(ids[i]), static_cast<int>(i));
  FlatIdTable<int> empty;
  empty.prefetch(ids[0]);  // no slots yet
  EXPECT_FALSE(empty.contains(ids[0]));
}

TEST(FlatIdTable, EraseKeepsEveryOtherEntryReachable) {
  // Erasing from a probe run must not cut the entries behind it off from
  // their home slot (runs wrap around the end of the slot array too). A
  // small table, mixed puts and erases, checked against an ordered map after
  // every step.
  FlatIdTable<int> table;
  std::map<EventId, int> expect;
  std::mt19937 rng(11);
  std::vector<EventId> ids{EventId{}};
  // Only 40 ids plus the nil id, so the table stays small and the same ids are erased and put back
  // again and again.
  for (int i = 0; i < 40; ++i) {
    EventId id{};
    id.bytes[0] = 0x01;
    id.bytes[11] = static_cast<std::uint8_t>(i);
    ids.push_back(id);
  }
  for (int step = 0; step < 20000; ++step) {
    const EventId& id = ids[rng() % ids.size()];
    // About one step in three erases and the rest put, so the table stays partly filled. Erasing
    // an absent id is a normal case: both sides must then report that nothing was removed.
    if (rng() % 3 == 0) {
      ASSERT_EQ(table.erase(id), expect.erase(id) == 1);
    } else {
      table.put(id, step, /*replace=*/true);
      expect[id] = step;
    }
    ASSERT_EQ(table.size(), expect.size());
    // Probing the whole id list after each step ties a lost entry to the operation that lost it,
    // rather than to a much later lookup.
    for (const EventId& probe : ids) {
      const int* v = table.find(probe);
      auto it = expect.find(probe);
      ASSERT_EQ(v != nullptr, it != expect.end()) << "step " << step;
      if (v) {
        ASSERT_EQ(*v, it->second);
      }
    }
  }
}

TEST(TagIndex, RepeatedTagsAndRepeatedIndexingKeepOneIdPerSet) {
  TagIndex idx;
  // The repeated "a" checks that duplicates within a single call collapse, separately from the
  // repeated call below.
  const std::vector<std::string> tags{"a", "b", "a"};
  idx.insert("t1", id_of(1), tags);
  idx.insert("t1", id_of(1), tags);  // e.g. a write, then the start-up pass
  idx.insert("t1", id_of(2), std::vector<std::string>{"b"});
  EXPECT_EQ(idx.lookup("t1", "a"), std::vector<EventId>{id_of(1)});
  EXPECT_EQ(sorted(*idx.lookup("t1", "b")), (std::vector<EventId>{id_of(1), id_of(2)}));
  // Keys are counted per tenant and tag, not per id: t1 with "a" and t1 with "b" make two.
  EXPECT_EQ(idx.key_count(), 2u);
}

TEST(TagIndex, TenantsAndLetterCaseAreSeparateKeys) {
  TagIndex idx;
  idx.insert("t1", id_of(1), std::vector<std::string>{"Alpha", " spaced "});
  idx.insert("t2", id_of(2), std::vector<std::string>{"beta"});
  EXPECT_FALSE(idx.lookup("t1", "beta").has_value());   // only another tenant has it
  EXPECT_FALSE(idx.lookup("t1", "alpha").has_value());  // case-sensitive
  EXPECT_FALSE(idx.lookup("t1", "spaced").has_value()); // not trimmed
  EXPECT_EQ(idx.lookup("t1", " spaced "), std::vector<EventId>{id_of(1)});
  EXPECT_EQ(idx.lookup("t2", "beta"), std::vector<EventId>{id_of(2)});
  idx.insert("t3", id_of(3), std::vector<std::string>{});  // no tags: nothing
  // The three keys are "Alpha" and " spaced " for t1 and "beta" for t2. The failed lookups above
  // must not have created keys.
  EXPECT_EQ(idx.key_count(), 3u);
}

TEST(TagIndex, ConcurrentInsertsAndLookupsLoseNothing) {
  TagIndex idx;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&idx, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Gives each thread its own block of numbers, so no id repeats: thread 2 at i = 5 uses
        // 1005. A total below 4000 therefore means a lost insert, not a merged duplicate.
        const auto n = static_cast<uint32_t>(t * kPerThread + i);
        idx.insert("tenant", id_of(n), std::vector<std::string>{"shared", "tag" + std::to_string(i % 7)});
        (void)idx.lookup("tenant", "shared");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(idx.lookup("tenant", "shared")->size(), static_cast<size_t>(kThreads * kPerThread));
  // Each insert carries exactly one of the seven numbered tags, so their set sizes must also add
  // up to 4000.
  size_t total = 0;
  for (int i = 0; i < 7; ++i) total += idx.lookup("tenant", "tag" + std::to_string(i))->size();
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kPerThread));
}

TEST(SortedIdSet, EveryInsertOrderKeepsEachIdOnceAndSorted) {
  // Orders the engine produces: ascending (writes), descending (start-up
  // pass, newest table first), shuffled, and interleaved runs that split
  // full chunks in the middle; each id offered twice.
  constexpr uint32_t kN = 5 * SortedIdSet::kChunk + 37;
  std::vector<uint32_t> ascending(kN);
  // Doubling leaves the odd numbers unused, which gives the gap checks below ids that fall between
  // stored ones.
  for (uint32_t i = 0; i < kN; ++i) ascending[i] = i * 2;
  std::vector<uint32_t> descending(ascending.rbegin(), ascending.rend());
  std::vector<uint32_t> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::vector<uint32_t> interleaved;
  // Inserts 0, 4, 8 and so on first; the next loop then adds 2, 6, 10, each landing between two
  // ids already stored.
  for (uint32_t i = 0; i < kN; i += 2) interleaved.push_back(i * 2);  // evens of the evens
  for (uint32_t i = 1; i < kN; i += 2) interleaved.push_back(i * 2);  // then the gaps
  const struct {
    const char* name;
    std::vector<uint32_t> order;
  } cases[] = {{"ascending", ascending},
               {"descending", descending},
               {"shuffled", shuffled},
               {"interleaved", interleaved}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SortedIdSet set;
    // The second round offers the same ids again: insert() must return false for each, and the
    // size must not change.
    for (int round = 0; round < 2; ++round) {
      for (uint32_t n : c.order) EXPECT_EQ(set.insert(id_of(n)), round == 0);
    }
    EXPECT_EQ(set.size(), static_cast<size_t>(kN));
    std::vector<EventId> got;
    set.append_to(got);
    std::vector<EventId> want;
    // The expected list comes from the ascending order in each case, since the insert order must
    // not show in the output.
    for (uint32_t n : ascending) want.push_back(id_of(n));
    EXPECT_EQ(got, want);
    EXPECT_TRUE(set.contains(id_of(0)));
    EXPECT_TRUE(set.contains(id_of(2 * (kN - 1))));
    EXPECT_FALSE(set.contains(id_of(1)));           // a gap
    EXPECT_FALSE(set.contains(id_of(2 * kN + 1)));  // past the end
  }
}

// ---------------------------------------------------------------------------
// VectorIndex, brute force

TEST(VectorIndexBruteForce, ScoringTable) {
  // Comparisons with NaN are false, so an entry whose score is NaN fails the threshold even at -2,
  // below any real cosine.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::vector<float>> entries;
    std::vector<float> query;
    size_t k;
    float min_score;
    // Positions double as ids, because entry i is inserted under id_of(i).
    std::vector<uint32_t> want;  // entry positions, in result order
  };
  // In the first row the query {1, 0} scores 1 against {1, 0}, about 0.707 against {1, 1} and 0
  // against {0, 1}. The last one stays because the minimum is inclusive. Equal scores fall back to
  // insertion order, which decides the rows where several entries score 0.
  const std::vector<Case> cases = {
      {"best first", {{1, 0}, {1, 1}, {0, 1}}, {1, 0}, 10, 0.0f, {0, 1, 2}},
      {"identical vectors keep insertion order", {{2, 2}, {1, 1}, {3, 3}}, {1, 1}, 10, 0.0f, {0, 1, 2}},
      {"k cuts the list", {{1, 0}, {1, 1}, {0, 1}}, {1, 0}, 2, 0.0f, {0, 1}},
      {"k = 0", {{1, 0}}, {1, 0}, 0, 0.0f, {}},
      {"length mismatch scores 0, kept at min 0", {{1, 1, 1}, {1, 1}}, {1, 1}, 10, 0.0f, {1, 0}},
      {"length mismatch dropped above 0", {{1, 1, 1}, {1, 1}}, {1, 1}, 10, 0.01f, {1}},
      {"zero-norm entry scores 0", {{0, 0}, {1, 0}}, {1, 0}, 10, 0.0f, {1, 0}},
      {"empty query scores 0 everywhere", {{1, 0}, {0, 1}}, {}, 10, 0.0f, {0, 1}},
      {"NaN entry never kept", {{nan, 1}, {0, 1}}, {0, 1}, 10, -2.0f, {1}},
      {"opposite vector below min 0", {{-1, 0}, {1, 0}}, {1, 0}, 10, 0.0f, {1}},
      {"opposite vector kept at min -1", {{-1, 0}, {1, 0}}, {1, 0}, 10, -1.0f, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VectorIndex idx;
    for (size_t i = 0; i < c.entries.size(); ++i) idx.insert("t", c.entries[i], id_of(static_cast<uint32_t>(i)), 1000 + i, 0);
    auto got = idx.search_in_range("t", c.query, c.k, std::nullopt, c.min_score);
    std::vector<EventId> want;
    for (uint32_t p : c.want) want.push_back(id_of(p));
    EXPECT_EQ(ids_of(got), want);
  }
}

TEST(VectorIndexBruteForce, ScoresAreFloatCosine) {
  VectorIndex idx;
  const std::vector<float> e{0.25f, -1.5f, 3.0f};
  const std::vector<float> q{1.0f, 2.0f, 0.5f};
  idx.insert("t", e, id_of(1), 1, 0);
  // The minimum is -1 because this score is negative: the dot product is 0.25 - 3 + 1.5 = -1.25,
  // giving about -0.162. A minimum of 0 would return nothing.
  auto r = idx.search_in_range("t", q, 1, std::nullopt, -1.0f);
  ASSERT_EQ(r.size(), 1u);
  float dot = 0, qn = 0, en = 0;
  for (int i = 0; i < 3; ++i) {
    dot += q[i] * e[i];
    qn += q[i] * q[i];
    en += e[i] * e[i];
  }
  // Exact equality is intended, so the expected value must follow the same float steps: two
  // separate square roots multiplied, not the root of a product, which can round differently.
  EXPECT_EQ(r[0].score, dot / (std::sqrt(qn) * std::sqrt(en)));
  EXPECT_EQ(r[0].score, cosine_similarity(q, e));
}

TEST(VectorIndexBruteForce, EveryScoreEqualsTheScalarCosineBitForBit) {
  // Enough entries of awkward lengths that every search mixes full batches,
  // a partial tail and entries of other lengths.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  for (size_t d : {1u, 3u, 4u, 7u, 16u, 384u}) {
    SCOPED_TRACE(d);
    VectorIndex idx;
    std::vector<std::vector<float>> entries;
    for (uint32_t i = 0; i < 37; ++i) {
      // Entries 4, 13, 22 and 31 are one element longer than the query, which breaks up the
      // stretches of equal length; entry 5 becomes a zero vector below.
      std::vector<float> v(i % 9 == 4 ? d + 1 : d);
      for (auto& x : v) x = u(rng);
      if (i == 5) std::fill(v.begin(), v.end(), 0.0f);
      entries.push_back(v);
      idx.insert("t", v, id_of(i), 1, 0);
    }
    std::vector<float> q(d);
    for (auto& x : q) x = u(rng);
    // With a minimum below any cosine and k above 37, nothing is filtered out, so mismatched and
    // zero-norm entries are compared too.
    auto r = idx.search_in_range("t", q, 100, std::nullopt, -2.0f);
    ASSERT_EQ(r.size(), entries.size());
    for (const auto& x : r) {
      // The last byte alone gives the position because there are fewer than 256 entries.
      const uint32_t pos = x.event_id.bytes[15];
      EXPECT_EQ(x.score, cosine_similarity(q, entries[pos])) << pos;
    }
  }
}

// A length that is off by one must score 0. Comparing just the shared 383 elements would give
// nearly 1 and hide the mismatch.
TEST(VectorIndexBruteForce, Query384AgainstEntries383And384) {
  VectorIndex idx;
  idx.insert("t", std::vector<float>(383, 1.0f), id_of(1), 1, 0);
  idx.insert("t", std::vector<float>(384, 1.0f), id_of(2), 2, 0);
  const std::vector<float> q(384, 1.0f);
  auto at0 = idx.search_in_range("t", q, 10, std::nullopt, 0.0f);
  ASSERT_EQ(at0.size(), 2u);
  EXPECT_EQ(at0[0].event_id, id_of(2));
  EXPECT_NEAR(at0[0].score, 1.0f, 1e-6);
  EXPECT_EQ(at0[1].event_id, id_of(1));
  EXPECT_EQ(at0[1].score, 0.0f);
  EXPECT_EQ(ids_of(idx.search_in_range("t", q, 10, std::nullopt, 0.5f)), std::vector<EventId>{id_of(2)});
}

TEST(VectorIndexBruteForce, TenantsRangesAndRepeatedIds) {
  VectorIndex idx;
  EXPECT_TRUE(idx.search_in_range("nobody", std::vector<float>{1}, 5, std::nullopt, 0).empty());
  idx.insert("t", {1, 0}, id_of(1), 100, 0);
  idx.insert("t", {1, 0}, id_of(2), 100, 1);
  idx.insert("t", {1, 0}, id_of(3), 100, 2);
  idx.insert("t", {1, 0}, id_of(2), 200, 0);  // same id again: found twice
  idx.insert("u", {1, 0}, id_of(9), 100, 1);
  const std::vector<float> q{1, 0};
  EXPECT_EQ(ids_of(idx.search_in_range("t", q, 10, std::nullopt, 0)),
            (std::vector<EventId>{id_of(1), id_of(2), id_of(3), id_of(2)}));
  // Both ends are inclusive and compare the timestamp first, then the second number. This range
  // admits only the entry at (100, 1), although three entries of this tenant share timestamp 100.
  const TimestampRange exact{{100, 1}, {100, 1}};
  EXPECT_EQ(ids_of(idx.search_in_range("t", q, 10, exact, 0)), std::vector<EventId>{id_of(2)});
  // Starts after (100, 1), so id 2 is found just once here, through its later entry at (200, 0).
  const TimestampRange span{{100, 2}, {200, 0}};
  EXPECT_EQ(ids_of(idx.search_in_range("t", q, 10, span, 0)), (std::vector<EventId>{id_of(3), id_of(2)}));
  EXPECT_EQ(ids_of(idx.search_in_range("u", q, 10, std::nullopt, 0)), std::vector<EventId>{id_of(9)});
}

TEST(VectorIndexBruteForce, MemoryReporter) {
  VectorIndex idx;
  EXPECT_EQ(idx.name(), "vector_index");
  EXPECT_EQ(idx.current_bytes(), 0u);
  idx.insert("a", std::vector<float>(384, 0.5f), id_of(1), 1, 0);
  idx.insert("b", std::vector<float>(3, 0.5f), id_of(2), 1, 0);
  idx.insert("b", {}, id_of(3), 1, 0);
  // Each entry counts 4 bytes per float plus a flat 64: 1600 + 76 + 64 = 1740. An empty vector
  // still costs its 64.
  EXPECT_EQ(idx.current_bytes(), (4u * 384 + 64) + (4u * 3 + 64) + 64u);
  // Without the bucketed backend nothing can be evicted, whatever the target, so the byte count
  // below stays the same.
  EXPECT_EQ(idx.evict(1'000'000), 0u);
  EXPECT_EQ(idx.current_bytes(), (4u * 384 + 64) + (4u * 3 + 64) + 64u);
}

TEST(VectorIndexBruteForce, ConcurrentInsertsAndSearches) {
  VectorIndex idx;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&idx, t] {
      for (int i = 0; i < 300; ++i) {
        idx.insert("t", {1.0f, static_cast<float>(i)}, id_of(static_cast<uint32_t>(t * 300 + i)), 1, 0);
        (void)idx.search_in_range("t", std::vector<float>{1.0f, 0.0f}, 5, std::nullopt, 0.0f);
      }
    });
  }
  for (auto& th : threads) th.join();
  // k is well above the 8 * 300 = 2400 inserts, and each score 1 / sqrt(1 + i * i) is positive, so
  // neither limit can hide a lost entry.
  EXPECT_EQ(idx.search_in_range("t", std::vector<float>{1.0f, 0.0f}, 10'000, std::nullopt, 0.0f).size(), 2400u);
}

// ---------------------------------------------------------------------------
// VectorIndex over the time-bucketed HNSW backend

TEST(VectorIndexHnsw, InstallingCarriesEveryEntryOverInOrder) {
  VectorIndex bf;
  // Insertion order differs from time order on purpose: id 2 goes in before id 3 but is much
  // later, so the search below shows that bucket age decides ties.
  bf.insert("zeta", {0, 1}, id_of(1), 5'000, 0);
  bf.insert("alpha", {1, 0}, id_of(2), 7'200'000, 0);
  bf.insert("alpha", {1, 0}, id_of(3), 10, 0);
  bf.insert("alpha", {std::numeric_limits<float>::infinity(), 0}, id_of(4), 10, 0);  // dropped by HNSW
  auto backend = std::make_shared<TimeBucketedHnsw>();
  auto idx = VectorIndex::with_hnsw_backend(bf, backend);
  ASSERT_TRUE(idx->is_hnsw());
  // The index shares the caller's backend rather than a copy, so counts can be read straight from
  // it.
  EXPECT_EQ(idx->time_bucketed(), backend.get());
  EXPECT_EQ(backend->count("alpha"), 2u);
  EXPECT_EQ(backend->count("zeta"), 1u);
  // Equal scores: older bucket first.
  EXPECT_EQ(ids_of(idx->search_in_range("alpha", std::vector<float>{1, 0}, 10, std::nullopt, 0)),
            (std::vector<EventId>{id_of(3), id_of(2)}));
  // A range passes through to the backend.
  const TimestampRange late{{7'000'000, 0}, {8'000'000, 0}};
  EXPECT_EQ(ids_of(idx->search_in_range("alpha", std::vector<float>{1, 0}, 10, late, 0)),
            std::vector<EventId>{id_of(2)});
  // The brute-force index is left as it was.
  EXPECT_EQ(bf.search_in_range("alpha", std::vector<float>{1, 0}, 10, std::nullopt, -1).size(), 2u);
}

TEST(VectorIndexHnsw, MemoryEstimateAndEvictionOldestBucketsFirst) {
  // Buckets span 3'600'000 timestamp units, and a bucket of at least 4 entries can get a graph.
  auto backend = std::make_shared<TimeBucketedHnsw>(3'600'000, 4);
  VectorIndex idx(backend);
  // Tenant "a": bucket 0 with 2 entries of length 2, bucket 5 with 1 of length 3.
  idx.insert("a", {1, 0}, id_of(1), 0, 0);
  idx.insert("a", {0, 1}, id_of(2), 10, 0);
  idx.insert("a", {1, 0, 0}, id_of(3), 5 * 3'600'000ull, 0);
  // Tenant "b": bucket 1 with 4 entries of length 2 (graph-sized with threshold 4).
  for (uint32_t i = 0; i < 4; ++i) idx.insert("b", {1, static_cast<float>(i)}, id_of(10 + i), 3'600'000, 0);
  // The sizes come to 144, 76 and 288 bytes, by the same formula as the brute-force index: 4 per
  // float plus 64 per entry.
  const uint64_t a0 = 2 * (4 * 2 + 64), a5 = 1 * (4 * 3 + 64), b1 = 4 * (4 * 2 + 64);
  EXPECT_EQ(idx.current_bytes(), a0 + a5 + b1);
  (void)idx.search_in_range("b", std::vector<float>{1, 0}, 1, std::nullopt, 0);  // builds b's graph
  // The graph is built by the search, not by the inserts, and from then on its bucket counts
  // double: the total rises from 508 to 796.
  EXPECT_EQ(idx.current_bytes(), a0 + a5 + 2 * b1);

  // Target 1 byte: the oldest bucket of the first tenant goes.
  EXPECT_EQ(idx.evict(1), a0);
  EXPECT_EQ(backend->count("a"), 1u);
  // Then tenant a's last bucket, then tenant b's (counted twice for its graph).
  EXPECT_EQ(idx.evict(a5 + 1), a5 + 2 * b1);
  EXPECT_EQ(idx.current_bytes(), 0u);
  EXPECT_EQ(idx.evict(0), 0u);
}

TEST(VectorIndexHnsw, RestoreFromSnapshotIsAllOrNothing) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("hv_index_restore_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto path = dir / "hnsw.snap";

  TimeBucketedHnsw src;
  src.insert("t1", {1, 0}, id_of(1), 10, 0);
  src.insert("t1", {0, 1, 0}, id_of(2), 20, 1);  // another length in the same bucket
  src.insert("t2", {0, 1}, id_of(3), 3'600'000, 0);
  ASSERT_TRUE(save_snapshot(path, src.snapshot()));

  VectorIndex bf;
  auto n = restore_vectors_from_snapshot(path, bf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3u);
  // The length-2 entry of this tenant scores 0 against a length-3 query and falls below 0.5, so
  // this shows that the second length in the bucket was restored with its values.
  EXPECT_EQ(ids_of(bf.search_in_range("t1", std::vector<float>{0, 1, 0}, 10, std::nullopt, 0.5f)),
            std::vector<EventId>{id_of(2)});

  // Cut the last byte: nothing at all is inserted.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
  // A fresh index is needed here: its byte count is 0 only if the failed restore inserted nothing,
  // not even the entries that precede the cut.
  VectorIndex empty;
  EXPECT_FALSE(restore_vectors_from_snapshot(path, empty));
  EXPECT_EQ(empty.current_bytes(), 0u);
  EXPECT_FALSE(restore_vectors_from_snapshot(dir / "missing.snap", empty));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvane
