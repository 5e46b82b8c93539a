// Replay, consolidation and skill detection: read-only replay planning,
// replay cycles with their receipts, frozen skill proposals, the held-out
// promotion gate, skill promotion, and the detection of recurring patterns.
// The reports cross as compact JSON text; detected skills as dicts.
#include <cmath>
#include <string>

#include "core/json.h"
#include "python/convert.h"
#include "python/frame.h"
#include "python/methods.h"
#include "skills/consolidation.h"
#include "skills/skill_extractor.h"

namespace halvane::python {

namespace {

// An optional unsigned count, left at its default when absent or None.
bool opt_count(const BoundArgs& a, std::size_t i, std::uint64_t& out) {
  // An omitted argument succeeds without touching out, so the caller must have initialised it. The
  // reference binds only to a std::uint64_t, so a policy field of another width would not compile
  // here.
  return !a.given(i) || to_u64(a, i, out);
}

// An optional float argument, converted to double and narrowed to 32 bits.
bool opt_f32(const BoundArgs& a, std::size_t i, float& out) {
  if (!a.given(i)) return true;
  // The value goes through a double because to_f64 writes one. No range is checked here, so a
  // caller that needs limits has to test the narrowed value, as db_detect_skills does.
  double v = 0;
  if (!to_f64(a, i, v)) return false;
  // Narrowing rounds to the nearest float: 0.85 becomes about 0.85000002.
  out = static_cast<float>(v);
  return true;
}

// The replay policy from the four arguments starting at `first`.
bool replay_policy(const BoundArgs& a, std::size_t first, ReplaySelectionPolicy& p) {
  // The four positions must follow one another in the signature in this order. With first = 1 it
  // reads arguments 1 to 4, with first = 3 arguments 3 to 6. On a failure the policy may be partly
  // filled, and the callers discard it.
  return opt_count(a, first, p.max_candidates) && opt_count(a, first + 1, p.max_per_subject) &&
         opt_f32(a, first + 2, p.min_score) && opt_count(a, first + 3, p.scan_limit);
}

// The promotion thresholds from the four arguments starting at `first`.
bool promotion_policy(const BoundArgs& a, std::size_t first, PromotionPolicy& p) {
  // The same scheme for the promotion gate: db_evaluate_skill_promotion starts at 3 and reads up
  // to 6, db_promote_consolidated_skill starts at 5 and reads up to 8. Inserting an argument in a
  // signature means moving its start index too.
  return opt_count(a, first, p.min_validation_events) &&
         opt_count(a, first + 1, p.min_independent_sources) &&
         opt_f32(a, first + 2, p.min_success_rate) && opt_f32(a, first + 3, p.min_wilson_lower_bound);
}

// The conversion step for the reports: the text is already JSON and is handed over as a str
// without being parsed.
PyObject* json_text(const std::string& json) { return new_str(json); }

// Converts the arguments, checks the tenant, then lets the engine step produce the report as JSON
// text. The other report methods below follow the same path.
PyObject* db_select_replay_candidates(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  static const Signature sig{
      "select_replay_candidates",
      {"tenant_id", "max_candidates", "max_per_subject", "min_score", "scan_limit"},
      1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string tenant;
  // Omitted arguments keep the struct's own defaults, since no values are set here. The numbers in
  // the doc string have to agree with those defaults.
  ReplaySelectionPolicy policy;
  if (!to_str(f.args(), 0, tenant) || !replay_policy(f.args(), 1, policy)) return nullptr;
  if (!validate_tenant(tenant)) return nullptr;
  // The string is moved out only after validation, and tenant must not be read after this line.
  const TenantId t(std::move(tenant));
  return f.call(
      label("select_replay_candidates"),
      [&](DatabaseHandle& h) -> Result<std::string> {
        // The explicit Result return type lets an engine error and the finished text leave by the
        // same route. Serialising inside this step leaves json_text with nothing to do but create
        // the Python string.
        HV_TRY_ASSIGN(ReplaySelectionReport report, select_replay_candidates(*h.engine, t, policy));
        return report.to_json();
      },
      json_text);
}

// Takes the same policy as db_select_replay_candidates, preceded by an actor and an optional
// idempotency key, so the policy starts at argument 3 instead of 1.
PyObject* db_run_replay_cycle(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const Signature sig{"run_replay_cycle",
                             {"tenant_id", "actor", "idempotency_key", "max_candidates",
                              "max_per_subject", "min_score", "scan_limit"},
                             2};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string tenant, actor;
  std::optional<std::string> key;
  ReplaySelectionPolicy policy;
  if (!to_str(a, 0, tenant) || !to_str(a, 1, actor) || !to_opt_str(a, 2, key) ||
      !replay_policy(a, 3, policy)) {
    return nullptr;
  }
  if (!validate_tenant(tenant)) return nullptr;
  const TenantId t(std::move(tenant));
  return f.call(
      label("run_replay_cycle"),
      [&](DatabaseHandle& h) -> Result<std::string> {
        // actor and key are captured by reference and moved from here, so this lambda can do its
        // work just once. Running it again would pass on moved-from strings.
        HV_TRY_ASSIGN(ReplayCycleResult res,
                      run_replay_cycle(*h.engine, t, policy, std::move(actor), std::move(key)));
        return res.to_json();
      },
      json_text);
}

// Unlike its neighbours, this method returns an event id as a plain string, not JSON. The request
// is filled directly from the arguments where no check is needed, and the rest goes through local
// texts.
PyObject* db_propose_consolidated_skill(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  static const Signature sig{
      "propose_consolidated_skill",
      {"tenant_id", "replay_receipt_id", "subject", "proposal_json", "actor", "idempotency_key"},
      5};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string tenant, receipt_text, proposal_text;
  ConsolidationProposalRequest req;
  if (!to_str(a, 0, tenant) || !to_str(a, 1, receipt_text) || !to_str(a, 2, req.subject) ||
      !to_str(a, 3, proposal_text) || !to_str(a, 4, req.actor) ||
      !to_opt_str(a, 5, req.idempotency_key)) {
    return nullptr;
  }
  // The tenant is checked before the receipt id, so when both are bad the tenant is the one
  // reported.
  if (!validate_tenant(tenant) || !parse_event_id(receipt_text, req.replay_receipt_id)) {
    return nullptr;
  }
  // The proposal is parsed before the engine is involved, so malformed JSON ends in a ValueError
  // and nothing is proposed.
  auto proposal = parse_json(proposal_text);
  if (!proposal) return raise_value_error("invalid proposal_json: " + proposal.error().to_string());
  // Filled last, once the checks have passed, because both moves empty their sources.
  req.tenant_id = TenantId(std::move(tenant));
  req.proposal = std::move(*proposal);
  // The engine step moves the whole request away, so it too can run just once, and req must not be
  // used afterwards.
  return f.call(
      label("propose_consolidated_skill"),
      [&](DatabaseHandle& h) { return propose_consolidated_skill(*h.engine, std::move(req)); },
      [](const EventId& id) { return event_id_to_str(id); });
}

// The texts of tenant_id, replay_receipt_id and proposal_id (arguments 0 to
// 2), converted with the other arguments before any check.
struct PromotionTexts {
  std::string tenant, receipt, proposal;

  // Conversion is kept apart from check so that callers can convert their remaining arguments in
  // between. An actor of the wrong type is then reported ahead of an invalid tenant, wherever each
  // stands in the call.
  bool convert(const BoundArgs& a) {
    return to_str(a, 0, tenant) && to_str(a, 1, receipt) && to_str(a, 2, proposal);
  }
  // The tenant check, then the two ids in order.
  bool check(EventId& receipt_id, EventId& proposal_id) const {
    // Stops at the first failure, which can leave one or both ids unset. The callers return at
    // once in that case and do not read them.
    return validate_tenant(tenant) && parse_event_id(receipt, receipt_id) &&
           parse_event_id(proposal, proposal_id);
  }
};

// Evaluates a proposal against the thresholds and returns the report. It takes neither an actor
// nor an idempotency key, unlike db_promote_consolidated_skill.
PyObject* db_evaluate_skill_promotion(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  static const Signature sig{"evaluate_skill_promotion",
                             {"tenant_id", "replay_receipt_id", "proposal_id",
                              "min_validation_events", "min_independent_sources",
                              "min_success_rate", "min_wilson_lower_bound"},
                             3};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  PromotionTexts texts;
  PromotionPolicy policy;
  EventId receipt, proposal;
  // The order matters: texts, then thresholds, then the checks on tenant and ids. The texts must
  // be converted first, because check reads what convert stored.
  if (!texts.convert(a) || !promotion_policy(a, 3, policy) || !texts.check(receipt, proposal)) {
    return nullptr;
  }
  // The tenant text can be moved now because check, its last reader, has already run.
  const TenantId t(std::move(texts.tenant));
  return f.call(
      label("evaluate_skill_promotion"),
      [&](DatabaseHandle& h) -> Result<std::string> {
        HV_TRY_ASSIGN(PromotionEvaluationReport report,
                      evaluate_skill_promotion(*h.engine, t, receipt, proposal, policy));
        return report.to_json();
      },
      json_text);
}

// Accepts the same thresholds as db_evaluate_skill_promotion but carries them inside the request,
// together with the actor and the key.
PyObject* db_promote_consolidated_skill(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  static const Signature sig{"promote_consolidated_skill",
                             {"tenant_id", "replay_receipt_id", "proposal_id", "actor",
                              "idempotency_key", "min_validation_events",
                              "min_independent_sources", "min_success_rate",
                              "min_wilson_lower_bound"},
                             4};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  PromotionTexts texts;
  PromotionRequest req;
  // The two ids are parsed straight into the request. The policy starts at 5 here because actor
  // and idempotency_key occupy 3 and 4.
  if (!texts.convert(a) || !to_str(a, 3, req.actor) || !to_opt_str(a, 4, req.idempotency_key) ||
      !promotion_policy(a, 5, req.policy) || !texts.check(req.replay_receipt_id, req.proposal_id)) {
    return nullptr;
  }
  req.tenant_id = TenantId(std::move(texts.tenant));
  return f.call(
      label("promote_consolidated_skill"),
      [&](DatabaseHandle& h) -> Result<std::string> {
        HV_TRY_ASSIGN(PromotionResult res, promote_consolidated_skill(*h.engine, req));
        return res.to_json();
      },
      json_text);
}

// Builds one dict per detected skill and is passed to new_list_of by db_detect_skills.
PyObject* skill_candidate_dict(const SkillCandidate& c) {
  DictBuilder d;
  d.set_str("suggested_name", c.suggested_name);
  d.set_str("description", c.description);
  d.set("source_event_ids", event_ids_to_strings(c.source_event_ids));
  // Widening to double keeps the float's rounding, so a similarity stored as 0.85f appears in
  // Python as about 0.85000002.
  d.set_f64("avg_similarity", static_cast<double>(c.avg_similarity));
  d.set_u64("occurrence_count", c.occurrence_count);
  return d.finish();
}

// The one method in this group that checks numeric ranges itself before calling the engine, and
// that returns dicts instead of text.
PyObject* db_detect_skills(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Signature sig{
      "detect_skills", {"tenant_id", "hours", "similarity_threshold", "min_occurrences"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string tenant;
  // 168 hours is seven days. This and the two config values below are set before the arguments are
  // read, so a supplied argument overrides them and an omitted one leaves them.
  std::uint64_t hours = 168;
  SkillExtractorConfig config;
  config.similarity_threshold = 0.85f;
  config.min_occurrences = 3;
  if (!to_str(a, 0, tenant) || !opt_count(a, 1, hours) ||
      !opt_f32(a, 2, config.similarity_threshold) || !opt_count(a, 3, config.min_occurrences)) {
    return nullptr;
  }
  // Both ends are allowed, and 8760 is 365 days of 24 hours. The range errors come before the
  // tenant check, so they are reported first.
  if (hours < 1 || hours > 8760) return raise_value_error("hours must be 1-8760");
  const float threshold = config.similarity_threshold;
  // NaN needs its own test because both comparisons are false for it and it would otherwise pass.
  // The test sees the narrowed float; 0.0 and 1.0 themselves are accepted.
  if (std::isnan(threshold) || threshold < 0.0f || threshold > 1.0f) {
    return raise_value_error("similarity_threshold must be 0.0-1.0");
  }
  if (config.min_occurrences < 1 || config.min_occurrences > 1000) {
    return raise_value_error("min_occurrences must be 1-1000");
  }
  // The tags and the result limit are fixed here and are not open to the Python caller.
  config.required_tags = {"decision", "pattern", "solution"};
  config.max_results = 5;
  if (!validate_tenant(tenant)) return nullptr;
  const TenantId t(std::move(tenant));
  // detect_skills gives a plain vector, so this goes through f.run without a label, while the
  // methods above use f.call. No matches give an empty list.
  return f.run([&](DatabaseHandle& h) { return detect_skills(*h.engine, t, hours, config); },
               [](const std::vector<SkillCandidate>& out) {
                 return new_list_of(out, skill_candidate_dict);
               });
}

}  // namespace

// Publishes the handlers under their Python names. The name in each entry, in the handler's
// Signature and at the start of the doc string is written out separately, so a rename touches all
// three.
void add_consolidation_methods(MethodTable& t) {
  t.push_back(fastcall(
      "select_replay_candidates", db_select_replay_candidates,
      "select_replay_candidates($self, tenant_id, max_candidates=16, max_per_subject=2, "
      "min_score=0.10, scan_limit=50000)\n--\n\n"
      "0.2.14 read-only replay planning for autonomous consolidation.\n\n"
      "Returns compact JSON text (a str): read it with json.loads."));
  // An omitted key reaches run_replay_cycle as an empty optional, so a caller who wants the retry
  // behaviour described here must supply one.
  t.push_back(fastcall(
      "run_replay_cycle", db_run_replay_cycle,
      "run_replay_cycle($self, tenant_id, actor, idempotency_key=None, max_candidates=16, "
      "max_per_subject=2, min_score=0.10, scan_limit=50000)\n--\n\n"
      "0.2.14 immutable replay receipt. Reusing `idempotency_key` returns the\n"
      "original durable receipt, which is safe for autonomous crash retries.\n\n"
      "Returns compact JSON text (a str): read it with json.loads."));
  // The text about json.loads is absent here because the result is a bare event id string.
  t.push_back(fastcall(
      "propose_consolidated_skill", db_propose_consolidated_skill,
      "propose_consolidated_skill($self, tenant_id, replay_receipt_id, subject, proposal_json, "
      "actor, idempotency_key=None)\n--\n\n"
      "Freeze a replay-derived skill hypothesis before held-out validation."));
  t.push_back(fastcall(
      "evaluate_skill_promotion", db_evaluate_skill_promotion,
      "evaluate_skill_promotion($self, tenant_id, replay_receipt_id, proposal_id, "
      "min_validation_events=5, min_independent_sources=2, min_success_rate=0.80, "
      "min_wilson_lower_bound=0.50)\n--\n\n"
      "Read-only held-out promotion evaluation with calibrated confidence.\n\n"
      "Returns compact JSON text (a str): read it with json.loads."));
  t.push_back(fastcall(
      "promote_consolidated_skill", db_promote_consolidated_skill,
      "promote_consolidated_skill($self, tenant_id, replay_receipt_id, proposal_id, actor, "
      "idempotency_key=None, min_validation_events=5, min_independent_sources=2, "
      "min_success_rate=0.80, min_wilson_lower_bound=0.50)\n--\n\n"
      "Promote only when the frozen proposal passes the held-out gate.\n\n"
      "Returns compact JSON text (a str): read it with json.loads."));
  // These three defaults repeat the values set at the top of db_detect_skills and must be changed
  // together with them.
  t.push_back(fastcall(
      "detect_skills", db_detect_skills,
      "detect_skills($self, tenant_id, hours=168, similarity_threshold=0.85, "
      "min_occurrences=3)\n--\n\n"
      "Detect recurring patterns that could be saved as skills."));
}

}  // namespace halvane::python
