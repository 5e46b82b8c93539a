// In-memory secondary indexes from time to event ids: TemporalIndex buckets
// ids by the hour of their event time, ObservedTimeIndex by tenant and the UTC
// day on which the recorded fact was observed. Neither is saved, pruned or
// cleared; both may hold an id more than once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/types.h"
#include "index/sharded_map.h"

namespace halvane {

inline constexpr std::uint64_t kMsPerHour = 3'600'000;
inline constexpr std::uint64_t kMsPerDay = 86'400'000;
// A range query reads at most this many day buckets after its first one.
inline constexpr std::uint64_t kObservedQueryMaxExtraDays = 36'600;

// The observed time of a record, from its payload: a non-negative integer
// "observed_at_ms" member, else a non-negative integer at
// "/_orvi_epistemic/observed_at/wall_ms", else none.
std::optional<std::uint64_t> observed_time_ms(const JsonValue& payload);

// Inclusive window of event times (hybrid timestamps) of a scan.
struct ScanWindow {
  HybridTimestamp from;
  HybridTimestamp to;
};

// The observed-time query (query_observed_time, engine.h).
struct ObservedTimeQuery {
  std::uint64_t observed_start_ms = 0;  // inclusive
  std::uint64_t observed_end_ms = 0;    // inclusive
  std::optional<MemoryScope> scope;
  // Only records whose payload "available_at_ms" is a non-negative integer
  // not after this time.
  std::optional<std::uint64_t> available_as_of_ms;
  // Only records carrying at least one of these tags (an empty list filters
  // nothing).
  std::optional<std::vector<std::string>> tags;
  std::uint64_t limit = 100;
};

// The engine's record ids by hour of event time. Thread-safe: inserts and
// reads may run concurrently (a sharded map, one lock per shard).
class TemporalIndex {
 public:
  TemporalIndex() = default;
  TemporalIndex(const TemporalIndex&) = delete;
  TemporalIndex& operator=(const TemporalIndex&) = delete;

  // Appends `id` to the bucket of hour wall_ms / 3,600,000.
  void insert(const EventId& id, std::uint64_t wall_ms);

  // A copy of one hour's bucket, in insertion order.
  std::vector<EventId> hour_bucket(std::uint64_t hour) const;
  std::size_t bucket_count() const { return hour_buckets_.size(); }

 private:
  ShardedMap<std::uint64_t, std::vector<EventId>> hour_buckets_;
};

// Thread-safe like TemporalIndex.
class ObservedTimeIndex {
 public:
  ObservedTimeIndex() = default;
  ObservedTimeIndex(const ObservedTimeIndex&) = delete;
  ObservedTimeIndex& operator=(const ObservedTimeIndex&) = delete;

  // Appends (observed_ms, id) to the bucket (tenant, observed_ms / 86,400,000).
  void insert(std::string_view tenant_id, const EventId& id, std::uint64_t observed_ms);

  // Ids of the tenant observed in [start_ms, end_ms] (both inclusive), each
  // once, newest observation first; equal times keep insertion order. Reads
  // the days from start's on, at most 36,601 of them. Empty when end < start.
  std::vector<EventId> query_range(std::string_view tenant_id, std::uint64_t start_ms,
                                   std::uint64_t end_ms) const;

 private:
  struct DayKey {
    std::string tenant;
    std::uint64_t day = 0;
    friend bool operator==(const DayKey&, const DayKey&) = default;
  };
  struct DayKeyHash {
    std::size_t operator()(const DayKey& k) const noexcept;
  };
  using Bucket = std::vector<std::pair<std::uint64_t, EventId>>;

  ShardedMap<DayKey, Bucket, DayKeyHash> day_buckets_;
};

}  // namespace halvane
