/*
 * Builds and checks the parts that typed memory records are made of, keeping no state between
 * calls. The JSON functions report the first absent field, convert lists and optional ids, and
 * word a refusal. For a record to be written, receipt_parents picks the parent ids,
 * role_relationships can turn such a list into relationships, and typed_record_envelope takes
 * those in. For reading, get_live_record and deleted_since_listed both rest on live_in_tenant, so
 * they agree on what counts as live.
 */
#include "typed_records/typed_records.h"

#include <algorithm>

#include "engine/engine.h"

namespace halvane {

std::string invalid_json_argument(std::string_view name, const JsonError& error) {
  std::string out = "invalid ";
  out += name;
  out += ": ";
  out += error.to_string();
  return out;
}

JsonResult<void> require_struct_fields(const JsonReader& r, std::uint64_t seen,
                                       std::span<const std::string_view> fields,
                                       std::uint64_t optional_mask) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Bit i of both masks stands for fields[i], so `fields` can hold at most 64 names. With three
    // fields, seen = 0b001 and optional_mask = 0b010, the loop passes 0 and 1 and reports
    // fields[2].
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (!(seen & bit) && !(optional_mask & bit)) {
      return unexpected(r.error(json_msg_missing_field(fields[i])));
    }
  }
  return {};
}

std::optional<std::string> first_missing_field(const std::vector<bool>& seen,
                                               std::span<const std::string_view> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // `seen` is indexed unchecked, so it must have at least as many entries as `fields`.
    if (!seen[i]) return json_msg_missing_field(fields[i]);
  }
  return std::nullopt;
}

JsonResult<std::vector<std::string>> string_list_from_value(const JsonValue& v) {
  const JsonArray* a = v.as_array();
  if (a == nullptr) return unexpected(JsonError{json_msg_invalid_type(json_describe(v), "a sequence")});
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const JsonValue& item : *a) {
    // An element that json_value_to_string refuses ends the call with its error: the caller gets
    // the whole list or none of it.
    HV_TRY_ASSIGN(std::string s, json_value_to_string(item));
    out.push_back(std::move(s));
  }
  return out;
}

JsonResult<std::optional<EventId>> read_optional_event_id(JsonReader& r) {
  // Null has to be ruled out first, since what follows is read as an id.
  HV_TRY_ASSIGN(bool is_null, r.read_null());
  if (is_null) return std::optional<EventId>();
  HV_TRY_ASSIGN(EventId id, EventId::deserialize(r));
  return std::optional<EventId>(id);
}

MemoryRelationship role_relationship(const EventId& target, HybridTimestamp now,
                                     std::string_view role) {
  MemoryRelationship rel;
  rel.kind = RelationshipKind::DerivedFrom;
  rel.target = target;
  rel.asserted_at = now;
  JsonObject metadata;
  metadata.insert_or_assign("role", JsonValue(role));
  rel.metadata = JsonValue(std::move(metadata));
  return rel;
}

std::vector<MemoryRelationship> role_relationships(const std::vector<EventId>& parents,
                                                   const std::optional<EventId>& goal,
                                                   std::string_view goal_role,
                                                   std::string_view other_role,
                                                   HybridTimestamp now) {
  std::vector<MemoryRelationship> out;
  out.reserve(parents.size());
  for (const EventId& p : parents) {
    // The goal is recognised by value, wherever it stands in `parents`; without a goal every
    // parent gets `other_role`.
    out.push_back(role_relationship(p, now, goal && *goal == p ? goal_role : other_role));
  }
  return out;
}

std::vector<EventId> receipt_parents(const StorageEngine& engine,
                                     const std::optional<EventId>& goal,
                                     std::span<const EventId> covered) {
  const std::uint64_t limit = engine.config().max_causal_parents;
  std::vector<EventId> parents;
  // With a limit of 3, a goal G and covered ids A, G, A, B, C, the result is G, A, B: repeats are
  // skipped and the loop stops before C. A limit of 0 leaves out even the goal.
  if (goal && limit > 0) parents.push_back(*goal);
  for (const EventId& id : covered) {
    if (parents.size() >= limit) break;
    if (std::find(parents.begin(), parents.end(), id) == parents.end()) parents.push_back(id);
  }
  return parents;
}

EpistemicEnvelope typed_record_envelope(MemoryKind kind, EpistemicStatus status,
                                        std::string_view source, std::string subject,
                                        HybridTimestamp now, double confidence,
                                        JsonValue provenance,
                                        std::vector<MemoryRelationship> relationships) {
  EpistemicEnvelope env;
  env.kind = kind;
  env.status = status;
  env.source = std::string(source);
  env.subject = std::move(subject);
  env.observed_at = now;
  env.confidence = confidence;
  env.validity = ValidityWindow{now, std::nullopt};
  env.provenance = std::move(provenance);
  env.relationships = std::move(relationships);
  return env;
}

std::string record_subject(const EventId& id, const std::optional<EpistemicEnvelope>& envelope) {
  if (envelope) return envelope->subject;
  return "event:" + id.to_string();
}

bool live_in_tenant(const std::optional<CausalRecord>& record, std::string_view tenant_id) {
  return record && record->tenant_id.view() == tenant_id && !record->deleted_at;
}

bool has_tag(const CausalRecord& r, std::string_view tag) {
  return std::find(r.tags.begin(), r.tags.end(), tag) != r.tags.end();
}

bool names_other(const CausalRecord& r, std::string_view key, const EventId& expected) {
  const JsonValue* v = r.payload.find(key);
  // A missing member, a non-string or text that is no id counts as naming nothing, so false does
  // not mean that the record names `expected`.
  if (v == nullptr || !v->is_string()) return false;
  auto id = EventId::parse(*v->as_string());
  return id && *id != expected;
}

Result<CausalRecord> get_live_record(StorageEngine& engine, const EventId& id,
                                     std::string_view tenant_id) {
  std::optional<CausalRecord> record = engine.get(id);
  // Another tenant's record gives the same error as an unknown id, so the caller cannot tell the
  // two apart.
  if (!live_in_tenant(record, tenant_id)) return unexpected(OrviError::event_not_found(id));
  return std::move(*record);
}

bool deleted_since_listed(StorageEngine& engine, const OrviError& error, const EventId& id,
                          std::string_view tenant_id) {
  const auto* missing = error.get_if<OrviError::EventNotFound>();
  // The record is read again only when the error names this very id; a record that is live by then
  // makes the answer false, and the error stands.
  return missing != nullptr && missing->event_id == id && !live_in_tenant(engine.get(id), tenant_id);
}

}  // namespace halvane
