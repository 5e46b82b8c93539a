// Hypotheses (predictions resolved against outcomes) and adaptation
// proposals (changes waiting for a human decision).
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "python/convert.h"
#include "python/frame.h"
#include "python/methods.h"
#include "hypotheses/adaptation.h"
#include "hypotheses/hypotheses.h"
#include "typed_records/typed_records.h"

namespace halvane::python {

namespace {

// Gives a new reference: a Python float, or None when there is no value. None keeps a missing
// confidence apart from a stored 0.0. Both pending lists use it for their confidence key.
PyObject* opt_float(const std::optional<double>& v) {
  if (v) return PyFloat_FromDouble(*v);
  Py_RETURN_NONE;
}

// Gives the timestamp as one unsigned integer in its packed form, the same form in which
// write_ts_packed is reported, so a caller can compare the two numbers directly. A missing
// deadline becomes None, not 0.
PyObject* opt_packed(const std::optional<HybridTimestamp>& t) {
  if (t) return PyLong_FromUnsignedLongLong(t->to_packed());
  Py_RETURN_NONE;
}

// {"found": bool, "status": text or None}.
PyObject* status_dict(std::optional<std::string_view> status) {
  DictBuilder d;
  // Both keys are set on either path, so a Python caller can read "status" without testing "found"
  // first. An unknown id gives {"found": False, "status": None}; a known pending one gives
  // {"found": True, "status": "pending"}.
  d.set_bool("found", status.has_value());
  if (status) {
    d.set_str("status", *status);
  } else {
    // The builder is handed a new reference here, as it is with the fresh objects that other
    // callers pass to set, so None needs a reference of its own.
    d.set("status", Py_NewRef(Py_None));
  }
  return d.finish();
}

// A str argument that may be left out (its default applies) but not given
// as None.
bool to_str_or_default(const BoundArgs& a, std::size_t i, std::string& out) {
  // A null slot means the argument was left out, and then out is not touched: the caller must fill
  // it with the default beforehand. With scope_text preset to "workspace", a call without scope
  // keeps that text, while a given str replaces it.
  return a[i] == nullptr || to_str(a, i, out);
}

// The body of the `*_status(id)` methods: `lookup(engine, id)` gives an
// optional status, `name_of` its text.
template <class Lookup, class NameOf>
PyObject* status_of_id(PyObject* self, const Signature& sig, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames, Lookup lookup, NameOf name_of) {
  // Frame binds the call's arguments to the names in sig. When it tests false the method returns
  // null, which by CPython's convention means that a Python exception is already set, so nothing
  // more may be raised here.
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  EventId id;
  if (!to_event_id(f.args(), 0, id)) return nullptr;
  // The lookup runs directly and not through f.call, so this body needs its own catch. A C++
  // exception must not unwind into the interpreter's C frames; the handler turns it into a Python
  // exception instead.
  try {
    const auto s = lookup(*f.native().engine, id);
    // The status is dereferenced only when present. The view made from the name is used up within
    // this one full expression, so it stays valid even if name_of returns a temporary string.
    // Splitting the line into separate statements would lose that guarantee.
    return status_dict(s ? std::optional<std::string_view>(name_of(*s)) : std::nullopt);
  } catch (...) {
    return raise_from_current_exception();
  }
}

// The body of the `list_pending_*(tenant_id, limit=10000)` methods:
// `list(engine, tenant, limit)` gives the items, `to_dict` converts one.
template <class List, class ToDict>
PyObject* list_pending(PyObject* self, const Signature& sig, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames, List list, ToDict to_dict) {
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string tenant;
  // The default holds only while the slot for limit is null, that is, when the argument is left
  // out. An explicit None is not a null slot and goes to to_u64 like any other value.
  std::uint64_t limit = 10'000;
  // The conversions run left to right and stop at the first failure, so the exception that one set
  // is not overwritten by the next. The tenant's content is checked only afterwards, so a limit of
  // the wrong type is reported before a malformed tenant id.
  if (!to_str(f.args(), 0, tenant) || (f.args()[1] != nullptr && !to_u64(f.args(), 1, limit))) {
    return nullptr;
  }
  if (!validate_tenant(tenant)) return nullptr;
  try {
    // The engine call and the building of the Python list both sit inside the try, so an exception
    // from either is turned into a Python one. The item converter is the caller's lambda and gives
    // one dict per item.
    return new_list_of(list(*f.native().engine, tenant, static_cast<std::size_t>(limit)),
                       to_dict);
  } catch (...) {
    return raise_from_current_exception();
  }
}

// ---------------------------------------------------------------------------
// Hypotheses

PyObject* db_write_hypothesis(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  // Built once, on the first call, and then shared by later ones. The order of the names fixes the
  // indexes used below (0 is tenant_id, 5 is confidence), and the trailing 2 is how many of them
  // are required. Inserting a name in the middle means renumbering the conversions.
  static const Signature sig{"write_hypothesis",
                             {"tenant_id", "prediction", "expected_outcome_json", "scope",
                              "resolution_deadline_packed", "confidence"},
                             2};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  // These initial texts are the real defaults; the docstring in the method table only repeats
  // them. They pass through the same parsers as given values, so leaving out expected_outcome_json
  // stores an empty JSON object, not a null.
  std::string tenant, prediction, outcome_text = "{}", scope_text = "workspace";
  std::optional<std::uint64_t> deadline;
  std::optional<double> confidence;
  if (!to_str(a, 0, tenant) || !to_str(a, 1, prediction) ||
      !to_str_or_default(a, 2, outcome_text) || !to_str_or_default(a, 3, scope_text) ||
      !to_opt_u64(a, 4, deadline) || !to_opt_f64(a, 5, confidence)) {
    return nullptr;
  }
  HypothesisRequest req;
  // The checks from here on look at content, after the argument types have passed: first scope,
  // then JSON, then tenant. The order decides which error a caller sees when several arguments are
  // bad, and nothing has reached the engine until they are done.
  if (!parse_scope(scope_text, req.scope)) return nullptr;
  auto outcome = parse_json(outcome_text);
  if (!outcome) {
    return raise_value_error(invalid_json_argument("expected_outcome_json", outcome.error()));
  }
  // This must come before the move on the next line, because afterwards tenant no longer holds a
  // usable value.
  if (!validate_tenant(tenant)) return nullptr;
  req.tenant_id = TenantId(std::move(tenant));
  req.prediction = std::move(prediction);
  req.expected_outcome = std::move(*outcome);
  req.resolution_deadline_packed = deadline;
  req.confidence = confidence;
  // The call has three parts: a label for the operation, the work on the database handle, and a
  // converter that turns the new id into a str. The work captures req by reference and moves out
  // of it, so it can run only once.
  return f.call(
      label("write_hypothesis"),
      [&](DatabaseHandle& h) {
        return h.engine->write_auto(make_hypothesis_record(std::move(req)));
      },
      [](const EventId& id) { return event_id_to_str(id); });
}

PyObject* db_resolve_hypothesis(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static const Signature sig{"resolve_hypothesis", {"hypothesis_id", "outcome_id", "status"}, 3};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string hyp_text, outcome_text, status_text;
  // The three texts are converted before any is parsed. A status that is not a str is therefore
  // reported ahead of a malformed hypothesis_id.
  if (!to_str(a, 0, hyp_text) || !to_str(a, 1, outcome_text) || !to_str(a, 2, status_text)) {
    return nullptr;
  }
  EventId hyp, outcome;
  if (!parse_event_id(hyp_text, hyp) || !parse_event_id(outcome_text, outcome)) return nullptr;
  // Left without a value on purpose of the chain below: each branch either assigns it or returns,
  // so it is set by the time the work captures it. A new branch has to keep to that.
  HypothesisStatus status;
  // The comparison is exact, so "Validated" or a trailing space raises ValueError. Only the two
  // terminal states are accepted; "pending" and "expired" can be read back from hypothesis_status
  // but not set through this method.
  if (status_text == "validated") {
    status = HypothesisStatus::Validated;
  } else if (status_text == "invalidated") {
    status = HypothesisStatus::Invalidated;
  } else {
    return raise_value_error("status must be 'validated' or 'invalidated', got: " +
                             debug_quote(status_text));
  }
  return f.call(
      label("resolve_hypothesis"),
      [&](DatabaseHandle& h) { return resolve_hypothesis(*h.engine, hyp, outcome, status); },
      [](const EventId& id) { return event_id_to_str(id); });
}

PyObject* db_hypothesis_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  static const Signature sig{"hypothesis_status", {"hypothesis_id"}, 1};
  // The shared body does the argument handling. What is passed in is the lookup and the function
  // that turns its enum result into the text placed under "status".
  return status_of_id(
      self, sig, args, nargs, kwnames,
      [](StorageEngine& engine, const EventId& id) { return hypothesis_status(engine, id); },
      hypothesis_status_name);
}

PyObject* db_list_pending_hypotheses(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  static const Signature sig{"list_pending_hypotheses", {"tenant_id", "limit"}, 1};
  // The lambda fixes the keys of each dict, which the docstring in the method table lists too, so
  // both change together. confidence and resolution_deadline_packed stay present as None when the
  // hypothesis has no such value.
  return list_pending(self, sig, args, nargs, kwnames, list_pending_hypotheses,
                      [](const PendingHypothesis& p) {
                        DictBuilder d;
                        d.set("event_id", event_id_to_str(p.event_id));
                        d.set_u64("write_ts_packed", p.write_ts.to_packed());
                        d.set_str("prediction", p.prediction);
                        d.set("confidence", opt_float(p.confidence));
                        d.set("resolution_deadline_packed", opt_packed(p.resolution_deadline));
                        return d.finish();
                      });
}

// ---------------------------------------------------------------------------
// Adaptation proposals

PyObject* db_propose_adaptation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static const Signature sig{
      "propose_adaptation",
      {"tenant_id", "proposal_json", "scope", "evidence_event_ids", "confidence"},
      2};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string tenant, proposal_text, scope_text = "workspace";
  // Optional so that a missing list can be told from a given one. When it is missing, the id
  // parsing below is skipped and the proposal is made with no evidence.
  std::optional<std::vector<std::string>> evidence_text;
  std::optional<double> confidence;
  if (!to_str(a, 0, tenant) || !to_str(a, 1, proposal_text) ||
      !to_str_or_default(a, 2, scope_text) || !to_opt_str_list(a, 3, evidence_text) ||
      !to_opt_f64(a, 4, confidence)) {
    return nullptr;
  }
  MemoryScope scope;
  if (!parse_scope(scope_text, scope)) return nullptr;
  auto proposal = parse_json(proposal_text);
  if (!proposal) {
    return raise_value_error(invalid_json_argument("proposal_json", proposal.error()));
  }
  std::vector<EventId> evidence;
  // The ids are parsed as a group into typed form before the engine is involved. If that fails the
  // method returns at once, and no proposal is written with only part of its evidence.
  if (evidence_text && !parse_event_id_list(*evidence_text, evidence)) return nullptr;
  if (!validate_tenant(tenant)) return nullptr;
  // A named constant because the work below captures it by reference; it has to live until f.call
  // returns. The proposal and the evidence are moved out inside the work, which can therefore run
  // only once.
  const TenantId t(std::move(tenant));
  return f.call(
      label("propose_adaptation"),
      [&](DatabaseHandle& h) {
        return propose_adaptation(*h.engine, t, scope, std::move(*proposal), std::move(evidence),
                                  confidence);
      },
      [](const EventId& id) { return event_id_to_str(id); });
}

