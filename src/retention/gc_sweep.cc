/*
 * Scores a tenant's records and soft-deletes those below the configured threshold. The sweep
 * checks its exemptions first and computes a score only for what remains, using one clock reading
 * so that all ages refer to the same moment.
 */
#include "retention/gc_sweep.h"

#include <cmath>

namespace halvane {

double gc_keep_score(const CausalRecord& r, std::uint64_t now_ms, double half_life_hours) {
  // 50 accesses, an age of one half-life, 5 parents and no hint give 0.1 + 0.15 + 0.15 + 0.1 =
  // 0.5.
  const double access = 0.2 * std::min(static_cast<double>(r.access_count) / 100.0, 1.0);
  const double h = half_life_hours * 3600.0 * 1000.0;
  double recency = 0.3;
  if (h > 0.0) {
    const std::uint64_t last = r.last_accessed.wall_ms;
    const double age = now_ms > last ? static_cast<double>(now_ms - last) : 0.0;
    recency = 0.3 * std::exp(-std::log(2.0) * age / h);
  }
  const double parents =
      0.3 * std::min(static_cast<double>(r.caused_by.size()) / 10.0, 1.0);
  const double hint = r.importance_hint ? 0.2 * *r.importance_hint : 0.1;
  return access + recency + parents + hint;
}

GcSweepReport gc_sweep(StorageEngine& engine, const TenantId& tenant, bool dry_run) {
  GcSweepReport report;
  report.dry_run = dry_run;
  const std::uint64_t now_ms = engine.clock()->now().wall_ms;
  const std::vector<CausalRecord> records =
      engine.scan(tenant.view(), std::nullopt, std::nullopt, kGcScanLimit);
  report.scanned = records.size();
  const double half_life = engine.config().gc_recency_half_life_hours;
  const double threshold = engine.config().gc_keep_threshold;
  for (const CausalRecord& r : records) {
    if (r.importance_hint && *r.importance_hint >= kGcProtectedHint) {
      ++report.protected_by_importance;
      continue;
    }
    if (!engine.dag().effects_of(r.event_id).empty()) {
      ++report.protected_by_causal;
      continue;
    }
    // Spared without being counted, so the report's counters need not add up to scanned.
    if (!r.caused_by.empty() && r.access_count > 0) continue;
    const double score = gc_keep_score(r, now_ms, half_life);
    if (!(threshold > score)) continue;  // a NaN score keeps the record
    if (dry_run) {
      ++report.deleted;
    } else if (engine.soft_delete(r.event_id)) {
      ++report.deleted;
    } else {
      ++report.failed;
    }
  }
  return report;
}

}  // namespace halvane
