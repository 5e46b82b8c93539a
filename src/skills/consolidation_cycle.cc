// Replay cycles with their receipts, the receipt lookup by idempotency key,
// and the frozen consolidation proposals derived from a receipt.
#include <algorithm>
#include <mutex>

#include "core/epistemic.h"
#include "skills/consolidation.h"
#include "engine/engine.h"

namespace halvane {

namespace {

// Stores a replay selection as a receipt record and freezes skill proposals that point back to
// such a receipt. A cycle looks up the idempotency key, selects, builds an envelope and payload,
// writes them, and parses its answer out of the stored record. The key lookup parses the receipt
// the same way, so a first call and a repeat of it answer alike. A proposal must name an existing
// receipt, and the DerivedFrom relationship it writes is what the promotion gate later looks for.
// Nothing is kept in memory between calls; the engine holds all state.
constexpr std::string_view kSelectionKey = "selection";

// Needed after engine.get, which is given only an id: the tenant and the deletion mark are tested
// here, so a missing, foreign or deleted record all count as absent.
bool live_for(const std::optional<CausalRecord>& r, const TenantId& tenant_id) {
  return r && r->tenant_id == tenant_id && !r->deleted_at;
}

// Both fields must match, because a context map from another source has no replay selection to
// read. The status is not tested.
bool is_replay_receipt(const EpistemicEnvelope& env) {
  return env.kind == MemoryKind::ContextMap && env.source == kReplaySelectorSource;
}

// The report stored under "selection" of a receipt's payload.
Result<ReplaySelectionReport> persisted_selection(const CausalRecord& receipt) {
  const JsonValue* selection = receipt.payload.find(kSelectionKey);
  if (selection == nullptr) {
    return unexpected(
        OrviError::input_validation("replay receipt is missing its persisted selection"));
  }
  auto report = ReplaySelectionReport::from_json_value(*selection);
  // A selection that is present but does not parse becomes a serialization error, while an absent
  // one is an input validation error, so callers can tell the two apart.
  if (!report) return unexpected(OrviError::serialization(std::move(report).error()));
  return std::move(*report);
}

MemoryRelationship relationship(RelationshipKind kind, const EventId& target, HybridTimestamp at,
                                JsonObject metadata) {
  return MemoryRelationship{kind, target, at, JsonValue(std::move(metadata))};
}

// Uses the one timestamp for the observation, the start of validity and every relationship, so the
// parts of a receipt agree on when the cycle ran.
EpistemicEnvelope receipt_envelope(const TenantId& tenant_id, const ReplaySelectionReport& report,
                                   HybridTimestamp now) {
  EpistemicEnvelope env;
  env.kind = MemoryKind::ContextMap;
  env.status = EpistemicStatus::Observed;
  env.source = std::string(kReplaySelectorSource);
  env.subject = "replay-cycle:" + tenant_id.value;
  env.observed_at = now;
  env.confidence = 1.0;
  env.validity.valid_from = now;
  env.provenance = JsonValue(JsonObject{
      {"algorithm", JsonValue("weighted-salience-with-subject-cap")},
      {"promotion_performed", JsonValue(false)},
      {"held_out_validation_required", JsonValue(true)},
  });
  // One relationship per candidate, in the report's best-first order, is what makes the replayed
  // memories causal parents. An empty selection yields an envelope with no relationships.
  for (const ReplayCandidate& c : report.candidates) {
    env.relationships.push_back(relationship(RelationshipKind::ReplayedFrom, c.event_id, now,
                                             JsonObject{{"score", JsonValue(c.score)}}));
  }
  return env;
}

}  // namespace

std::string ReplayCycleResult::to_json() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("receipt_event_id");
  receipt_event_id.serialize(w);
  w.key("selection");
  selection.serialize(w);
  w.end_object();
  return out;
}

Result<std::optional<ReplayCycleResult>> replay_receipt_by_idempotency_key(
    StorageEngine& engine, const TenantId& tenant_id, std::string_view key) {
  const std::optional<CausalRecord> record = engine.find_by_idempotency_key(tenant_id, key);
  // An unused key is a normal answer, an empty optional, and not an error. A key held by some
  // other kind of record is an error, so a caller never mistakes that record for a receipt.
  if (!record) return std::optional<ReplayCycleResult>();
  HV_TRY_ASSIGN(std::optional<EpistemicEnvelope> envelope, record->epistemic_envelope());
  if (!envelope) {
    return unexpected(
        OrviError::input_validation("idempotency key belongs to a non-epistemic record"));
  }
  if (!is_replay_receipt(*envelope)) {
    return unexpected(OrviError::input_validation("idempotency key belongs to a non-replay record"));
  }
  HV_TRY_ASSIGN(ReplaySelectionReport selection, persisted_selection(*record));
  return std::optional<ReplayCycleResult>(ReplayCycleResult{record->event_id, std::move(selection)});
}

