// Salience assessment, retention transitions and skill retention
// reconciliation.
#include <optional>
#include <string>
#include <vector>

#include "python/convert.h"
#include "python/frame.h"
#include "python/methods.h"
#include "typed_records/typed_records.h"
#include "retention/retention.h"
#include "retention/salience.h"

namespace halvane::python {

namespace {

// The policy argument: the default policy for None, else the policy text
// read strictly (ValueError "invalid policy_json: ...").
bool policy_from(const std::optional<std::string>& text, SaliencePolicy& out) {
  // A missing optional stands for Python's None and an empty string does not: a caller that passes
  // "" has it sent to the policy parser.
  if (!text) {
    out = SaliencePolicy{};
    return true;
  }
  auto p = SaliencePolicy::from_json_text(*text);
  if (!p) {
    // The Python error is set here, so callers just return nullptr on false and must not raise
    // again.
    raise_value_error(invalid_json_argument("policy_json", p.error()));
    return false;
  }
  out = *p;
  return true;
}

// The target and policy of a salience call: the id, then the tenant, then
// the policy argument, the first failure raised.
bool salience_target(const std::string& id_text, const std::string& tenant,
                     const std::optional<std::string>& policy_text, EventId& id,
                     SaliencePolicy& policy) {
  // The && chain runs left to right and stops at the first check that fails, so one Python error
  // is set and later checks do not run on top of it. With both a malformed event id and a rejected
  // tenant id, the caller sees the event id error. Reordering the operands changes which error
  // Python code gets.
  return parse_event_id(id_text, id) && validate_tenant(tenant) &&
         policy_from(policy_text, policy);
}

// Converts and checks the arguments under the interpreter lock, then lets Frame::call run the
// engine's assessment with the lock released and turn the result into a JSON str. A nullptr return
// means a Python error is set.
PyObject* db_assess_salience(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  // The position of a name in this list is the index used with to_str and to_opt_str below, so the
  // two must change together. The trailing 2 is the number of leading required arguments: event_id
  // and tenant_id are required, policy_json may be left out.
  static const Signature sig{"assess_salience", {"event_id", "tenant_id", "policy_json"}, 2};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string id_text, tenant;
  std::optional<std::string> policy_text;
  if (!to_str(a, 0, id_text) || !to_str(a, 1, tenant) || !to_opt_str(a, 2, policy_text)) {
    return nullptr;
  }
  EventId id;
  SaliencePolicy policy;
  if (!salience_target(id_text, tenant, policy_text, id, policy)) return nullptr;
  // Built after validate_tenant has accepted the text. The string is moved from here, so tenant
  // must not be read below this line.
  const TenantId t(std::move(tenant));
  // The lambda may capture locals by reference because call() runs it to completion before
  // returning. It must not touch Python objects, since the interpreter lock is released around it;
  // the second lambda runs with the lock held again and may create the str.
  return f.call(
      label("assess_salience"),
      [&](DatabaseHandle& h) { return assess_salience(*h.engine, id, t, policy); },
      [](const SalienceAssessment& r) { return new_str(r.to_json()); });
}

// Checks run in a fixed order (event id, tenant, state, evidence), each returning at once, so a
// call with several bad arguments reports the earliest in that order. The engine is not reached
// until they have all passed.
PyObject* db_transition_retention(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static const Signature sig{
      "transition_retention",
      {"event_id", "tenant_id", "new_state", "evidence", "actor", "idempotency_key"},
      5};
  // Binding has already happened in this constructor; a false frame means a wrong receiver or
  // arguments that do not fit the signature, with the error set.
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string id_text, tenant, state_text, actor;
  std::vector<std::string> evidence_text;
  std::optional<std::string> idempotency_key;
  if (!to_str(a, 0, id_text) || !to_str(a, 1, tenant) || !to_str(a, 2, state_text) ||
      !to_str_list(a, 3, evidence_text) || !to_str(a, 4, actor) ||
      !to_opt_str(a, 5, idempotency_key)) {
    return nullptr;
  }
  EventId id;
  if (!parse_event_id(id_text, id) || !validate_tenant(tenant)) return nullptr;
  const std::optional<RetentionState> state = parse_retention_state(state_text);
  // The rejected text is echoed back: a new_state of "foo", if not a known state, gives ValueError
  // "Invalid retention state: foo".
  if (!state) return raise_value_error("Invalid retention state: " + state_text);
  std::vector<EventId> evidence;
  if (!parse_event_id_list(evidence_text, evidence)) return nullptr;
  const TenantId t(std::move(tenant));
  return f.call(
      label("transition_retention"),
      [&](DatabaseHandle& h) {
        // Moving actor and idempotency_key out of the captured locals is fine because call()
        // invokes this lambda once. A retry loop around it would pass moved-from strings the
        // second time.
        return transition_retention(*h.engine, id, t, *state, evidence, std::move(actor),
                                    std::move(idempotency_key));
      },
      [](const RetentionTransitionReceipt& r) { return new_str(r.to_json()); });
}

// Shares salience_target with db_assess_salience, so the id, tenant and policy errors come in the
// same order, but it hands the engine an actor and an optional idempotency key as well, since this
// call can write.
PyObject* db_reconcile_skill_retention(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  // Three leading names are required. The two optional ones sit at indexes 3 and 4, which is why
  // they are read with to_opt_str.
  static const Signature sig{
      "reconcile_skill_retention",
      {"skill_id", "tenant_id", "actor", "policy_json", "idempotency_key"},
      3};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string id_text, tenant, actor;
  std::optional<std::string> policy_text, idempotency_key;
  if (!to_str(a, 0, id_text) || !to_str(a, 1, tenant) || !to_str(a, 2, actor) ||
      !to_opt_str(a, 3, policy_text) || !to_opt_str(a, 4, idempotency_key)) {
    return nullptr;
  }
  EventId id;
  SaliencePolicy policy;
  if (!salience_target(id_text, tenant, policy_text, id, policy)) return nullptr;
  const TenantId t(std::move(tenant));
  return f.call(
      label("reconcile_skill_retention"),
      [&](DatabaseHandle& h) {
        return reconcile_skill_retention(*h.engine, id, t, policy, std::move(actor),
                                         std::move(idempotency_key));
      },
      [](const std::optional<RetentionTransitionReceipt>& r) {
        // An empty optional is a success in which nothing was written, not a failure: call() has
        // already raised engine errors before this runs. It becomes the JSON text "null", which
        // json.loads turns into None, so the method returns a str in both cases.
        return new_str(r ? r->to_json() : std::string("null"));
      });
}

}  // namespace

// The text up to "--" in each docstring is CPython's text signature, from which help() and inspect
// read the parameters. Argument binding uses the Signature inside each function instead, so a
// renamed or added parameter has to be changed in both places.
void add_retention_methods(MethodTable& t) {
  t.push_back(fastcall(
      "assess_salience", db_assess_salience,
      "assess_salience($self, event_id, tenant_id, policy_json=None)\n--\n\n"
      "Assess adaptive salience and recommend retention without mutating data.\n\n"
      "Returns compact JSON text (a str): read it with json.loads."));
  t.push_back(fastcall(
      "transition_retention", db_transition_retention,
      "transition_retention($self, event_id, tenant_id, new_state, evidence, actor, "
      "idempotency_key=None)\n--\n\n"
      "Write a reversible, causally evidenced retention transition.\n\n"
      "Returns compact JSON text (a str): read it with json.loads."));
  t.push_back(fastcall(
      "reconcile_skill_retention", db_reconcile_skill_retention,
      "reconcile_skill_retention($self, skill_id, tenant_id, actor, policy_json=None, "
      "idempotency_key=None)\n--\n\n"
      "Reconcile a Skill against later evidence and apply quarantine,\n"
      "retirement, or reactivation only when thresholds require a change.\n\n"
      "Returns compact JSON text (a str), the text \"null\" when nothing was\n"
      "written: read it with json.loads."));
}

}  // namespace halvane::python
