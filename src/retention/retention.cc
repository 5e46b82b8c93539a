/*
 * Checks a requested state change, then records it as one new epistemic record whose payload holds
 * both states and whose relationships point at the target and the evidence. transition_retention
 * does its checks and the write under the engine's lifecycle lock. reconcile_skill_retention works
 * ahead of that lock: it takes a recommendation from assess_salience, gathers the effects behind
 * it and passes them on as evidence. The lock is a plain std::mutex, so a caller of either
 * function must not already hold it.
 */
#include "retention/retention.h"

#include <algorithm>
#include <mutex>

#include "core/epistemic.h"
#include "core/record.h"
#include "engine/engine.h"
#include "typed_records/typed_records.h"

namespace halvane {

namespace {

// Suppressed and retired share one status, so the status alone does not tell them apart; the state
// name in the payload does.
EpistemicStatus status_for(RetentionState s) {
  switch (s) {
    case RetentionState::Active: return EpistemicStatus::Validated;
    case RetentionState::Suppressed: return EpistemicStatus::Invalidated;
    case RetentionState::Quarantined: return EpistemicStatus::Contested;
    case RetentionState::Retired: return EpistemicStatus::Invalidated;
  }
  return EpistemicStatus::Validated;
}

// Suppression and retirement put an Invalidates link on the target, the same kind that a real
// failed outcome uses. Code that counts outcomes must therefore leave out records whose source is
// kRetentionLifecycleSource, or a transition would count as evidence about the memory.
RelationshipKind target_relationship_for(RetentionState s) {
  switch (s) {
    case RetentionState::Active: return RelationshipKind::Validates;
    case RetentionState::Suppressed: return RelationshipKind::Invalidates;
    case RetentionState::Quarantined: return RelationshipKind::Contradicts;
    case RetentionState::Retired: return RelationshipKind::Invalidates;
  }
  return RelationshipKind::Validates;
}

// The kind rules: which targets may take which states.
Result<void> check_kind_rule(const std::optional<EpistemicEnvelope>& envelope,
                             RetentionState new_state) {
  // Going back to active is open to every kind, directives included, so this test comes before the
  // kind is looked at.
  if (new_state == RetentionState::Active) return {};
  const std::optional<MemoryKind> kind =
      envelope ? std::optional<MemoryKind>(envelope->kind) : std::nullopt;
  // A record without an envelope has no kind, compares unequal to both kinds tested here and falls
  // through to the last rule, where it may be suppressed but not quarantined or retired.
  if (kind == MemoryKind::Skill) {
    if (new_state == RetentionState::Suppressed) {
      return unexpected(OrviError::input_validation(
          "skills use quarantine/retirement, not generic suppression"));
    }
    return {};
  }
  // Reached for any non-active state, so a directive is refused quarantine and retirement with
  // this message too.
  if (kind == MemoryKind::Directive) {
    return unexpected(
        OrviError::input_validation("directive memories cannot be adaptively suppressed"));
  }
  if (new_state != RetentionState::Suppressed) {
    return unexpected(OrviError::input_validation("only skills can be quarantined or retired"));
  }
  return {};
}

// Writes the ids as text in the given order and keeps repeats.
JsonValue id_list_value(const std::vector<EventId>& ids) {
  JsonArray a;
  a.reserve(ids.size());
  for (const EventId& id : ids) a.push_back(JsonValue(id.to_string()));
  return JsonValue(std::move(a));
}

}  // namespace

std::string RetentionTransitionReceipt::to_json() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("transition_event_id");
  transition_event_id.serialize(w);
  w.key("target_event_id");
  target_event_id.serialize(w);
  w.key("previous_state").string(retention_state_name(previous_state));
  w.key("new_state").string(retention_state_name(new_state));
  w.key("evidence");
  write_event_id_list(w, evidence);
  w.end_object();
  return out;
}

