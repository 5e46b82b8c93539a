// The loosely typed arguments of HalvaneDB.write and Session.write, and the
// record they build.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "python/args.h"

namespace halvane::python {

struct WriteArgs {
  std::optional<std::string> tenant_id;  // HalvaneDB.write only
  std::optional<std::string> run_id, mem_type, scope, idempotency_key, actor, pack_id;
  // The payload str's own UTF-8 text (no copy): valid while the call holds
  // its arguments, with or without the interpreter lock.
  std::optional<std::string_view> payload;
  std::optional<std::vector<std::string>> tags, caused_by;
  std::optional<double> risk_score, importance_hint;
};

// Reads the write arguments that the signature names, in its order.
bool extract_write_args(const BoundArgs& a, const Signature& sig, WriteArgs& out);

// Scope, memory type and payload after their defaults ("workspace",
// "session", "{}"), checked in that order: ValueError "Invalid scope: {}",
// "Invalid mem_type: {}", "Invalid JSON payload: {}".
struct WriteHead {
  MemoryScope scope = MemoryScope::Workspace;
  MemoryType mem_type = MemoryType::Session;
  JsonValue payload;
};
bool parse_write_head(const WriteArgs& w, WriteHead& out);

// parse_write_head in two steps, for a caller that parses the payload with
// the interpreter lock released: scope and memory type (raising as above),
// then the payload, which touches no Python object; its error is raised
// later by raise_invalid_payload (returns nullptr).
bool parse_write_kinds(const WriteArgs& w, WriteHead& out);
JsonResult<JsonValue> parse_write_payload(const WriteArgs& w);
PyObject* raise_invalid_payload(const JsonError& error);

// The new record of `tenant` with the optional fields set. Refuses, with
// ValueError, a risk score or importance hint that is NaN or infinite and a
// causal parent that is not an event id ("Invalid event_id: {}"): a parent
// the caller named is never dropped silently.
bool build_write_record(const WriteArgs& w, WriteHead head, TenantId tenant, CausalRecord& out);
// build_write_record in two steps: the checks (raising as above; the
// parents parsed into `parents`), then the record, which touches no Python
// object and may be built with the interpreter lock released.
bool check_write_fields(const WriteArgs& w, std::vector<EventId>& parents);
// Takes the texts and lists out of `w`.
CausalRecord make_write_record(WriteArgs&& w, WriteHead head, TenantId tenant,
                               std::vector<EventId> parents);

}  // namespace halvane::python
