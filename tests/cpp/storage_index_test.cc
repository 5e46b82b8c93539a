// The event-time and observed-time indexes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "index/temporal_index.h"

namespace halvane {
namespace {

// Exercises lookup of events by time: the rule that reads an observed time out of a JSON payload,
// a per-tenant index queried by millisecond range, and an index that groups events by hour.
// Results are compared as whole vectors, so order and repeated entries matter as much as
// membership. The ids for this come from a small number placed in the last byte, which makes them
// easy to write in an expectation. The final test fills both indexes from several threads and
// counts the entries.
EventId id(std::uint8_t n) {
  EventId e;
  e.bytes[15] = n;
  return e;
}

// A non-negative integer in the top-level observed_at_ms wins. Otherwise the nested wall_ms is
// used under the same rule, and failing that there is no time. 5e2 equals 500 but is not written
// as an integer, so that payload falls back to 7.
TEST(ObservedTime, PayloadRule) {
  struct Case {
    const char* payload;
    // Zero is a valid time, so absence needs nullopt.
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {R"({"observed_at_ms": 0})", 0},
      {R"({"observed_at_ms": 5, "_orvi_epistemic": {"observed_at": {"wall_ms": 7}}})", 5},
      {R"({"observed_at_ms": -5, "_orvi_epistemic": {"observed_at": {"wall_ms": 7}}})", 7},
      {R"({"observed_at_ms": 1.5, "_orvi_epistemic": {"observed_at": {"wall_ms": 7}}})", 7},
      {R"({"observed_at_ms": 5e2, "_orvi_epistemic": {"observed_at": {"wall_ms": 7}}})", 7},
      {R"({"observed_at_ms": "123", "_orvi_epistemic": {"observed_at": {"wall_ms": 7}}})", 7},
      {R"({"observed_at_ms": 18446744073709551615})", 18446744073709551615ull},
      {R"({"observed_at_ms": 1.5})", std::nullopt},
      {R"({"_orvi_epistemic": {"observed_at": {"wall_ms": -1}}})", std::nullopt},
      {R"({"_orvi_epistemic": {"observed_at": [1, 2]}})", std::nullopt},
      {R"({"_orvi_epistemic": [{"observed_at": {"wall_ms": 3}}]})", std::nullopt},
      {R"({"_orvi_epistemic": {"observed_at": {"wall_ms": 9}}, "text": "t"})", 9},
      {R"({"_orvi_epistemic": "observed_at"})", std::nullopt},
      {R"({"_orvi_epistemic": {"observed_at": {"wall_ms": {"wall_ms": 3}}}})", std::nullopt},
      {R"({"_orvi_epistemic": {"observed_at": {"wall": 3, "ms": 4}}})", std::nullopt},
      {R"({"_orvi_epistemic": {"observed_at/wall_ms": 3}})", std::nullopt},
      {R"([{"observed_at_ms": 5}])", std::nullopt},
      {R"("observed_at_ms")", std::nullopt},
      {R"(42)", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = parse_json(c.payload);
    ASSERT_TRUE(v) << c.payload;
    EXPECT_EQ(observed_time_ms(*v), c.expected) << c.payload;
  }
}

TEST(ObservedTimeIndex, RangeQuery) {
  ObservedTimeIndex idx;
  const std::uint64_t day = kMsPerDay;
  idx.insert("acme", id(1), 5 * day + 10);
  idx.insert("acme", id(2), 5 * day + 10);  // same millisecond: insertion order
  idx.insert("acme", id(3), 7 * day);       // a later day
  idx.insert("acme", id(4), 5 * day + 9);
  idx.insert("acme", id(1), 5 * day + 10);  // indexed twice
  idx.insert("other", id(9), 5 * day + 10);
  idx.insert("acme", id(5), 0);  // day 0

  // Newest time first, with ties in insertion order: 7 * day, then 5 * day + 10 twice, 5 * day +
  // 9, and 0. The repeated insert of id(1) adds no second entry.
  EXPECT_EQ(idx.query_range("acme", 0, 10 * day),
            (std::vector<EventId>{id(3), id(1), id(2), id(4), id(5)}));
  // Both ends inclusive.
  EXPECT_EQ(idx.query_range("acme", 5 * day + 9, 5 * day + 10),
            (std::vector<EventId>{id(1), id(2), id(4)}));
  EXPECT_EQ(idx.query_range("acme", 7 * day, 7 * day), std::vector<EventId>{id(3)});
  EXPECT_EQ(idx.query_range("acme", 0, 0), std::vector<EventId>{id(5)});
  // Start after end, an empty range, an unknown tenant.
  EXPECT_TRUE(idx.query_range("acme", 7 * day, 5 * day).empty());
  // The range starts on day 5, so that day's entries must be filtered by millisecond and not just
  // by day.
  EXPECT_TRUE(idx.query_range("acme", 5 * day + 11, 7 * day - 1).empty());
  EXPECT_TRUE(idx.query_range("nobody", 0, 10 * day).empty());
  EXPECT_EQ(idx.query_range("other", 0, 10 * day), std::vector<EventId>{id(9)});
}

TEST(ObservedTimeIndex, LongRangesReadAtMost36601Days) {
  ObservedTimeIndex idx;
  const std::uint64_t day = kMsPerDay;
  idx.insert("t", id(1), 36'600 * day);      // the last day read
  idx.insert("t", id(2), 36'601 * day);      // one day past the cap
  idx.insert("t", id(3), 36'600 * day + 1);  // later on the last day read
  // The cap counts from the start of the range: days 0 to 36'600 are 36'601 days, which leaves out
  // id(2). Starting one day later, as below, brings it in.
  EXPECT_EQ(idx.query_range("t", 0, 40'000 * day), (std::vector<EventId>{id(3), id(1)}));
  EXPECT_EQ(idx.query_range("t", day, 40'000 * day),
            (std::vector<EventId>{id(2), id(3), id(1)}));
  // The largest range does not overflow.
  EXPECT_EQ(idx.query_range("t", 0, UINT64_MAX).size(), 2u);
}

TEST(TemporalIndex, HourBuckets) {
  TemporalIndex idx;
  idx.insert(id(1), 3'599'999);
  idx.insert(id(2), 3'600'000);
  idx.insert(id(3), 0);
  idx.insert(id(1), 3'599'999);
  // 3'599'999 / 3'600'000 rounds down to hour 0. This index keeps insertion order and, unlike
  // ObservedTimeIndex, repeated entries.
  EXPECT_EQ(idx.hour_bucket(0), (std::vector<EventId>{id(1), id(3), id(1)}));
  EXPECT_EQ(idx.hour_bucket(1), std::vector<EventId>{id(2)});
  EXPECT_TRUE(idx.hour_bucket(2).empty());
  // Asking for the empty hour 2 must not create a bucket.
  EXPECT_EQ(idx.bucket_count(), 2u);
}

TEST(TimeIndexes, ConcurrentInsertsLoseNothing) {
  TemporalIndex hours;
  ObservedTimeIndex days;
  constexpr int kThreads = 8, kPerThread = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const EventId e = EventId::generate_v7();
        // Ids must be unique, since ObservedTimeIndex would merge repeats and spoil the count.
        hours.insert(e, static_cast<std::uint64_t>(i % 3) * kMsPerHour);
        // Four threads share each tenant, so inserts compete within a tenant as well as across
        // tenants.
        days.insert(t % 2 ? "odd" : "even", e, static_cast<std::uint64_t>(i % 5) * kMsPerDay);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::size_t in_hours = 0;
  for (std::uint64_t h = 0; h < 3; ++h) in_hours += hours.hour_bucket(h).size();
  EXPECT_EQ(in_hours, std::size_t{kThreads * kPerThread});
  // Days 0 to 4 lie within the range, so each tenant contributes 4 * 1000 entries and the sum is
  // 8000.
  EXPECT_EQ(days.query_range("odd", 0, 5 * kMsPerDay).size() +
                days.query_range("even", 0, 5 * kMsPerDay).size(),
            std::size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace halvane
