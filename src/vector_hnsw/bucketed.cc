/*
 * Keeps each tenant's vectors in time buckets and answers nearest-vector queries by merging the
 * best entries of the buckets in range. An insert only appends to its bucket; the work on graphs
 * is left to the search that finds one missing or behind. Two levels of locks guard the data:
 * tenants_mu_ for the map of tenants, and one mutex per tenant for its buckets and graphs. Where
 * both are held, tenants_mu_ is taken first, and new code must keep that order to avoid a
 * deadlock.
 */
#include "vector_hnsw/bucketed.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "vector_hnsw/point.h"

namespace halvane {
namespace {

using BucketMap = std::map<uint64_t, Bucket>;

struct Scored {
  size_t entry;  // position in the bucket
  float score;
};

// Estimated bytes of one bucket (doubled while it has a graph).
uint64_t bucket_estimate(const Bucket& b) {
  if (b.entries.empty()) return 0;
  const uint64_t d = b.entries.front().vector.size();
  // Ten entries of length 3 give 10 * (12 + 64) = 760 bytes, or 1520 with a graph.
  const uint64_t bytes = static_cast<uint64_t>(b.entries.size()) * (4 * d + 64);
  return b.has_graph() ? 2 * bytes : bytes;
}

// Buckets searched through a graph: those that have one and those large
// enough to need one.
bool uses_graph(const Bucket& b, size_t threshold) {
  return b.has_graph() || b.entries.size() >= threshold;
}

bool graph_current(const Bucket& b) {
  // Comparing sizes is enough because entries are only appended: the graph covers a prefix of
  // them, and equal sizes mean that it covers them all.
  return b.graph != nullptr && b.graph->size() == b.entries.size();
}

// Brings the bucket's graph up to date: inserts the entries it lacks, or
// builds it from scratch when there is none or a new vector does not fit its
// point size. When the library fails the bucket is left without a graph and
// is scanned exactly.
void update_graph(Bucket& b) {
  const size_t n = b.entries.size();
  auto at = [&b](size_t i) { return std::span<const float>(b.entries[i].vector); };
  if (b.graph) {
    bool fits = true;
    // Only the entries the graph lacks are checked; those before graph->size() are already in it.
    for (size_t i = b.graph->size(); i < n && fits; ++i) fits = b.graph->fits(b.entries[i].vector.size());
    if (fits && b.graph->extend(n, at)) return;
    // Reached when a vector does not fit or extend fails; the old graph is dropped before a full
    // build over all n entries.
    b.graph.reset();
  }
  auto built = HnswGraph::build(n, at);
  // After a failed build the graph stays null, so the next search that visits this bucket tries
  // again.
  if (built) b.graph = std::move(built).value();
}

void keep_best(std::vector<Scored>& kept, size_t k) {
  // The stable sort lets the earlier entry win a tie: with k = 2, scores 0.5, 0.9, 0.5 keep
  // entries 1 and 0.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  if (kept.size() > k) kept.resize(k);
}

// Exact scan: entries of the query's length, score clamp(dot, 0, 1).
std::vector<Scored> scan_exact(const Bucket& b, std::span<const float> query, size_t k,
                               float min_score, const std::optional<TimestampRange>& range) {
  std::vector<Scored> kept;
  for (size_t i = 0; i < b.entries.size(); ++i) {
    const HnswEntryData& e = b.entries[i];
    // Buckets at the edges of the range may be covered only in part, so each entry's own time is
    // tested too.
    if (range && !range->contains(e.timestamp)) continue;
    if (e.vector.size() != query.size()) continue;
    // A negative product becomes 0, so a min_score of 0 or less still admits the entry.
    const float score = std::clamp(dot_product(query, e.vector), 0.0f, 1.0f);
    if (score >= min_score) kept.push_back({i, score});
  }
  keep_best(kept, k);
  return kept;
}

// Graph search: the graph's answers nearest first, score clamp(1 - distance, 0, 1),
// stopping after k kept answers.
std::vector<Scored> scan_graph(const Bucket& b, std::span<const float> query, size_t k,
                               float min_score, const std::optional<TimestampRange>& range) {
  auto hits = b.graph->search(query, kHnswEfSearch);
  if (!hits) return scan_exact(b, query, k, min_score, range);
  std::vector<Scored> kept;
  for (const GraphHit& h : *hits) {
    // Stopping early is right only because the hits come nearest first.
    if (kept.size() >= k) break;
    if (h.label >= b.entries.size()) continue;
    if (range && !range->contains(b.entries[h.label].timestamp)) continue;
    // Turns a distance into a score where higher is better, so that graph and exact results can be
    // merged: 0.25 gives 0.75, and 1.3 gives 0.
    const float score = std::clamp(1.0f - h.distance, 0.0f, 1.0f);
    if (score >= min_score) kept.push_back({h.label, score});
  }
  return kept;
}

// The buckets a search visits, in ascending id order.
std::pair<BucketMap::iterator, BucketMap::iterator> buckets_in_range(
    BucketMap& m, const std::optional<std::pair<uint64_t, uint64_t>>& ids) {
  if (!ids) return {m.begin(), m.end()};
  // Both end ids are included: with buckets 3, 5 and 8, the ids 4 to 8 visit 5 and 8. The first id
  // must not exceed the second, which search checks beforehand.
  return {m.lower_bound(ids->first), m.upper_bound(ids->second)};
}

}  // namespace

TimeBucketedHnsw* as_time_bucketed(HnswIndex& index) {
  std::any a = index.as_any();
  // any_cast matches the exact type only, so as_any must store a TimeBucketedHnsw* and not a base
  // pointer.
  if (auto* p = std::any_cast<TimeBucketedHnsw*>(&a)) return *p;
  return nullptr;
}

// The width is a divisor in insert and search, hence the lower bound of 1.
TimeBucketedHnsw::TimeBucketedHnsw(uint64_t bucket_width_ms, size_t brute_force_threshold)
    : bucket_width_ms_(std::max<uint64_t>(bucket_width_ms, 1)),
      brute_force_threshold_(brute_force_threshold) {}

std::any TimeBucketedHnsw::as_any() { return std::any(this); }

std::shared_ptr<TenantBuckets> TimeBucketedHnsw::get_tenant(std::string_view tenant) const {
  std::shared_lock lock(tenants_mu_);
  auto it = tenants_.find(tenant);
  // The shared pointer keeps the buckets alive for the caller after the map's lock is released,
  // even if the tenant is cleared meanwhile.
  return it == tenants_.end() ? nullptr : it->second;
}

std::shared_ptr<TenantBuckets> TimeBucketedHnsw::get_or_create_tenant(std::string_view tenant) {
  if (auto tb = get_tenant(tenant)) return tb;
  std::unique_lock lock(tenants_mu_);
  // Looks again, since another thread may have added the tenant between the shared and the
  // exclusive lock.
  auto it = tenants_.find(tenant);
  if (it == tenants_.end()) {
    it = tenants_.emplace(std::string(tenant), std::make_shared<TenantBuckets>()).first;
  }
  return it->second;
}

void TimeBucketedHnsw::insert(std::string_view tenant, std::vector<float> vector,
                              const EventId& event_id, uint64_t wall_ms, uint16_t logical) {
  // Tested before the tenant is looked up, so a dropped vector creates neither tenant nor bucket.
  if (!all_finite(vector)) return;
  // With the default width, wall_ms 7,300,000 falls into bucket 2.
  const uint64_t id = wall_ms / bucket_width_ms_;
  auto tb = get_or_create_tenant(tenant);
  std::unique_lock lock(tb->mu);
  Bucket& b = tb->buckets[id];
  b.entries.push_back(HnswEntryData{std::move(vector), event_id, HybridTimestamp{wall_ms, logical}});
  // The graph, if any, stays: the next search inserts the new entry into it.
}

std::vector<HnswSearchResult> TimeBucketedHnsw::search(std::string_view tenant,
                                                       std::span<const float> query, size_t k,
                                                       float min_score,
                                                       const std::optional<TimestampRange>& range) {
  auto tb = get_tenant(tenant);
  if (!tb || k == 0) return {};
  const std::vector<float> q(query.begin(), query.end());

  std::optional<std::pair<uint64_t, uint64_t>> ids;
  if (range) {
    ids.emplace(range->start.wall_ms / bucket_width_ms_, range->end.wall_ms / bucket_width_ms_);
    // A reversed range within a single bucket passes this test, but then `contains` rejects every
    // entry.
    if (ids->first > ids->second) return {};
  }

  // Needs the tenant's lock held by the caller. Taking k from each bucket is enough, as an entry
  // beaten by k others in its own bucket cannot be among the best k overall.
  auto run = [&](BucketMap& buckets) {
    std::vector<HnswSearchResult> out;
    auto [first, last] = buckets_in_range(buckets, ids);
    for (auto it = first; it != last; ++it) {
      const Bucket& b = it->second;
      // Currency is tested again here because update_graph can fail; such a bucket is scanned
      // exactly.
      const bool graph = uses_graph(b, brute_force_threshold_) && graph_current(b);
      for (const Scored& s : graph ? scan_graph(b, q, k, min_score, range)
                                   : scan_exact(b, q, k, min_score, range)) {
        out.push_back({b.entries[s.entry].event_id, s.score});
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const HnswSearchResult& a, const HnswSearchResult& b) {
      return a.score > b.score;
    });
    if (out.size() > k) out.resize(k);
    return out;
  };

  // Searches of buckets whose graphs are current only read, so they share the
  // tenant's lock; one that must build or extend a graph takes it exclusively.
  {
    std::shared_lock lock(tb->mu);
    bool stale = false;
    auto [first, last] = buckets_in_range(tb->buckets, ids);
    for (auto it = first; it != last && !stale; ++it) {
      stale = uses_graph(it->second, brute_force_threshold_) && !graph_current(it->second);
    }
    if (!stale) return run(tb->buckets);
  }
  std::unique_lock lock(tb->mu);
  // Everything is looked up anew, because between the two locks other threads may have inserted,
  // evicted or already updated a graph.
  auto [first, last] = buckets_in_range(tb->buckets, ids);
  for (auto it = first; it != last; ++it) {
    Bucket& b = it->second;
    if (uses_graph(b, brute_force_threshold_) && !graph_current(b)) update_graph(b);
  }
  return run(tb->buckets);
}

size_t TimeBucketedHnsw::count(std::string_view tenant) const {
  auto tb = get_tenant(tenant);
  if (!tb) return 0;
  std::shared_lock lock(tb->mu);
  size_t n = 0;
  for (const auto& [id, b] : tb->buckets) n += b.entries.size();
  return n;
}

void TimeBucketedHnsw::clear_tenant(std::string_view tenant) {
  std::unique_lock lock(tenants_mu_);
  auto it = tenants_.find(tenant);
  // Drops only the map's reference; a search already holding the tenant finishes on the old
  // buckets.
  if (it != tenants_.end()) tenants_.erase(it);
}

void TimeBucketedHnsw::clear_all() {
  std::unique_lock lock(tenants_mu_);
  tenants_.clear();
}

HnswSnapshot TimeBucketedHnsw::snapshot() const {
  HnswSnapshot snap;
  std::shared_lock lock(tenants_mu_);
  for (const auto& [tenant, tb] : tenants_) {
    // Tenants are locked one after another, so inserts into other known tenants can go on during
    // the copy.
    std::shared_lock tlock(tb->mu);
    for (const auto& [id, b] : tb->buckets) snap.push_back({tenant, id, b.entries});
  }
  return snap;
}

uint64_t TimeBucketedHnsw::estimate_bytes() const {
  uint64_t total = 0;
  std::shared_lock lock(tenants_mu_);
  for (const auto& [tenant, tb] : tenants_) {
    std::shared_lock tlock(tb->mu);
    for (const auto& [id, b] : tb->buckets) total += bucket_estimate(b);
  }
  return total;
}

uint64_t TimeBucketedHnsw::evict_buckets(uint64_t target_bytes) {
  uint64_t freed = 0;
  // A shared lock is enough, since the map itself does not change: a tenant emptied here stays in
  // it with no buckets.
  std::shared_lock lock(tenants_mu_);
  for (const auto& [tenant, tb] : tenants_) {
    if (freed >= target_bytes) break;
    std::unique_lock tlock(tb->mu);
    while (freed < target_bytes && !tb->buckets.empty()) {
      auto oldest = tb->buckets.begin();
      // Whole buckets may overshoot: with a target of 1000 and buckets of 760 bytes, two go and
      // 1520 is returned. The size must be taken before the erase.
      freed += bucket_estimate(oldest->second);
      tb->buckets.erase(oldest);
    }
  }
  return freed;
}

}  // namespace halvane