Result<ReplayCycleResult> run_replay_cycle(StorageEngine& engine, const TenantId& tenant_id,
                                           const ReplaySelectionPolicy& policy, std::string actor,
                                           std::optional<std::string> idempotency_key) {
  // Held from the key lookup to the final read, so two cycles with the same key run one after the
  // other and the second finds the first one's receipt.
  std::lock_guard lifecycle(engine.lifecycle_lock());
  if (idempotency_key) {
    HV_TRY_ASSIGN(std::optional<ReplayCycleResult> earlier,
                  replay_receipt_by_idempotency_key(engine, tenant_id, *idempotency_key));
    if (earlier) return std::move(*earlier);
  }

  // The receipt names each candidate as a causal parent: never select more
  // than a record may name.
  HV_TRY(check_replay_selection_policy(policy));
  ReplaySelectionPolicy capped = policy;
  // With 16 candidates asked for and 8 causal parents allowed, the cycle selects at most 8. The
  // floor of 1 keeps the capped value in the policy's range even if the configured limit is 0.
  capped.max_candidates =
      std::min(capped.max_candidates,
               std::max<std::uint64_t>(1, engine.config().max_causal_parents));
  // Lowered as well, because a policy with max_per_subject above max_candidates is invalid: 10 per
  // subject with candidates capped to 8 becomes 8.
  capped.max_per_subject = std::min(capped.max_per_subject, capped.max_candidates);
  HV_TRY_ASSIGN(ReplaySelectionReport report, select_replay_candidates(engine, tenant_id, capped));
  const HybridTimestamp now = engine.clock()->now();
  EpistemicEnvelope envelope = receipt_envelope(tenant_id, report, now);
  JsonValue payload(JsonObject{
      {"operation", JsonValue("episodic_replay")},
      {std::string(kSelectionKey), report.to_json_value()},
      {"promotion_performed", JsonValue(false)},
      {"held_out_validation_required", JsonValue(true)},
  });

  // The key is passed without being moved, since the conflict path below needs it again.
  auto written = engine.write_epistemic(tenant_id, MemoryScope::Workspace, std::move(payload),
                                        envelope, std::move(actor), {}, idempotency_key);
  if (!written) {
    // A conflict is still possible after the lookup above, because a writer that does not take the
    // lifecycle lock, such as propose_consolidated_skill, can claim the key in between. Any other
    // error goes straight back to the caller.
    if (!written.error().is<OrviError::IdempotencyConflict>()) return unexpected(written.error());
    if (!idempotency_key) {
      return unexpected(
          OrviError::input_validation("idempotency conflict without a replay-cycle key"));
    }
    // Looks again for whoever holds the key: a receipt is returned as this cycle's result, and a
    // record of another kind gives the lookup's own error.
    HV_TRY_ASSIGN(std::optional<ReplayCycleResult> other,
                  replay_receipt_by_idempotency_key(engine, tenant_id, *idempotency_key));
    if (other) return std::move(*other);
    return unexpected(
        OrviError::input_validation("replay-cycle idempotency conflict could not be resolved"));
  }

  const EventId receipt_id = *written;
  const std::optional<CausalRecord> receipt = engine.get(receipt_id);
  if (!live_for(receipt, tenant_id)) return unexpected(OrviError::event_not_found(receipt_id));
  HV_TRY_ASSIGN(ReplaySelectionReport stored, persisted_selection(*receipt));
  return ReplayCycleResult{receipt_id, std::move(stored)};
}

Result<EventId> propose_consolidated_skill(StorageEngine& engine,
                                           ConsolidationProposalRequest request) {
  // Tested before the engine is touched, so a blank subject fails the same way whether or not the
  // receipt exists.
  if (is_blank(request.subject)) {
    return unexpected(
        OrviError::input_validation("promotion proposal subject must not be empty"));
  }
  // Only the receipt's type is examined here; its stored selection is not parsed until the gate
  // evaluates the proposal.
  const std::optional<CausalRecord> receipt =
      engine.get_scoped(request.replay_receipt_id, request.tenant_id.view());
  if (!receipt) return unexpected(OrviError::event_not_found(request.replay_receipt_id));
  HV_TRY_ASSIGN(std::optional<EpistemicEnvelope> receipt_env, receipt->epistemic_envelope());
  if (!receipt_env) {
    return unexpected(OrviError::input_validation("promotion requires a typed replay receipt"));
  }
  if (!is_replay_receipt(*receipt_env)) {
    return unexpected(
        OrviError::input_validation("promotion proposal must derive from a replay receipt"));
  }

  const HybridTimestamp now = engine.clock()->now();
  EpistemicEnvelope env;
  env.kind = MemoryKind::Hypothesis;
  env.status = EpistemicStatus::Provisional;
  env.source = std::string(kConsolidationProposalSource);
  // The subject and, further down, the payload, actor and key are moved out of the request. The
  // tenant and receipt ids stay intact because later lines still read them.
  env.subject = std::move(request.subject);
  env.observed_at = now;
  env.confidence = 0.0;
  env.validity.valid_from = now;
  env.provenance = JsonValue(JsonObject{
      {"promotion_performed", JsonValue(false)},
      {"requires_held_out_validation", JsonValue(true)},
  });
  // The gate requires exactly this link, with this kind and the receipt as target, and refuses the
  // proposal without it. The metadata is a record for readers; the gate does not test it.
  env.relationships.push_back(relationship(RelationshipKind::DerivedFrom, request.replay_receipt_id,
                                           now, JsonObject{{"frozen_before_validation", JsonValue(true)}}));
  return engine.write_epistemic(request.tenant_id, MemoryScope::Workspace,
                                std::move(request.proposal), env, std::move(request.actor), {},
                                std::move(request.idempotency_key));
}

}  // namespace halvane
