// Prospective memory: intentions an agent leaves itself, with a cue that says
// from when, until when and in which context each becomes eligible. The store
// records and evaluates intentions but never performs their actions.
//
// An intention is the typed record that registration writes (envelope kind
// task, source kProspectiveSource); the intention itself lives in its payload
// under "_orvi_prospective". Its lifecycle state is never stored on that
// record: each move writes a transition record (kind context_map, same
// source) as a causal effect of the intention, and the state is the one named
// by the newest such record.
//
// The operations are free functions over the engine's public reads and its
// typed epistemic write; they keep no state of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/epistemic.h"
#include "core/error.h"
#include "core/json.h"
#include "core/types.h"

namespace halvane {

class StorageEngine;

// The envelope source shared by intention and transition records.
inline constexpr std::string_view kProspectiveSource = "orvi:prospective-memory:v1";
// The payload member of an intention record that holds the intention.
inline constexpr std::string_view kProspectivePayloadKey = "_orvi_prospective";
// The payload member of a transition record that names the new state.
inline constexpr std::string_view kProspectiveStateMember = "prospective_state";

// ---------------------------------------------------------------------------
// State

enum class ProspectiveState : std::uint8_t { Pending, Claimed, Completed, Cancelled, Expired };

// "pending", "claimed", "completed", "cancelled", "expired".
std::string_view prospective_state_name(ProspectiveState s);
// "Pending", "Claimed", ... (only for the refused-transition message).
std::string_view prospective_state_debug_name(ProspectiveState s);
// The state of an exact (lower-case) name.
std::optional<ProspectiveState> parse_prospective_state(std::string_view name);

// ---------------------------------------------------------------------------
// Intention and cue

struct ProspectiveCue {
  std::optional<HybridTimestamp> not_before;
  std::optional<HybridTimestamp> expires_at;
  // Stored as given: not trimmed, not de-duplicated, not case-folded.
  std::vector<std::string> all_context_tags;
  std::vector<std::string> any_context_tags;

  // An object (every key optional, null times are none, a null tag list is
  // a type error) or an array of at most four values in field order.
  static JsonResult<ProspectiveCue> deserialize(JsonReader& r);
  static JsonResult<ProspectiveCue> from_json_value(const JsonValue& v);
  // All four keys; a time that is none is null.
  JsonValue to_json_value() const;

  bool operator==(const ProspectiveCue&) const = default;
};

struct ProspectiveIntention {
  std::string description;
  JsonValue action;  // an object once validated; never executed
  ProspectiveCue cue;

  // An object with the required keys "description", "action" and "cue"
  // (unknown keys dropped), or an array of exactly those three values.
  static JsonResult<ProspectiveIntention> deserialize(JsonReader& r);
  // One value with nothing but white space after it.
  static JsonResult<ProspectiveIntention> from_json_text(std::string_view text);
  static JsonResult<ProspectiveIntention> from_json_value(const JsonValue& v);
  // {"action", "cue", "description"}.
  JsonValue to_json_value() const;

  // The input checks, first failure wins: blank description, action not an
  // object, expires_at before not_before, no temporal or contextual cue,
  // blank context tag. Returns the message (the caller wraps it as an
  // input-validation error).
  Expected<void, std::string> validate() const;

  bool operator==(const ProspectiveIntention&) const = default;
};

// ---------------------------------------------------------------------------
// Registration and reads

struct ProspectiveRegistration {
  TenantId tenant_id;
  MemoryScope scope = MemoryScope::User;
  ProspectiveIntention intention;
  // The records the intention rests on, in the caller's order, repeats kept.
  std::vector<EventId> evidence;
  std::string actor;
  std::optional<std::string> idempotency_key;
};

// Validates the intention, checks that every evidence id is a live record of
// the tenant (EventNotFound for the first that is not), takes one clock
// reading and writes the intention record through the typed write. Returns
// the intention's id. Takes no lifecycle lock; writes nothing on a refusal.
Result<EventId> register_prospective(StorageEngine& engine, ProspectiveRegistration request);

// Reads an intention record of the tenant back, as stored (not validated):
// EventNotFound when it is missing, foreign or deleted; the envelope's own
// errors; "event is not a prospective intention"; "prospective intention
// payload is missing"; a Serialization error for an unreadable intention.
Result<ProspectiveIntention> prospective_intention(StorageEngine& engine, const EventId& id,
                                                   std::string_view tenant_id);

// The intention's current state: the state named by its newest transition
// record (record timestamp, then event id) among its live causal effects;
// pending without one. A transition record whose "intention_event_id" names
// another intention (it reaches this one as evidence or context) does not
// count. The errors of prospective_intention, and an effect's unreadable
// envelope, fail the call.
Result<ProspectiveState> prospective_state(StorageEngine& engine, const EventId& id,
                                           std::string_view tenant_id);

// ---------------------------------------------------------------------------
// Evaluation

struct ProspectiveEvaluation {
  EventId intention_event_id;
  std::string tenant_id;
  ProspectiveState state = ProspectiveState::Pending;
  bool eligible = false;
  bool temporal_cue_satisfied = false;
  bool contextual_cue_satisfied = false;
  bool expired = false;
  std::optional<EventId> context_event_id;
  std::vector<std::string> reasons;  // empty exactly when eligible
  bool side_effect_executed = false;
  bool biological_equivalence_claimed = false;

