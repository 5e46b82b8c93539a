// Recall from Python: HalvaneDB.recall and recall_skills, Session.recall and
// recall_skills, and the dict form of a recall result.
#include "python/convert.h"
#include "python/frame.h"
#include "python/recall_convert.h"
#include "engine/engine.h"

namespace halvane::python {

namespace {

// Serves recall to Python for the database and for a session, and turns ranked records into dicts.
// Each entry point converts its arguments, obtains the completion scan cap and gives f.run two
// callables: the first recalls and attaches the payload texts, the second builds the Python list
// from that result. The list and single-record converters all end in convert_ranked, with a
// payload text when one was prepared and a null pointer when not. The two add functions at the end
// fill separate method tables for the two Python types.
PyObject* convert_ranked(RecordConverter& convert, const RankedMemory& m,
                         const std::string* payload_text) {
  double breakdown[5];
  // The length 5 is shared by score_breakdown, this array and the converter that reads it, so a
  // new signal has to change all of them together.
  for (std::size_t i = 0; i < 5; ++i) breakdown[i] = static_cast<double>(m.score_breakdown[i]);
  return convert.ranked(m.record, payload_text, static_cast<double>(m.score), m.pinned,
                        breakdown);
}

}  // namespace

// Makes a converter for this one record. For several records use the list form, which shares one
// converter across the whole list.
PyObject* ranked_memory_to_pydict(const RankedMemory& m) {
  RecordConverter convert;
  return convert_ranked(convert, m, nullptr);
}

// Form for callers that have no prepared payload texts: every record is converted with a null text
// pointer.
PyObject* ranked_memories_to_pylist(const std::vector<RankedMemory>& results) {
  RecordConverter convert;
  return new_list_of(results,
                     [&](const RankedMemory& m) { return convert_ranked(convert, m, nullptr); });
}

// Takes the vector by value so that it can be moved on without copying the records. The lambda
// tells the generic two-argument overload where the record sits inside a RankedMemory; that extra
// argument also keeps this call from resolving to itself.
WithPayloadTexts<RankedMemory> with_payload_texts(std::vector<RankedMemory> results) {
  return with_payload_texts(std::move(results),
                            [](const RankedMemory& m) -> const CausalRecord& { return m.record; });
}

// Form used by the recall methods below, whose payload texts were already prepared in the first
// callable of f.run.
PyObject* ranked_memories_to_pylist(const WithPayloadTexts<RankedMemory>& results) {
  RecordConverter convert;
  std::size_t i = 0;
  return new_list_of(results.items, [&](const RankedMemory& m) {
    // Texts are matched to records by position alone: payloads[i] must belong to items[i], and the
    // list must be built front to back with one call per item. Filtering or sorting items after
    // the texts were attached would pair records with the wrong payloads.
    return convert_ranked(convert, m, &results.payloads[i++]);
  });
}

namespace {

PyObject* db_recall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"recall",
                             {"query", "tenant_id", "budget_tokens", "top_k", "tag_filter",
                              "include_pinned", "as_of_ms"},
                             2};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string query, tenant;
  // These values apply when the argument is omitted. The signature text in
  // add_recall_query_methods repeats them for help() only, so a changed default has to be changed
  // in both places.
  std::uint64_t budget = 4000, top_k = 50;
  // An optional keeps None apart from an empty list, which the engine treats differently.
  std::optional<std::vector<std::string>> tag_filter;
  bool include_pinned = true;
  std::optional<std::int64_t> as_of_ms;
  // Slots with a plain default are converted only when present, so the default survives an omitted
  // argument. The to_opt converters are called without that guard because an absent value is a
  // result they can express. The chain stops at the first failure, leaving that argument's
  // exception as the one raised.
  if (!to_str(a, 0, query) || !to_str(a, 1, tenant) || (a[2] && !to_u64(a, 2, budget)) ||
      (a[3] && !to_u64(a, 3, top_k)) || !to_opt_str_list(a, 4, tag_filter) ||
      (a[5] && !to_bool(a, 5, include_pinned)) || !to_opt_i64(a, 6, as_of_ms)) {
    return nullptr;
  }
  if (!validate_tenant(tenant)) return nullptr;
  // Stays empty when as_of_ms was not given, which makes the recall run as of now.
  std::optional<HybridTimestamp> as_of;
  if (as_of_ms) as_of = HybridTimestamp{static_cast<std::uint64_t>(*as_of_ms), 0xFFFF};
  const std::optional<std::uint64_t> cap = completion_scan_cap_from_env();
  // Moves the string out of tenant, so the validation above has to come first and tenant must not
  // be read afterwards.
  const TenantId t(std::move(tenant));
  return f.run(
      [&](DatabaseHandle& h) {
        // The engine takes top_k before budget, the reverse of the Python signature. Both are
        // 64-bit integers, so swapping them would compile and quietly use, by default, 4000
        // candidates with a budget of 50 tokens.
        return with_payload_texts(h.engine->recall(query, t, top_k, budget, tag_filter,
                                                   include_pinned, std::nullopt, as_of, cap));
      },
      [](const WithPayloadTexts<RankedMemory>& r) { return ranked_memories_to_pylist(r); });
}

