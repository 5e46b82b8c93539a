// Prospective memory: registering intentions, evaluating them against a time
// and a context event, listing the eligible ones, and moving them through
// their lifecycle. No method ever performs an intention's action.
#include <optional>
#include <string>
#include <vector>

#include "python/convert.h"
#include "python/frame.h"
#include "python/methods.h"
#include "typed_records/typed_records.h"
#include "intentions/prospective.h"

namespace halvane::python {

namespace {

// Carries Python calls on prospective intentions over to library functions that take the engine.
// Each entry point converts its arguments, checks their content, and only then runs the library
// function inside f.call, labelled with the method's name. Registering and transitioning collect
// their input in a request object that is moved into the call; evaluating and listing pass ids,
// tenant and time directly. Registration returns the new event id as a str, while the other three
// build JSON text in the first callable and leave json_text to make the Python string.
PyObject* json_text(const std::string& json) { return new_str(json); }

PyObject* db_register_prospective(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  // Five parameters are required, evidence and actor among them; only idempotency_key, at index 5,
  // may be left out.
  static const Signature sig{
      "register_prospective",
      {"tenant_id", "scope", "intention_json", "evidence", "actor", "idempotency_key"},
      5};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string tenant, scope_text, intention_text, actor;
  std::vector<std::string> evidence_text;
  std::optional<std::string> idempotency_key;
  // The converters run left to right and stop at the first failure, whose exception is the one the
  // caller sees. All of them come before the content checks, so an actor of the wrong type is
  // reported ahead of an invalid tenant.
  if (!to_str(a, 0, tenant) || !to_str(a, 1, scope_text) || !to_str(a, 2, intention_text) ||
      !to_str_list(a, 3, evidence_text) || !to_str(a, 4, actor) ||
      !to_opt_str(a, 5, idempotency_key)) {
    return nullptr;
  }
  if (!validate_tenant(tenant)) return nullptr;
  ProspectiveRegistration req;
  if (!parse_scope(scope_text, req.scope)) return nullptr;
  // Unlike the parse_* helpers around it, from_json_text sets no Python exception. Its error is
  // turned into a ValueError here that names the argument, so that the caller can tell which text
  // was bad.
  auto intention = ProspectiveIntention::from_json_text(intention_text);
  if (!intention) {
    return raise_value_error(invalid_json_argument("intention_json", intention.error()));
  }
  if (!parse_event_id_list(evidence_text, req.evidence)) return nullptr;
  // The strings are moved into the request only after the last check that reads them; moving
  // `tenant` before validate_tenant would have it check a moved-from string.
  req.tenant_id = TenantId(std::move(tenant));
  req.intention = std::move(*intention);
  req.actor = std::move(actor);
  req.idempotency_key = std::move(idempotency_key);
  // The callable moves `req` away, so it can serve only one run. The id comes back as an EventId
  // and is made into text by the second callable.
  return f.call(
      label("register_prospective"),
      [&](DatabaseHandle& h) { return register_prospective(*h.engine, std::move(req)); },
      [](const EventId& id) { return event_id_to_str(id); });
}

PyObject* db_evaluate_prospective(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static const Signature sig{
      "evaluate_prospective", {"intention_id", "tenant_id", "context_event_id", "now_packed"}, 2};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string id_text, tenant;
  std::optional<std::string> context_text;
  // Optional so that a time of 0 stays distinct from no time at all: passing 0 evaluates at packed
  // time 0, while leaving the argument out takes the path without an explicit time.
  std::optional<std::uint64_t> now_packed;
  if (!to_str(a, 0, id_text) || !to_str(a, 1, tenant) || !to_opt_str(a, 2, context_text) ||
      !to_opt_u64(a, 3, now_packed)) {
    return nullptr;
  }
  EventId id;
  std::optional<EventId> context;
  // parse_opt_event_id leaves `context` empty when no context event was given, and it is passed on
  // that way. Malformed text is an error and is not treated as absent.
  if (!parse_event_id(id_text, id) || !validate_tenant(tenant) ||
      !parse_opt_event_id(context_text, context)) {
    return nullptr;
  }
  return f.call(
      label("evaluate_prospective"),
      [&](DatabaseHandle& h) -> Result<std::string> {
        // Both branches receive the same id, tenant and context and differ only in the time. A
        // given now_packed makes the evaluation repeatable at a chosen moment; otherwise
        // evaluate_prospective gets no time from the caller.
        auto evaluation =
            now_packed ? evaluate_prospective_at(*h.engine, id, tenant,
                                                 HybridTimestamp::from_packed(*now_packed), context)
                       : evaluate_prospective(*h.engine, id, tenant, context);
        // The failed result is about to go out of scope, so its error is moved on and not copied.
        // f.call then turns it into the Python exception.
        if (!evaluation) return unexpected(std::move(evaluation).error());
        return evaluation->to_json();
      },
      json_text);
}

PyObject* db_list_eligible_prospective(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  // now_packed is required here, while evaluate_prospective lets it be omitted: the caller always
  // states the moment the listing is for.
  static const Signature sig{
      "list_eligible_prospective", {"tenant_id", "now_packed", "context_event_id", "limit"}, 2};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string tenant;
  std::uint64_t now_packed = 0;
  std::optional<std::string> context_text;
  // The default holds only while a[3] is null, that is, when the argument was not passed. A given
  // value replaces it unchanged, so a limit of 0 reaches the library as 0.
  std::uint64_t limit = 100;
  if (!to_str(a, 0, tenant) || !to_u64(a, 1, now_packed) || !to_opt_str(a, 2, context_text) ||
      (a[3] != nullptr && !to_u64(a, 3, limit))) {
    return nullptr;
  }
  std::optional<EventId> context;
  if (!validate_tenant(tenant) || !parse_opt_event_id(context_text, context)) return nullptr;
  // Unpacked once before the call, so that every intention in the listing is judged against the
  // same moment.
  const HybridTimestamp now = HybridTimestamp::from_packed(now_packed);
  return f.call(
      label("list_eligible_prospective"),
      [&](DatabaseHandle& h) -> Result<std::string> {
        HV_TRY_ASSIGN(std::vector<ProspectiveEvaluation> listed,
                      list_eligible_prospective(*h.engine, tenant, now, context, limit));
        return evaluations_to_json(listed);
      },
      json_text);
}

// Checks run in the order intention id, tenant, state, context event, evidence, and the first
// failure decides the exception. The request is completed only after all of them have passed.
PyObject* db_transition_prospective(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  static const Signature sig{"transition_prospective",
                             {"intention_id", "tenant_id", "new_state", "evidence", "actor",
                              "context_event_id", "idempotency_key"},
                             5};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string id_text, tenant, state_text, actor;
  std::vector<std::string> evidence_text;
  std::optional<std::string> context_text, idempotency_key;
  if (!to_str(a, 0, id_text) || !to_str(a, 1, tenant) || !to_str(a, 2, state_text) ||
      !to_str_list(a, 3, evidence_text) || !to_str(a, 4, actor) ||
      !to_opt_str(a, 5, context_text) || !to_opt_str(a, 6, idempotency_key)) {
    return nullptr;
  }
  ProspectiveTransitionRequest req;
  if (!parse_event_id(id_text, req.intention_id) || !validate_tenant(tenant)) return nullptr;
  // Pending is refused with the same message as an unknown word, even though it is a state of the
  // enum: an intention cannot be put back to it through this method. The empty case is tested
  // first because the comparison dereferences the optional.
  const std::optional<ProspectiveState> state = parse_prospective_state(state_text);
  if (!state || *state == ProspectiveState::Pending) {
    return raise_value_error("Invalid prospective state: " + state_text);
  }
  if (!parse_opt_event_id(context_text, req.context_event_id) ||
      !parse_event_id_list(evidence_text, req.evidence)) {
    return nullptr;
  }
  // The remaining fields are filled once nothing can fail any more. Dereferencing `state` relies
  // on the check above having returned for an empty one.
  req.tenant_id = TenantId(std::move(tenant));
  req.new_state = *state;
  req.actor = std::move(actor);
  req.idempotency_key = std::move(idempotency_key);
  return f.call(
      label("transition_prospective"),
      [&](DatabaseHandle& h) -> Result<std::string> {
        // The request is given away here, so the lambda must not run twice. If the transition is
        // refused, the error leaves from this line and no receipt is turned into JSON.
        HV_TRY_ASSIGN(ProspectiveTransitionReceipt receipt,
                      transition_prospective(*h.engine, std::move(req)));
        return receipt.to_json();
      },
      json_text);
}

}  // namespace

// The defaults in these docstrings are text only. The limit=100 of list_eligible_prospective, for
// one, takes effect through the initial value of `limit` in its function, and both places have to
// be changed together.
void add_prospective_methods(MethodTable& t) {
  t.push_back(fastcall(
      "register_prospective", db_register_prospective,
      "register_prospective($self, tenant_id, scope, intention_json, evidence, actor, "
      "idempotency_key=None)\n--\n\n"
      "Register a side-effect-free prospective intention with temporal and/or\n"
      "contextual cues. `intention_json` uses ProspectiveIntention's schema."));
  t.push_back(fastcall(
      "evaluate_prospective", db_evaluate_prospective,
      "evaluate_prospective($self, intention_id, tenant_id, context_event_id=None, "
      "now_packed=None)\n--\n\n"
      "Evaluate one prospective intention without executing its action.\n\n"
      "Returns compact JSON text (a str): read it with json.loads."));
  t.push_back(fastcall(
      "list_eligible_prospective", db_list_eligible_prospective,
      "list_eligible_prospective($self, tenant_id, now_packed, context_event_id=None, "
      "limit=100)\n--\n\n"
      "Return cue-eligible intentions in deterministic registration order.\n\n"
      "Returns compact JSON text (a str): read it with json.loads."));
  // new_state is described by its effects here; the accepted words are those
  // parse_prospective_state knows, less the one for Pending.
  t.push_back(fastcall(
      "transition_prospective", db_transition_prospective,
      "transition_prospective($self, intention_id, tenant_id, new_state, evidence, actor, "
      "context_event_id=None, idempotency_key=None)\n--\n\n"
      "Claim, complete, cancel, or expire an intention through an immutable\n"
      "causal lifecycle receipt. Claiming still performs no external action.\n\n"
      "Returns compact JSON text (a str): read it with json.loads."));
}

}  // namespace halvane::python
