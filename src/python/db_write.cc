// HalvaneDB.write and HalvaneDB.write_epistemic.
#include "core/epistemic.h"
#include "python/convert.h"
#include "python/frame.h"
#include "python/methods.h"
#include "python/write_args.h"

namespace halvane::python {

namespace {

// Splits its checks around the release of the lock: argument extraction, the presence of tenant_id
// and the kinds fail at once, while the tenant, field and payload checks are reported from the
// final lambda so that a payload error can win.
PyObject* db_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The 0 makes every name optional for binding, because run_id comes first and has a default. A
  // missing tenant_id is therefore caught by hand below.
  static const Signature sig{"write",
                             {"run_id", "tenant_id", "mem_type", "scope", "payload", "tags",
                              "caused_by", "idempotency_key", "actor", "pack_id", "risk_score",
                              "importance_hint"},
                             0};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  WriteArgs w;
  if (!extract_write_args(f.args(), sig, w)) return nullptr;
  // An absent tenant_id is a ValueError; one that is present but malformed is an
  // InvalidTenantIdError, raised later through validate_tenant.
  if (!w.tenant_id) return raise_value_error("tenant_id is required");
  WriteHead head;
  // Runs before the payload is looked at, so a failure here is reported ahead of a bad payload.
  if (!parse_write_kinds(w, head)) return nullptr;
  // The payload is parsed and the record built with the interpreter lock
  // released, together with the engine work. The checks that come after the
  // payload's run here; their error is held until the payload is known to
  // parse, since a bad payload is the one reported.
  std::vector<EventId> parents;
  // Its destructor needs the interpreter lock. As a local of this function it is destroyed after
  // call() has taken the lock back, which also drops a held error that was never restored.
  HeldError later;
  // hold() takes the error out of the thread state, so no Python exception is pending while the
  // lock is released and the payload is parsed. The || stops at the first failing check, so at
  // most one error is held.
  if (!validate_tenant(*w.tenant_id) || !check_write_fields(w, parents)) later.hold();
  // Carries the parse error out of the unlocked section as plain C++ data, since a Python
  // exception cannot be created there.
  std::optional<JsonError> bad_payload;
  return f.call(
      label("write_auto"),
      [&](DatabaseHandle& h) -> Result<EventId> {
        auto payload = parse_write_payload(w);
        if (!payload) {
          bad_payload = std::move(payload).error();
          // An empty id is returned as a success on purpose. An error result would make call()
          // raise it under the "write_auto" label and skip the lambda below, which is where
          // bad_payload is turned into its own exception.
          return EventId{};
        }
        // Testing the held error only compares a pointer, so it needs no interpreter lock.
        // Returning here keeps a record with a failed check from reaching the engine.
        if (later) return EventId{};
        head.payload = std::move(*payload);
        return h.engine->write_auto(
            make_write_record(std::move(w), std::move(head), TenantId(std::move(*w.tenant_id)),
                              std::move(parents)));
      },
      [&](const EventId& id) -> PyObject* {
        // The order of these tests decides which error is seen. With tenant "a b" (a space is not
        // allowed) and a payload that does not parse, the payload error is raised and the held
        // tenant error is dropped; with a good payload, the same tenant gives
        // InvalidTenantIdError. The id is meaningful only when both tests are false.
        if (bad_payload) return raise_invalid_payload(*bad_payload);
        if (later) return later.restore();
        return event_id_to_str(id);
      });
}

// Unlike db_write, parses its JSON with the interpreter lock held and raises each failure on the
// spot, in the order tenant, scope, payload, envelope, parents. No error has to be held, and only
// the engine write runs unlocked.
PyObject* db_write_epistemic(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  // The first five names are required; caused_by and idempotency_key, at indexes 5 and 6, may be
  // omitted.
  static const Signature sig{"write_epistemic",
                             {"tenant_id", "scope", "payload_json", "envelope_json", "actor",
                              "caused_by", "idempotency_key"},
                             5};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string tenant, scope_text, payload_text, envelope_text, actor;
  std::optional<std::vector<std::string>> caused_by;
  std::optional<std::string> idempotency_key;
  if (!to_str(a, 0, tenant) || !to_str(a, 1, scope_text) || !to_str(a, 2, payload_text) ||
      !to_str(a, 3, envelope_text) || !to_str(a, 4, actor) || !to_opt_str_list(a, 5, caused_by) ||
      !to_opt_str(a, 6, idempotency_key)) {
    return nullptr;
  }
  if (!validate_tenant(tenant)) return nullptr;
  MemoryScope scope;
  if (!parse_scope(scope_text, scope)) return nullptr;
  // Checks only that the text is JSON. A value such as [1] passes this step; no test for an object
  // is made here.
  auto payload = parse_json(payload_text);
  if (!payload) return raise_value_error("invalid payload_json: " + payload.error().to_string());
  auto envelope = EpistemicEnvelope::from_json_text(envelope_text);
  if (!envelope) {
    return raise_value_error("invalid envelope_json: " + envelope.error().to_string());
  }
  std::vector<EventId> parents;
  // When caused_by is None, parents stays empty and the write goes on without causal parents.
  if (caused_by && !parse_event_id_list(*caused_by, parents)) return nullptr;
  return f.call(
      label("write_epistemic"),
      [&](DatabaseHandle& h) {
        // The locals are consumed by the moves, which is sound because call() runs this lambda a
        // single time.
        return h.engine->write_epistemic(TenantId(std::move(tenant)), scope, std::move(*payload),
                                         *envelope, std::move(actor), std::move(parents),
                                         std::move(idempotency_key));
      },
      [](const EventId& id) { return event_id_to_str(id); });
}

}  // namespace

