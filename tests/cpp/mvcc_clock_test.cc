// The clock past the range its lock-free form holds: values whose wall time
// reaches 2^48 - 1 keep counting, strictly increasing, from any thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "mvcc/clock.h"

namespace halvane {
namespace {

// The first wall time outside the packed form; kEdge - 1 is the last one inside it.
constexpr std::uint64_t kEdge = (std::uint64_t{1} << 48) - 1;

HybridTimestamp ts(std::uint64_t wall, std::uint16_t logical) { return {wall, logical}; }

HlcClock::WallClock fixed_wall(std::uint64_t ms) {
  return [ms] { return ms; };
}

TEST(HlcClockRange, CountsAcrossTheEdgeOfThePackedRange) {
  // The wall clock stays at 5, far behind, so each now() advances by the counter alone: 0xFFFE,
  // 0xFFFF, then a carry into kEdge.
  HlcClock c(ts(kEdge - 1, 0xFFFE), fixed_wall(5));
  EXPECT_EQ(c.now(), ts(kEdge - 1, 0xFFFF));
  EXPECT_EQ(c.now(), ts(kEdge, 0));  // leaves the packed range
  EXPECT_EQ(c.last(), ts(kEdge, 0));
  EXPECT_EQ(c.now(), ts(kEdge, 1));
  EXPECT_EQ(c.observe(ts(kEdge + 10, 4)), ts(kEdge + 10, 5));
  // A received value far below the clock only ticks the counter, here from 5 to 6.
  EXPECT_EQ(c.observe(ts(3, 3)), ts(kEdge + 10, 6));
  EXPECT_EQ(c.now(), ts(kEdge + 10, 7));
  EXPECT_EQ(c.last(), ts(kEdge + 10, 7));
}

TEST(HlcClockRange, StartsBeyondTheRangeAndFollowsAWallClockThere) {
  auto wall = std::make_shared<std::atomic<std::uint64_t>>(kEdge + 100);
  HlcClock c(ts(kEdge + 50, 9), [wall] { return wall->load(); });
  EXPECT_EQ(c.last(), ts(kEdge + 50, 9));
  EXPECT_EQ(c.now(), ts(kEdge + 100, 0));
  wall->store(kEdge + 99);  // went back
  EXPECT_EQ(c.now(), ts(kEdge + 100, 1));
  // An observed value from within the range does not take it back.
  EXPECT_EQ(c.observe(ts(1'700'000'000'000, 0)), ts(kEdge + 100, 2));
}

TEST(HlcClockRange, ThreadsCrossingTheEdgeGetUniqueIncreasingValues) {
  // From 0xFF00 the counter has 255 steps left, so the 256th of the 16,000 calls carries into
  // kEdge while the threads are running.
  HlcClock c(ts(kEdge - 1, 0xFF00), fixed_wall(1));
  constexpr int kThreads = 8, kPer = 2000;
  std::vector<std::vector<HybridTimestamp>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        // The observed value is below the clock, so both calls must act as a plain tick and
        // compete for the same next value.
        got[t].push_back(i % 5 == 0 ? c.observe(ts(kEdge - 1, 0)) : c.now());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<HybridTimestamp> all;
  for (const auto& v : got) {
    // Each thread must see its own values rise; uniqueness between threads is checked after the
    // merge and sort.
    for (std::size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]);
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // No value may be handed out above what last() reports once the threads have stopped.
  EXPECT_EQ(all.back(), c.last());
  EXPECT_GE(all.back().wall_ms, kEdge);
}

}  // namespace
}  // namespace halvane
