// The time-bucketed HNSW backend of the vector index. Each tenant's vectors
// are split into buckets of `bucket_width_ms` of event time; a search visits
// every bucket in range: small buckets by an exact scan, large ones through an
// HNSW graph that is built on the first search that needs it and then kept up
// to date by inserting the bucket's new vectors into it.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "vector_hnsw/graph.h"

namespace halvane {

// An inclusive range of hybrid timestamps (compared by wall_ms, then logical).
struct TimestampRange {
  HybridTimestamp start;
  HybridTimestamp end;

  bool contains(const HybridTimestamp& ts) const { return !(ts < start) && !(end < ts); }
};

struct HnswEntryData {
  std::vector<float> vector;
  EventId event_id;
  HybridTimestamp timestamp;

  friend bool operator==(const HnswEntryData&, const HnswEntryData&) = default;
};

struct HnswSearchResult {
  EventId event_id;
  float score = 0.0f;
};

// One bucket of the snapshot: a copy of the bucket's entries in insertion order.
struct HnswSnapshotBucket {
  std::string tenant;
  uint64_t bucket_id = 0;
  std::vector<HnswEntryData> entries;

  friend bool operator==(const HnswSnapshotBucket&, const HnswSnapshotBucket&) = default;
};
using HnswSnapshot = std::vector<HnswSnapshotBucket>;

// The approximate-search backend, shared between threads.
class HnswIndex {
 public:
  virtual ~HnswIndex() = default;

  // Stores one vector (implementations may drop vectors they cannot index).
  virtual void insert(std::string_view tenant, std::vector<float> vector, const EventId& event_id,
                      uint64_t wall_ms, uint16_t logical) = 0;

  // At most k results, best first.
  virtual std::vector<HnswSearchResult> search(std::string_view tenant, std::span<const float> query,
                                               size_t k, float min_score,
                                               const std::optional<TimestampRange>& range) = 0;

  // Number of stored vectors of the tenant (0 for an unknown tenant).
  virtual size_t count(std::string_view tenant) const = 0;

  virtual void clear_tenant(std::string_view tenant) = 0;
  virtual void clear_all() = 0;

  // The concrete object, as a pointer to its own type (for example
  // `TimeBucketedHnsw*`); see `as_time_bucketed`.
  virtual std::any as_any() = 0;
};

class TimeBucketedHnsw;

// The backend as a TimeBucketedHnsw, or nullptr when it is another kind.
TimeBucketedHnsw* as_time_bucketed(HnswIndex& index);

// One hour (one bucket width) of a tenant's vectors.
struct Bucket {
  std::vector<HnswEntryData> entries;
  // The graph over entries[0, graph->size()); point labels are entry
  // positions. Kept across inserts: a search adds the entries it lacks.
  std::unique_ptr<HnswGraph> graph;

  bool has_graph() const { return graph != nullptr; }
};

struct TenantBuckets {
  mutable std::shared_mutex mu;
  std::map<uint64_t, Bucket> buckets;  // bucket id (wall_ms / width) -> bucket
};

class TimeBucketedHnsw final : public HnswIndex {
 public:
  static constexpr uint64_t kDefaultBucketWidthMs = 3'600'000;
  static constexpr size_t kDefaultBruteForceThreshold = 1024;

  // A width of 0 is taken as 1 ms.
  explicit TimeBucketedHnsw(uint64_t bucket_width_ms = kDefaultBucketWidthMs,
                            size_t brute_force_threshold = kDefaultBruteForceThreshold);

  void insert(std::string_view tenant, std::vector<float> vector, const EventId& event_id,
              uint64_t wall_ms, uint16_t logical) override;
  std::vector<HnswSearchResult> search(std::string_view tenant, std::span<const float> query, size_t k,
                                       float min_score,
                                       const std::optional<TimestampRange>& range) override;
  size_t count(std::string_view tenant) const override;
  void clear_tenant(std::string_view tenant) override;
  void clear_all() override;
  std::any as_any() override;

  // The tenant's buckets, or nullptr.
  std::shared_ptr<TenantBuckets> get_tenant(std::string_view tenant) const;

  // A copy of every bucket: tenants in ascending byte order, buckets in
  // ascending id order, entries in insertion order.
  HnswSnapshot snapshot() const;

  // Estimated bytes held: per bucket, entries x (4 x d + 64) with d the length
  // of its first vector, twice that when the bucket has a graph.
  uint64_t estimate_bytes() const;

  // Drops whole buckets, oldest first, tenants in ascending order, until at
  // least `target_bytes` (estimated as above) are freed; returns the bytes freed.
  uint64_t evict_buckets(uint64_t target_bytes);

  uint64_t bucket_width_ms() const { return bucket_width_ms_; }
  size_t brute_force_threshold() const { return brute_force_threshold_; }

 private:
  std::shared_ptr<TenantBuckets> get_or_create_tenant(std::string_view tenant);

  const uint64_t bucket_width_ms_;
  const size_t brute_force_threshold_;
  mutable std::shared_mutex tenants_mu_;
  std::map<std::string, std::shared_ptr<TenantBuckets>, std::less<>> tenants_;
};

}  // namespace halvane
