// The working context and metamemory: assembly of the executive context,
// its receipt, the metamemory assessment and its receipt. JSON documents
// cross as text; the engine work runs with the interpreter lock released.
#include <string>

#include "python/convert.h"
#include "python/frame.h"
#include "python/methods.h"
#include "working_context/executive_context.h"
#include "metamemory/metamemory.h"
#include "typed_records/typed_records.h"

namespace halvane::python {

namespace {

// db_consolidation.cc defines a function of the same name and signature; the unnamed namespace in
// each file keeps the two from clashing at link time.
PyObject* json_text(const std::string& text) { return new_str(text); }

// Reads a bundle argument; ValueError "invalid bundle_json: ..." on failure.
bool read_bundle(const std::string& text, ExecutiveContextBundle& out) {
  // The parsed bundle is moved into out only on success, so a failed read leaves the caller's
  // object as it was.
  auto bundle = ExecutiveContextBundle::from_json_text(text);
  if (!bundle) {
    // The return value is dropped because this function answers with a bool. The exception stays
    // pending, and the caller passes it on by returning nullptr.
    raise_value_error(invalid_json_argument("bundle_json", bundle.error()));
    return false;
  }
  out = std::move(*bundle);
  return true;
}

// Starts the chain of this group: the JSON it returns is the bundle text that
// db_record_executive_context and db_assess_metamemory take as their first argument.
PyObject* db_assemble_executive_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  static const Signature sig{
      "assemble_executive_context",
      {"query", "tenant_id", "goal_event_id", "trace_id", "policy_json"},
      2};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  ExecutiveContextRequest req;
  std::string tenant;
  std::optional<std::string> goal_text, policy_text;
  // query and trace_id go straight into the request. The tenant, goal and policy arrive as text
  // first because they still have to be checked or parsed.
  if (!to_str(a, 0, req.query) || !to_str(a, 1, tenant) || !to_opt_str(a, 2, goal_text) ||
      !to_opt_str(a, 3, req.trace_id) || !to_opt_str(a, 4, policy_text)) {
    return nullptr;
  }
  if (!validate_tenant(tenant)) return nullptr;
  if (!parse_opt_event_id(goal_text, req.goal_event_id)) return nullptr;
  // Without a policy text the request keeps its default policy. An empty string counts as a
  // supplied text and is handed to the parser.
  if (policy_text) {
    auto policy = ExecutiveContextPolicy::from_json_text(*policy_text);
    if (!policy) {
      return raise_value_error(
          invalid_json_argument("executive context policy_json", policy.error()));
    }
    req.policy = *policy;
  }
  // The tenant is moved into the request only now, after validate_tenant has read it.
  req.tenant_id = TenantId(std::move(tenant));
  // This limit is not one of the Python arguments; it is filled in for every request just before
  // the engine is called.
  req.completion_scan_cap = completion_scan_cap_from_env();
  // The engine step returns the bundle itself, and its JSON is made in the conversion step. The
  // methods in db_consolidation.cc that return reports serialise within the engine step instead.
  return f.call(
      label("assemble_executive_context"),
      [&](DatabaseHandle& h) { return assemble_executive_context(*h.engine, req); },
      [](const ExecutiveContextBundle& b) { return json_text(b.to_json()); });
}

// Takes no tenant argument: the receipt is recorded for the tenant named inside the bundle.
PyObject* db_record_executive_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  static const Signature sig{
      "record_executive_context", {"bundle_json", "actor", "idempotency_key"}, 2};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string bundle_text, actor;
  std::optional<std::string> idempotency_key;
  if (!to_str(a, 0, bundle_text) || !to_str(a, 1, actor) || !to_opt_str(a, 2, idempotency_key)) {
    return nullptr;
  }
  ExecutiveContextBundle bundle;
  if (!read_bundle(bundle_text, bundle)) return nullptr;
  // The tenant comes from caller-supplied JSON, so it can be validated only once the bundle has
  // been parsed, and must be before the engine sees it.
  if (!validate_tenant(bundle.tenant_id.value)) return nullptr;
  return f.call(
      label("record_executive_context"),
      [&](DatabaseHandle& h) {
        // actor and idempotency_key are moved out of this method's locals, so the step can run
        // just once.
        return record_executive_context(*h.engine, bundle, std::move(actor),
                                        std::move(idempotency_key));
      },
      [](const ExecutiveContextReceipt& r) { return json_text(r.to_json()); });
}

