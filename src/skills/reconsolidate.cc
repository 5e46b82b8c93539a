/*
 * Resolves the head of a claim's chain, tests it and the new evidence, and then writes a
 * correction on top of it. The loop over the evidence both validates the ids and collects the
 * causal parents. The envelope is completed only after that, and the engine write is the last step
 * because every failure returns before it.
 */
#include "skills/reconsolidate.h"

#include <algorithm>
#include <mutex>

#include "engine/engine.h"

namespace halvane {

Result<ReconsolidationResult> reconsolidate(StorageEngine& engine, ReconsolidationRequest req) {
  // Held until return, so no other holder of this lock can change the head between resolving it
  // and writing its correction.
  std::lock_guard lifecycle(engine.lifecycle_lock());

  if (req.envelope.kind != MemoryKind::Correction) {
    return unexpected(
        OrviError::input_validation("controlled reconsolidation requires kind=correction"));
  }
  if (req.evidence.empty()) {
    return unexpected(OrviError::input_validation("controlled reconsolidation requires new evidence"));
  }

  HV_TRY_ASSIGN(CurrentHeadResolution resolution,
                engine.resolve_current_head(req.event_id, req.tenant_id));
  const EventId head_id = resolution.current_head;
  const std::optional<CausalRecord> head = engine.get_scoped(head_id, req.tenant_id.view());
  if (!head) return unexpected(OrviError::event_not_found(head_id));

  HV_TRY_ASSIGN(std::optional<EpistemicEnvelope> head_envelope, head->epistemic_envelope());
  if (head_envelope && head_envelope->subject != req.envelope.subject) {
    return unexpected(
        OrviError::input_validation("reconsolidation subject must match the current claim"));
  }

  // The head is the first parent. The duplicate search below would silently skip evidence equal to
  // the head, hence the explicit test for it. Head H with evidence A, B, A gives parents H, A, B.
  std::vector<EventId> parents{head_id};
  for (const EventId& id : req.evidence) {
    if (!engine.get_scoped(id, req.tenant_id.view())) {
      return unexpected(OrviError::event_not_found(id));
    }
    if (id == head_id) {
      return unexpected(
          OrviError::input_validation("new evidence must be distinct from the current claim"));
    }
    if (std::find(parents.begin(), parents.end(), id) == parents.end()) parents.push_back(id);
  }

  const HybridTimestamp t = engine.clock()->now();
  JsonObject controlled;
  controlled.insert_or_assign("controlled", JsonValue(true));
  req.envelope.relationships.push_back(
      MemoryRelationship{RelationshipKind::Corrects, head_id, t, JsonValue(std::move(controlled))});
  // Repeats are kept here, unlike in the parents: evidence A, B, A adds three relationships.
  for (const EventId& id : req.evidence) {
    req.envelope.relationships.push_back(
        MemoryRelationship{RelationshipKind::DerivedFrom, id, t, JsonValue()});
  }
  HV_TRY(req.envelope.validate(std::nullopt));

  // The tenant id is not moved into this call because the result still needs it.
  HV_TRY_ASSIGN(EventId replacement,
                engine.write_epistemic(req.tenant_id, head->scope, std::move(req.payload),
                                       req.envelope, std::move(req.actor), std::move(parents),
                                       std::move(req.idempotency_key)));
  return ReconsolidationResult{req.event_id, head_id, replacement, std::move(req.evidence),
                               std::move(req.tenant_id)};
}

}  // namespace halvane
