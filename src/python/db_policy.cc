// Write policies: the dry run (check_policy) and the global and per-tenant
// policy slots. Policies live in memory only.
#include <cmath>
#include <string>

#include "policy/policy.h"
#include "python/convert.h"
#include "python/frame.h"
#include "python/methods.h"

namespace halvane::python {

namespace {

// A JSON object of numbers: each member one signal (a repeated name keeps
// its last value).
Expected<std::unordered_map<std::string, double>, std::string> parse_kill_switch_signals(
    std::string_view text) {
  // Failures are returned as text and not raised, because the caller puts the argument's name in
  // front of them. The parser's error type is flattened to a string so that syntax errors and
  // wrong types leave by the same route.
  auto value = parse_json(text);
  if (!value) return unexpected(value.error().to_string());
  // Null for anything but a JSON object, so a list such as [1, 2] is refused with a message naming
  // what was found. An empty object is valid and gives an empty map.
  const JsonObject* obj = value->as_object();
  if (obj == nullptr) return unexpected(json_msg_invalid_type(json_describe(*value), "a map"));
  std::unordered_map<std::string, double> out;
  for (const JsonMember& m : *obj) {
    auto v = m.value.as_f64();
    // A value must be a JSON number and also convert to a double. {"drawdown": 3} gives 3.0, while
    // the string "3" is refused. One bad member rejects the whole object, so no partial set of
    // signals is returned.
    if (!m.value.is_number() || !v) {
      return unexpected(json_msg_invalid_type(json_describe(m.value), "f64"));
    }
    // Indexing overwrites an earlier entry, which is what gives the last of several equal names
    // its effect: {"a": 1, "a": 2} yields a single entry of 2. An insert that keeps existing keys
    // would reverse this.
    out[m.key] = *v;
  }
  return out;
}

PyObject* db_check_policy(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  // Only tenant_id is required. The conversions below use the positions in this list, from 0 for
  // tenant_id to 10 for cumulative_spend_cents, so a new name belongs at the end unless they are
  // renumbered.
  static const Signature sig{"check_policy",
                             {"tenant_id", "payload_json", "risk_score", "est_cost_cents",
                              "capabilities", "scope", "mode", "current_regime",
                              "open_position_count", "kill_switch_signals_json",
                              "cumulative_spend_cents"},
                             1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string tenant, payload_text = "{}", scope_text = "workspace", mode_text = "manual";
  std::optional<double> risk_score;
  // The zero for est_cost is only a place to convert into and does not mean that a cost was given;
  // a.given(3) decides that further down. The zero for open_positions is a real default and goes
  // into the context as it is.
  std::uint32_t est_cost = 0, open_positions = 0;
  std::uint64_t spend = 0;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<std::string> regime, kill_text;
  // payload_json, scope, mode, open_position_count and cumulative_spend_cents
  // have defaults but take no None.
  if (!to_str(a, 0, tenant) || (a[1] != nullptr && !to_str(a, 1, payload_text)) ||
      !to_opt_f64(a, 2, risk_score) || (a.given(3) && !to_u32(a, 3, est_cost)) ||
      !to_opt_str_list(a, 4, capabilities) || (a[5] != nullptr && !to_str(a, 5, scope_text)) ||
      (a[6] != nullptr && !to_str(a, 6, mode_text)) || !to_opt_str(a, 7, regime) ||
      (a[8] != nullptr && !to_u32(a, 8, open_positions)) || !to_opt_str(a, 9, kill_text) ||
      (a[10] != nullptr && !to_u64(a, 10, spend))) {
    return nullptr;
  }
  MemoryScope scope;
  if (!parse_scope(scope_text, scope)) return nullptr;
  auto payload = parse_json(payload_text);
  if (!payload) return raise_value_error("invalid payload_json: " + payload.error().to_string());
  if (!validate_tenant(tenant)) return nullptr;
  // A NaN risk score would pass every risk cap: refused like a write's.
  if (risk_score && !std::isfinite(*risk_score)) {
    return raise_value_error("risk_score must be a finite number");
  }
  // The record exists only in this call, as input for the rules. Its memory type is fixed to
  // LongTerm because no argument chooses one, so the check answers for a long-term record. tenant
  // and payload are spent after this line.
  CausalRecord record = CausalRecord::make_new(TenantId(std::move(tenant)), scope,
                                               MemoryType::LongTerm, std::move(*payload));
  record.risk_score = risk_score;
  // Set only when the caller gave a cost, so est_cost_cents=0 is an explicit cost of zero, while
  // leaving it out or passing None keeps the record's own initial value. Assigning it
  // unconditionally would blur the two.
  if (a.given(3)) record.est_cost_cents = est_cost;
  if (capabilities) record.capabilities = std::move(*capabilities);

  PolicyContext ctx;
  // The mode is checked after the tenant and the risk score, so their errors come first. An
  // unknown name stops the call instead of falling back to manual.
  auto mode = enum_from_name<AutonomyMode>(mode_text);
  if (!mode) {
    return raise_value_error("mode must be 'manual' | 'semi_auto' | 'auto', got: " +
                             debug_quote(mode_text));
  }
  ctx.mode = *mode;
  // Without this argument the context keeps its initial signals. A given "{}" replaces them with
  // an empty map, and a text that fails to parse ends the call before any rule is run.
  if (kill_text) {
    auto signals = parse_kill_switch_signals(*kill_text);
    if (!signals) return raise_value_error("invalid kill_switch_signals_json: " + signals.error());
    ctx.kill_switch_signals = std::move(*signals);
  }
  ctx.current_regime = std::move(regime);
  ctx.cumulative_spend_cents = spend;
  // No argument supplies a rate, so the context built here carries zero whatever the tenant has
  // written lately.
  ctx.current_rate = 0;
  ctx.open_position_count = open_positions;

  // A refusal by the policy is an ordinary result: it reaches the converter and becomes a dict,
  // with the rule and the message filled in or None. Only a failure of the check itself takes the
  // error path. record and ctx are captured by reference and live until the call returns.
  return f.call(
      label("check_policy"),
      [&](DatabaseHandle& h) { return h.engine->check_policy(record, ctx); },
      [](const PolicyDecision& d) {
        DictBuilder out;
        out.set_str("decision", report_name(d.decision));
        out.set("policies_applied", new_str_list(d.policies_applied));
        out.set_opt_str("violated_rule", d.violated_rule);
        out.set_opt_str("message", d.message);
        out.set_u64("latency_us", d.latency_us);
        return out.finish();
      });
}

// Policy::from_toml, raising ValueError "invalid policy TOML: {}".
std::optional<Policy> parse_policy(const std::string& toml) {
  // An empty result means that the Python exception has already been set, so callers return null
  // straight away and raise nothing of their own. The return value of raise_value_error is dropped
  // because this function does not return a Python object.
  auto policy = Policy::from_toml(toml);
  if (!policy) {
    raise_value_error("invalid policy TOML: " + policy.error().message);
    return std::nullopt;
  }
  return std::move(*policy);
}

PyObject* db_load_policy_toml(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const Signature sig{"load_policy_toml", {"toml_str"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string toml;
  if (!to_str(f.args(), 0, toml)) return nullptr;
  // Parsing is finished before the evaluator is touched, so a bad document leaves the loaded
  // global policy as it was.
  auto policy = parse_policy(toml);
  if (!policy) return nullptr;
  f.native().engine->policy_evaluator().set_global(std::move(*policy));
  Py_RETURN_NONE;
}

PyObject* db_clear_policy(PyObject* self, PyObject*) {
  // A method without arguments has nothing to bind, so it borrows the database from self and skips
  // Frame. An empty h means that the borrow failed, and null is returned to signal the exception.
  auto h = borrow_self<PyHalvaneDB>(self);
  if (!h) return nullptr;
  h->engine->policy_evaluator().clear_global();
  Py_RETURN_NONE;
}

PyObject* db_has_policy(PyObject* self, PyObject*) {
  auto h = borrow_self<PyHalvaneDB>(self);
  if (!h) return nullptr;
  // Asks the engine and not the evaluator's global slot directly, unlike the method that clears
  // it.
  return PyBool_FromLong(h->engine->has_policy() ? 1 : 0);
}

PyObject* db_load_policy_toml_for_tenant(PyObject* self, PyObject* const* args,
                                         Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"load_policy_toml_for_tenant", {"tenant_id", "toml_str"}, 2};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string tenant, toml;
  if (!to_str(f.args(), 0, tenant) || !to_str(f.args(), 1, toml)) return nullptr;
  auto policy = parse_policy(toml);  // before the tenant id
  // When both arguments are bad, the TOML error is the one reported, because the tenant is not
  // looked at until the policy has parsed. Both checks precede set_tenant, so a failed call leaves
  // the tenant's slot unchanged.
  if (!policy || !validate_tenant(tenant)) return nullptr;
  f.native().engine->policy_evaluator().set_tenant(TenantId(std::move(tenant)),
                                                   std::move(*policy));
  Py_RETURN_NONE;
}

PyObject* db_clear_policy_for_tenant(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  static const Signature sig{"clear_policy_for_tenant", {"tenant_id"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string tenant;
  if (!to_str(f.args(), 0, tenant) || !validate_tenant(tenant)) return nullptr;
  // The result tells whether a slot was there to remove, so clearing a tenant without one is not
  // an error. After a clear, the check for that tenant falls back to the global policy, if one is
  // loaded.
  const bool cleared =
      f.native().engine->policy_evaluator().clear_tenant(TenantId(std::move(tenant)));
  return PyBool_FromLong(cleared ? 1 : 0);
}

PyObject* db_has_policy_for_tenant(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  static const Signature sig{"has_policy_for_tenant", {"tenant_id"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string tenant;
  if (!to_str(f.args(), 0, tenant) || !validate_tenant(tenant)) return nullptr;
  // Looks only at the tenant's own slot. A tenant governed solely by the global policy gets False
  // here, even though its writes are subject to rules.
  const bool has = f.native().engine->policy_evaluator().has_tenant(TenantId(std::move(tenant)));
  return PyBool_FromLong(has ? 1 : 0);
}

PyObject* db_tenant_policy_count(PyObject* self, PyObject*) {
  auto h = borrow_self<PyHalvaneDB>(self);
  if (!h) return nullptr;
  // Counts tenant slots only; the global policy does not add to the number.
  return PyLong_FromUnsignedLongLong(h->engine->tenant_policy_count());
}

// The first part is the signature that CPython shows for the method. It writes payload_json, scope
// and mode as "=..." while their actual defaults are spelled out under Args and set in
// db_check_policy, so a changed default needs editing in both places.
constexpr const char* kCheckPolicyDoc =
    "check_policy($self, tenant_id, payload_json=..., risk_score=None, est_cost_cents=None, "
    "capabilities=None, scope=..., mode=..., current_regime=None, "
    "open_position_count=0, kill_switch_signals_json=None, cumulative_spend_cents=0)\n--\n\n"
    "Pre-flight a policy check without writing the record.\n\n"
    "Constructs a transient CausalRecord and PolicyContext from the supplied fields and\n"
    "runs the active policy (the tenant's own, else the global one) against it, for\n"
    "consumers that want to know whether a write would be allowed before committing\n"
    "to it. Nothing is written; a violated rule is reported, never raised.\n\n"
    "Args:\n"
    "    tenant_id: the record's tenant; picks the tenant's policy.\n"
    "    payload_json: the record's payload as JSON text (any JSON value);\n"
    "        default \"{}\".\n"
    "    risk_score: the record's risk score, or None.\n"
    "    est_cost_cents: the record's estimated cost in cents, or None.\n"
    "    capabilities: the capabilities the record asks for, or None.\n"
    "    scope: \"user\", \"workspace\", \"org\" or \"public_template\"; default\n"
    "        \"workspace\".\n"
    "    mode: the autonomy mode, \"manual\", \"semi_auto\" or \"auto\"; default\n"
    "        \"manual\".\n"
    "    current_regime: the context's current regime, or None.\n"
    "    open_position_count: the context's open position count.\n"
    "    kill_switch_signals_json: a JSON object of signal names to numbers, or None.\n"
    "    cumulative_spend_cents: the context's cumulative spend in cents.\n\n"
    "Returns:\n"
    "    A dict with the keys decision (the label in lower case), policies_applied\n"
    "    (a list: the applied policy's meta id when no rule is violated; empty when\n"
    "    a rule is violated or no policy applies), violated_rule (or None), message\n"
    "    (or None) and latency_us (the evaluation time in microseconds).";

}  // namespace

// The helper must match the function's form: noargs for those taking only self and an unused
// pointer, fastcall for those taking an argument array with its count and keyword names. A
// mismatch would make the interpreter call the function with the wrong parameters.
void add_policy_methods(MethodTable& t) {
  t.push_back(fastcall("check_policy", db_check_policy, kCheckPolicyDoc));
  t.push_back(fastcall(
      "load_policy_toml", db_load_policy_toml,
      "load_policy_toml($self, toml_str)\n--\n\n"
      "Load a storage-layer policy from a TOML string.\n\n"
      "The policy is hot-reloadable: a new TOML atomically swaps the active rule set.\n"
      "An invalid document raises ValueError \"invalid policy TOML: \" followed by the\n"
      "TOML reader's report (for most faults several lines: the line and column, the\n"
      "line itself, what is wrong) and leaves the active policy in place."));
  t.push_back(noargs("clear_policy", db_clear_policy,
                     "clear_policy($self)\n--\n\n"
                     "Clear the active policy. Per-tenant policies are not touched."));
  t.push_back(noargs("has_policy", db_has_policy,
                     "has_policy($self)\n--\n\n"
                     "True when a policy is currently loaded and enforcing writes."));
  t.push_back(fastcall("load_policy_toml_for_tenant", db_load_policy_toml_for_tenant,
                       "load_policy_toml_for_tenant($self, tenant_id, toml_str)\n--\n\n"
                       "Phase B Item 12.2: load a policy scoped to exactly one tenant.\n"
                       "Per-tenant slots override the global policy for that tenant.\n"
                       "Hot-reloadable. See `load_policy_toml` for the TOML format."));
  t.push_back(fastcall("clear_policy_for_tenant", db_clear_policy_for_tenant,
                       "clear_policy_for_tenant($self, tenant_id)\n--\n\n"
                       "Clear the per-tenant policy slot for `tenant_id`. Returns True\n"
                       "if a slot was actually cleared, False if no slot existed."));
  t.push_back(fastcall("has_policy_for_tenant", db_has_policy_for_tenant,
                       "has_policy_for_tenant($self, tenant_id)\n--\n\n"
                       "True when the given tenant has its own per-tenant policy slot."));
  t.push_back(noargs("tenant_policy_count", db_tenant_policy_count,
                     "tenant_policy_count($self)\n--\n\n"
                     "How many tenants currently have their own policy slot."));
}

}  // namespace halvane::python
