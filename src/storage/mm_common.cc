/*
 * Builds the text and objects that typed memory records are assembled from, and answers two small
 * questions about stored ones. The builders read no clock: the caller passes one `now`, so an
 * envelope and the relationships handed to it can agree on their times. No state is shared, and no
 * call depends on an earlier one.
 */
#include "storage/mm_common.h"

namespace halvane {

std::string invalid_json_argument(std::string_view name, const JsonError& error) {
  std::string out = "invalid ";
  out += name;
  out += ": ";
  out += error.to_string();
  return out;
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
  // An envelope with an empty subject still wins; the id form is used only when there is no
  // envelope.
  if (envelope) return envelope->subject;
  return "event:" + id.to_string();
}

bool live_in_tenant(const std::optional<CausalRecord>& record, std::string_view tenant_id) {
  // The test for a stored record comes first, because the other two dereference it.
  return record && record->tenant_id.view() == tenant_id && !record->deleted_at;
}

}  // namespace halvane
