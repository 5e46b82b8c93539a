// Helpers shared by the memory-management services (retention, intentions,
// hypotheses, working context, metamemory): reading a per-call policy or
// another JSON document from text, the "invalid <name>: <message>" text of a
// refused JSON argument, reading a live record of a tenant, and the parts of
// the typed records these services write (one clock reading for every time
// of the envelope, derived_from relationships naming a role, the subject of
// a record).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/epistemic.h"
#include "core/error.h"
#include "core/json.h"
#include "core/record.h"
#include "core/types.h"

namespace halvane {

class StorageEngine;

// After json_read_struct: "missing field `f`" for the first field, in
// declaration order, that was not given and whose bit is not set in
// `optional_mask`.
JsonResult<void> require_struct_fields(const JsonReader& r, std::uint64_t seen,
                                       std::span<const std::string_view> fields,
                                       std::uint64_t optional_mask = 0);

// Reads a document of the fields of `spec` from a whole text: either an
// object (other keys skipped, a repeated key refused, the first missing
// field in declaration order whose bit is not set in `optional_mask`
// reported), or the array of the field values in declaration order. Only
// white space may follow the value. `read_field(index, reader)` reads one
// field's value and returns JsonResult<void>.
template <class F>
JsonResult<void> read_struct_json(std::string_view text, const JsonStructSpec& spec,
                                  std::uint64_t optional_mask, F&& read_field) {
  JsonReader r(text);
  std::uint64_t seen = 0;
  HV_TRY(json_read_struct(r, spec, seen, std::forward<F>(read_field)));
  HV_TRY(require_struct_fields(r, seen, spec.fields, optional_mask));
  HV_TRY(r.finish());
  return {};
}

// Reads a per-call policy from a whole text: an object that carries every
// field of `spec`, or the array of all field values (read_struct_json with
// no optional field). Give `spec.min_array_len` = the number of fields.
template <class F>
JsonResult<void> read_policy_json(std::string_view text, const JsonStructSpec& spec,
                                  F&& read_field) {
  return read_struct_json(text, spec, 0, std::forward<F>(read_field));
}

// The first field of `fields` whose entry in `seen` (as the vector form of
// json_read_struct fills it) is false, as a missing-field message.
std::optional<std::string> first_missing_field(const std::vector<bool>& seen,
                                               std::span<const std::string_view> fields);

// A JSON array of strings from a value (a null or any other non-array is a
// type error, like the text reader's).
JsonResult<std::vector<std::string>> string_list_from_value(const JsonValue& v);

// Reads an optional event id (null or any UUID text) at the reader.
JsonResult<std::optional<EventId>> read_optional_event_id(JsonReader& r);

// "invalid <name>: <the reader's message>" (the ValueError text of a JSON
// argument that does not read).
std::string invalid_json_argument(std::string_view name, const JsonError& error);

// A relationship of kind derived_from to `target`, asserted at `now`, with
// the metadata {"role": role}.
MemoryRelationship role_relationship(const EventId& target, HybridTimestamp now,
                                     std::string_view role);

// One derived_from relationship per parent, in order, with the role
// `goal_role` for the goal and `other_role` for the others.
std::vector<MemoryRelationship> role_relationships(const std::vector<EventId>& parents,
                                                   const std::optional<EventId>& goal,
                                                   std::string_view goal_role,
                                                   std::string_view other_role,
                                                   HybridTimestamp now);

// The causal parents of a receipt over a goal and the records it covers:
// the goal first when there is one, then each covered id once, in the given
// order, as many as a record may name as parents (the engine's
// max_causal_parents). The receipt's payload lists every covered id, so a
// receipt over more records than fit still says what it covers; its parents
// and relationships name the goal and the first of them.
std::vector<EventId> receipt_parents(const StorageEngine& engine,
                                     const std::optional<EventId>& goal,
                                     std::span<const EventId> covered);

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

// Whether the record carries `tag`.
bool has_tag(const CausalRecord& r, std::string_view tag);

// Whether a record's payload member `key` is a string naming an id other
// than `expected` (a record made for another hypothesis or proposal).
bool names_other(const CausalRecord& r, std::string_view key, const EventId& expected);

// A live record of the tenant (present, same tenant byte for byte, no
// tombstone) read with StorageEngine::get, else EventNotFound naming `id`.
Result<CausalRecord> get_live_record(StorageEngine& engine, const EventId& id,
                                     std::string_view tenant_id);

// Whether `error` is the EventNotFound naming `id` that a read of a record
// listed earlier (by a scan or an id list) gives when the record was deleted
// after the listing: the error names `id` and `id` is no longer a live record
// of the tenant.
bool deleted_since_listed(StorageEngine& engine, const OrviError& error, const EventId& id,
                          std::string_view tenant_id);

// The result of `read`, a read of the listed record `id`, for a read-only
// call that answers from what is left: nothing when the record was deleted
// since it was listed (deleted_since_listed), else the read's value or its
// error unchanged.
template <class T>
Result<std::optional<T>> unless_deleted_since_listed(StorageEngine& engine, const EventId& id,
                                                     std::string_view tenant_id, Result<T> read) {
  if (read) return std::optional<T>(std::move(*read));
  if (deleted_since_listed(engine, read.error(), id, tenant_id)) return std::optional<T>();
  return unexpected(std::move(read.error()));
}

}  // namespace halvane
