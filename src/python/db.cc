// The HalvaneDB class: its type object, the constructor, the representation,
// and the small methods that report what the constructor built.
#include <memory>
#include <optional>
#include <string>

#include "core/types.h"
#include "database/database.h"
#include "python/convert.h"
#include "python/frame.h"
#include "python/methods.h"

namespace halvane::python {

namespace {

// Arguments are checked first, then the database is opened, and the Python object is allocated
// last, so a failed open leaves no object whose handle was not constructed.
PyObject* db_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"HalvaneDB", {"data_dir", "hnsw", "embedding"}, 1};
  BoundArgs a;
  if (!a.bind(sig, args, kwargs)) return nullptr;
  std::string data_dir;
  bool hnsw = false;
  std::optional<std::string> embedding;
  if (!to_path(a, 0, data_dir)) return nullptr;
  // An explicit None reaches to_bool and is a TypeError; leaving the argument out keeps the
  // default false. For embedding, None and absence are the same.
  if (a[1] != nullptr && !to_bool(a, 1, hnsw)) return nullptr;
  if (!to_opt_str(a, 2, embedding)) return nullptr;

  DatabaseOptions options;
  options.data_dir = std::move(data_dir);
  options.hnsw = hnsw;
  if (embedding) {
    // An unknown name is refused before the open, so a misspelt backend does not open the
    // database.
    const std::optional<EmbeddingChoice> choice = embedding_choice_named(*embedding);
    if (!choice) {
      return raise_value_error("unknown embedding backend: " + debug_quote(*embedding) +
                               " (expected \"" + std::string(local_embedding_backend_name()) +
                               "\" or \"none\")");
    }
    options.embedding = *choice;
  }

  // A C++ exception must not travel through the interpreter's C frames, so it becomes a Python
  // error here.
  try {
    auto opened = Database::open(options);
    if (!opened) return raise_runtime_error(opened.error());
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;  // the database (and the engine) go with it
    // tp_alloc returns zeroed memory and runs no C++ constructor, so the handle is built in place;
    // assigning to it would use an object that does not exist yet.
    new (&reinterpret_cast<PyHalvaneDB*>(self)->handle) PyHalvaneDB::Handle(std::move(*opened));
    return self;
  } catch (...) {
    return raise_from_current_exception();
  }
}

PyObject* db_repr(PyObject* self) {
  auto h = borrow_self<PyHalvaneDB>(self, Inherited::Allow);
  if (!h) return nullptr;
  StorageEngine& e = *h->engine;
  // Inherited::Allow lets repr work on a database opened by another process, as after a fork. That
  // case returns before the counters are read and names the owner's process id.
  if (!e.opened_in_this_process()) return new_str(inherited_repr("HalvaneDB", e.owner_pid()));
  const std::string text = "<HalvaneDB mem=" + std::to_string(e.total_memory_records()) +
                           " sstables=" + std::to_string(e.sstable_count()) +
                           " total=" + std::to_string(e.total_records()) +
                           " partitions=" + std::to_string(e.wal_partition_count()) + ">";
  return new_str(text);
}

// ---------------------------------------------------------------------------
// Methods

PyObject* db_vector_index_strategy(PyObject* self, PyObject*) {
  auto h = borrow_self<PyHalvaneDB>(self);
  if (!h) return nullptr;
  // db_stats reports the same two words; change both places together.
  return new_str(h->engine->vector_index()->is_hnsw() ? "hnsw" : "brute_force");
}

PyObject* db_embedder_model_id(PyObject* self, PyObject*) {
  auto h = borrow_self<PyHalvaneDB>(self);
  if (!h) return nullptr;
  return new_str(h->engine->embedder()->model_id());
}

PyObject* db_open_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static const Signature sig{"open_session", {"tenant_id", "trace_id", "budget_tokens"}, 2};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string tenant, trace;
  // The default is repeated in the open_session doc text and must agree with it. By that text's
  // measure, payload bytes / 4, 16000 tokens are 64000 bytes.
  std::uint64_t budget = 16000;
  if (!to_str(f.args(), 0, tenant) || !to_str(f.args(), 1, trace)) return nullptr;
  if (f.args()[2] != nullptr && !to_u64(f.args(), 2, budget)) return nullptr;
  // Validated before the move below, which leaves `tenant` unspecified. The trace id gets no check
  // here beyond being a str.
  if (!validate_tenant(tenant)) return nullptr;
  try {
    auto session = std::make_shared<Session>(f.native().engine, TenantId(std::move(tenant)),
                                             std::move(trace), budget);
    return new_session_object(std::move(session));
  } catch (...) {
    return raise_from_current_exception();
  }
}

// CPython splits the text at the "--" line: the part above becomes __text_signature__, the rest
// __doc__. The defaults shown are text, so they must be kept equal to those in db_new.
constexpr const char* kClassDoc =
    "HalvaneDB(data_dir, hnsw=False, embedding=None)\n--\n\n"
    "Python wrapper around the StorageEngine.";

PyTypeObject* create_type() {
  // Static because method descriptors keep pointers into this table for as long as the type lives.
  static MethodTable methods;
  add_construction_methods(methods);
  add_write_methods(methods);
  add_read_methods(methods);
  add_recall_methods(methods);
  add_admin_methods(methods);
  add_lifecycle_methods(methods);
  add_causal_methods(methods);
  add_policy_methods(methods);
  add_portability_methods(methods);
  add_report_methods(methods);
  add_prospective_methods(methods);
  add_context_methods(methods);
  add_retention_methods(methods);
  add_hypothesis_methods(methods);
  add_consolidation_methods(methods);
  // CPython reads entries up to a null name, so this one must come last. Nothing may be added
  // after it, since a push_back could move the storage that data() points to.
  methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return new_class_type("halvane_db.HalvaneDB", static_cast<int>(sizeof(PyHalvaneDB)), db_new,
                        dealloc_native<PyHalvaneDB>, db_repr, kClassDoc, methods.data());
}

}  // namespace

PyTypeObject* PyHalvaneDB::type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) t = create_type();
  return t;
}

void add_construction_methods(MethodTable& t) {
  // The $self in the signature line marks the bound argument, which inspect.signature leaves out
  // for a bound method.
  t.push_back(noargs("vector_index_strategy", db_vector_index_strategy,
                     "vector_index_strategy($self)\n--\n\n"
                     "The vector index in use: \"hnsw\" (time-bucketed HNSW) or \"brute_force\"."));
  t.push_back(noargs("embedder_model_id", db_embedder_model_id,
                     "embedder_model_id($self)\n--\n\n"
                     "The model id of the installed text embedder (\"noop\" when there is "
                     "none)."));
  t.push_back(fastcall(
      "open_session", db_open_session,
      "open_session($self, tenant_id, trace_id, budget_tokens=16000)\n--\n\n"
      "Opens a session for one tenant and trace: a private working-memory cache of at\n"
      "most `budget_tokens` tokens (payload bytes / 4) in front of this database."));
}

}  // namespace halvane::python
