// The Session class: a tenant's working-memory cache in front of the engine.
#include <string>

#include "python/convert.h"
#include "python/frame.h"
#include "python/recall_convert.h"
#include "python/methods.h"
#include "python/write_args.h"

namespace halvane::python {

namespace {

// Installed as tp_new so that calling Session() from Python raises TypeError. Without it the heap
// type would inherit object's constructor and hand out objects whose handle was never constructed.
// new_session_object goes through tp_alloc and so does not meet this refusal.
PyObject* session_new(PyTypeObject*, PyObject*, PyObject*) {
  return raise_type_error("No constructor defined for Session");
}

PyObject* session_repr(PyObject* self) {
  auto s = borrow_self<PySession>(self, Inherited::Allow);
  if (!s) return nullptr;
  // The inherited case is let through by borrow_self and decided here, before cache_stats,
  // tenant_id or trace_id is called, so a forked child gets the short text instead of an
  // exception.
  if (const StorageEngine& e = s->engine(); !e.opened_in_this_process()) {
    return new_str(inherited_repr("Session", e.owner_pid()));
  }
  const CacheStats st = s->cache_stats();
  return new_str("<Session tenant=" + s->tenant_id().value + " trace=" + s->trace_id() +
                 " entries=" + std::to_string(st.entries) + " used=" +
                 std::to_string(st.used_tokens) + "/" + std::to_string(st.budget_tokens) +
                 " tokens>");
}

PyObject* session_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  static const Signature sig{"get", {"event_id"}, 1};
  Frame<PySession> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  EventId id;
  if (!to_event_id(f.args(), 0, id)) return nullptr;
  // The work is split in two: the first callable asks the native session, the second turns its
  // result into a Python value. An empty optional becomes None, so a record that is not found is
  // no error.
  return f.run([&](Session& s) { return s.get(id); },
               [](const std::optional<CausalRecord>& r) -> PyObject* {
                 if (!r) Py_RETURN_NONE;
                 return record_to_pydict(*r);
               });
}

PyObject* session_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  // The 0 means that no argument is required, unlike get and evict, which need their one argument.
  static const Signature sig{"write",
                             {"run_id", "mem_type", "scope", "payload", "tags", "caused_by",
                              "idempotency_key", "actor", "pack_id", "risk_score",
                              "importance_hint"},
                             0};
  Frame<PySession> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  WriteArgs w;
  WriteHead head;
  // The order fixes which error a caller sees: binding first, then argument conversion, then the
  // head, then the record. Each step has set the Python error when it returns false.
  if (!extract_write_args(f.args(), sig, w) || !parse_write_head(w, head)) return nullptr;
  CausalRecord record;
  // The tenant comes from the session and is not among the arguments, so a caller cannot name
  // another one here. head is moved from and must not be read afterwards.
  if (!build_write_record(w, std::move(head), f.native().tenant_id(), record)) return nullptr;
  // The callable moves the record into the session, so it can do its work once only; a second run
  // would write a moved-from record.
  return f.call(
      label("session.write_auto"), [&](Session& s) { return s.write(std::move(record)); },
      [](const EventId& id) { return event_id_to_str(id); });
}

PyObject* session_evict(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const Signature sig{"evict", {"event_id"}, 1};
  Frame<PySession> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  EventId id;
  if (!to_event_id(f.args(), 0, id)) return nullptr;
  // Evict calls the session directly instead of going through f.run, and needs no conversion step
  // since its result is a plain bool.
  return PyBool_FromLong(f.native().evict(id) ? 1 : 0);
}

PyObject* session_cache_stats(PyObject* self, PyObject*) {
  auto s = borrow_self<PySession>(self);
  if (!s) return nullptr;
  // The counters are copied once and the dict is built from that copy, so its seven values come
  // from a single cache_stats call.
  const CacheStats st = s->cache_stats();
  DictBuilder d;
  d.set_u64("entries", st.entries);
  d.set_u64("used_tokens", st.used_tokens);
  d.set_u64("budget_tokens", st.budget_tokens);
  d.set_u64("hits", st.hits);
  d.set_u64("misses", st.misses);
  d.set_u64("evictions", st.evictions);
  d.set_u64("step", st.step);
  return d.finish();
}

PyObject* session_tenant_id(PyObject* self, PyObject*) {
  auto s = borrow_self<PySession>(self);
  if (!s) return nullptr;
  return new_str(s->tenant_id().value);
}

