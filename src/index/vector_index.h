// VectorIndex: the engine's facade over its two vector backends, an exact
// per-tenant scan (the default) and the time-bucketed HNSW index. It is also
// the memory reporter "vector_index".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "memory_mgmt/accountant.h"
#include "vector_hnsw/bucketed.h"

namespace halvane {

struct VectorEntry {
  std::vector<float> embedding;
  EventId event_id;
  HybridTimestamp timestamp;
};

struct SearchResult {
  EventId event_id;
  float score = 0.0f;
};

class VectorIndex final : public MemoryReporter {
 public:
  // An empty brute-force index.
  VectorIndex();
  // An index served by `backend`.
  explicit VectorIndex(std::shared_ptr<HnswIndex> backend);
  VectorIndex(const VectorIndex&) = delete;
  VectorIndex& operator=(const VectorIndex&) = delete;

  // A new index served by `backend`, holding every entry of `from` (a
  // brute-force index): tenants in ascending byte order, each tenant's
  // entries in insertion order, put through `HnswIndex::insert`. Nothing is
  // copied from an HNSW-backed `from`.
  static std::shared_ptr<VectorIndex> with_hnsw_backend(const VectorIndex& from,
                                                        std::shared_ptr<HnswIndex> backend);

  // Takes ownership of the embedding. Brute force keeps whatever it is given
  // (any length, non-finite values, repeated ids); the HNSW backend applies
  // its own rules.
  void insert(std::string_view tenant, std::vector<float> embedding, const EventId& event_id,
              uint64_t wall_ms, uint16_t logical);

  // At most k results, best first. Brute force: cosine similarity (0 for a
  // length mismatch or a zero norm), results with score >= min_score and not
  // NaN, equal scores in insertion order; `range` bounds are inclusive.
  std::vector<SearchResult> search_in_range(std::string_view tenant, std::span<const float> query,
                                            size_t k, const std::optional<TimestampRange>& range,
                                            float min_score) const;

  bool is_hnsw() const;
  // The HNSW backend, or nullptr for brute force.
  std::shared_ptr<HnswIndex> hnsw_backend() const;
  // The backend as a TimeBucketedHnsw, or nullptr.
  TimeBucketedHnsw* time_bucketed() const;

  // MemoryReporter.
  std::string_view name() const override { return "vector_index"; }
  uint64_t current_bytes() const override;
  uint64_t evict(uint64_t target_bytes) override;

 private:
  // One lock per tenant, so inserts of different tenants do not queue; `mu`
  // guards the map (tenants are added, never removed).
  struct TenantVectors {
    mutable std::shared_mutex mu;
    std::vector<VectorEntry> entries;
  };
  struct BruteForce {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::unique_ptr<TenantVectors>> tenants;
    // The tenant's vectors, or null.
    TenantVectors* find(std::string_view tenant) const;
  };

  std::variant<std::unique_ptr<BruteForce>, std::shared_ptr<HnswIndex>> backend_;
};

// Cosine similarity as the brute-force backend scores it: 0 when the lengths
// differ or either squared norm is 0, else dot / (|q| x |e|), all in float.
float cosine_similarity(std::span<const float> query, std::span<const float> entry);

// Reads `path` (hnsw.snap) whole and, only when all of it decodes, inserts
// every entry into `index`, records in file order; returns the number of
// entries inserted. Any failure inserts nothing.
Result<size_t> restore_vectors_from_snapshot(const std::filesystem::path& path, VectorIndex& index);

}  // namespace halvane
