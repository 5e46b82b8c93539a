// Recall, recall feedback and the per-tenant recall weights.
#include "python/convert.h"
#include "python/frame.h"
#include "python/methods.h"
#include "python/recall_convert.h"
#include "retention/recall_feedback.h"

namespace halvane::python {

namespace {

// Records recall feedback and stores per-tenant recall weights for Python callers. Each function
// binds its arguments through a Frame, converts them to C++ values and checks the tenant before
// touching any state; a nullptr return tells the interpreter that an exception is set. Feedback
// goes to the engine through f.run, while the weights are read and written directly in the
// recall_weights store of the native object. add_recall_methods puts these functions in the method
// table after the recall query methods.
PyObject* db_recall_feedback(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  // The trailing number counts the required arguments: the first four must be given, and
  // quality_signal may be left out.
  static const Signature sig{
      "recall_feedback",
      {"tenant_id", "query", "used_event_ids", "unused_event_ids", "quality_signal"},
      4};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string tenant, query;
  std::vector<std::string> used_text, unused_text;
  std::optional<double> quality;  // accepted, not used
  if (!to_str(a, 0, tenant) || !to_str(a, 1, query) || !to_str_list(a, 2, used_text) ||
      !to_str_list(a, 3, unused_text) || !to_opt_f64(a, 4, quality)) {
    return nullptr;
  }
  const std::vector<EventId> used = parse_event_ids_lenient(used_text);
  const std::vector<EventId> unused = parse_event_ids_lenient(unused_text);
  if (!validate_tenant(tenant)) return nullptr;
  const TenantId t(std::move(tenant));
  return f.run([&](DatabaseHandle& h) { apply_recall_feedback(*h.engine, t, used, unused); },
               [] { return new_str("Feedback recorded"); });
}

PyObject* db_set_recall_weights(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static const Signature sig{
      "set_recall_weights",
      {"tenant_id", "similarity", "recency", "causal_proximity", "importance", "tag_overlap"},
      1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string tenant;
  if (!to_str(a, 0, tenant)) return nullptr;
  // An omitted weight falls back to the built-in default, not to the tenant's stored value, so
  // each call replaces the whole set.
  const RecallWeights defaults;
  // The order must match both the signature's names and the member order used to build
  // RecallWeights below.
  const double fallback[5] = {defaults.similarity, defaults.recency, defaults.causal_proximity,
                              defaults.importance, defaults.tag_overlap};
  float w[5];
  for (std::size_t i = 0; i < 5; ++i) {
    double v = fallback[i];
    // Slot 0 is the tenant, so weight i sits at i + 1; a null slot means the argument was omitted.
    if (a[i + 1] != nullptr && !to_f64(a, i + 1, v)) return nullptr;
    w[i] = static_cast<float>(v);
  }
  if (!validate_tenant(tenant)) return nullptr;
  const RecallWeights weights{w[0], w[1], w[2], w[3], w[4]};
  // The set is checked as a whole, before anything is stored. Passing only similarity=0.60 gives
  // 0.60 + 0.20 + 0.15 + 0.15 + 0.10 = 1.20 with the documented defaults, so raising one weight
  // means lowering another.
  if (auto ok = weights.validate(); !ok) {
    return raise_value_error("Invalid weights: " + ok.error().message());
  }
  f.native().recall_weights.set(TenantId(std::move(tenant)), weights);
  Py_RETURN_NONE;
}

PyObject* db_get_recall_weights(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static const Signature sig{"get_recall_weights", {"tenant_id"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string tenant;
  if (!to_str(f.args(), 0, tenant) || !validate_tenant(tenant)) return nullptr;
  const RecallWeights w = f.native().recall_weights.get(TenantId(std::move(tenant)));
  // The keys equal the keyword names of set_recall_weights. Values passed through float when set,
  // so 0.1 reads back as about 0.10000000149.
  DictBuilder d;
  d.set_f64("similarity", w.similarity);
  d.set_f64("recency", w.recency);
  d.set_f64("causal_proximity", w.causal_proximity);
  d.set_f64("importance", w.importance);
  d.set_f64("tag_overlap", w.tag_overlap);
  return d.finish();
}

}  // namespace

void add_recall_methods(MethodTable& t) {
  add_recall_query_methods(t);
  t.push_back(fastcall("recall_feedback", db_recall_feedback,
                       "recall_feedback($self, tenant_id, query, used_event_ids, "
                       "unused_event_ids, quality_signal=None)\n--\n\n"
                       "Record recall feedback \u2014 bumps importance for used memories,\n"
                       "decays importance for unused ones."));
  t.push_back(fastcall("set_recall_weights", db_set_recall_weights,
                       "set_recall_weights($self, tenant_id, similarity=0.40, recency=0.20, "
                       "causal_proximity=0.15, importance=0.15, tag_overlap=0.10)\n--\n\n"
                       "Set per-tenant recall weights. Each weight must be in [0.0, 1.0] and "
                       "sum to ~1.0.\n\n"
                       "The weights are kept per tenant in memory (gone after a restart) and\n"
                       "returned by get_recall_weights; recall ranks with its own fixed weights\n"
                       "and does not read them."));
  t.push_back(fastcall("get_recall_weights", db_get_recall_weights,
                       "get_recall_weights($self, tenant_id)\n--\n\n"
                       "Get per-tenant recall weights."));
}

}  // namespace halvane::python
