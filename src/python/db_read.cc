// HalvaneDB.get, get_scoped, query and query_observed_time.
#include "core/freed_memory.h"
#include "python/convert.h"
#include "python/frame.h"
#include "python/methods.h"

namespace halvane::python {

namespace {

// Reads records from the engine and hands them to Python, singly by id or as lists from two kinds
// of time query. The lookups yield an optional record, which record_or_none turns into a dict or
// None. The queries wrap their records with with_payload_texts in the first callable, and
// records_to_pylist makes the list in the second. All four use f.run, which gets no error mapping
// here, so bad limits, scopes and time ranges are refused beforehand.
PyObject* record_or_none(const std::optional<CausalRecord>& r) {
  if (!r) Py_RETURN_NONE;
  return record_to_pydict(*r);
}

// No tenant takes part in this lookup, so the id alone decides what is returned. Code acting for
// one tenant belongs in db_get_scoped.
PyObject* db_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"get", {"event_id"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  EventId id;
  if (!to_event_id(f.args(), 0, id)) return nullptr;
  return f.run([&](DatabaseHandle& h) { return h.engine->get(id); }, record_or_none);
}

PyObject* db_get_scoped(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const Signature sig{"get_scoped", {"event_id", "tenant_id"}, 2};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string tenant;
  EventId id;
  if (!to_event_id_and_tenant(f.args(), 0, 1, id, tenant)) return nullptr;
  // Id and tenant go to the engine in one call, so no record of another tenant is fetched here and
  // filtered afterwards. The caller gets a plain None, with no hint that the id exists elsewhere.
  return f.run([&](DatabaseHandle& h) { return h.engine->get_scoped(id, tenant); },
               record_or_none);
}

PyObject* db_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"query", {"tenant_id", "scope", "limit", "start_ms", "end_ms"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string tenant;
  std::optional<std::string> scope_text;
  // Stays at 100 when a[2] is null, meaning the argument was not passed; otherwise to_u64
  // overwrites it.
  std::uint64_t limit = 100;
  std::optional<std::uint64_t> start_ms, end_ms;
  if (!to_str(a, 0, tenant) || !to_opt_str(a, 1, scope_text) ||
      (a[2] != nullptr && !to_u64(a, 2, limit)) || !to_opt_u64(a, 3, start_ms) ||
      !to_opt_u64(a, 4, end_ms)) {
    return nullptr;
  }
  std::optional<MemoryScope> scope;
  // An absent scope leaves the optional empty, which means no filter. The text is parsed into a
  // local first, so `scope` is set only after parsing succeeded.
  if (scope_text) {
    MemoryScope s;
    if (!parse_scope(*scope_text, s)) return nullptr;
    scope = s;
  }
  std::optional<ScanWindow> window;
  // A window needs both ends. With start_ms=1000 alone the call raises ValueError; with neither,
  // `window` stays empty and write time is not restricted. Equal ends are allowed.
  if (start_ms && end_ms) {
    if (*start_ms > *end_ms) return raise_value_error("start_ms must be <= end_ms");
    // The end carries 0xFFFF in its second field so that the last millisecond counts as a whole.
    // With start_ms and end_ms both 1000 the window runs from {1000, 0} to {1000, 0xFFFF} and is
    // not a single point.
    window = ScanWindow{HybridTimestamp{*start_ms, 0}, HybridTimestamp{*end_ms, 0xFFFF}};
  } else if (start_ms || end_ms) {
    return raise_value_error("start_ms and end_ms must be provided together");
  }
  if (!validate_tenant(tenant)) return nullptr;
  // Guards the narrowing where size_t is smaller than 64 bits. With a 32-bit size_t, a limit of
  // 4294967301 would wrap to 5 in a plain cast; here it becomes 4294967295. Where size_t has 64
  // bits the value passes unchanged.
  const std::size_t cap = limit > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(limit);
  std::size_t copied = 0;
  PyObject* list = f.run(
      [&](DatabaseHandle& h) {
        std::vector<CausalRecord> records = h.engine->scan(tenant, scope, window, cap);
        // The count must be taken before the vector is moved on the next line. It is written
        // through the reference capture because it is needed after f.run has returned.
        copied = records.size();
        return with_payload_texts(std::move(records));
      },
      [](const WithPayloadTexts<CausalRecord>& r) { return records_to_pylist(r); });
  // The copies went with the frame, beneath the list's objects.
  if (list != nullptr && copied >= kRecordsWorthReturning) {
    // Worth its cost only after a large result, hence the threshold. It touches no Python object,
    // so other threads may run meanwhile. After a failed query `list` is null and the step is
    // skipped, leaving the pending exception as it is.
    without_gil([] { return_freed_memory(); });
  }
  return list;
}

PyObject* db_query_observed_time(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static const Signature sig{"query_observed_time",
                             {"tenant_id", "observed_start_ms", "observed_end_ms", "scope",
                              "available_as_of_ms", "tags", "limit"},
                             3};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string tenant;
  std::optional<std::string> scope_text;
  // Has no local default for the limit: when a[6] is null, the value ObservedTimeQuery starts with
  // applies. The docstring's limit=100 has to follow that type.
  ObservedTimeQuery q;
  if (!to_str(a, 0, tenant) || !to_u64(a, 1, q.observed_start_ms) ||
      !to_u64(a, 2, q.observed_end_ms) || !to_opt_str(a, 3, scope_text) ||
      !to_opt_u64(a, 4, q.available_as_of_ms) || !to_opt_str_list(a, 5, q.tags) ||
      (a[6] != nullptr && !to_u64(a, 6, q.limit))) {
    return nullptr;
  }
  // Equal bounds pass and ask for a single millisecond. Only a reversed range, such as 2000 to
  // 1000, is refused.
  if (q.observed_start_ms > q.observed_end_ms) {
    return raise_value_error("observed_start_ms must be <= observed_end_ms");
  }
  // The tenant is checked before the scope here, the reverse of db_query. With both invalid, this
  // method reports the tenant and db_query the scope.
  if (!validate_tenant(tenant)) return nullptr;
  if (scope_text) {
    MemoryScope s;
    if (!parse_scope(*scope_text, s)) return nullptr;
    q.scope = s;
  }
  const TenantId t(std::move(tenant));
  return f.run(
      [&](DatabaseHandle& h) { return with_payload_texts(query_observed_time(*h.engine, t, q)); },
      [](const WithPayloadTexts<CausalRecord>& r) { return records_to_pylist(r); });
}

}  // namespace

// Whether a read is limited to one tenant shows only in these docstrings and parameter lists, so
// the warning on get and the pointer to get_scoped should survive any rewording.
void add_read_methods(MethodTable& t) {
  t.push_back(fastcall("get", db_get,
                       "get($self, event_id)\n--\n\n"
                       "A record by event id, of any tenant and in any state (deleted and\n"
                       "superseded records included); None when nothing is stored under the id.\n"
                       "For internal and administrative use: not tenant-safe; agents read with\n"
                       "get_scoped."));
  t.push_back(fastcall("get_scoped", db_get_scoped,
                       "get_scoped($self, event_id, tenant_id)\n--\n\n"
                       "The record only if it belongs to `tenant_id` and is not soft-deleted;\n"
                       "None for another tenant's event id, so that a tenant can never read\n"
                       "another tenant's memory by id. The tenant-safe read (get is not)."));
  t.push_back(fastcall("query", db_query,
                       "query($self, tenant_id, scope=None, limit=100, start_ms=None, "
                       "end_ms=None)\n--\n\n"
                       "Query records by tenant with optional filters: one scope, and a\n"
                       "write-time window [start_ms, end_ms] (both or neither). Newest first,\n"
                       "at most `limit` records."));
  t.push_back(fastcall(
      "query_observed_time", db_query_observed_time,
      "query_observed_time($self, tenant_id, observed_start_ms, observed_end_ms, scope=None, "
      "available_as_of_ms=None, tags=None, limit=100)\n--\n\n"
      "Index-backed query over source observation time (the payload's \"observed_at_ms\",\n"
      "else the epistemic envelope's observation time) which, unlike the window of\n"
      "query, does not use the write time. Newest observation first. With\n"
      "`available_as_of_ms`, only records whose payload \"available_at_ms\" is at or\n"
      "before it; with `tags`, only records carrying one of them."));
}

}  // namespace halvane::python