PyObject* db_recall_skills(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Signature sig{"recall_skills", {"query", "tenant_id", "budget_tokens"}, 2};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string query, tenant;
  // Half the default budget of recall. No top_k or tag filter is offered here; the engine's
  // recall_skills settles both.
  std::uint64_t budget = 2000;
  if (!to_str(a, 0, query) || !to_str(a, 1, tenant) || (a[2] && !to_u64(a, 2, budget))) {
    return nullptr;
  }
  if (!validate_tenant(tenant)) return nullptr;
  const std::optional<std::uint64_t> cap = completion_scan_cap_from_env();
  const TenantId t(std::move(tenant));
  return f.run(
      [&](DatabaseHandle& h) {
        // The payload texts are attached inside this callable, so the second one receives records
        // and texts together and has only Python objects left to build.
        return with_payload_texts(h.engine->recall_skills(query, t, budget, std::nullopt, cap));
      },
      [](const WithPayloadTexts<RankedMemory>& r) { return ranked_memories_to_pylist(r); });
}

// The session counterpart of db_recall. It takes no tenant, and so validates none, because the
// Session object already belongs to one; it offers no as_of_ms either, so it recalls at the
// current time.
PyObject* session_recall(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static const Signature sig{
      "recall", {"query", "budget_tokens", "top_k", "tag_filter", "include_pinned"}, 1};
  Frame<PySession> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string query;
  std::uint64_t budget = 4000, top_k = 50;
  std::optional<std::vector<std::string>> tag_filter;
  bool include_pinned = true;
  if (!to_str(a, 0, query) || (a[1] && !to_u64(a, 1, budget)) || (a[2] && !to_u64(a, 2, top_k)) ||
      !to_opt_str_list(a, 3, tag_filter) || (a[4] && !to_bool(a, 4, include_pinned))) {
    return nullptr;
  }
  const std::optional<std::uint64_t> cap = completion_scan_cap_from_env();
  return f.run(
      [&](Session& s) {
        // Same argument order as the engine call in db_recall: top_k first, then budget.
        return with_payload_texts(s.recall(query, top_k, budget, tag_filter, include_pinned, cap));
      },
      [](const WithPayloadTexts<RankedMemory>& r) { return ranked_memories_to_pylist(r); });
}

// Only query is required, and budget_tokens defaults to 2000 as in db_recall_skills. The lambda
// calls the Session and not the engine, since it is the session that caches the returned records.
PyObject* session_recall_skills(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static const Signature sig{"recall_skills", {"query", "budget_tokens"}, 1};
  Frame<PySession> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string query;
  std::uint64_t budget = 2000;
  if (!to_str(f.args(), 0, query) || (f.args()[1] && !to_u64(f.args(), 1, budget))) {
    return nullptr;
  }
  const std::optional<std::uint64_t> cap = completion_scan_cap_from_env();
  return f.run([&](Session& s) { return with_payload_texts(s.recall_skills(query, budget, cap)); },
               [](const WithPayloadTexts<RankedMemory>& r) { return ranked_memories_to_pylist(r); });
}

}  // namespace

