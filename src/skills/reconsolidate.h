// Controlled reconsolidation: one immutable correction record that cites the
// current head of a claim and new evidence. The correction `corrects` the
// head, so it becomes the claim's new current head.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/epistemic.h"
#include "core/error.h"
#include "core/json.h"
#include "core/types.h"

namespace halvane {

class StorageEngine;

struct ReconsolidationRequest {
  EventId event_id;  // any claim on the chain
  TenantId tenant_id;
  JsonValue payload;
  // Must be of kind correction; its own relationships are kept and the
  // corrects / derived_from ones appended after them.
  EpistemicEnvelope envelope;
  // In the caller's order, repeats included.
  std::vector<EventId> evidence;
  std::string actor;
  std::optional<std::string> idempotency_key;
};

struct ReconsolidationResult {
  EventId requested;
  EventId previous_head;
  EventId replacement;
  std::vector<EventId> evidence;  // as requested, repeats included
  TenantId tenant_id;
};

// Runs under the engine's lifecycle lock, from the first check to the write:
//   1. the envelope's kind must be correction ("controlled reconsolidation
//      requires kind=correction");
//   2. the evidence must not be empty ("controlled reconsolidation requires
//      new evidence");
//   3. the current head of `event_id` for the tenant (its errors as they come);
//   4. the head must be a live record of the tenant (EventNotFound);
//   5. when the head carries an envelope, its subject must equal the new one
//      exactly ("reconsolidation subject must match the current claim");
//   6. every evidence id must be a live record of the tenant (EventNotFound)
//      other than the head ("new evidence must be distinct from the current
//      claim");
//   7. relationships appended at one clock reading T: corrects -> head with
//      metadata {"controlled": true}, then derived_from -> each evidence id;
//   8. the completed envelope validates;
//   9. the typed epistemic write, in the head's scope, with the head and the
//      distinct evidence ids (first appearance order) as causal parents.
// Nothing is written unless every check passes.
Result<ReconsolidationResult> reconsolidate(StorageEngine& engine, ReconsolidationRequest request);

}  // namespace halvane