// The None defaults in write's text signature are what a caller may omit, not the values used; the
// prose beneath states the effective ones. Keep both in step with the Signature lists in the
// functions above.
void add_write_methods(MethodTable& t) {
  t.push_back(fastcall(
      "write", db_write,
      "write($self, run_id=None, tenant_id=None, mem_type=None, scope=None, payload=None, "
      "tags=None, caused_by=None, idempotency_key=None, actor=None, pack_id=None, "
      "risk_score=None, importance_hint=None)\n--\n\n"
      "Writes one memory record and returns its event id.\n\n"
      "Only the payload keys text, summary, content and message are embedded: the\n"
      "first of them holding a non-blank string. A record without one has no vector;\n"
      "while any vector matches a recall query, it is found only through a tag\n"
      "filter, at similarity 0.\n"
      "The write is acknowledged once appended to the log; call sync() to make it\n"
      "survive a machine crash.\n\n"
      "`tenant_id` is required. Defaults: mem_type \"session\", scope \"workspace\",\n"
      "payload \"{}\" (JSON text), actor \"system\". `caused_by` lists the event ids of\n"
      "the record's causal parents; every entry must be an event id. `importance_hint`\n"
      "also sets the record's importance (otherwise 0.5).\n\n"
      "Allowed values: scope user, workspace, org or public_template; mem_type\n"
      "ephemeral, session, long_term, artifact, summary or hypothesis (both exact).\n"
      "A tenant id is 1 to 128 bytes of ASCII letters, digits, '_' and '-'. At most\n"
      "100 tags of 256 bytes, 64 causal parents (each a record stored here, of any\n"
      "tenant, soft-deleted ones too; an id never stored raises EventNotFoundError)\n"
      "and a 10 MiB payload. An importance_hint of 0.95 or more pins the record into\n"
      "every recall of its tenant. A repeated idempotency_key raises\n"
      "IdempotencyConflictError."));
  t.push_back(fastcall(
      "write_epistemic", db_write_epistemic,
      "write_epistemic($self, tenant_id, scope, payload_json, envelope_json, actor, "
      "caused_by=None, idempotency_key=None)\n--\n\n"
      "Writes a typed record: `payload_json` is a JSON object, `envelope_json` its\n"
      "epistemic envelope (kind, status, source, subject, observation time, confidence,\n"
      "validity, provenance, relationships). Every causal parent and relationship target\n"
      "must be a live record of the same tenant. Returns the new event id.\n\n"
      "Text that is not JSON, or an envelope of the wrong form (a missing key, a value\n"
      "of the wrong type, an unknown name), raises ValueError \"invalid payload_json: ...\"\n"
      "or \"invalid envelope_json: ...\"; a payload that is JSON but not an object, or\n"
      "an envelope that breaks a rule (a blank source or subject, a confidence outside\n"
      "[0, 1]), raises InputValidationError.\n\n"
      "The payload is embedded as write's is (keys text, summary, content, message);\n"
      "the write is acknowledged once appended to the log; sync() makes it survive a\n"
      "machine crash."));
}

}  // namespace halvane::python
