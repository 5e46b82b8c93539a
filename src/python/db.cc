// The HalvaneDB class: its type object, the constructor, the representation,
// and the small methods that report what the constructor built.
#include <cstdio>
#include <memory>
#include <string>

#include "core/types.h"
#include "embedding/bert_backend.h"
#include "index/vector_index.h"
#include "python/convert.h"
#include "python/frame.h"
#include "python/methods.h"
#include "engine/config.h"
#include "vector_hnsw/bucketed.h"

namespace halvane::python {

namespace {

enum class EmbeddingMode { Default, Required, None };

// "Local" for the backend "local".
std::string capitalized_backend() {
  std::string s(kLocalBackendName);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

void print_embedder_notice(const std::string& message) {
  const std::string backend(kLocalBackendName);
  std::string line = "[orvi] embedder unavailable (" + message +
                     "); recall falls back to tag+recency+causal scoring. Set ORVI_EMBEDDING=" +
                     backend + " to require it, or ORVI_EMBEDDING=none to silence this notice.\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

PyObject* db_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"HalvaneDB", {"data_dir", "hnsw", "embedding"}, 1};
  BoundArgs a;
  if (!a.bind(sig, args, kwargs)) return nullptr;
  std::string data_dir;
  bool hnsw = false;
  std::optional<std::string> embedding;
  if (!to_str(a, 0, data_dir)) return nullptr;
  if (a[1] != nullptr && !to_bool(a, 1, hnsw)) return nullptr;
  if (!to_opt_str(a, 2, embedding)) return nullptr;

  EmbeddingMode mode = EmbeddingMode::Default;
  if (embedding) {
    if (*embedding == kLocalBackendName) {
      mode = EmbeddingMode::Required;
    } else if (*embedding == "none") {
      mode = EmbeddingMode::None;
    } else {
      return raise_value_error("unknown embedding backend: " + debug_quote(*embedding) +
                               " (expected \"" + std::string(kLocalBackendName) +
                               "\" or \"none\")");
    }
  }

  try {
    OrviConfig config = OrviConfig::for_data_dir(data_dir, mode != EmbeddingMode::None);
    auto opened = StorageEngine::open(std::move(config));
    if (!opened) return raise_runtime_error("Failed to open ORvi: " + opened.error().message());
    std::shared_ptr<StorageEngine> engine = std::move(*opened);

    if (hnsw) {
      auto backend = std::make_shared<TimeBucketedHnsw>(3'600'000, 1024);
      engine->install_vector_index(
          VectorIndex::with_hnsw_backend(*engine->vector_index(), std::move(backend)));
    }
    if (mode != EmbeddingMode::None) {
      auto bert = BertEmbedder::create();
      if (bert) {
        engine->install_embedder(std::move(*bert));
      } else if (mode == EmbeddingMode::Required) {
        const std::string message = bert.error().message();
        engine.reset();  // releases the directory lock before raising
        return raise_runtime_error(capitalized_backend() + " embedder init failed: " + message);
      } else {
        print_embedder_notice(bert.error().message());
      }
    }

    auto handle = std::make_shared<DatabaseHandle>();
    handle->engine = std::move(engine);
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;  // the handle (and the engine) go with it
    new (&reinterpret_cast<PyHalvaneDB*>(self)->handle) PyHalvaneDB::Handle(std::move(handle));
    return self;
  } catch (...) {
    return raise_from_current_exception();
  }
}

PyObject* db_repr(PyObject* self) {
  auto h = borrow_self<PyHalvaneDB>(self);
  if (!h) return nullptr;
  StorageEngine& e = *h->engine;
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
  std::uint64_t budget = 16000;
  if (!to_str(f.args(), 0, tenant) || !to_str(f.args(), 1, trace)) return nullptr;
  if (f.args()[2] != nullptr && !to_u64(f.args(), 2, budget)) return nullptr;
  if (!validate_tenant(tenant)) return nullptr;
  try {
    auto session = std::make_shared<Session>(f.native().engine, TenantId(std::move(tenant)),
                                             std::move(trace), budget);
    return new_session_object(std::move(session));
  } catch (...) {
    return raise_from_current_exception();
  }
}

constexpr const char* kClassDoc =
    "HalvaneDB(data_dir, hnsw=False, embedding=None)\n--\n\n"
    "Python wrapper around the StorageEngine.";

PyTypeObject* create_type() {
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
