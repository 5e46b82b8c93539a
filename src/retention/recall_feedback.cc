/*
 * Turns lists of used and unused ids into clamped importance updates, reading each record afresh
 * so that a repeated id builds on its earlier change.
 */
#include "retention/recall_feedback.h"

#include <algorithm>

namespace halvane {

namespace {

bool adjust(StorageEngine& engine, const TenantId& tenant, const EventId& id, bool used) {
  auto rec = engine.get(id);
  if (!rec || rec->tenant_id != tenant || rec->commit_ts == UNCOMMITTED_COMMIT_TS) return false;
  double importance;
  std::uint64_t access_count = rec->access_count;
  // A used record at 0.98 stops at 1.0; an unused one at 0.005 stops at 0.0.
  if (used) {
    importance = std::min(rec->importance + kFeedbackUsedStep, 1.0);
    // Stays at the maximum instead of wrapping to zero.
    if (access_count != UINT64_MAX) ++access_count;
  } else {
    importance = std::max(rec->importance - kFeedbackUnusedStep, 0.0);
  }
  // A failed update only leaves the record out of the count.
  return engine.update_importance(id, importance, access_count).has_value();
}

}  // namespace

std::uint64_t apply_recall_feedback(StorageEngine& engine, const TenantId& tenant,
                                    const std::vector<EventId>& used,
                                    const std::vector<EventId>& unused) {
  std::uint64_t changed = 0;
  for (const EventId& id : used) changed += adjust(engine, tenant, id, true) ? 1 : 0;
  for (const EventId& id : unused) changed += adjust(engine, tenant, id, false) ? 1 : 0;
  return changed;
}

}  // namespace halvane
