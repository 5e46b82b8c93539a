// Intentions: their JSON forms and validation, registration, the read back
// of a stored intention and the derivation of its state.
#include "intentions/prospective.h"

#include <array>
#include <span>
#include <tuple>
#include <utility>

#include "core/record.h"
#include "engine/engine.h"
#include "typed_records/typed_records.h"

namespace halvane {

namespace {

// A name's position is the numeric value of its state: prospective_state_name indexes by it and
// parse_prospective_state casts it back. The order must therefore follow the enum, here and in
// kStateDebugNames.
constexpr std::array<std::string_view, 5> kStateNames{"pending", "claimed", "completed",
                                                      "cancelled", "expired"};
constexpr std::array<std::string_view, 5> kStateDebugNames{"Pending", "Claimed", "Completed",
                                                           "Cancelled", "Expired"};

// The position of a name is the index handed to the switches in both ProspectiveCue readers, where
// `default` takes the last one. Reordering or adding a name means changing both switches.
constexpr std::string_view kCueFields[] = {"not_before", "expires_at", "all_context_tags",
                                           "any_context_tags"};
constexpr JsonStructSpec kCueSpec{"struct ProspectiveCue", "struct ProspectiveCue with 4 elements",
                                  kCueFields, 0};

// Indexes the switches of both ProspectiveIntention readers in the same way, and is also the list
// that first_missing_field checks against.
constexpr std::string_view kIntentionFields[] = {"description", "action", "cue"};
constexpr JsonStructSpec kIntentionSpec{"struct ProspectiveIntention",
                                        "struct ProspectiveIntention with 3 elements",
                                        kIntentionFields, 3};

JsonValue string_list_to_value(const std::vector<std::string>& items) {
  JsonArray a;
  a.reserve(items.size());
  for (const std::string& s : items) a.emplace_back(s);
  return JsonValue(std::move(a));
}

}  // namespace

// ---------------------------------------------------------------------------
// State names

std::string_view prospective_state_name(ProspectiveState s) {
  // The array access is unchecked, so `s` must be one of the five named states.
  return kStateNames[static_cast<std::size_t>(s)];
}

std::string_view prospective_state_debug_name(ProspectiveState s) {
  return kStateDebugNames[static_cast<std::size_t>(s)];
}

std::optional<ProspectiveState> parse_prospective_state(std::string_view name) {
  // The match is exact and case-sensitive: "claimed" gives index 1, while "Claimed" gives nothing.
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == name) return static_cast<ProspectiveState>(i);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// ProspectiveCue

JsonResult<ProspectiveCue> ProspectiveCue::deserialize(JsonReader& r) {
  ProspectiveCue c;
  // Unlike the intention reader, this one makes no first_missing_field check on `seen`; a field
  // that is not delivered keeps its default, and validate decides later whether the cue is usable.
  std::vector<bool> seen;
  HV_TRY(json_read_struct(r, kCueSpec, seen, [&](std::size_t i, JsonReader& rr) -> JsonResult<void> {
    switch (i) {
      case 0: {
        HV_TRY_ASSIGN(c.not_before, read_optional_timestamp(rr));
        return {};
      }
      case 1: {
        HV_TRY_ASSIGN(c.expires_at, read_optional_timestamp(rr));
        return {};
      }
      case 2:
        // Emptied first so that the list holds only what this read delivers.
        c.all_context_tags.clear();
        return rr.read_string_list(c.all_context_tags);
      default:
        c.any_context_tags.clear();
        return rr.read_string_list(c.any_context_tags);
    }
  }));
  return c;
}

// Counterpart of deserialize for a JSON tree that is already parsed. Stored intentions come back
// this way, so it must accept whatever to_json_value writes.
JsonResult<ProspectiveCue> ProspectiveCue::from_json_value(const JsonValue& v) {
  ProspectiveCue c;
  std::vector<bool> seen;
  HV_TRY(json_read_struct_value(v, kCueSpec, seen,
                                [&](std::size_t i, const JsonValue& fv) -> JsonResult<void> {
                                  switch (i) {
                                    case 0: {
                                      HV_TRY_ASSIGN(c.not_before, optional_timestamp_from_value(fv));
                                      return {};
                                    }
                                    case 1: {
                                      HV_TRY_ASSIGN(c.expires_at, optional_timestamp_from_value(fv));
                                      return {};
                                    }
                                    case 2: {
                                      HV_TRY_ASSIGN(c.all_context_tags, string_list_from_value(fv));
                                      return {};
                                    }
                                    default: {
                                      HV_TRY_ASSIGN(c.any_context_tags, string_list_from_value(fv));
                                      return {};
                                    }
                                  }
                                }));
  return c;
}

// Inserts all four members even when a time is unset or a list is empty. The names must stay equal
// to those in kCueFields or the stored form could not be read back.
JsonValue ProspectiveCue::to_json_value() const {
  JsonObject o;
  o.insert_or_assign("not_before", optional_timestamp_to_value(not_before));
  o.insert_or_assign("expires_at", optional_timestamp_to_value(expires_at));
  o.insert_or_assign("all_context_tags", string_list_to_value(all_context_tags));
  o.insert_or_assign("any_context_tags", string_list_to_value(any_context_tags));
  return JsonValue(std::move(o));
}

// ---------------------------------------------------------------------------
// ProspectiveIntention

JsonResult<ProspectiveIntention> ProspectiveIntention::deserialize(JsonReader& r) {
  ProspectiveIntention p;
  std::vector<bool> seen;
  HV_TRY(json_read_struct(r, kIntentionSpec, seen,
                          [&](std::size_t i, JsonReader& rr) -> JsonResult<void> {
                            switch (i) {
                              case 0:
                                return rr.read_string_field(p.description);
                              case 1: {
                                HV_TRY_ASSIGN(p.action, rr.read_value());
                                return {};
                              }
                              default: {
                                HV_TRY_ASSIGN(p.cue, ProspectiveCue::deserialize(rr));
                                return {};
                              }
                            }
                          }));
  // Description, action and cue are all required: an object with only the first two is refused,
  // even though the cue's own reader does not insist on its fields.
  if (auto missing = first_missing_field(seen, kIntentionFields)) {
    return unexpected(r.error(std::move(*missing)));
  }
  return p;
}

JsonResult<ProspectiveIntention> ProspectiveIntention::from_json_text(std::string_view text) {
  JsonReader r(text);
  HV_TRY_ASSIGN(ProspectiveIntention p, deserialize(r));
  HV_TRY(r.finish());
  return p;
}

JsonResult<ProspectiveIntention> ProspectiveIntention::from_json_value(const JsonValue& v) {
  ProspectiveIntention p;
  std::vector<bool> seen;
  HV_TRY(json_read_struct_value(v, kIntentionSpec, seen,
                                [&](std::size_t i, const JsonValue& fv) -> JsonResult<void> {
                                  switch (i) {
                                    case 0: {
                                      HV_TRY_ASSIGN(p.description, json_value_to_string(fv));
                                      return {};
                                    }
                                    case 1:
                                      // Any JSON type is accepted at this stage; validate is what
                                      // requires an object.
                                      p.action = fv;
                                      return {};
                                    default: {
                                      HV_TRY_ASSIGN(p.cue, ProspectiveCue::from_json_value(fv));
                                      return {};
                                    }
                                  }
                                }));
  if (auto missing = first_missing_field(seen, kIntentionFields)) {
    return unexpected(JsonError{std::move(*missing)});
  }
  return p;
}

JsonValue ProspectiveIntention::to_json_value() const {
  JsonObject o;
  o.insert_or_assign("description", JsonValue(description));
  o.insert_or_assign("action", action);
  o.insert_or_assign("cue", cue.to_json_value());
  return JsonValue(std::move(o));
}

// Returns the message of the first rule broken, so the order of the checks decides what a caller
// sees when several fail. The readers above do not call it; register_prospective does, before it
// writes.
Expected<void, std::string> ProspectiveIntention::validate() const {
  if (is_blank(description)) return unexpected(std::string("prospective description must not be empty"));
  if (!action.is_object()) return unexpected(std::string("prospective action must be a JSON object"));
  // Applies only when both times are set. Equal times pass, since only an expiry strictly before
  // the start is refused.
  if (cue.not_before && cue.expires_at && *cue.expires_at < *cue.not_before) {
    return unexpected(std::string("prospective expires_at must not precede not_before"));
  }
  // An expiry is not a cue: with only expires_at set, nothing says when the intention becomes
  // relevant, so it is refused. One not_before or one tag in either list is enough.
  if (!cue.not_before && cue.all_context_tags.empty() && cue.any_context_tags.empty()) {
    return unexpected(std::string("prospective memory requires a temporal or contextual cue"));
  }
  for (const auto* tags : {&cue.all_context_tags, &cue.any_context_tags}) {
    for (const std::string& tag : *tags) {
      if (is_blank(tag)) return unexpected(std::string("prospective context tags must not be empty"));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Registration

Result<EventId> register_prospective(StorageEngine& engine, ProspectiveRegistration request) {
  if (auto valid = request.intention.validate(); !valid) {
    return unexpected(OrviError::input_validation(std::move(valid.error())));
  }
  // Each evidence id must resolve within the request's tenant. The first that does not ends the
  // call before anything is written.
  for (const EventId& id : request.evidence) {
    if (!engine.get_scoped(id, request.tenant_id.view())) {
      return unexpected(OrviError::event_not_found(id));
    }
  }
  // Read once, so the relationships and the envelope carry the same timestamp.
  const HybridTimestamp now = engine.clock()->now();

  std::vector<MemoryRelationship> relationships;
  relationships.reserve(request.evidence.size());
  // Repeated evidence ids are not merged; each occurrence gets its own relationship. This has to
  // run before request.evidence is moved into the write below.
  for (const EventId& id : request.evidence) {
    relationships.push_back(role_relationship(id, now, "intention_basis"));
  }
  // The Task kind and kProspectiveSource given here are what prospective_intention later tests to
  // recognise the record; changing either on one side only would make stored intentions
  // unreadable.
  const EpistemicEnvelope envelope = typed_record_envelope(
      MemoryKind::Task, EpistemicStatus::Provisional, kProspectiveSource,
      request.intention.description, now, 1.0,
      JsonValue(JsonObject{{"biological_equivalence_claimed", false},
                           {"prospective_memory", true},
                           {"side_effect_free", true}}),
      std::move(relationships));

  // Stays valid to the end, because the moves below take other members of the request and leave
  // the intention in place.
  const ProspectiveIntention& intention = request.intention;
  JsonObject payload;
  // This complete copy is the one prospective_intention parses. The action, cue and description
  // members beside it repeat parts of it at the top level and are not consulted when reading back.
  payload.insert_or_assign(std::string(kProspectivePayloadKey), intention.to_json_value());
  payload.insert_or_assign("action", intention.action);
  payload.insert_or_assign("cue", intention.cue.to_json_value());
  payload.insert_or_assign("description", JsonValue(intention.description));
  payload.insert_or_assign("side_effect_executed", JsonValue(false));

  return engine.write_epistemic(request.tenant_id, request.scope, JsonValue(std::move(payload)),
                                envelope, std::move(request.actor), std::move(request.evidence),
                                std::move(request.idempotency_key));
}

// ---------------------------------------------------------------------------
// Reads

Result<ProspectiveIntention> prospective_intention(StorageEngine& engine, const EventId& id,
                                                   std::string_view tenant_id) {
  HV_TRY_ASSIGN(CausalRecord record, get_live_record(engine, id, tenant_id));
  HV_TRY_ASSIGN(std::optional<EpistemicEnvelope> envelope, record.epistemic_envelope());
  // Source alone would not be enough, because state transitions carry the same source; the payload
  // key checked next narrows it further.
  if (!envelope || envelope->source != kProspectiveSource || envelope->kind != MemoryKind::Task) {
    return unexpected(OrviError::input_validation("event is not a prospective intention"));
  }
  const JsonValue* stored = record.payload.find(kProspectivePayloadKey);
  if (stored == nullptr) {
    return unexpected(OrviError::input_validation("prospective intention payload is missing"));
  }
  auto intention = ProspectiveIntention::from_json_value(*stored);
  // A stored value that does not parse is reported as a serialization error, unlike the input
  // errors above, which concern the id the caller chose. The parsed intention is not validated
  // again.
  if (!intention) return unexpected(OrviError::serialization(std::move(intention.error())));
  return std::move(*intention);
}

// The state is not stored with the intention but derived on each call from the records that are
// its effects: the newest valid transition wins. Neither the clock nor the cue is consulted, so an
// expires_at in the past does not by itself give Expired; a transition naming that state has to
// exist.
Result<ProspectiveState> prospective_state(StorageEngine& engine, const EventId& id,
                                           std::string_view tenant_id) {
  // Called only for its errors. Without it, the id of some other record would fall through the
  // loop and be reported as Pending.
  HV_TRY(prospective_intention(engine, id, tenant_id));
  struct Entry {
    HybridTimestamp timestamp;
    EventId event_id;
    ProspectiveState state;
  };
  std::optional<Entry> newest;
  for (const EventId& effect_id : engine.effects_of_scoped(id, tenant_id)) {
    std::optional<CausalRecord> effect = engine.get(effect_id);
    // engine.get takes no tenant, so this check restores the tenant limit. It must also reject an
    // empty result, since `effect` is dereferenced right after.
    if (!live_in_tenant(effect, tenant_id)) continue;
    // An envelope that cannot be read fails the whole query, whereas a missing envelope, a foreign
    // source or an unknown state name just skips the record.
    HV_TRY_ASSIGN(std::optional<EpistemicEnvelope> envelope, effect->epistemic_envelope());
    if (!envelope || envelope->source != kProspectiveSource) continue;
    const JsonValue* member = effect->payload.find(kProspectiveStateMember);
    if (member == nullptr || !member->is_string()) continue;
    const std::optional<ProspectiveState> state = parse_prospective_state(*member->as_string());
    if (!state) continue;
    // A transition of another intention reaches this one when this one was
    // its evidence or context event; it says nothing about this one.
    if (const JsonValue* named = effect->payload.find("intention_event_id")) {
      if (const std::string* text = named->as_string()) {
        auto named_id = EventId::parse(*text);
        // Only a readable id that differs excludes the record. If the member is absent, not a
        // string or not parsable as an id, the transition still counts for this intention.
        if (named_id && *named_id != id) continue;
      }
    }
    const Entry e{effect->timestamp, effect->event_id, *state};
    // Ordered by timestamp, then by event id, so the answer does not depend on the order in which
    // the engine lists effects: of a claimed and a completed transition with equal timestamps, the
    // one with the larger id wins.
    if (!newest || std::tie(e.timestamp, e.event_id) > std::tie(newest->timestamp, newest->event_id)) {
      newest = e;
    }
  }
  return newest ? newest->state : ProspectiveState::Pending;
}

}  // namespace halvane
