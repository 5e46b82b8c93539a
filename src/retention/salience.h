// Salience assessment: ten signals of one memory, a score, and the retention
// move recommended for it. The assessment only reads; a caller that wants to
// act on it writes a retention transition (retention/retention.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/types.h"
#include "engine/engine.h"

namespace halvane {

class StorageEngine;

// Thresholds of the assessment. The defaults apply only as a whole (no
// policy given); a policy read from JSON names every field.
struct SaliencePolicy {
  float retain_threshold = 0.65f;
  float consolidate_threshold = 0.35f;
  float suppress_threshold = 0.15f;
  std::uint64_t min_age_ms_for_suppression = 604'800'000;  // 7 days
  std::size_t quarantine_min_outcomes = 3;
  float quarantine_failure_rate = 0.40f;
  std::size_t retire_min_outcomes = 5;
  float retire_failure_rate = 0.60f;
  std::size_t reactivate_min_outcomes = 5;
  float reactivate_success_rate = 0.80f;

  // The ranges and orderings the assessment requires (InputValidation).
  Result<void> check() const;

  // Reads a whole text: an object carrying all ten fields (other keys
  // ignored) or the array of the ten values in declaration order.
  static JsonResult<SaliencePolicy> from_json_text(std::string_view text);

  bool operator==(const SaliencePolicy&) const = default;
};

// The signals, each in [0, 1].
struct SalienceSignals {
  float surprise = 0.0f;
  float prediction_error = 0.0f;
  float novelty = 0.0f;
  float consequence = 0.0f;
  float reward_magnitude = 0.0f;
  float access_utility = 0.0f;
  float causal_centrality = 0.0f;
  float recency = 0.0f;
  float validation_support = 0.0f;
  float invalidation_pressure = 0.0f;

  // The weighted sum, clamped to [0, 1].
  float score() const;

  bool operator==(const SalienceSignals&) const = default;
};

enum class RetentionRecommendation : std::uint8_t {
  Retain,
  Consolidate,
  Suppress,
  Quarantine,
  Retire,
  Reactivate
};

// "retain", "consolidate", "suppress", "quarantine", "retire", "reactivate".
std::string_view retention_recommendation_name(RetentionRecommendation r);

// Reasons the assessment gives.
inline constexpr std::string_view kReasonProtected = "protected_memory_class_or_importance";
inline constexpr std::string_view kReasonRetire = "post_promotion_failure_rate_requires_retirement";
inline constexpr std::string_view kReasonQuarantine =
    "post_promotion_failure_rate_requires_quarantine";
inline constexpr std::string_view kReasonReactivate = "later_validation_supports_reactivation";
inline constexpr std::string_view kReasonOldLeaf = "old_low_salience_leaf";

struct SalienceAssessment {
  EventId event_id;
  TenantId tenant_id;
  std::optional<MemoryKind> kind;  // none without an envelope
  RetentionState current_state = RetentionState::Active;
  RetentionRecommendation recommendation = RetentionRecommendation::Retain;
  float score = 0.0f;
  SalienceSignals signals;
  std::uint64_t supporting_outcomes = 0;
  std::uint64_t invalidating_outcomes = 0;
  bool is_protected = false;
  std::vector<std::string> reasons;
  bool biological_equivalence_claimed = false;

  // The compact JSON object, keys in field order.
  std::string to_json() const;

  bool operator==(const SalienceAssessment&) const = default;
};

// The inputs of the decision, apart from the policy.
struct SalienceFacts {
  std::optional<MemoryKind> kind;
  std::optional<double> importance_hint;
  RetentionState current_state = RetentionState::Active;
  SalienceSignals signals;
  std::uint64_t supporting = 0;
  std::uint64_t invalidating = 0;
  bool has_causal_links = false;
  std::uint64_t age_ms = 0;
};

// The recommendation for the facts under the policy, with its reason (empty
// when none) and whether the memory is protected.
struct SalienceDecision {
  RetentionRecommendation recommendation = RetentionRecommendation::Retain;
  std::string_view reason;
  bool is_protected = false;
};
SalienceDecision decide_retention(const SalienceFacts& facts, const SaliencePolicy& policy);

// Assesses one live memory of the tenant: the policy checks, the memory and
// its envelope, the outcomes among its scoped effects (retention-lifecycle
// records excluded), the signals at one clock reading, the current retention
// state and the decision. Takes no lock, writes nothing.
Result<SalienceAssessment> assess_salience(StorageEngine& engine, const EventId& event_id,
                                           const TenantId& tenant_id,
                                           const SaliencePolicy& policy);

}  // namespace halvane