PyObject* session_trace_id(PyObject* self, PyObject*) {
  auto s = borrow_self<PySession>(self);
  if (!s) return nullptr;
  return new_str(s->trace_id());
}

PyObject* session_enter(PyObject* self, PyObject*) {
  // A `with` block entered in a forked child fails here, whereas leaving one that was entered
  // before the fork is allowed by session_exit.
  if (!borrow_self<PySession>(self)) return nullptr;
  // The caller receives its own reference to the same object, so `as sess` names the session
  // itself and not a copy.
  Py_INCREF(self);
  return self;
}

PyObject* session_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  static const Signature sig{"__exit__", {"_exc_type", "_exc_val", "_exc_tb"}, 3};
  // Touches nothing, so a child made by fork() inside a `with` block leaves
  // it with its own exception (SystemExit from sys.exit, say) unchanged.
  if (!borrow_self<PySession>(self, Inherited::Allow)) return nullptr;
  BoundArgs a;
  // The three exception arguments are bound only to check their number and names; their values are
  // not looked at. Returning False tells Python not to swallow the exception.
  if (!a.bind(sig, args, nargs, kwnames)) return nullptr;
  Py_RETURN_FALSE;
}

constexpr const char* kClassDoc =
    "Python wrapper around a `orvi_storage::Session`.\n"
    "\n"
    "Implements the Python context manager protocol so callers can use\n"
    "`with db.open_session(tenant, trace) as sess: ...`, which drops the\n"
    "cache on exit.";

PyTypeObject* create_type() {
  // Static because the type keeps pointers into this table. The null entry ends it for CPython,
  // and data() is taken after the last push_back, since growth of the vector would move the
  // entries.
  static MethodTable methods;
  add_session_methods(methods);
  methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return new_class_type("halvane_db.Session", static_cast<int>(sizeof(PySession)), session_new,
                        dealloc_native<PySession>, session_repr, kClassDoc, methods.data());
}

}  // namespace

PyTypeObject* PySession::type() {
  // Created on first use and kept for the life of the process. Callers get a borrowed pointer, or
  // null with the host's error when creation failed.
  static PyTypeObject* t = nullptr;
  if (t == nullptr) t = create_type();
  return t;
}

PyObject* new_session_object(std::shared_ptr<Session> session) {
  PyTypeObject* t = PySession::type();
  if (t == nullptr) return nullptr;
  PyObject* self = t->tp_alloc(t, 0);
  if (self == nullptr) return nullptr;
  // tp_alloc returns zeroed memory and runs no C++ constructor, so the shared_ptr is constructed
  // in place. dealloc_native is the counterpart: it destroys the handle before freeing the memory.
  new (&reinterpret_cast<PySession*>(self)->handle) PySession::Handle(std::move(session));
  return self;
}

void add_session_methods(MethodTable& t) {
  t.push_back(fastcall("get", session_get,
                       "get($self, event_id)\n--\n\n"
                       "The record from the session's cache, or read from the engine and\n"
                       "cached; None for an unknown id, another tenant's record or a\n"
                       "soft-deleted one (a cached record deleted since is dropped)."));
  // The recall methods are defined elsewhere and appended here, between get and write.
  add_session_recall_methods(t);
  t.push_back(fastcall(
      "write", session_write,
      "write($self, run_id=None, mem_type=None, scope=None, payload=None, tags=None, "
      "caused_by=None, idempotency_key=None, actor=None, pack_id=None, risk_score=None, "
      "importance_hint=None)\n--\n\n"
      "Writes one record for the session's tenant (as HalvaneDB.write) and caches\n"
      "the stored version, so that a following get is answered from the cache."));
  t.push_back(fastcall("evict", session_evict,
                       "evict($self, event_id)\n--\n\n"
                       "Removes the record from the session's cache; True when it was cached."));
  t.push_back(noargs("cache_stats", session_cache_stats,
                     "cache_stats($self)\n--\n\n"
                     "The cache's counters: entries, used_tokens, budget_tokens, hits, misses,\n"
                     "evictions, step."));
  t.push_back(noargs("tenant_id", session_tenant_id,
                     "tenant_id($self)\n--\n\nThe session's tenant id."));
  t.push_back(noargs("trace_id", session_trace_id,
                     "trace_id($self)\n--\n\nThe session's trace id."));
  t.push_back(noargs("__enter__", session_enter,
                     "__enter__($self)\n--\n\nReturns the session itself."));
  t.push_back(fastcall("__exit__", session_exit,
                       "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
                       "Returns False: exceptions propagate; the cache is kept."));
}

}  // namespace halvane::python
