// Replay and consolidation: choosing the memories most worth replaying,
// recording each replay cycle as an immutable receipt, freezing skill
// proposals derived from a receipt, the held-out gate that judges a proposal
// against evidence written after it, and the promotion that turns a passing
// proposal into a skill record exactly once.
//
// Everything here reads through the engine's public reads and causal queries
// and writes only through the typed epistemic write. Records are told apart
// by envelope kind and source:
//   replay receipt  context_map / observed    / "orvi:replay-selector:v1"
//   proposal        hypothesis  / provisional / "orvi:consolidation-proposal:v1"
//   promoted skill  skill       / validated   / "orvi:held-out-promotion:v1"
// The typed write makes every relationship target a causal parent, so a
// receipt is an effect of each replayed memory, a proposal an effect of its
// receipt, and evidence and skills effects of their proposal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/types.h"

namespace halvane {

class StorageEngine;

inline constexpr std::string_view kReplaySelectorSource = "orvi:replay-selector:v1";
inline constexpr std::string_view kConsolidationProposalSource = "orvi:consolidation-proposal:v1";
inline constexpr std::string_view kHeldOutPromotionSource = "orvi:held-out-promotion:v1";

// ---------------------------------------------------------------------------
// Replay selection

struct ReplaySelectionPolicy {
  std::uint64_t max_candidates = 16;   // 1..=1000
  std::uint64_t max_per_subject = 2;   // 1..=max_candidates
  float min_score = 0.10f;             // finite, [0, 1]
  std::uint64_t scan_limit = 50'000;   // > 0
};

// Each in [0, 1].
struct ReplaySignals {
  float surprise = 0.0f;
  float prediction_error = 0.0f;
  float contradiction = 0.0f;
  float failure = 0.0f;
  float consequence = 0.0f;
  float novelty = 0.0f;
  float rehearsal_deficit = 0.0f;

  bool operator==(const ReplaySignals&) const = default;
};

struct ReplayCandidate {
  EventId event_id;
  std::string subject;
  MemoryKind kind = MemoryKind::Observation;
  float score = 0.0f;
  ReplaySignals signals;
  // Names of the signals of 0.5 or more, in signal order.
  std::vector<std::string> reasons;

  bool operator==(const ReplayCandidate&) const = default;
};

struct ReplaySelectionReport {
  std::string tenant_id;
  std::uint64_t scanned = 0;
  std::uint64_t typed_current_eligible = 0;
  std::vector<ReplayCandidate> candidates;  // best first
  bool promotion_performed = false;
  bool held_out_validation_required = true;

  // Compact JSON, keys in field order, floats in their shortest 32-bit form.
  std::string to_json() const;
  void serialize(JsonWriter& w) const;
  // The same keys as an in-memory object (floats widened to doubles), as a
  // receipt stores it.
  JsonValue to_json_value() const;
  // Object or positional array at every level; every key required, unknown
  // keys ignored; numbers narrowed to 32 bits.
  static JsonResult<ReplaySelectionReport> from_json_value(const JsonValue& v);
  // The same rules over a JSON text, where a repeated key is also refused.
  static JsonResult<ReplaySelectionReport> from_json_text(std::string_view text);

  bool operator==(const ReplaySelectionReport&) const = default;
};

// Scores every visible typed memory of the tenant (skills and context maps
// excepted) on the seven replay signals and keeps the best, at most
// max_per_subject per subject and max_candidates in all. Read-only; takes no
// lock of its own. The tenant id is not validated here. InputValidation for a
// bad policy; an unreadable envelope of a scored memory or of one of its
// effects fails the whole selection.
Result<ReplaySelectionReport> select_replay_candidates(StorageEngine& engine,
                                                       const TenantId& tenant_id,
                                                       const ReplaySelectionPolicy& policy);

// The policy checks of the selection, in their order; InputValidation with
// the first failure's message.
Result<void> check_replay_selection_policy(const ReplaySelectionPolicy& policy);

// ---------------------------------------------------------------------------
// Replay cycles

struct ReplayCycleResult {
  EventId receipt_event_id;
  // Always the selection read back from the stored receipt.
  ReplaySelectionReport selection;

