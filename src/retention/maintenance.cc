/*
 * Maintenance operations on a tenant's records, plus the check of recall weights. The
 * observed-time query takes candidate ids from an index and tests each record it reads; feedback
 * moves importance up or down; the sweep soft-deletes records with low keep scores. The operations
 * keep no state between calls: what they share is the engine passed in, and the weight check does
 * not need even that.
 */
#include "retention/maintenance.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <unordered_set>

namespace halvane {

// ---------------------------------------------------------------------------
// Observed-time query

namespace {

// An absent field gives no value, just as the caller treats one that is not a non-negative
// integer.
std::optional<std::uint64_t> non_negative_integer(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  return v->as_u64();
}

bool has_any_tag(const CausalRecord& r, const std::vector<std::string>& wanted) {
  for (const std::string& t : r.tags) {
    for (const std::string& w : wanted) {
      if (t == w) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<CausalRecord> query_observed_time(StorageEngine& engine, const TenantId& tenant,
                                              const ObservedTimeQuery& q) {
  // Counted before the limit is looked at, so a query with limit 0 still shows up as a scan.
  engine.stats().reads_scan.inc();
  std::vector<CausalRecord> out;
  if (q.limit == 0) return out;
  const std::vector<EventId> candidates =
      engine.observed_time_index().query_range(tenant.view(), q.observed_start_ms,
                                               q.observed_end_ms);
  for (const EventId& id : candidates) {
    // The limit applies to accepted records, so candidates that the filters drop do not use it up.
    if (out.size() >= q.limit) break;
    // Read anew for each candidate, so visibility is judged when that record is fetched, not at
    // one moment for the whole query.
    const HybridTimestamp at = engine.clock()->now();
    auto rec = engine.get_visible_scoped_at(id, tenant.view(), at);
    if (!rec || rec->commit_ts == UNCOMMITTED_COMMIT_TS) continue;
    if (q.scope && rec->scope != *q.scope) continue;
    if (q.tags && !q.tags->empty() && !has_any_tag(*rec, *q.tags)) continue;
    const auto observed = observed_time_ms(rec->payload);
    // The index only proposes ids; the window is tested again on the payload of the version read.
    // Both ends are inclusive.
    if (!observed || *observed < q.observed_start_ms || *observed > q.observed_end_ms) continue;
    if (q.available_as_of_ms) {
      const auto available = non_negative_integer(rec->payload.find("available_at_ms"));
      // Once a cutoff is given, a record that does not say when it became available is left out,
      // as it cannot be shown to have been known by then.
      if (!available || *available > *q.available_as_of_ms) continue;
    }
    out.push_back(std::move(*rec));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Recall feedback

namespace {

bool adjust(StorageEngine& engine, const TenantId& tenant, const EventId& id, bool used) {
  auto rec = engine.get(id);
  // The lookup takes an id alone, so this test is what keeps feedback from changing another
  // tenant's record. Uncommitted records are left alone too.
  if (!rec || rec->tenant_id != tenant || rec->commit_ts == UNCOMMITTED_COMMIT_TS) return false;
  double importance;
  std::uint64_t access_count = rec->access_count;
  if (used) {
    importance = std::min(rec->importance + kFeedbackUsedStep, 1.0);
    // Stops at the maximum, because wrapping to 0 would make a heavily used record look unused to
    // the keep score.
    if (access_count != UINT64_MAX) ++access_count;
  } else {
    // Negative feedback lowers importance, but not below 0, and leaves the access count as it was.
    importance = std::max(rec->importance - kFeedbackUnusedStep, 0.0);
  }
  // A copy in memory changes in place (not logged, as before); a record held
  // only in table files gets an updated copy, logged.
  auto done = engine.update_record(
      id, [](HybridTimestamp, const CausalRecord&) { return std::optional<WalEntry>(); },
      [&](MemTable& m) { return m.update_importance(id, importance, access_count); },
      [&](CausalRecord& copy) {
        // Sets the same final values as the in-memory path, so the result does not depend on where
        // the record is held.
        copy.importance = importance;
        copy.access_count = access_count;
      });
  return done.has_value();
}

}  // namespace

std::uint64_t apply_recall_feedback(StorageEngine& engine, const TenantId& tenant,
                                    const std::vector<EventId>& used,
                                    const std::vector<EventId>& unused) {
  std::uint64_t changed = 0;
  // An id listed twice is adjusted twice, and one in both lists is raised first and then lowered.
  // Ids that cannot be adjusted are passed over and not counted.
  for (const EventId& id : used) changed += adjust(engine, tenant, id, true) ? 1 : 0;
  for (const EventId& id : unused) changed += adjust(engine, tenant, id, false) ? 1 : 0;
  return changed;
}

// ---------------------------------------------------------------------------
// Garbage-collection sweep

double gc_keep_score(const CausalRecord& r, std::uint64_t now_ms, double half_life_hours) {
  const double access = 0.2 * std::min(static_cast<double>(r.access_count) / 100.0, 1.0);
  const double h = half_life_hours * 3600.0 * 1000.0;
  double recency = 0.3;
  if (h > 0.0) {
    const std::uint64_t last = r.last_accessed.wall_ms;
    // A last access later than now_ms gives age 0, where the unsigned subtraction would wrap to a
    // huge age.
    const double age = now_ms > last ? static_cast<double>(now_ms - last) : 0.0;
    // Halves with every half-life: at 24 hours, a record last used 48 hours ago gets 0.3 x 0.25 =
    // 0.075.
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
    // The exemptions are tested in order, so a record that has a high hint and also effects counts
    // only as protected by importance.
    if (r.importance_hint && *r.importance_hint >= kGcProtectedHint) {
      ++report.protected_by_importance;
      continue;
    }
    if (!engine.dag().effects_of(r.event_id).empty()) {
      ++report.protected_by_causal;
      continue;
    }
    // A record with parents and at least one access is spared whatever its score, and no counter
    // shows it.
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

// ---------------------------------------------------------------------------
// Recall weights

std::string format_f32_plain(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation of a float fits easily: the largest takes 39 digits and the smallest fewer than
  // 50 characters. The shortest text that reads back as the same float is written, so 0.1f gives
  // 0.1.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

Result<void> RecallWeights::validate() const {
  const std::pair<const char*, float> named[] = {{"similarity", similarity},
                                                 {"recency", recency},
                                                 {"causal_proximity", causal_proximity},
                                                 {"importance", importance},
                                                 {"tag_overlap", tag_overlap}};
  for (const auto& [name, w] : named) {
    // Written as a negated range test so that NaN, for which every comparison is false, is refused
    // as well. The first bad weight in the order above is the one named.
    if (!(w >= 0.0f && w <= 1.0f)) {
      return unexpected(OrviError::internal(std::string(name) + " weight must be in [0.0, 1.0], got " +
                                            format_f32_plain(w)));
    }
  }
  // Added step by step in float and in a fixed order, so the sum tested is also the one the
  // message prints.
  float sum = similarity;
  sum += recency;
  sum += causal_proximity;
  sum += importance;
  sum += tag_overlap;
  // The tolerance absorbs rounding and small slips: five weights of 0.2 pass, while five of 0.21
  // add up to about 1.05 and are refused.
  if (!(std::fabs(sum - 1.0f) <= 0.01f)) {
    return unexpected(
        OrviError::internal("weights must sum to ~1.0, got " + format_f32_plain(sum)));
  }
  return {};
}

}  // namespace halvane
