// Moves of an intention through its lifecycle: each accepted move writes one
// transition record, a causal effect of the intention, under the engine's
// lifecycle lock.
#include <algorithm>
#include <mutex>
#include <utility>

#include "core/record.h"
#include "engine/engine.h"
#include "typed_records/typed_records.h"
#include "intentions/prospective.h"

namespace halvane {

namespace {

// Whether the rules allow `to` from `from` at all (the eligibility, expiry
// and evidence conditions are checked separately).
bool move_allowed(ProspectiveState from, ProspectiveState to) {
  // Pending is not a target in any branch, so a request to return to it is refused, and so is a
  // move to the state already held, such as a second claim.
  switch (from) {
    case ProspectiveState::Pending:
      // Completed is missing here: an intention has to be claimed before it can be completed.
      return to == ProspectiveState::Claimed || to == ProspectiveState::Cancelled ||
             to == ProspectiveState::Expired;
    case ProspectiveState::Claimed:
      // Expired is missing here, so a claimed intention whose window has passed can only be
      // completed or cancelled.
      return to == ProspectiveState::Completed || to == ProspectiveState::Cancelled;
    default:
      return false;  // completed, cancelled and expired are final
  }
}

// The default serves cancelled and expired. Pending would land there too, but move_allowed has
// refused it before this is called.
RelationshipKind relationship_for(ProspectiveState to) {
  switch (to) {
    case ProspectiveState::Claimed:
      return RelationshipKind::TriggerWhen;
    case ProspectiveState::Completed:
      return RelationshipKind::Validates;
    default:
      return RelationshipKind::Invalidates;
  }
}

EpistemicStatus status_for(ProspectiveState to) {
  switch (to) {
    case ProspectiveState::Claimed:
      return EpistemicStatus::Asserted;
    case ProspectiveState::Completed:
      return EpistemicStatus::Validated;
    default:
      return EpistemicStatus::Invalidated;
  }
}

JsonValue id_list_value(const std::vector<EventId>& ids) {
  JsonArray a;
  a.reserve(ids.size());
  for (const EventId& id : ids) a.push_back(id.to_json_value());
  return JsonValue(std::move(a));
}

// Everything after the lock is taken: reads, checks and the typed write.
Result<ProspectiveTransitionReceipt> transition_locked(StorageEngine& engine,
                                                       ProspectiveTransitionRequest& req) {
  const std::string_view tenant = req.tenant_id.view();
  std::optional<CausalRecord> intention_record = engine.get_scoped(req.intention_id, tenant);
  if (!intention_record) return unexpected(OrviError::event_not_found(req.intention_id));
  // The request names no scope; the transition record takes the scope of the intention it belongs
  // to.
  const MemoryScope scope = intention_record->scope;
  // Called only for its errors: a live record that is not a readable intention must fail before
  // its state is judged.
  HV_TRY(prospective_intention(engine, req.intention_id, tenant));
  // The held lock keeps another transition_prospective call from writing between this read and the
  // write below. Without it two claims could both see pending and both succeed.
  HV_TRY_ASSIGN(const ProspectiveState current, prospective_state(engine, req.intention_id, tenant));

  if (!move_allowed(current, req.new_state)) {
    return unexpected(OrviError::input_validation(
        "invalid prospective transition: " + std::string(prospective_state_debug_name(current)) +
        " -> " + std::string(prospective_state_debug_name(req.new_state))));
  }
  // Runs for every move, so an unknown context event also refuses a completion or a cancellation,
  // although only claim and expiry use the result.
  HV_TRY_ASSIGN(const ProspectiveEvaluation evaluation,
                evaluate_prospective(engine, req.intention_id, tenant, req.context_event_id));
  if (req.new_state == ProspectiveState::Claimed && !evaluation.eligible) {
    return unexpected(OrviError::input_validation("prospective intention is not currently eligible"));
  }
  // An intention without expires_at never evaluates as expired, so this move is closed to it.
  if (req.new_state == ProspectiveState::Expired && !evaluation.expired) {
    return unexpected(OrviError::input_validation("prospective intention has not expired"));
  }
  // Tested before the context event is appended below, so a context event alone does not count as
  // outcome evidence.
  if (req.new_state == ProspectiveState::Completed && req.evidence.empty()) {
    return unexpected(OrviError::input_validation("completion requires outcome evidence"));
  }

  std::vector<EventId> evidence = std::move(req.evidence);
  // Only the context event is checked for repetition. Evidence A, B with context C becomes A, B,
  // C; with context B it stays A, B.
  if (req.context_event_id &&
      std::find(evidence.begin(), evidence.end(), *req.context_event_id) == evidence.end()) {
    evidence.push_back(*req.context_event_id);
  }
  for (const EventId& id : evidence) {
    if (!engine.get_scoped(id, tenant)) return unexpected(OrviError::event_not_found(id));
  }

  // A second clock reading, separate from the one the evaluation used; it stamps the envelope and
  // its relationships alike.
  const HybridTimestamp now = engine.clock()->now();
  std::vector<MemoryRelationship> relationships;
  relationships.reserve(evidence.size() + 1);
  // The evidence list is not extended with the intention, so this relationship and the payload's
  // "intention_event_id" are what tie the record to it.
  relationships.push_back(MemoryRelationship{relationship_for(req.new_state), req.intention_id, now,
                                             JsonValue(JsonObject{{"prospective_transition", true}})});
  for (const EventId& id : evidence) {
    relationships.push_back(role_relationship(id, now, "prospective_evidence"));
  }
  const EpistemicEnvelope envelope = typed_record_envelope(
      MemoryKind::ContextMap, status_for(req.new_state), kProspectiveSource,
      "prospective:" + req.intention_id.to_string(), now, 1.0,
      JsonValue(JsonObject{{"biological_equivalence_claimed", false}, {"side_effect_free", true}}),
      std::move(relationships));

  JsonObject payload;
  payload.insert_or_assign("context_event_id", req.context_event_id
                                                   ? req.context_event_id->to_json_value()
                                                   : JsonValue(nullptr));
  payload.insert_or_assign("evidence", id_list_value(evidence));
  // prospective_state ignores a transition that names a different intention, so this member keeps
  // a record from counting for an intention it merely cites as evidence.
  payload.insert_or_assign("intention_event_id", req.intention_id.to_json_value());
  payload.insert_or_assign("previous_state", JsonValue(prospective_state_name(current)));
  // This is the member that decides the intention's later state, so its text has to remain a name
  // that parse_prospective_state accepts.
  payload.insert_or_assign(std::string(kProspectiveStateMember),
                           JsonValue(prospective_state_name(req.new_state)));
  payload.insert_or_assign("side_effect_executed", JsonValue(false));

  // The evidence is passed without a move because the receipt below still needs it; the actor and
  // the key are not used again.
  HV_TRY_ASSIGN(const EventId written,
                engine.write_epistemic(req.tenant_id, scope, JsonValue(std::move(payload)), envelope,
                                       std::move(req.actor), evidence,
                                       std::move(req.idempotency_key)));
  return ProspectiveTransitionReceipt{written, req.intention_id, current, req.new_state,
                                      std::move(evidence)};
}

}  // namespace

std::string ProspectiveTransitionReceipt::to_json() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("transition_event_id");
  transition_event_id.serialize(w);
  w.key("intention_event_id");
  intention_event_id.serialize(w);
  w.key("previous_state").string(prospective_state_name(previous_state));
  w.key("new_state").string(prospective_state_name(new_state));
  w.key("evidence");
  write_event_id_list(w, evidence);
  w.end_object();
  return out;
}

Result<ProspectiveTransitionReceipt> transition_prospective(StorageEngine& engine,
                                                            ProspectiveTransitionRequest request) {
  // Held until the typed write has returned. The mutex is not recursive, so nothing called from
  // transition_locked may take it again.
  std::lock_guard<std::mutex> lock(engine.lifecycle_lock());
  return transition_locked(engine, request);
}

}  // namespace halvane
