// Engine procedures that the database's Python methods drive: the
// observed-time query, recall feedback, the garbage-collection sweep and the
// per-tenant recall weights. They use only the engine's public interface and
// run without the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "core/types.h"
#include "index/sharded_map.h"
#include "engine/engine.h"

namespace halvane {

// ---------------------------------------------------------------------------
// Observed-time query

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

// The tenant's records observed (payload "observed_at_ms", else the
// envelope's observation time) within the window, newest observation first,
// at most `limit`; each read as visible to the tenant at a fresh clock
// reading. Counts one `reads_scan`.
std::vector<CausalRecord> query_observed_time(StorageEngine& engine, const TenantId& tenant,
                                              const ObservedTimeQuery& query);

// ---------------------------------------------------------------------------
// Recall feedback

// Importance steps of feedback: a used record gains 0.05 (capped at 1.0) and
// one access; an unused one loses 0.01 (floored at 0.0).
inline constexpr double kFeedbackUsedStep = 0.05;
inline constexpr double kFeedbackUnusedStep = 0.01;

// Adjusts the importance of the tenant's records: first every id of `used`,
// then every id of `unused`, in order (an id listed twice is adjusted twice).
// Unknown ids and other tenants' records are skipped. A copy resident in a
// memtable is changed in place; a record that lives only in table files (or
// in a memtable a flush has already copied) gets an updated copy in the
// active memtable, logged so that recovery brings it back. Returns the
// number of records changed.
std::uint64_t apply_recall_feedback(StorageEngine& engine, const TenantId& tenant,
                                    const std::vector<EventId>& used,
                                    const std::vector<EventId>& unused);

// ---------------------------------------------------------------------------
// Garbage-collection sweep

struct GcSweepReport {
  std::uint64_t scanned = 0;
  std::uint64_t deleted = 0;  // soft-deleted, or that would be in a dry run
  std::uint64_t protected_by_causal = 0;
  std::uint64_t protected_by_importance = 0;
  std::uint64_t failed = 0;  // soft deletes that returned an error
  bool dry_run = true;
};

// Importance hint at or above which a record is never swept.
inline constexpr double kGcProtectedHint = 0.8;
// Records examined per sweep (the newest ones).
inline constexpr std::size_t kGcScanLimit = 10000;

// The keep score of a record at `now_ms`: 0.2 x min(accesses / 100, 1)
// + 0.3 x 2^(-age / half-life) (0.3 when the half-life is not positive)
// + 0.3 x min(parents / 10, 1) + 0.2 x hint (0.1 without a hint), added in
// that order in double precision; age from `last_accessed`, never negative.
double gc_keep_score(const CausalRecord& record, std::uint64_t now_ms, double half_life_hours);

// Sweeps the tenant's newest records: soft-deletes (or, in a dry run, only
// counts) those scoring below the configured keep threshold, sparing records
// with a high importance hint, records other records name as a cause, and
// records with parents that were accessed.
GcSweepReport gc_sweep(StorageEngine& engine, const TenantId& tenant, bool dry_run);

// ---------------------------------------------------------------------------
// Recall weights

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

}  // namespace halvane