PyObject* db_record_hitl_decision(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static const Signature sig{
      "record_hitl_decision", {"proposal_id", "decision", "operator", "rationale"}, 3};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string id_text, decision_text, operator_name;
  // Stays optional up to the engine call, so a decision without a rationale remains distinct from
  // one whose rationale is an empty text.
  std::optional<std::string> rationale;
  if (!to_str(a, 0, id_text) || !to_str(a, 1, decision_text) || !to_str(a, 2, operator_name) ||
      !to_opt_str(a, 3, rationale)) {
    return nullptr;
  }
  EventId id;
  if (!parse_event_id(id_text, id)) return nullptr;
  AdaptationStatus decision;
  // Only the two final decisions are accepted, spelled exactly. "pending_approval" is a state that
  // the status method reports, not one that can be recorded, and it raises ValueError here
  // together with other texts.
  if (decision_text == "approved") {
    decision = AdaptationStatus::Approved;
  } else if (decision_text == "rejected") {
    decision = AdaptationStatus::Rejected;
  } else {
    return raise_value_error("decision must be 'approved' or 'rejected', got: " +
                             debug_quote(decision_text));
  }
  return f.call(
      label("record_hitl_decision"),
      [&](DatabaseHandle& h) {
        return record_hitl_decision(*h.engine, id, decision, operator_name, rationale);
      },
      [](const EventId& id) { return event_id_to_str(id); });
}

