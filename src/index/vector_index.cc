/*
 * Stores embeddings per tenant and ranks them by cosine similarity, or passes the calls on when
 * the variant holds an HNSW backend. On the brute-force path, insert appends to the tenant's list,
 * and search_in_range scores that list in groups and selects the best k. Both release the map lock
 * before taking a tenant's lock; with_hnsw_backend and current_bytes hold the two together, map
 * first. Restoring a snapshot goes through the same insert.
 */
#include "index/vector_index.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "vector_hnsw/persist.h"

namespace halvane {

float cosine_similarity(std::span<const float> query, std::span<const float> entry) {
  if (query.size() != entry.size()) return 0.0f;
  float dot = 0.0f;
  float qn = 0.0f;
  float en = 0.0f;
  for (size_t i = 0; i < query.size(); ++i) {
    dot += query[i] * entry[i];
    qn += query[i] * query[i];
    en += entry[i] * entry[i];
  }
  // A zero vector would otherwise give 0/0, which is NaN. A norm that is itself NaN compares
  // unequal to zero and carries on into the result.
  if (qn == 0.0f || en == 0.0f) return 0.0f;
  return dot / (std::sqrt(qn) * std::sqrt(en));
}

namespace {

// Shared by the batched and the single scorer so that both finish with identical rounding.
float cosine_from_sums(float dot, float qn, float en) {
  if (qn == 0.0f || en == 0.0f) return 0.0f;
  return dot / (std::sqrt(qn) * std::sqrt(en));
}

// Cosine similarity against a query whose squared norm is already known; the
// same float operations, in the same order, as cosine_similarity.
float cosine_with_norm(std::span<const float> query, float qn, std::span<const float> entry) {
  if (query.size() != entry.size()) return 0.0f;
  float dot = 0.0f;
  float en = 0.0f;
  for (size_t i = 0; i < query.size(); ++i) {
    dot += query[i] * entry[i];
    en += entry[i] * entry[i];
  }
  return cosine_from_sums(dot, qn, en);
}

// The SSE2 code spells out two registers of four entries, e[0] to e[7], so this constant cannot
// change without rewriting it.
constexpr size_t kBatch = 8;

// Scores kBatch entries of the query's length at once. Every lane performs the
// scalar loop's float operations in the scalar loop's order (one multiply,
// then one add, element by element), so the scores equal cosine_with_norm's
// bit for bit; the lanes only let independent entries overlap.
void cosine_batch(std::span<const float> query, float qn, const float* const* e, float* out) {
  // Each e[j] must point to at least d floats, since no length is checked here; search_in_range
  // queues only entries of the query's length.
  const size_t d = query.size();
  const float* q = query.data();
#if defined(__SSE2__)
  __m128 dot_a = _mm_setzero_ps(), en_a = _mm_setzero_ps();
  __m128 dot_b = _mm_setzero_ps(), en_b = _mm_setzero_ps();
  // Each lane of x belongs to a different entry, so one call advances four dot products and four
  // squared norms. A fused multiply-add would round once instead of twice and could change the
  // scores.
  auto step = [](__m128& dot, __m128& en, __m128 x, float qi) {
    dot = _mm_add_ps(dot, _mm_mul_ps(_mm_set1_ps(qi), x));
    en = _mm_add_ps(en, _mm_mul_ps(x, x));
  };
  size_t i = 0;
  // With d = 10 this loop handles elements 0 to 7 in two rounds and leaves 8 and 9 to the loop
  // after it.
  for (; i + 4 <= d; i += 4) {
    // Unaligned loads, because the embeddings are ordinary float vectors with no promise of
    // 16-byte alignment at e[j] + i.
    __m128 a0 = _mm_loadu_ps(e[0] + i), a1 = _mm_loadu_ps(e[1] + i);
    __m128 a2 = _mm_loadu_ps(e[2] + i), a3 = _mm_loadu_ps(e[3] + i);
    __m128 b0 = _mm_loadu_ps(e[4] + i), b1 = _mm_loadu_ps(e[5] + i);
    __m128 b2 = _mm_loadu_ps(e[6] + i), b3 = _mm_loadu_ps(e[7] + i);
    _MM_TRANSPOSE4_PS(a0, a1, a2, a3);  // a<j> = element i + j of entries 0..3
    _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
    // Positions are added strictly in the order i to i + 3. Float addition is not associative, so
    // another order could give different low bits from the scalar loop.
    step(dot_a, en_a, a0, q[i]);
    step(dot_b, en_b, b0, q[i]);
    step(dot_a, en_a, a1, q[i + 1]);
    step(dot_b, en_b, b1, q[i + 1]);
    step(dot_a, en_a, a2, q[i + 2]);
    step(dot_b, en_b, b2, q[i + 2]);
    step(dot_a, en_a, a3, q[i + 3]);
    step(dot_b, en_b, b3, q[i + 3]);
  }
  for (; i < d; ++i) {
    // _mm_setr_ps puts its first argument in lane 0, which matches the lanes left by the
    // transposed blocks.
    step(dot_a, en_a, _mm_setr_ps(e[0][i], e[1][i], e[2][i], e[3][i]), q[i]);
    step(dot_b, en_b, _mm_setr_ps(e[4][i], e[5][i], e[6][i], e[7][i]), q[i]);
  }
  // _mm_store_ps requires a 16-byte aligned destination.
  alignas(16) float dot[kBatch];
  alignas(16) float en[kBatch];
  _mm_store_ps(dot, dot_a);
  _mm_store_ps(dot + 4, dot_b);
  _mm_store_ps(en, en_a);
  _mm_store_ps(en + 4, en_b);
  for (size_t j = 0; j < kBatch; ++j) out[j] = cosine_from_sums(dot[j], qn, en[j]);
#else
  for (size_t j = 0; j < kBatch; ++j) out[j] = cosine_with_norm(query, qn, std::span<const float>(e[j], d));
#endif
}

}  // namespace

VectorIndex::VectorIndex() : backend_(std::make_unique<BruteForce>()) {}

VectorIndex::VectorIndex(std::shared_ptr<HnswIndex> backend) : backend_(std::move(backend)) {}

std::shared_ptr<VectorIndex> VectorIndex::with_hnsw_backend(const VectorIndex& from,
                                                           std::shared_ptr<HnswIndex> backend) {
  // The pointer is copied, not moved, because the loop below still inserts through `backend`.
  auto out = std::make_shared<VectorIndex>(backend);
  if (const auto* bf = std::get_if<std::unique_ptr<BruteForce>>(&from.backend_)) {
    // While this is held no tenant can be added, so the key pointers collected next cover the
    // whole map.
    std::shared_lock lock((*bf)->mu);
    std::vector<const std::string*> tenants;
    tenants.reserve((*bf)->tenants.size());
    for (const auto& [tenant, entries] : (*bf)->tenants) tenants.push_back(&tenant);
    // An unordered_map iterates in no defined order; sorting makes the sequence of backend inserts
    // repeatable.
    std::sort(tenants.begin(), tenants.end(),
              [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const std::string* tenant : tenants) {
      const TenantVectors& tv = *(*bf)->tenants.at(*tenant);
      std::shared_lock tenant_lock(tv.mu);
      for (const VectorEntry& e : tv.entries) {
        backend->insert(*tenant, e.embedding, e.event_id, e.timestamp.wall_ms, e.timestamp.logical);
      }
    }
  }
  return out;
}

void VectorIndex::insert(std::string_view tenant, std::vector<float> embedding,
                         const EventId& event_id, uint64_t wall_ms, uint16_t logical) {
  if (auto* h = std::get_if<std::shared_ptr<HnswIndex>>(&backend_)) {
    (*h)->insert(tenant, std::move(embedding), event_id, wall_ms, logical);
    return;
  }
  auto& bf = *std::get<std::unique_ptr<BruteForce>>(backend_);
  // Looks up under a shared lock first, so inserts for a known tenant never need the exclusive map
  // lock.
  TenantVectors* tv = bf.find(tenant);
  if (tv == nullptr) {
    std::unique_lock lock(bf.mu);
    auto& slot = bf.tenants[std::string(tenant)];
    // Another thread may have created the tenant after find released its lock; the check keeps
    // that object and its entries.
    if (!slot) slot = std::make_unique<TenantVectors>();
    tv = slot.get();
  }
  std::unique_lock lock(tv->mu);
  tv->entries.push_back(VectorEntry{std::move(embedding), event_id, HybridTimestamp{wall_ms, logical}});
}

// The returned pointer outlives the lock: each TenantVectors sits in its own heap allocation, so a
// rehash moves only the owning pointer.
VectorIndex::TenantVectors* VectorIndex::BruteForce::find(std::string_view tenant) const {
  std::shared_lock lock(mu);
  auto it = tenants.find(std::string(tenant));
  return it == tenants.end() ? nullptr : it->second.get();
}

std::vector<SearchResult> VectorIndex::search_in_range(std::string_view tenant,
                                                       std::span<const float> query, size_t k,
                                                       const std::optional<TimestampRange>& range,
                                                       float min_score) const {
  if (const auto* h = std::get_if<std::shared_ptr<HnswIndex>>(&backend_)) {
    std::vector<SearchResult> out;
    for (const HnswSearchResult& r : (*h)->search(tenant, query, k, min_score, range)) {
      out.push_back(SearchResult{r.event_id, r.score});
    }
    return out;
  }
  const auto& bf = *std::get<std::unique_ptr<BruteForce>>(backend_);
  const TenantVectors* tv = bf.find(tenant);
  if (tv == nullptr || k == 0) return {};
  // Held until the return, because `pending` points into embeddings owned by `entries` and the
  // last loop reads `entries` again; a concurrent push_back could reallocate the vector.
  std::shared_lock lock(tv->mu);

  float qn = 0.0f;
  // Summed in the same element order as in cosine_similarity, so the norm has the same bits.
  for (float x : query) qn += x * x;

  struct Kept {
    float score;
    size_t pos;  // insertion order breaks ties
  };
  std::vector<Kept> kept;
  const std::vector<VectorEntry>& entries = tv->entries;
  auto keep = [&](float score, size_t pos) {
    if (score >= min_score) kept.push_back({score, pos});  // NaN never passes
  };
  // Entries of the query's length are scored kBatch at a time (the order of
  // `kept` does not matter: ties are broken by position below).
  size_t pending_pos[kBatch];
  const float* pending[kBatch];
  size_t filled = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const VectorEntry& e = entries[i];
    if (range && !range->contains(e.timestamp)) continue;
    if (e.embedding.size() != query.size()) {
      // A mismatched entry is scored 0, not skipped: it can appear in the results with min_score 0
      // but not with 0.1.
      keep(0.0f, i);
      continue;
    }
    pending_pos[filled] = i;
    pending[filled] = e.embedding.data();
    if (++filled == kBatch) {
      float scores[kBatch];
      cosine_batch(query, qn, pending, scores);
      for (size_t j = 0; j < kBatch; ++j) keep(scores[j], pending_pos[j]);
      filled = 0;
    }
  }
  // Scores the remainder of fewer than kBatch entries: 19 matching ones make two full batches and
  // leave 3 for this loop.
  for (size_t j = 0; j < filled; ++j) {
    keep(cosine_with_norm(query, qn, std::span<const float>(pending[j], query.size())), pending_pos[j]);
  }
  // Highest score first, equal scores in insertion order: the first k of a
  // stable sort, selected without sorting the rest.
  const size_t n = std::min(k, kept.size());
  // Positions are unique and NaN was dropped by `keep`, so the comparator is a strict total order.
  // partial_sort is not stable, and the order of ties rests on `pos` alone.
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end(),
                    [](const Kept& a, const Kept& b) {
                      return a.score > b.score || (a.score == b.score && a.pos < b.pos);
                    });
  std::vector<SearchResult> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(SearchResult{entries[kept[i].pos].event_id, kept[i].score});
  return out;
}

