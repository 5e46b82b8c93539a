/*
 * Exercises the time-bucketed vector index from insertion to its snapshot file. Vectors go into a
 * tenant's hour buckets. A search scans a small bucket exactly and, from a size threshold on,
 * builds or extends that bucket's graph, so the tests read buckets only after the search that
 * should have changed them. The snapshot tests pass the index's content through serializing,
 * saving, loading and decoding, then compare it or insert it into a second index. Random vectors
 * come from generators with fixed seeds, so the data repeats from run to run.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "vector_hnsw/bucketed.h"
#include "vector_hnsw/persist.h"
#include "support/unit_vectors.h"
#include "vector_hnsw/point.h"

namespace halvane {
namespace {

// One hour in milliseconds, the unit of the timestamps. It is also the bucket width given to
// indexes built with their own threshold.
constexpr uint64_t kHour = 3'600'000;

// Writes n big-endian into bytes 12 to 15, so distinct numbers give distinct ids: 0x0A0B0C0D ends
// in 0A 0B 0C 0D. The range test decodes ids by this layout, so the two must change together.
EventId id_of(uint32_t n) {
  EventId id;
  for (int i = 0; i < 4; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

// Keeps the order of the results, so comparing id lists also checks the ranking.
std::vector<EventId> ids_of(const std::vector<HnswSearchResult>& r) {
  std::vector<EventId> out;
  for (const auto& x : r) out.push_back(x.event_id);
  return out;
}

using testing::random_unit;

// The text of an I/O error (its message without the variant's prefix).
std::string io_text(const OrviError& e) {
  const auto* io = e.get_if<OrviError::Io>();
  return io ? io->message : e.message();
}

// Gives null for an unknown tenant or bucket. The pointer does not keep the tenant alive, so use
// it only while the index still holds the tenant, and fetch it again after an insert.
const Bucket* bucket_of(const TimeBucketedHnsw& idx, std::string_view tenant, uint64_t id) {
  auto tb = idx.get_tenant(tenant);
  if (!tb) return nullptr;
  auto it = tb->buckets.find(id);
  return it == tb->buckets.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// Inserting and the bucket layout

TEST(TimeBucketedHnsw, NonFiniteVectorsAreNeverStored) {
  TimeBucketedHnsw idx;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // One bad component is enough to reject the whole vector, and both NaN and either infinity count
  // as bad. The insert reports nothing, so the count is what shows the rejection.
  idx.insert("t", {1, nan}, id_of(1), 0, 0);
  idx.insert("t", {-inf, 0}, id_of(2), 0, 0);
  idx.insert("t", {1, 0}, id_of(3), 0, 0);
  EXPECT_EQ(idx.count("t"), 1u);
  EXPECT_EQ(idx.count("other"), 0u);
  EXPECT_EQ(ids_of(idx.search("t", std::vector<float>{1, 0}, 10, 0.0f, std::nullopt)),
            std::vector<EventId>{id_of(3)});
  EXPECT_TRUE(idx.search("other", std::vector<float>{1, 0}, 10, 0.0f, std::nullopt).empty());
}

TEST(TimeBucketedHnsw, HourBoundaries) {
  TimeBucketedHnsw idx;
  // The bucket id is the timestamp divided by 3,600,000, rounded down: 3,599,999 falls in bucket 0
  // and 3,600,000 in bucket 1. The third insert goes back to bucket 0, so arrival order does not
  // matter.
  idx.insert("t", {1, 0}, id_of(1), 3'599'999, 0);
  idx.insert("t", {1, 0}, id_of(2), 3'600'000, 0);
  idx.insert("t", {1, 0}, id_of(3), 0, 0);
  auto tb = idx.get_tenant("t");
  ASSERT_TRUE(tb);
  ASSERT_EQ(tb->buckets.size(), 2u);
  EXPECT_EQ(tb->buckets.at(0).entries.size(), 2u);
  EXPECT_EQ(tb->buckets.at(1).entries.size(), 1u);
  EXPECT_EQ(tb->buckets.at(1).entries[0].event_id, id_of(2));
  // A range selects buckets by hour, then entries by exact timestamp.
  const TimestampRange r{{3'599'999, 0}, {3'600'000, 0}};
  // Both ends of the range are inclusive. Buckets 0 and 1 are selected, and entry 3 in bucket 0 is
  // then dropped because its timestamp 0 lies before the start.
  EXPECT_EQ(ids_of(idx.search("t", std::vector<float>{1, 0}, 10, 0.0f, r)),
            (std::vector<EventId>{id_of(1), id_of(2)}));
  // The start lies in bucket 2 and the end in bucket 0. A range that runs backwards matches
  // nothing and is not an error.
  const TimestampRange backwards{{2 * kHour, 0}, {kHour - 1, 0}};
  EXPECT_TRUE(idx.search("t", std::vector<float>{1, 0}, 10, 0.0f, backwards).empty());
}

TEST(TimeBucketedHnsw, ClearTenantAndClearAll) {
  TimeBucketedHnsw idx;
  idx.insert("a", {1}, id_of(1), 0, 0);
  idx.insert("b", {1}, id_of(2), 0, 0);
  idx.clear_tenant("a");
  EXPECT_EQ(idx.count("a"), 0u);
  EXPECT_EQ(idx.count("b"), 1u);
  // A cleared tenant is gone altogether: the lookup gives null, not an object without buckets.
  EXPECT_EQ(idx.get_tenant("a"), nullptr);
  idx.clear_all();
  EXPECT_EQ(idx.count("b"), 0u);
  EXPECT_TRUE(idx.snapshot().empty());
}

TEST(TimeBucketedHnsw, AsAnyFindsTheConcreteIndex) {
  auto idx = std::make_shared<TimeBucketedHnsw>();
  std::shared_ptr<HnswIndex> base = idx;
  EXPECT_EQ(as_time_bucketed(*base), idx.get());
}

// ---------------------------------------------------------------------------
// Exact scans (buckets below the threshold)

TEST(TimeBucketedHnsw, ExactScanScoresAndOrder) {
  TimeBucketedHnsw idx;
  idx.insert("t", {0.6f, 0.8f}, id_of(1), 10, 0);
  idx.insert("t", {-1, 0}, id_of(2), 20, 0);      // negation of the query: clamp gives 0
  idx.insert("t", {1, 0, 0}, id_of(3), 30, 0);    // other length: skipped
  idx.insert("t", {2, 0}, id_of(4), 40, 0);       // dot 2 clamps to 1
  idx.insert("t", {1, 0}, id_of(5), kHour, 0);    // ties with 4, newer bucket
  idx.insert("t", {1, 0}, id_of(6), 50, 0);       // ties with 4, same bucket, later
  const std::vector<float> q{1, 0};
  auto r = idx.search("t", q, 10, 0.0f, std::nullopt);
  // Scores descend, and ties go to the older bucket and then the earlier entry. Entries 4, 6 and 5
  // all score 1; 4 and 6 are in bucket 0 at 40 and 50, while 5 is in bucket 1.
  EXPECT_EQ(ids_of(r), (std::vector<EventId>{id_of(4), id_of(6), id_of(5), id_of(1), id_of(2)}));
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].score, 1.0f);
  // The score is the dot product itself, limited to the range 0 to 1: 0.6 * 1 + 0.8 * 0 = 0.6.
  EXPECT_EQ(r[3].score, 0.6f);
  EXPECT_EQ(r[4].score, 0.0f);
  EXPECT_EQ(ids_of(idx.search("t", q, 10, 0.5f, std::nullopt)),
            (std::vector<EventId>{id_of(4), id_of(6), id_of(5), id_of(1)}));
  // The limit cuts the list after the ties are ordered, so entry 5 is the one of the three equal
  // scores that falls out.
  EXPECT_EQ(ids_of(idx.search("t", q, 2, 0.0f, std::nullopt)), (std::vector<EventId>{id_of(4), id_of(6)}));
  EXPECT_TRUE(idx.search("t", q, 0, 0.0f, std::nullopt).empty());
}

TEST(TimeBucketedHnsw, GraphIsBuiltOnlyFromTheThresholdOn) {
  TimeBucketedHnsw idx;
  std::mt19937 rng(1);
  // 1023 entries are one short of the default threshold, so the search below must scan and leave
  // the bucket without a graph.
  for (uint32_t i = 0; i < 1023; ++i) idx.insert("t", random_unit(rng, 8), id_of(i), 1000, 0);
  const auto q = random_unit(rng, 8);
  auto exact = idx.search("t", q, 5, 0.0f, std::nullopt);
  ASSERT_EQ(exact.size(), 5u);
  EXPECT_FALSE(bucket_of(idx, "t", 0)->has_graph());

  idx.insert("t", random_unit(rng, 8), id_of(1023), 1000, 0);
  EXPECT_FALSE(bucket_of(idx, "t", 0)->has_graph());  // built lazily, by a search
  auto viaGraph = idx.search("t", q, 5, 0.0f, std::nullopt);
  // Looked up after the search, because that search is what built the graph.
  const Bucket* b = bucket_of(idx, "t", 0);
  ASSERT_TRUE(b->has_graph());
  EXPECT_EQ(b->graph->size(), 1024u);
  ASSERT_EQ(viaGraph.size(), 5u);
  for (size_t i = 1; i < viaGraph.size(); ++i) EXPECT_GE(viaGraph[i - 1].score, viaGraph[i].score);
}

// ---------------------------------------------------------------------------
// Graph searches

TEST(TimeBucketedHnsw, RecallAgainstBruteForceOnTwentyThousandVectors) {
  // Random unit vectors are a hard case for any HNSW in high dimension; 32
  // dimensions keep the test fast while the graph still matters.
  constexpr size_t kN = 20'000, kDim = 32, kQueries = 100, kK = 10;
  std::mt19937 rng(42);
  std::vector<std::vector<float>> data(kN);
  TimeBucketedHnsw idx;
  for (size_t i = 0; i < kN; ++i) {
    data[i] = random_unit(rng, kDim);
    // The timestamps span only 20 seconds from hour 5, so all the vectors share bucket 5 and one
    // graph has to answer for them.
    idx.insert("t", data[i], id_of(static_cast<uint32_t>(i)), 5 * kHour + i, 0);
  }
  size_t hits = 0;
  for (size_t qi = 0; qi < kQueries; ++qi) {
    const auto q = random_unit(rng, kDim);
    std::vector<std::pair<float, uint32_t>> exact;
    // The dot product is negated so that an ascending sort puts the best matches first.
    for (size_t i = 0; i < kN; ++i) exact.push_back({-dot_product(q, data[i]), static_cast<uint32_t>(i)});
    std::partial_sort(exact.begin(), exact.begin() + kK, exact.end());
    auto got = ids_of(idx.search("t", q, kK, 0.0f, std::nullopt));
    ASSERT_EQ(got.size(), kK);
    // Counts how many of the true ten best were returned, whatever their order. Over 100 queries
    // there are 1000 to find, and at least 950 must be.
    for (size_t j = 0; j < kK; ++j) hits += std::count(got.begin(), got.end(), id_of(exact[j].second));
  }
  const double recall = static_cast<double>(hits) / (kQueries * kK);
  EXPECT_GE(recall, 0.95);
  // Without this check a full scan would pass the recall test with a perfect score and prove
  // nothing about the graph.
  ASSERT_TRUE(bucket_of(idx, "t", 5)->has_graph());
}

TEST(TimeBucketedHnsw, GraphScoresOtherLengthsZeroAndHonoursRanges) {
  // A threshold of 16 lets 64 entries reach the graph path.
  TimeBucketedHnsw idx(kHour, 16);
  std::mt19937 rng(3);
  for (uint32_t i = 0; i < 64; ++i) idx.insert("t", random_unit(rng, 8), id_of(i), i, 0);
  // A query of another length: every point is at the largest distance.
  const std::vector<float> q5(5, 0.4f);
  // This differs from the exact scan, which skips entries of another length. Here they come back
  // with score 0, and only a minimum score above 0 removes them.
  auto zero = idx.search("t", q5, 10, 0.0f, std::nullopt);
  ASSERT_TRUE(bucket_of(idx, "t", 0)->has_graph());
  ASSERT_EQ(zero.size(), 10u);
  for (const auto& r : zero) EXPECT_EQ(r.score, 0.0f);
  EXPECT_TRUE(idx.search("t", q5, 10, 0.01f, std::nullopt).empty());

  // Ranges filter the graph's answers by exact timestamp.
  const auto q8 = random_unit(rng, 8);
  const TimestampRange r{{10, 0}, {19, 0}};
  // Ten entries lie in the range, but the filter runs on what the graph returned, so the test asks
  // only for some answer and for none outside the range.
  auto ranged = idx.search("t", q8, 64, 0.0f, r);
  EXPECT_FALSE(ranged.empty());
  for (const auto& x : ranged) {
    uint32_t n = 0;
    // Reads the number back from bytes 12 to 15, the reverse of id_of. It equals the entry's
    // timestamp, since both were set from i.
    for (int i = 0; i < 4; ++i) n = (n << 8) | x.event_id.bytes[12 + i];
    EXPECT_GE(n, 10u);
    EXPECT_LE(n, 19u);
  }
}

TEST(TimeBucketedHnsw, NewVectorsJoinTheExistingGraphWithoutARebuild) {
  TimeBucketedHnsw idx(kHour, 32);
  std::mt19937 rng(5);
  for (uint32_t i = 0; i < 200; ++i) idx.insert("t", random_unit(rng, 16), id_of(i), 0, 0);
  (void)idx.search("t", random_unit(rng, 16), 1, 0.0f, std::nullopt);
  // The address serves as the graph's identity: if it is unchanged after the inserts, the graph
  // was extended and not replaced.
  const HnswGraph* first = bucket_of(idx, "t", 0)->graph.get();
  ASSERT_NE(first, nullptr);

  for (uint32_t i = 200; i < 260; ++i) {
    const auto v = random_unit(rng, 16);
    idx.insert("t", v, id_of(i), 0, 0);
    // Searching after every insert makes the graph take in one vector at a time.
    auto r = idx.search("t", v, 1, 0.0f, std::nullopt);  // the new vector is its own best match
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].event_id, id_of(i));
    // A unit vector's dot product with itself is 1 only up to float rounding, hence the tolerance.
    EXPECT_NEAR(r[0].score, 1.0f, 1e-5);
  }
  const Bucket* b = bucket_of(idx, "t", 0);
  EXPECT_EQ(b->graph.get(), first);
  // The 200 first vectors plus the 60 added one by one.
  EXPECT_EQ(b->graph->size(), 260u);

  // A longer vector does not fit the graph's points: the graph is rebuilt and
  // still answers for every length.
  const std::vector<float> longer(40, 0.5f);
  idx.insert("t", longer, id_of(999), 0, 0);
  auto r = idx.search("t", longer, 1, 0.0f, std::nullopt);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].event_id, id_of(999));
  // The rebuilt graph holds the 260 shorter vectors as well as the longer one.
  EXPECT_EQ(bucket_of(idx, "t", 0)->graph->size(), 261u);
}

TEST(TimeBucketedHnsw, ConcurrentInsertsAndSearchesAcrossTenants) {
  TimeBucketedHnsw idx(kHour, 64);
  constexpr int kThreads = 8, kPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&idx, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      // Four threads share each tenant, so they contend for the same buckets while the other four
      // work on the other tenant.
      const std::string tenant = (t % 2) ? "odd" : "even";
      for (int i = 0; i < kPerThread; ++i) {
        // Thread t uses ids from t * 300 to t * 300 + 299, so no id repeats. The hour i % 3 puts
        // 400 vectors in each of a tenant's three buckets, well above the threshold of 64.
        idx.insert(tenant, random_unit(rng, 12), id_of(static_cast<uint32_t>(t * kPerThread + i)),
                   static_cast<uint64_t>(i % 3) * kHour, 0);
        auto r = idx.search(tenant, random_unit(rng, 12), 5, 0.0f, std::nullopt);
        EXPECT_LE(r.size(), 5u);
      }
    });
  }
  for (auto& th : threads) th.join();
  // No insert may be lost: 8 * 300 = 2400 in total.
  EXPECT_EQ(idx.count("odd") + idx.count("even"), static_cast<size_t>(kThreads * kPerThread));
  auto tb = idx.get_tenant("odd");
  for (const auto& [id, b] : tb->buckets) {
    (void)idx.search("odd", std::vector<float>(12, 0.1f), 1, 0.0f, std::nullopt);
    // A graph may lag behind its bucket until the next search. The search above has no range, so
    // it visits the buckets and brings their graphs up to date before the sizes are compared.
    EXPECT_EQ(b.graph->size(), b.entries.size());
  }
}

TEST(TimeBucketedHnsw, ParallelSearchesOfABuiltGraphAgreeWithASerialOne) {
  TimeBucketedHnsw idx(kHour, 64);
  std::mt19937 rng(8);
  // Even numbers go to bucket 0 and odd ones to bucket 1, 1000 in each.
  for (uint32_t i = 0; i < 2000; ++i) idx.insert("t", random_unit(rng, 16), id_of(i), (i % 2) * kHour, 0);
  std::vector<std::vector<float>> queries;
  std::vector<std::vector<HnswSearchResult>> want;
  for (int i = 0; i < 40; ++i) {
    queries.push_back(random_unit(rng, 16));
    // These serial searches also build the graphs, so the threads below only read them. Without
    // this the threads would race to build, which is a different case.
    want.push_back(idx.search("t", queries.back(), 7, 0.0f, std::nullopt));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (size_t i = 0; i < queries.size(); ++i) {
        auto got = idx.search("t", queries[i], 7, 0.0f, std::nullopt);
        // Mismatches are counted in an atomic and checked once after the threads are joined.
        if (ids_of(got) != ids_of(want[i])) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---------------------------------------------------------------------------
// The snapshot file

class SnapshotFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side in separate directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("hv_hnsw_snap_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

TEST_F(SnapshotFile, TheTwoVectorExampleByteForByte) {
  TimeBucketedHnsw idx;
  idx.insert("t1", {1.0f, 2.0f}, id_of(0x0A0B0C0D), 7'200'001, 3);
  idx.insert("t1", {-0.5f, 0.25f}, id_of(2), 7'200'002, 0);
  auto image = serialize_snapshot(idx.snapshot());
  ASSERT_TRUE(image);
  // The header takes 16 bytes; the record's tenant length, name, bucket id and two counts take 4 +
  // 2 + 8 + 4 + 4 = 22; each entry takes 16 + 8 + 2 + 2 * 4 = 34. That makes 16 + 22 + 68 = 106.
  ASSERT_EQ(image->size(), 106u);

  std::vector<uint8_t> want;
  // Copies values in the host's byte order, so the expected image is right only on a little-endian
  // host.
  auto put = [&](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    want.insert(want.end(), b, b + n);
  };
  auto u32 = [&](uint32_t v) { put(&v, 4); };
  auto u64 = [&](uint64_t v) { put(&v, 8); };
  auto u16 = [&](uint16_t v) { put(&v, 2); };
  auto f32 = [&](float v) { put(&v, 4); };
  put("ORVIHNSW", 8);
  u32(1);
  u32(1);
  u32(2);
  put("t1", 2);
  // The bucket id: 7,200,001 / 3,600,000 rounds down to 2.
  u64(2);
  u32(2);
  u32(2);
  put(id_of(0x0A0B0C0D).bytes.data(), 16);
  u64(7'200'001);
  u16(3);
  f32(1.0f);
  f32(2.0f);
  put(id_of(2).bytes.data(), 16);
  u64(7'200'002);
  u16(0);
  f32(-0.5f);
  f32(0.25f);
  EXPECT_EQ(*image, want);
}

TEST_F(SnapshotFile, SaveAndLoadRoundTrip) {
  TimeBucketedHnsw idx;
  std::mt19937 rng(9);
  // Tenants and hours are inserted out of order, so the ascending order checked below has to come
  // from the snapshot.
  idx.insert("b-tenant", random_unit(rng, 4), id_of(1), 5 * kHour, 1);
  idx.insert("a_tenant", random_unit(rng, 4), id_of(2), 2 * kHour, 2);
  idx.insert("a_tenant", random_unit(rng, 4), id_of(3), 0, 3);
  idx.insert("a_tenant", random_unit(rng, 4), id_of(4), 2 * kHour + 5, 4);
  const auto path = dir_ / "nested" / "hnsw.snap";  // parents are created
  ASSERT_TRUE(save_snapshot(path, idx.snapshot()));
  // Saving must leave no temporary file beside the finished one.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nested" / "hnsw.tmp"));

  auto loaded = load_snapshot(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const HnswSnapshot& s = *loaded;
  ASSERT_EQ(s.size(), 3u);  // tenants ascending, buckets ascending
  EXPECT_EQ(s[0].tenant, "a_tenant");
  EXPECT_EQ(s[0].bucket_id, 0u);
  EXPECT_EQ(s[1].tenant, "a_tenant");
  EXPECT_EQ(s[1].bucket_id, 2u);
  ASSERT_EQ(s[1].entries.size(), 2u);
  EXPECT_EQ(s[1].entries[1].event_id, id_of(4));
  EXPECT_EQ(s[1].entries[1].timestamp, (HybridTimestamp{2 * kHour + 5, 4}));
  EXPECT_EQ(s[2].tenant, "b-tenant");
  EXPECT_EQ(s, idx.snapshot());

  // Reloading into a fresh index gives the same snapshot back.
  TimeBucketedHnsw again;
  for (const auto& b : s)
    for (const auto& e : b.entries) again.insert(b.tenant, e.vector, e.event_id, e.timestamp.wall_ms, e.timestamp.logical);
  EXPECT_EQ(again.snapshot(), idx.snapshot());
}

TEST_F(SnapshotFile, EmptyIndexIsSixteenBytes) {
  const auto path = dir_ / "hnsw.snap";
  ASSERT_TRUE(save_snapshot(path, TimeBucketedHnsw().snapshot()));
  const auto bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 16u);
  auto loaded = load_snapshot(path);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
}

TEST_F(SnapshotFile, MixedLengthsInOneBucketSurviveInOrder) {
  TimeBucketedHnsw idx;
  idx.insert("t", {1, 2}, id_of(1), 10, 0);
  idx.insert("t", {1, 2, 3}, id_of(2), 11, 0);
  idx.insert("t", {4, 5, 6}, id_of(3), 12, 0);
  idx.insert("t", {7}, id_of(4), 13, 0);
  // An empty vector is a valid entry with a length of its own, and it has to survive the round
  // trip too.
  idx.insert("t", {}, id_of(5), 14, 0);
  idx.insert("t", {8, 9}, id_of(6), 15, 0);
  const auto path = dir_ / "hnsw.snap";
  ASSERT_TRUE(save_snapshot(path, idx.snapshot()));
  auto loaded = load_snapshot(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // One record per run of equal lengths, all with the bucket's id.
  ASSERT_EQ(loaded->size(), 5u);
  TimeBucketedHnsw back;
  for (const auto& b : *loaded) {
    EXPECT_EQ(b.bucket_id, 0u);
    for (const auto& e : b.entries) back.insert(b.tenant, e.vector, e.event_id, e.timestamp.wall_ms, e.timestamp.logical);
  }
  // Inserting the five records again joins them into one bucket, because they share its id.
  EXPECT_EQ(back.snapshot(), idx.snapshot());
}

TEST_F(SnapshotFile, DamagedFilesLoadNothing) {
  TimeBucketedHnsw idx;
  idx.insert("t1", {1, 2}, id_of(1), 0, 0);
  idx.insert("t2", {3, 4}, id_of(2), 0, 0);
  auto good = serialize_snapshot(idx.snapshot()).value();

  // Gives "loaded" or the error's text, and checks on the way that each refusal is an I/O error.
  auto message_of = [](const std::vector<uint8_t>& image) {
    auto r = decode_snapshot(image);
    if (r) return std::string("loaded");
    EXPECT_EQ(r.error().kind(), OrviError::Kind::Io);
    return io_text(r.error());
  };
  // Every proper prefix is refused.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_NE(message_of(std::vector<uint8_t>(good.begin(), good.begin() + n)), "loaded") << n;
  }
  // Trailing bytes are ignored.
  auto longer = good;
  longer.push_back(0xAB);
  EXPECT_EQ(message_of(longer), "loaded");

  EXPECT_EQ(message_of(std::vector<uint8_t>(16, 88)),
            "invalid HNSW magic: expected ORVIHNSW, got [88, 88, 88, 88, 88, 88, 88, 88]");
  auto v2 = good;
  // Byte 8 is the low byte of the version, which follows the eight magic bytes.
  v2[8] = 2;
  EXPECT_EQ(message_of(v2), "unsupported HNSW version: 2");

  // A tenant id with a blank, in the second record: nothing from the first either.
  auto blank = good;
  // Skips the header, the whole first record of 56 bytes and the second tenant's length: 16 + 56 +
  // 4 = 76. The assertion below catches a layout change that would move the byte.
  const size_t second_tenant = 16 + (4 + 2 + 8 + 4 + 4 + 26 + 8) + 4;
  ASSERT_EQ(blank[second_tenant], 't');
  blank[second_tenant] = ' ';
  EXPECT_NE(message_of(blank), "loaded");
  auto bad_utf8 = good;
  // Byte 20 is the first byte of the first tenant's name, and 0xFF never occurs in valid UTF-8.
  bad_utf8[16 + 4] = 0xFF;
  EXPECT_NE(message_of(bad_utf8), "loaded");
}

TEST_F(SnapshotFile, HugeCountsAreCheckedBeforeAllocating) {
  auto header = [](uint32_t count) {
    std::vector<uint8_t> v(16);
    std::memcpy(v.data(), "ORVIHNSW", 8);
    uint32_t one = 1;
    std::memcpy(v.data() + 8, &one, 4);
    std::memcpy(v.data() + 12, &count, 4);
    return v;
  };
  // The header claims 4,294,967,295 records and no bytes follow it.
  EXPECT_FALSE(decode_snapshot(header(0xFFFFFFFFu)));
  // One record claiming 2^32-1 entries of 2^32-1 floats each.
  auto rec = header(1);
  // Tenant length 1, the name "a", bucket 0, then both counts at their maximum. The claimed size
  // is about 2^66 bytes, which overflows 64 bits, so a plain product could wrap round to a small
  // number.
  const uint8_t tail[] = {1, 0, 0, 0, 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  rec.insert(rec.end(), std::begin(tail), std::end(tail));
  auto r = decode_snapshot(rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OrviError::Kind::Io);
}

TEST_F(SnapshotFile, SaveFailuresAreReported) {
  EXPECT_EQ(io_text(save_snapshot("", {}).error()), "path has no parent");
  // A missing file is an error and does not load as an empty snapshot.
  EXPECT_FALSE(load_snapshot(dir_ / "missing.snap"));
  // The parent is a regular file: the directory cannot be created.
  std::ofstream(dir_ / "plain") << "x";
  EXPECT_FALSE(save_snapshot(dir_ / "plain" / "hnsw.snap", {}));
}

}  // namespace
}  // namespace halvane