  // {"receipt_event_id": ..., "selection": {...}}, compact.
  std::string to_json() const;
};

// Runs one selection under the lifecycle lock and stores it as a replay
// receipt. A key that an earlier receipt of the tenant carries returns that
// receipt unchanged and writes nothing (the policy is then not looked at).
// The receipt names every replayed memory as a causal parent, so a cycle
// replays at most as many memories as a record may name (the engine's
// max_causal_parents): a valid policy asking for more is capped to that,
// max_per_subject with it.
Result<ReplayCycleResult> run_replay_cycle(StorageEngine& engine, const TenantId& tenant_id,
                                           const ReplaySelectionPolicy& policy,
                                           std::string actor,
                                           std::optional<std::string> idempotency_key);

// The tenant's live replay receipt carrying the key: memtables first (the
// active one, then the frozen ones), then the table files (level 0, then
// level 1). InputValidation when the key belongs to a record that is not a
// replay receipt or has no stored selection.
Result<std::optional<ReplayCycleResult>> replay_receipt_by_idempotency_key(
    StorageEngine& engine, const TenantId& tenant_id, std::string_view key);

// ---------------------------------------------------------------------------
// Consolidation proposals

struct ConsolidationProposalRequest {
  TenantId tenant_id;
  EventId replay_receipt_id;
  std::string subject;  // stored as given
  JsonValue proposal;   // must be an object
  std::string actor;
  std::optional<std::string> idempotency_key;
};

// Freezes a skill hypothesis derived from a replay receipt: a provisional
// hypothesis with confidence 0 and one derived_from relationship to the
// receipt. Takes no lifecycle lock.
Result<EventId> propose_consolidated_skill(StorageEngine& engine,
                                           ConsolidationProposalRequest request);

// ---------------------------------------------------------------------------
// Held-out promotion gate

struct PromotionPolicy {
  std::uint64_t min_validation_events = 5;    // 1..=10000
  std::uint64_t min_independent_sources = 2;  // 1..=min_validation_events
  float min_success_rate = 0.80f;             // finite, [0, 1]
  float min_wilson_lower_bound = 0.50f;       // finite, [0, 1]
};

struct PromotionStats {
  std::uint64_t validation_events = 0;  // successful + failed
  std::uint64_t successful = 0;
  std::uint64_t failed = 0;
  std::uint64_t independent_sources = 0;
  float success_rate = 0.0f;
  float wilson_lower_bound_95 = 0.0f;

  bool operator==(const PromotionStats&) const = default;
};

inline constexpr std::string_view kReasonInsufficientValidationEvents =
    "insufficient_validation_events";
inline constexpr std::string_view kReasonInsufficientIndependentSources =
    "insufficient_independent_sources";
inline constexpr std::string_view kReasonSuccessRateBelowThreshold = "success_rate_below_threshold";
inline constexpr std::string_view kReasonWilsonBelowThreshold = "wilson_lower_bound_below_threshold";
inline constexpr std::string_view kReasonMultiplePromotedSkills = "multiple_promoted_skills";
inline constexpr std::string_view kReasonMalformedHeldOut = "malformed_held_out_validation";

struct PromotionEvaluationReport {
  std::string tenant_id;
  EventId replay_receipt_id;
  EventId proposal_id;
  std::string proposal_subject;
  std::vector<EventId> validation_event_ids;  // ascending
  PromotionStats stats;
  bool eligible = false;
  std::vector<std::string> rejection_reasons;  // ascending, each once
  std::optional<EventId> already_promoted_skill;
  bool biological_equivalence_claimed = false;

  std::string to_json() const;
  void serialize(JsonWriter& w) const;
  // As an in-memory object (floats widened to doubles).
  JsonValue to_json_value() const;

  bool operator==(const PromotionEvaluationReport&) const = default;
};

// The 95 % Wilson score lower bound of `successes` out of `total`, computed
// in double precision, clamped to [0, 1] and narrowed; 0 when total is 0.
float wilson_lower_bound_95(std::uint64_t successes, std::uint64_t total);

// Checks that the proposal was frozen from the receipt and is still current,
// then counts the held-out evidence among the proposal's effects: typed
// evidence or outcome records written after the proposal, not replayed by
// the receipt, that validate or invalidate it with metadata "held_out" true.
// Read-only; takes no lock of its own.
Result<PromotionEvaluationReport> evaluate_skill_promotion(StorageEngine& engine,
                                                           const TenantId& tenant_id,
                                                           const EventId& replay_receipt_id,
                                                           const EventId& proposal_id,
                                                           const PromotionPolicy& policy);

struct PromotionResult {
  EventId skill_event_id;
  PromotionEvaluationReport evaluation;

  // {"skill_event_id": ..., "evaluation": {...}}, compact.
  std::string to_json() const;
};

struct PromotionRequest {
  TenantId tenant_id;
  EventId replay_receipt_id;
  EventId proposal_id;
  std::string actor;
  std::optional<std::string> idempotency_key;
  PromotionPolicy policy;
};

// Under the lifecycle lock: evaluates the proposal; a proposal promoted
// before answers with its skill and nothing is written; a rejected one fails
// with "held-out promotion rejected: <reasons>"; otherwise writes the skill
// record and evaluates again, returning the new skill with that report. The
// skill derives from the proposal, the receipt and the counted validation
// events in ascending id order, as many of these as a record may name as
// causal parents (the engine's max_causal_parents); its stored evaluation
// lists every counted event.
Result<PromotionResult> promote_consolidated_skill(StorageEngine& engine,
                                                   const PromotionRequest& request);

}  // namespace halvane