// Parses the bundle before the policy, so a call with both malformed gets the error about
// bundle_json. Its JSON result is the assessment text that db_record_metamemory reads.
PyObject* db_assess_metamemory(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  static const Signature sig{"assess_metamemory", {"bundle_json", "policy_json"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string bundle_text;
  std::optional<std::string> policy_text;
  if (!to_str(a, 0, bundle_text) || !to_opt_str(a, 1, policy_text)) return nullptr;
  ExecutiveContextBundle bundle;
  if (!read_bundle(bundle_text, bundle)) return nullptr;
  // Starts from the default policy, which is replaced as a whole when a policy text is given.
  MetamemoryPolicy policy;
  if (policy_text) {
    auto read = MetamemoryPolicy::from_json_text(*policy_text);
    if (!read) {
      return raise_value_error(invalid_json_argument("metamemory policy_json", read.error()));
    }
    policy = *read;
  }
  return f.call(
      label("assess_metamemory"),
      [&](DatabaseHandle& h) { return assess_metamemory(*h.engine, bundle, policy); },
      [](const MetamemoryAssessment& m) { return json_text(m.to_json()); });
}

// Both the assessment and its evidence come from the caller. The tenant is read from the
// assessment, much as db_record_executive_context reads it from the bundle.
PyObject* db_record_metamemory(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  // Three arguments are required, so evidence has to be passed explicitly; the idempotency key
  // alone may be left out.
  static const Signature sig{
      "record_metamemory", {"assessment_json", "evidence", "actor", "idempotency_key"}, 3};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string assessment_text, actor;
  std::vector<std::string> evidence_text;
  std::optional<std::string> idempotency_key;
  if (!to_str(a, 0, assessment_text) || !to_str_list(a, 1, evidence_text) ||
      !to_str(a, 2, actor) || !to_opt_str(a, 3, idempotency_key)) {
    return nullptr;
  }
  // Parsing runs from the assessment to the evidence ids to the tenant, and the first failure is
  // the one raised.
  auto assessment = MetamemoryAssessment::from_json_text(assessment_text);
  if (!assessment) {
    return raise_value_error(invalid_json_argument("assessment_json", assessment.error()));
  }
  std::vector<EventId> evidence;
  // The whole list is parsed before the engine step, so a malformed id stops the call before any
  // receipt is written.
  if (!parse_event_id_list(evidence_text, evidence)) return nullptr;
  if (!validate_tenant(assessment->tenant_id.value)) return nullptr;
  return f.call(
      label("record_metamemory"),
      [&](DatabaseHandle& h) {
        // Dereferencing assessment is valid because the failed case returned above.
        return record_metamemory(*h.engine, *assessment, evidence, std::move(actor),
                                 std::move(idempotency_key));
      },
      [](const MetamemoryReceipt& r) { return json_text(r.to_json()); });
}

}  // namespace

// Registers the two pairs in the order of use: assemble a context, record it, assess it, record
// the assessment. Recording the context is not a precondition in these handlers, since assessment
// reads the bundle text and asks for no receipt.
void add_context_methods(MethodTable& t) {
  t.push_back(fastcall(
      "assemble_executive_context", db_assemble_executive_context,
      "assemble_executive_context($self, query, tenant_id, goal_event_id=None, trace_id=None, "
      "policy_json=None)\n--\n\n"
      "Assemble a bounded, authority-aware working context without executing\n"
      "actions or writing an audit receipt.\n\n"
      "Returns compact JSON text (a str): read it with json.loads."));
  t.push_back(fastcall(
      "record_executive_context", db_record_executive_context,
      "record_executive_context($self, bundle_json, actor, idempotency_key=None)\n--\n\n"
      "Persist an immutable causal audit receipt for an assembled context.\n\n"
      "Returns compact JSON text (a str): read it with json.loads."));
  t.push_back(fastcall(
      "assess_metamemory", db_assess_metamemory,
      "assess_metamemory($self, bundle_json, policy_json=None)\n--\n\n"
      "Assess retrieval support, coverage, conflict, unknown state, and\n"
      "abstention need. The returned confidence is not correctness probability.\n\n"
      "Returns compact JSON text (a str): read it with json.loads."));
  t.push_back(fastcall(
      "record_metamemory", db_record_metamemory,
      "record_metamemory($self, assessment_json, evidence, actor, idempotency_key=None)\n--\n\n"
      "Persist an immutable, causally evidenced metamemory receipt.\n\n"
      "Returns compact JSON text (a str): read it with json.loads."));
}

}  // namespace halvane::python