PyObject* db_adaptation_decision_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  static const Signature sig{"adaptation_decision_status", {"proposal_id"}, 1};
  return status_of_id(self, sig, args, nargs, kwnames, adaptation_decision_status,
                      adaptation_status_name);
}

PyObject* db_list_pending_adaptations(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  static const Signature sig{"list_pending_adaptations", {"tenant_id", "limit"}, 1};
  // Works like the list of pending hypotheses but with its own keys. proposal_kind is None when
  // the proposal carries no kind; the proposal's JSON itself is not part of the dict.
  return list_pending(self, sig, args, nargs, kwnames, list_pending_adaptations,
                      [](const PendingAdaptation& p) {
                        DictBuilder d;
                        d.set("event_id", event_id_to_str(p.event_id));
                        d.set_u64("write_ts_packed", p.write_ts.to_packed());
                        d.set("confidence", opt_float(p.confidence));
                        d.set_opt_str("proposal_kind", p.proposal_kind);
                        return d.finish();
                      });
}

}  // namespace

void add_hypothesis_methods(MethodTable& t) {
  // CPython takes the text before the "--" line as the method's signature for help() and inspect,
  // and the rest as its documentation. It repeats the names and order of the Signature inside
  // db_write_hypothesis; nothing compares the two, so a renamed argument must be changed in both.
  t.push_back(fastcall(
      "write_hypothesis", db_write_hypothesis,
      "write_hypothesis($self, tenant_id, prediction, expected_outcome_json=..., scope=..., "
      "resolution_deadline_packed=None, confidence=None)\n--\n\n"
      "Write a hypothesis (typed prediction node).\n\n"
      "`expected_outcome_json` is JSON text (default \"{}\"), `scope` a scope name\n"
      "(default \"workspace\"), `resolution_deadline_packed` a packed timestamp after\n"
      "which an unresolved hypothesis counts as expired. `confidence` is stored as\n"
      "given, with no range (3.0 stays 3.0; NaN or an infinity is stored as None).\n"
      "Returns the new event id."));
  t.push_back(fastcall(
      "resolve_hypothesis", db_resolve_hypothesis,
      "resolve_hypothesis($self, hypothesis_id, outcome_id, status)\n--\n\n"
      "Resolve a pending hypothesis with a terminal status.\n\n"
      "`status` is \"validated\" or \"invalidated\"; the resolution record is caused by\n"
      "the hypothesis and the outcome record. Returns the resolution's event id."));
  t.push_back(fastcall(
      "hypothesis_status", db_hypothesis_status,
      "hypothesis_status($self, hypothesis_id)\n--\n\n"
      "Read the current resolution status of a hypothesis.\n\n"
      "Returns {\"found\": bool, \"status\": \"pending\" | \"validated\" | \"invalidated\" |\n"
      "\"expired\" or None}."));
  t.push_back(fastcall(
      "list_pending_hypotheses", db_list_pending_hypotheses,
      "list_pending_hypotheses($self, tenant_id, limit=10000)\n--\n\n"
      "List pending hypotheses for a tenant (open prediction book).\n\n"
      "Scans the tenant's newest `limit` records and returns one dict per pending\n"
      "hypothesis among them (event_id, write_ts_packed, prediction, confidence,\n"
      "resolution_deadline_packed), newest first."));
  t.push_back(fastcall(
      "propose_adaptation", db_propose_adaptation,
      "propose_adaptation($self, tenant_id, proposal_json, scope=..., "
      "evidence_event_ids=None, confidence=None)\n--\n\n"
      "Propose an adaptation for HITL review (Sprint 11 / Loop 2).\n\n"
      "`proposal_json` is any JSON text; the evidence records become the proposal's\n"
      "causal parents. `confidence` is stored as given, with no range (3.0 stays 3.0;\n"
      "NaN or an infinity is stored as None). Returns the proposal's event id."));
  t.push_back(fastcall(
      "record_hitl_decision", db_record_hitl_decision,
      "record_hitl_decision($self, proposal_id, decision, operator, rationale=None)\n--\n\n"
      "Record a HITL decision on a pending adaptation proposal.\n\n"
      "`decision` is \"approved\" or \"rejected\". Returns the decision's event id."));
  t.push_back(fastcall(
      "adaptation_decision_status", db_adaptation_decision_status,
      "adaptation_decision_status($self, proposal_id)\n--\n\n"
      "Read the current HITL gate status of an adaptation proposal.\n\n"
      "Returns {\"found\": bool, \"status\": \"pending_approval\" | \"approved\" |\n"
      "\"rejected\" or None}."));
  t.push_back(fastcall(
      "list_pending_adaptations", db_list_pending_adaptations,
      "list_pending_adaptations($self, tenant_id, limit=10000)\n--\n\n"
      "List adaptation proposals awaiting HITL decision.\n\n"
      "Scans the tenant's newest `limit` records and returns one dict per waiting\n"
      "proposal among them (event_id, write_ts_packed, confidence, proposal_kind),\n"
      "newest first."));
}

}  // namespace halvane::python