// Called from add_recall_methods, so the database type gets these together with the feedback and
// weight methods. In each text the part before the "--" line is what CPython shows as the call
// signature; it does not set the defaults, which live in the functions above.
void add_recall_query_methods(MethodTable& t) {
  t.push_back(fastcall(
      "recall", db_recall,
      "recall($self, query, tenant_id, budget_tokens=4000, top_k=50, tag_filter=None, "
      "include_pinned=True, as_of_ms=None)\n--\n\n"
      "Composite-score recall \u2014 the cognitive query primitive.\n\n"
      "Embeds the query, pulls the top-k vector candidates of the tenant, blends five\n"
      "signals (vector similarity, recency, causal proximity, importance, tag overlap)\n"
      "into one score and cuts the ranked list to the token budget.\n\n"
      "Only records whose payload had a non-blank string under text, summary, content\n"
      "or message carry a vector; while any vector matches the query, the others\n"
      "surface only through tag_filter, at similarity 0. When no vector matches, or\n"
      "the model could not load (the constructor printed one \"[orvi] embedder\n"
      "unavailable\" notice to stderr), recall is lexical: query words in payload\n"
      "and tags, recency and importance.\n\n"
      "Args:\n"
      "    query: natural-language query string.\n"
      "    tenant_id: tenant scope.\n"
      "    top_k: how many raw vector hits to rescore (default 50).\n"
      "    budget_tokens: approximate token budget for the returned payloads.\n"
      "    tag_filter: only records whose tags intersect it are considered; None means\n"
      "        no filter, and an empty list filters no vector hit but adds no\n"
      "        other record (tagged, pinned or word-matched).\n"
      "    include_pinned: records with importance_hint >= 0.95 that match the tag\n"
      "        filter are included unconditionally.\n"
      "    as_of_ms: leave out records written after this wall-clock millisecond\n"
      "        and records superseded by a record written by then (None: now);\n"
      "        deletions and retention states are still those of now.\n\n"
      "Returns:\n"
      "    A list of dicts shaped like those of query, plus score, score_breakdown and\n"
      "    pinned.\n\n"
      "score_breakdown holds the weighted contributions, which add up to score:\n"
      "0.40 x cosine similarity, 0.20 x recency (halving with each day of age), 0 for\n"
      "causal proximity, 0.15 x importance (counted up to 1) and 0.10 x the share of\n"
      "the query's words found in the tags. In lexical recall they are 0.25 x\n"
      "recency, 0.15 x importance and, under tag_overlap, 0.6 x the share of the\n"
      "query's words found in payload and tags. A pinned record scores\n"
      "1 + 0.15 x importance_hint instead and so ranks first. The budget counts\n"
      "each payload's compact JSON at 4 bytes a token; the first result is always\n"
      "returned, and the list ends at the first result that does not fit. The\n"
      "weights of set_recall_weights are not used."));
  t.push_back(fastcall(
      "recall_skills", db_recall_skills,
      "recall_skills($self, query, tenant_id, budget_tokens=2000)\n--\n\n"
      "Convenience wrapper: skill-aware recall.\n\n"
      "Equivalent to recall with the same query, tenant and budget, the tag filter\n"
      "[\"skill\"] and include_pinned=True, for an agent harness that loads skills into\n"
      "its model's system prompt before the first inference round-trip."));
}

// Fills the table of the session type. The names repeat those of the database methods but are
// bound to functions that unwrap a PySession, so the two tables must not be mixed.
void add_session_recall_methods(MethodTable& t) {
  t.push_back(fastcall(
      "recall", session_recall,
      "recall($self, query, budget_tokens=4000, top_k=50, tag_filter=None, "
      "include_pinned=True)\n--\n\n"
      "Recall for the session's tenant (as HalvaneDB.recall, at the current time);\n"
      "every returned record is cached, best first."));
  t.push_back(fastcall("recall_skills", session_recall_skills,
                       "recall_skills($self, query, budget_tokens=2000)\n--\n\n"
                       "Skill recall for the session's tenant; every returned record is "
                       "cached."));
}

}  // namespace halvane::python
