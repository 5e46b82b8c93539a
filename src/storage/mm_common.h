// Helpers shared by the memory-management services (retention, intentions,
// hypotheses, working context, metamemory): reading a per-call policy from
// JSON text, the "invalid <name>: <message>" text of a refused JSON argument,
// and the parts of the typed records these services write (one clock reading
// for every time of the envelope, derived_from relationships naming a role,
// the subject of a record).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/epistemic.h"
#include "core/json.h"
#include "core/record.h"
#include "core/types.h"

namespace halvane {

// Reads a per-call policy from a whole text: either an object that carries
// every field of `spec` (other keys skipped, a repeated key refused, the
// first missing field in declaration order reported), or the array of all
// field values in declaration order. Only white space may follow the value.
// `read_field(index, reader)` reads one field's value and returns
// JsonResult<void>. Give `spec.min_array_len` = the number of fields.
template <class F>
JsonResult<void> read_policy_json(std::string_view text, const JsonStructSpec& spec,
                                  F&& read_field) {
  JsonReader r(text);
  std::uint64_t seen = 0;
  HV_TRY(json_read_struct(r, spec, seen, std::forward<F>(read_field)));
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (((seen >> i) & 1u) == 0) return unexpected(r.error(json_msg_missing_field(spec.fields[i])));
  }
  HV_TRY(r.finish());
  return {};
}

// "invalid <name>: <the reader's message>" (the ValueError text of a JSON
// argument that does not read).
std::string invalid_json_argument(std::string_view name, const JsonError& error);

// A relationship of kind derived_from to `target`, asserted at `now`, with
// the metadata {"role": role}.
MemoryRelationship role_relationship(const EventId& target, HybridTimestamp now,
                                     std::string_view role);

// The envelope of a lifecycle or receipt record: the given kind, status,
// source, subject and confidence, observed_at and valid_from both `now`, no
// valid_until.
EpistemicEnvelope typed_record_envelope(MemoryKind kind, EpistemicStatus status,
                                        std::string_view source, std::string subject,
                                        HybridTimestamp now, double confidence,
                                        JsonValue provenance,
                                        std::vector<MemoryRelationship> relationships);

// The subject a record is known by: its envelope's subject, or "event:"
// followed by its id when it has no envelope.
std::string record_subject(const EventId& id, const std::optional<EpistemicEnvelope>& envelope);

// Whether the record is stored, belongs to the tenant (byte comparison) and
// carries no deletion time.
bool live_in_tenant(const std::optional<CausalRecord>& record, std::string_view tenant_id);

}  // namespace halvane
