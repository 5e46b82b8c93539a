// The lifecycle of claims: soft deletion, supersession, current-head
// resolution, controlled reconsolidation, revocation, and the subject-aware
// epistemic recall over current typed records.
#include <string>

#include "core/epistemic.h"
#include "python/convert.h"
#include "python/frame.h"
#include "python/methods.h"
#include "working_context/epistemic_recall.h"
#include "skills/reconsolidate.h"
#include "retention/revoke.h"

namespace halvane::python {

namespace {

// The decimal wall-clock milliseconds of an operation's time, as str.
PyObject* wall_ms_text(const HybridTimestamp& t) { return new_str(std::to_string(t.wall_ms)); }

PyObject* db_soft_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  // The index given to the converters below is the position in this list of names. The final 1
  // makes event_id required.
  static const Signature sig{"soft_delete", {"event_id"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  EventId id;
  if (!to_event_id(f.args(), 0, id)) return nullptr;
  // The engine gives back a timestamp, of which the caller receives only wall_ms as decimal text:
  // a wall_ms of 1700000000000 becomes "1700000000000". This is not the packed form used by the
  // write_ts_packed keys, so the two must not be compared.
  return f.call(runtime_prefix("Soft delete failed: "),
                [&](DatabaseHandle& h) { return h.engine->soft_delete(id); }, wall_ms_text);
}

PyObject* db_supersede(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  static const Signature sig{"supersede", {"old_event_id", "by_event_id"}, 2};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string old_text, by_text;
  // Both ids have the same type, so swapping them in the engine call would compile and reverse the
  // supersession. The first is the record that gives way, the second is its successor.
  EventId old_id, by_id;
  // Both arguments must be str before either is parsed as an id. With a malformed old_event_id and
  // a by_event_id of the wrong type, the caller sees the error about the type.
  if (!to_str(f.args(), 0, old_text) || !to_str(f.args(), 1, by_text)) return nullptr;
  if (!parse_event_id(old_text, old_id) || !parse_event_id(by_text, by_id)) return nullptr;
  // No tenant is passed here. Any relation required between the two records is for the engine to
  // judge, and a failure comes back through f.call under this prefix.
  return f.call(runtime_prefix("Supersede failed: "),
                [&](DatabaseHandle& h) { return h.engine->supersede(old_id, by_id); },
                wall_ms_text);
}

PyObject* db_resolve_current_head(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static const Signature sig{"resolve_current_head", {"event_id", "tenant_id"}, 2};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string tenant;
  EventId id;
  // Converts and checks both arguments in one step; 0 and 1 are their positions in sig. On success
  // id and tenant are filled, and only then is tenant moved into its typed form.
  if (!to_event_id_and_tenant(f.args(), 0, 1, id, tenant)) return nullptr;
  const TenantId t(std::move(tenant));
  return f.call(
      label("resolve_current_head"),
      [&](DatabaseHandle& h) { return h.engine->resolve_current_head(id, t); },
      [](const CurrentHeadResolution& r) {
        // The ids become strings, singly or as lists, so a Python caller can pass them straight
        // back to other methods. chain is copied in the order in which the engine returns it.
        DictBuilder d;
        d.set("requested", event_id_to_str(r.requested));
        d.set("current_head", event_id_to_str(r.current_head));
        d.set("chain", event_ids_to_strings(r.chain));
        d.set_str("tenant_id", r.tenant_id.value);
        d.set("supporting_evidence", event_ids_to_strings(r.supporting_evidence));
        d.set("dissent", event_ids_to_strings(r.dissent));
        return d.finish();
      });
}

PyObject* db_reconsolidate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  // Six of the seven names are required, so evidence has to be passed although it is a list. Only
  // idempotency_key may be left out.
  static const Signature sig{"reconsolidate",
                             {"event_id", "tenant_id", "payload_json", "envelope_json",
                              "evidence", "actor", "idempotency_key"},
                             6};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string id_text, tenant, payload_text, envelope_text, actor;
  std::vector<std::string> evidence_text;
  std::optional<std::string> idempotency_key;
  if (!to_str(a, 0, id_text) || !to_str(a, 1, tenant) || !to_str(a, 2, payload_text) ||
      !to_str(a, 3, envelope_text) || !to_str_list(a, 4, evidence_text) ||
      !to_str(a, 5, actor) || !to_opt_str(a, 6, idempotency_key)) {
    return nullptr;
  }
  // Filled in two stages. The id and the evidence are parsed straight into it, while the other
  // parts stay in locals until the checks have passed. A failed check simply drops the half-filled
  // request, and the engine is not called.
  ReconsolidationRequest req;
  if (!parse_event_id(id_text, req.event_id) || !validate_tenant(tenant)) return nullptr;
  // The payload may be any JSON value that parses; its shape is not examined here. It is parsed
  // before the envelope, so when both texts are bad the error names payload_json.
  auto payload = parse_json(payload_text);
  if (!payload) return raise_value_error("invalid payload_json: " + payload.error().to_string());
  // Decoding goes through the envelope type itself and not the plain JSON parser, so the error may
  // concern the envelope's content as well as its syntax. The envelope's kind is not compared with
  // anything in this function.
  auto envelope = EpistemicEnvelope::from_json_text(envelope_text);
  if (!envelope) {
    return raise_value_error("invalid envelope_json: " + envelope.error().to_string());
  }
  if (!parse_event_id_list(evidence_text, req.evidence)) return nullptr;
  // The moves start only after the last check, since the locals are spent afterwards. An absent
  // idempotency_key stays absent and is not turned into an empty text.
  req.tenant_id = TenantId(std::move(tenant));
  req.payload = std::move(*payload);
  req.envelope = std::move(*envelope);
  req.actor = std::move(actor);
  req.idempotency_key = std::move(idempotency_key);
  // The whole request is moved into the operation, which can therefore run only once. The
  // converter works from the result alone and does not read req again.
  return f.call(
      label("reconsolidate"),
      [&](DatabaseHandle& h) { return reconsolidate(*h.engine, std::move(req)); },
      [](const ReconsolidationResult& r) {
        DictBuilder d;
        d.set("requested", event_id_to_str(r.requested));
        d.set("previous_head", event_id_to_str(r.previous_head));
        d.set("replacement", event_id_to_str(r.replacement));
        d.set("evidence", event_ids_to_strings(r.evidence));
        d.set_str("tenant_id", r.tenant_id.value);
        return d.finish();
      });
}

PyObject* db_revoke(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"revoke", {"event_id"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  EventId id;
  if (!to_event_id(f.args(), 0, id)) return nullptr;
  // The certificate is turned into a plain dict, key by key. at_ms is a number here, whereas
  // soft_delete and supersede return their times as text. digest is a full unsigned 64-bit value:
  // Python holds it exactly, but a consumer that stores numbers as doubles would round values
  // above 2^53.
  return f.call(runtime_prefix("Revoke failed: "),
                [&](DatabaseHandle& h) { return revoke(*h.engine, id); },
                [](const RevocationCertificate& c) {
                  DictBuilder d;
                  d.set("revoked", event_id_to_str(c.revoked));
                  d.set("closure", event_ids_to_strings(c.closure));
                  d.set("tombstoned", event_ids_to_strings(c.tombstoned));
                  d.set_u64("residual_direct_references", c.residual_direct_references);
                  d.set_u64("at_ms", c.at_ms);
                  d.set_u64("digest", c.digest);
                  return d.finish();
                });
}

PyObject* db_recall_epistemic(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const Signature sig{
      "recall_epistemic", {"cue", "tenant_id", "subject", "kind", "top_k", "budget_tokens"}, 2};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  // Starts with the request type's own initial values, and top_k and budget_tokens keep them
  // unless given. The docstring in the method table announces 10 and 4000 for these, so a change
  // in either place has to be made in the other.
  EpistemicRecallRequest q;
  std::string tenant;
  std::optional<std::string> kind_text;
  // The cue, the subject and the two limits are converted straight into the request; only the
  // tenant and the kind go through locals, because they need checking first. given() is false for
  // None as well as for a missing argument, so top_k=None means the default.
  if (!to_str(a, 0, q.cue) || !to_str(a, 1, tenant) || !to_opt_str(a, 2, q.subject) ||
      !to_opt_str(a, 3, kind_text) || (a.given(4) && !to_u64(a, 4, q.top_k)) ||
      (a.given(5) && !to_u64(a, 5, q.budget_tokens))) {
    return nullptr;
  }
  if (!validate_tenant(tenant)) return nullptr;
  if (kind_text) {
    // An unknown name yields an empty value, which is turned into ValueError instead of being
    // passed on; otherwise a misspelt kind would look the same as no kind at all.
    q.kind = enum_from_name<MemoryKind>(*kind_text);
    if (!q.kind) return raise_value_error("Invalid memory kind: " + *kind_text);
  }
  q.tenant_id = TenantId(std::move(tenant));
  return f.call(
      label("recall_epistemic"),
      [&](DatabaseHandle& h) -> Result<std::string> {
        HV_TRY_ASSIGN(EpistemicRecallReport report, recall_epistemic(*h.engine, q));
        return report.to_json();
      },
      [](const std::string& json) { return new_str(json); });
}

}  // namespace

// Adds one entry per method to the shared table. The Python name appears here and again in the
// Signature inside the function, and the two must stay equal.
void add_lifecycle_methods(MethodTable& t) {
  t.push_back(fastcall(
      "soft_delete", db_soft_delete,
      "soft_delete($self, event_id)\n--\n\n"
      "Soft-delete a memory by event id: it is marked deleted (left out of recall and\n"
      "query results) while its place in the causal chain is kept for audit. Returns\n"
      "the record's deletion time, wall-clock milliseconds as str. A record already\n"
      "deleted stays as it is and keeps its first deletion time, which is returned."));
  t.push_back(fastcall(
      "supersede", db_supersede,
      "supersede($self, old_event_id, by_event_id)\n--\n\n"
      "Mark `old_event_id` as superseded by `by_event_id` (a record of the same\n"
      "tenant). The old record is retained but demoted from current-truth recall; it\n"
      "still surfaces in recall as of times before `by_event_id` was written: the\n"
      "supersession counts from its successor's write time, not from this call, so\n"
      "a recall as of a time between that write and this call leaves it out.\n"
      "Returns the supersession time in milliseconds, as str."));
  t.push_back(fastcall(
      "resolve_current_head", db_resolve_current_head,
      "resolve_current_head($self, event_id, tenant_id)\n--\n\n"
      "Resolve a claim to its deterministic current head while retaining the ordered\n"
      "supersession lineage, the head's supporting evidence and the dissent. The\n"
      "resolution is tenant-scoped and fails on dangling, cyclic or cross-tenant\n"
      "authority chains."));
  t.push_back(fastcall(
      "reconsolidate", db_reconsolidate,
      "reconsolidate($self, event_id, tenant_id, payload_json, envelope_json, evidence, "
      "actor, idempotency_key=None)\n--\n\n"
      "Atomically write one immutable correction episode that cites the retrieved\n"
      "current claim and new evidence. `envelope_json` must decode to a validated\n"
      "epistemic envelope with kind \"correction\"; the correction becomes the claim's\n"
      "new current head."));
  t.push_back(fastcall(
      "revoke", db_revoke,
      "revoke($self, event_id)\n--\n\n"
      "Revoke a belief and its direct derivations (soft deletion), returning a\n"
      "revocation certificate as a dict with the keys revoked, closure, tombstoned,\n"
      "residual_direct_references, at_ms and digest."));
  t.push_back(fastcall(
      "recall_epistemic", db_recall_epistemic,
      "recall_epistemic($self, cue, tenant_id, subject=None, kind=None, top_k=10, "
      "budget_tokens=4000)\n--\n\n"
      "0.2.14 subject-aware episodic recall. Returns a JSON report containing\n"
      "ranked current episodes, per-result explanations, coverage, and\n"
      "missing/ambiguous-context warnings."));
}

}  // namespace halvane::python
