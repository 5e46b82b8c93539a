// The database that the Python class HalvaneDB stands for: the engine of one
// data directory with the text embedder and the vector index chosen when it
// is opened, and the per-tenant recall weights. The binding holds one per
// HalvaneDB object; sessions share its engine.
//
// Thread-safety: a Database is used from any thread once opened; the engine
// is thread-safe (engine.h) and RecallWeightsMap is a sharded map safe for
// concurrent use. Lifetime: the engine lives as long as the last holder of
// its shared pointer (the database or a session), and releases the data
// directory's lock when it goes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "core/types.h"
#include "engine/engine.h"
#include "index/sharded_map.h"

namespace halvane {

// A tenant's five signal weights. Stored and reported only: the engine's
// recall ranking uses its own fixed weights.
struct RecallWeights {
  float similarity = 0.40f;
  float recency = 0.20f;
  float causal_proximity = 0.15f;
  float importance = 0.15f;
  float tag_overlap = 0.10f;

  // Each weight in [0, 1] (NaN fails), then the single-precision sum within
  // 0.01 of 1. Fails with the Internal variant naming the first bad value.
  Result<void> validate() const;

  bool operator==(const RecallWeights&) const = default;
};

// Shortest decimal text that reads back as the same 32-bit float, never in
// exponent form: 1.5 -> "1.5", 2 -> "2", NaN -> "NaN", infinity -> "inf".
std::string format_f32_plain(float v);

// Per-tenant recall weights, in memory only.
class RecallWeightsMap {
 public:
  void set(const TenantId& tenant, const RecallWeights& weights) {
    map_.insert_or_assign(tenant, weights);
  }
  // The tenant's weights, or the defaults.
  RecallWeights get(const TenantId& tenant) const {
    return map_.get(tenant).value_or(RecallWeights{});
  }

 private:
  ShardedMap<TenantId, RecallWeights> map_;
};

// Which text embedder opening installs.
enum class EmbeddingChoice {
  // The local model; when it cannot be loaded, one notice on stderr and no
  // embedder (recall is lexical).
  Default,
  // The local model; when it cannot be loaded, opening fails.
  Required,
  // No embedder, no notice.
  None,
};

// The backend name that asks for the local model ("local").
std::string_view local_embedding_backend_name();
// The choice the constructor's `embedding` argument names: "local"
// (Required) or "none"; nothing for another name.
std::optional<EmbeddingChoice> embedding_choice_named(std::string_view name);

struct DatabaseOptions {
  std::string data_dir;
  // The time-bucketed HNSW vector backend (hour buckets) instead of brute
  // force.
  bool hnsw = false;
  EmbeddingChoice embedding = EmbeddingChoice::Default;
};

struct Database {
  std::shared_ptr<StorageEngine> engine;
  RecallWeightsMap recall_weights;

  // Opens the engine on the directory (creating it when missing), installs
  // the vector backend, then the embedder. Fails with the text of the error
  // to report: "Failed to open ORvi: <reason>", or "Local embedder init
  // failed: <reason>" for a required model that cannot be loaded, in which
  // case the engine, and with it the directory lock, is released first.
  static Expected<std::shared_ptr<Database>, std::string> open(const DatabaseOptions& options);
};

}  // namespace halvane
