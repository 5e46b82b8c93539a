// Retention transitions: a memory moves between active, suppressed,
// quarantined and retired by a new retention-lifecycle record (a typed
// record among its causal effects) that names the new and the previous state
// and the evidence for the move. The state itself is derived by
// StorageEngine::retention_state; nothing is ever changed or removed.
// Skill reconciliation assesses a skill and applies the transition its
// outcomes call for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/types.h"
#include "engine/engine.h"
#include "retention/salience.h"

namespace halvane {

class StorageEngine;

// What a transition wrote.
struct RetentionTransitionReceipt {
  EventId transition_event_id;
  EventId target_event_id;
  RetentionState previous_state = RetentionState::Active;
  RetentionState new_state = RetentionState::Active;
  std::vector<EventId> evidence;  // as the caller gave it, repeats kept

  // Compact JSON object, keys in field order.
  std::string to_json() const;

  bool operator==(const RetentionTransitionReceipt&) const = default;
};

// Payload members and metadata of a retention-lifecycle record.
inline constexpr std::string_view kRetentionEvidenceRole = "retention_evidence";
inline constexpr std::string_view kRetentionTransitionMetadataKey = "retention_transition";

// Under the lifecycle lock: checks the target (live in the tenant), the kind
// rules, that the state changes, that a non-active state has evidence and
// that every evidence record is live in the tenant; then writes the
// retention-lifecycle record through the typed write (one engine-clock
// reading for every time of the envelope). Nothing is written on failure.
Result<RetentionTransitionReceipt> transition_retention(StorageEngine& engine,
                                                        const EventId& target,
                                                        const TenantId& tenant_id,
                                                        RetentionState new_state,
                                                        const std::vector<EventId>& evidence,
                                                        std::string actor,
                                                        std::optional<std::string> idempotency_key);

// The state a recommendation moves a skill to: quarantined, retired or
// active (reactivate); none for retain, consolidate and suppress.
std::optional<RetentionState> reconciliation_target(RetentionRecommendation r);

// Assesses the skill and, when the recommendation calls for a state other
// than its current one, transitions it with the outcome records (live typed
// effects, retention-lifecycle records excluded, whose relationships
// validate or invalidate the skill; each once, in effect order) as evidence.
// None when nothing was written. A memory that is not a skill is refused
// ("skill retention reconciliation requires a Skill record").
Result<std::optional<RetentionTransitionReceipt>> reconcile_skill_retention(
    StorageEngine& engine, const EventId& skill_id, const TenantId& tenant_id,
    const SaliencePolicy& policy, std::string actor, std::optional<std::string> idempotency_key);

}  // namespace halvane