Result<RetentionTransitionReceipt> transition_retention(StorageEngine& engine,
                                                        const EventId& target,
                                                        const TenantId& tenant_id,
                                                        RetentionState new_state,
                                                        const std::vector<EventId>& evidence,
                                                        std::string actor,
                                                        std::optional<std::string> idempotency_key) {
  // Held until the new record is written, so that two transitions going through this function
  // cannot both read the same current state and both act on it.
  std::lock_guard<std::mutex> lifecycle(engine.lifecycle_lock());

  HV_TRY_ASSIGN(CausalRecord record, get_live_record(engine, target, tenant_id.view()));
  HV_TRY_ASSIGN(std::optional<EpistemicEnvelope> envelope, record.epistemic_envelope());
  HV_TRY(check_kind_rule(envelope, new_state));
  HV_TRY_ASSIGN(RetentionState current, engine.retention_state(target, tenant_id.view()));
  // A repeated request gets this error and not a second record, even when it carries the same
  // idempotency key, because the write that receives the key comes later.
  if (current == new_state) {
    return unexpected(OrviError::input_validation("retention transition is already current"));
  }
  // Only a return to active may come without evidence.
  if (new_state != RetentionState::Active && evidence.empty()) {
    return unexpected(
        OrviError::input_validation("non-active retention transitions require evidence"));
  }
  // Only the success of the lookup matters here; the loaded records are dropped. One bad id fails
  // the transition before anything is written.
  for (const EventId& id : evidence) {
    HV_TRY(get_live_record(engine, id, tenant_id.view()));
  }

  const HybridTimestamp now = engine.clock()->now();

  std::vector<MemoryRelationship> relationships;
  // One relationship for the target and one for each evidence id.
  relationships.reserve(evidence.size() + 1);
  {
    MemoryRelationship rel;
    rel.kind = target_relationship_for(new_state);
    rel.target = target;
    rel.asserted_at = now;
    JsonObject metadata;
    // Marks this relationship as the one that carries the transition, as against the evidence
    // relationships that follow it.
    metadata.insert_or_assign(std::string(kRetentionTransitionMetadataKey), JsonValue(true));
    rel.metadata = JsonValue(std::move(metadata));
    relationships.push_back(std::move(rel));
  }
  for (const EventId& id : evidence) {
    relationships.push_back(role_relationship(id, now, kRetentionEvidenceRole));
  }

  JsonObject payload;
  // Both state names go into the payload, so the record can be read without looking up the
  // transition before it.
  payload.insert_or_assign("evidence", id_list_value(evidence));
  payload.insert_or_assign("previous_state", JsonValue(retention_state_name(current)));
  payload.insert_or_assign("privacy_deletion", JsonValue(false));
  payload.insert_or_assign(std::string(kRetentionStateMember),
                           JsonValue(retention_state_name(new_state)));
  payload.insert_or_assign("reversible", JsonValue(true));
  payload.insert_or_assign(std::string(kRetentionTargetMember), JsonValue(target.to_string()));

  JsonObject provenance;
  provenance.insert_or_assign("biological_equivalence_claimed", JsonValue(false));
  provenance.insert_or_assign("retrieval_inhibition", JsonValue(true));

  EpistemicEnvelope lifecycle_env = typed_record_envelope(
      MemoryKind::ContextMap, status_for(new_state), kRetentionLifecycleSource,
      record_subject(target, envelope), now, 1.0, JsonValue(std::move(provenance)),
      std::move(relationships));

  // The record is written in the target's own scope, which the caller does not choose.
  HV_TRY_ASSIGN(EventId written,
                engine.write_epistemic(tenant_id, record.scope, JsonValue(std::move(payload)),
                                       lifecycle_env, std::move(actor), {},
                                       std::move(idempotency_key)));
  return RetentionTransitionReceipt{written, target, current, new_state, evidence};
}

std::optional<RetentionState> reconciliation_target(RetentionRecommendation r) {
  switch (r) {
    case RetentionRecommendation::Quarantine: return RetentionState::Quarantined;
    case RetentionRecommendation::Retire: return RetentionState::Retired;
    case RetentionRecommendation::Reactivate: return RetentionState::Active;
    default: return std::nullopt;
  }
}

// The assessment counts matching relationships while the evidence lists records, so the two can
// differ in size: one effect with two Validates links to the skill adds two supporting outcomes
// but one evidence id. State and evidence are checked again under the lock by
// transition_retention, so a change made in between can surface as its error.
Result<std::optional<RetentionTransitionReceipt>> reconcile_skill_retention(
    StorageEngine& engine, const EventId& skill_id, const TenantId& tenant_id,
    const SaliencePolicy& policy, std::string actor, std::optional<std::string> idempotency_key) {
  HV_TRY_ASSIGN(SalienceAssessment assessment,
                assess_salience(engine, skill_id, tenant_id, policy));
  if (assessment.kind != MemoryKind::Skill) {
    return unexpected(
        OrviError::input_validation("skill retention reconciliation requires a Skill record"));
  }
  const std::optional<RetentionState> target = reconciliation_target(assessment.recommendation);
  // A skill that is already quarantined and still earns a quarantine stops here; without this test
  // the transition would fail as already current.
  if (!target || *target == assessment.current_state) {
    return std::optional<RetentionTransitionReceipt>();
  }

  std::vector<EventId> evidence;
  for (const EventId& effect_id : engine.effects_of_scoped(skill_id, tenant_id.view())) {
    std::optional<CausalRecord> effect = engine.get(effect_id);
    if (!live_in_tenant(effect, tenant_id.view())) continue;
    auto envelope = effect->epistemic_envelope();
    // An envelope that cannot be read only drops that effect from the evidence, whereas
    // assess_salience fails on it.
    if (!envelope || !*envelope || (*envelope)->source == kRetentionLifecycleSource) continue;
    const auto& rels = (*envelope)->relationships;
    // A link must point at this skill; an effect that validates some other record is no outcome
    // here.
    const bool outcome = std::any_of(rels.begin(), rels.end(), [&](const MemoryRelationship& r) {
      return r.target == skill_id &&
             (r.kind == RelationshipKind::Validates || r.kind == RelationshipKind::Invalidates);
    });
    // Keeps an effect id from entering the evidence twice should the effect list repeat it.
    if (outcome && std::find(evidence.begin(), evidence.end(), effect_id) == evidence.end()) {
      evidence.push_back(effect_id);
    }
  }

  HV_TRY_ASSIGN(RetentionTransitionReceipt receipt,
                transition_retention(engine, skill_id, tenant_id, *target, evidence,
                                     std::move(actor), std::move(idempotency_key)));
  return std::optional<RetentionTransitionReceipt>(std::move(receipt));
}

}  // namespace halvane
