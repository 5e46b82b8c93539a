// The garbage-collection sweep: soft-deletes a tenant's newest records that
// score low on use, recency, causal weight and importance. Uses only the
// engine's public interface; runs without the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "core/types.h"
#include "engine/engine.h"

namespace halvane {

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

}  // namespace halvane