  // The compact object, keys in field order.
  void serialize(JsonWriter& w) const;
  std::string to_json() const;

  bool operator==(const ProspectiveEvaluation&) const = default;
};

// Reason codes, in the order they are listed.
inline constexpr std::string_view kReasonNotBeforeNotReached = "not_before_not_reached";
inline constexpr std::string_view kReasonContextCueNotSatisfied = "context_cue_not_satisfied";
inline constexpr std::string_view kReasonCueWindowExpired = "cue_window_expired";
inline constexpr std::string_view kReasonIntentionNotPending = "intention_not_pending";

// Evaluates one intention of the tenant at `now` against the tags of the
// context event (EventNotFound when it is given and is not a live record of
// the tenant). Reads only; errors in the order: intention, context event,
// state.
Result<ProspectiveEvaluation> evaluate_prospective_at(StorageEngine& engine,
                                                      const EventId& intention_id,
                                                      std::string_view tenant_id,
                                                      HybridTimestamp now,
                                                      const std::optional<EventId>& context_event_id);
// The same at one reading of the engine clock.
Result<ProspectiveEvaluation> evaluate_prospective(StorageEngine& engine,
                                                   const EventId& intention_id,
                                                   std::string_view tenant_id,
                                                   const std::optional<EventId>& context_event_id);

// Every eligible intention of the tenant at `now`, in registration order
// (record timestamp, then event id), at most `limit`. An intention deleted
// while the listing runs (after its scan) is left out. The first invalid
// envelope among the tenant's records or the first other failed evaluation
// ends the listing with that error.
Result<std::vector<ProspectiveEvaluation>> list_eligible_prospective(
    StorageEngine& engine, std::string_view tenant_id, HybridTimestamp now,
    const std::optional<EventId>& context_event_id, std::uint64_t limit);

// A compact JSON array of evaluations ("[]" when empty).
std::string evaluations_to_json(const std::vector<ProspectiveEvaluation>& evaluations);

// ---------------------------------------------------------------------------
// Transitions

struct ProspectiveTransitionRequest {
  EventId intention_id;
  TenantId tenant_id;
  // Claimed, completed, cancelled or expired (pending cannot be requested).
  ProspectiveState new_state = ProspectiveState::Claimed;
  std::vector<EventId> evidence;  // the caller's order, repeats kept
  std::string actor;
  std::optional<EventId> context_event_id;
  std::optional<std::string> idempotency_key;
};

struct ProspectiveTransitionReceipt {
  EventId transition_event_id;
  EventId intention_event_id;
  ProspectiveState previous_state = ProspectiveState::Pending;
  ProspectiveState new_state = ProspectiveState::Pending;
  // The caller's evidence, then the context event when it was not among it.
  std::vector<EventId> evidence;

  // The compact object, keys in field order.
  std::string to_json() const;

  bool operator==(const ProspectiveTransitionReceipt&) const = default;
};

// Checks and writes one move under the engine's lifecycle lock, held from
// the first read to the end of the typed write: the intention (live, of the
// tenant, readable), the transition rules against its current state, the
// evaluation at the engine clock's now (claim needs eligible, expiry needs
// expired), outcome evidence for completion, every evidence id live for the
// tenant; then one transition record. Nothing is written on a refusal.
Result<ProspectiveTransitionReceipt> transition_prospective(StorageEngine& engine,
                                                            ProspectiveTransitionRequest request);

}  // namespace halvane