bool VectorIndex::is_hnsw() const { return std::holds_alternative<std::shared_ptr<HnswIndex>>(backend_); }

std::shared_ptr<HnswIndex> VectorIndex::hnsw_backend() const {
  if (const auto* h = std::get_if<std::shared_ptr<HnswIndex>>(&backend_)) return *h;
  return nullptr;
}

TimeBucketedHnsw* VectorIndex::time_bucketed() const {
  const auto* h = std::get_if<std::shared_ptr<HnswIndex>>(&backend_);
  // The constructor accepts a null backend, so the shared_ptr is tested as well as the variant.
  return h && *h ? as_time_bucketed(**h) : nullptr;
}

uint64_t VectorIndex::current_bytes() const {
  if (is_hnsw()) {
    const TimeBucketedHnsw* tb = time_bucketed();
    // An HNSW backend that is not time-bucketed reports 0 bytes.
    return tb ? tb->estimate_bytes() : 0;
  }
  const auto& bf = *std::get<std::unique_ptr<BruteForce>>(backend_);
  std::shared_lock lock(bf.mu);
  uint64_t total = 0;
  for (const auto& [tenant, tv] : bf.tenants) {
    std::shared_lock tenant_lock(tv->mu);
    // An estimate of 4 bytes per float plus a flat 64 per entry: 768 floats count as 3,136 bytes.
    // Spare vector capacity and tenant names are left out.
    for (const VectorEntry& e : tv->entries) total += 4 * static_cast<uint64_t>(e.embedding.size()) + 64;
  }
  return total;
}

uint64_t VectorIndex::evict(uint64_t target_bytes) {
  // Brute force yields null here too, so it evicts nothing and returns 0 whatever the target.
  TimeBucketedHnsw* tb = time_bucketed();
  return tb ? tb->evict_buckets(target_bytes) : 0;
}

Result<size_t> restore_vectors_from_snapshot(const std::filesystem::path& path, VectorIndex& index) {
  HV_TRY_ASSIGN(HnswSnapshot snap, load_snapshot(path));
  size_t n = 0;
  for (HnswSnapshotBucket& b : snap) {
    for (HnswEntryData& e : b.entries) {
      // Using the public insert makes this work with either backend and adds to what the index
      // already holds; loading one file twice into a brute-force index stores its entries twice.
      index.insert(b.tenant, std::move(e.vector), e.event_id, e.timestamp.wall_ms, e.timestamp.logical);
      ++n;
    }
  }
  return n;
}

}  // namespace halvane
