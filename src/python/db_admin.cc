// Durability and administration: sync, drain, the counters, stats, the chain
// check and the garbage-collection sweep.
#include <string>

#include "python/convert.h"
#include "python/frame.h"
#include "python/methods.h"
#include "retention/gc_sweep.h"

namespace halvane::python {

namespace {

PyObject* none() { Py_RETURN_NONE; }

// The lambda does the engine work and touches no Python object; the Python result is made by the
// last argument, the converter. Other methods that go through call or run keep the same split,
// because engine work may run with the interpreter lock released.
PyObject* db_sync(PyObject* self, PyObject*) {
  Frame<PyHalvaneDB> f(self);
  if (!f) return nullptr;
  return f.call(runtime_prefix("Sync failed: "),
                [](DatabaseHandle& h) { return h.engine->sync(); }, none);
}

PyObject* db_drain(PyObject* self, PyObject*) {
  Frame<PyHalvaneDB> f(self);
  if (!f) return nullptr;
  return f.call(runtime_prefix("Drain failed: "),
                [](DatabaseHandle& h) { return h.engine->drain(); },
                [](const DrainReport& r) { return PyLong_FromUnsignedLongLong(r.flushes); });
}

// A PyMethodDef entry has no room for extra data, so the counter is a template argument and each
// instantiation is a separate C function: db_counter<&StorageEngine::sstable_count> calls
// sstable_count(). Counter must be const, take nothing and return std::uint64_t.
template <std::uint64_t (StorageEngine::*Counter)() const>
PyObject* db_counter(PyObject* self, PyObject*) {
  auto h = borrow_self<PyHalvaneDB>(self);
  if (!h) return nullptr;
  return PyLong_FromUnsignedLongLong(((*h->engine).*Counter)());
}

PyObject* db_stats(PyObject* self, PyObject*) {
  auto h = borrow_self<PyHalvaneDB>(self);
  if (!h) return nullptr;
  StorageEngine& e = *h->engine;
  DictBuilder d;
  // The engine's own counters come first, then the nine keys set below. The 25 keys named in the
  // doc text thus need 25 - 9 = 16 distinct names from report(), none equal to one of the nine,
  // whose later value would overwrite it.
  for (const auto& [name, value] : e.stats().report()) {
    // The key must be null-terminated; the temporary string lives to the end of the statement,
    // which suffices because the dict makes its own str from it.
    d.set_u64(std::string(name).c_str(), value);
  }
  d.set_u64("record_count", e.total_memory_records());
  d.set_u64("sstable_count", e.sstable_count());
  d.set_u64("sstable_record_count", e.sstable_record_count());
  // Read separately, not computed from the counts above, so with writes going on it may differ
  // from record_count + sstable_record_count.
  d.set_u64("total_records", e.total_records());
  d.set_u64("partition_count", e.wal_partition_count());
  d.set_str("vector_index_strategy", e.vector_index()->is_hnsw() ? "hnsw" : "brute_force");
  d.set_str("embedder_model_id", e.embedder()->model_id());
  d.set_bool("has_policy", e.has_policy());
  d.set_u64("tenant_policy_count", e.tenant_policy_count());
  // A failed set makes the later ones do nothing but release their values, so the one result here
  // covers the whole sequence.
  return d.finish();
}

PyObject* db_recall_consistency_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  static const Signature sig{"recall_consistency_check", {"tenant_id", "max_records"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string tenant;
  std::optional<std::uint64_t> cap;
  // None or absence leaves `cap` empty, and the choice of a limit is left to the engine; 0 is
  // passed on as a real value.
  if (!to_str(f.args(), 0, tenant) || !to_opt_u64(f.args(), 1, cap)) return nullptr;
  if (!validate_tenant(tenant)) return nullptr;
  const TenantId t(std::move(tenant));
  return f.run(
      [&](DatabaseHandle& h) { return h.engine->recall_consistency_check(t, cap); },
      [](const ChainCheckReport& r) {
        DictBuilder d;
        d.set_bool("feature_enabled", r.feature_enabled);
        d.set_str("tenant_id", r.tenant_id);
        d.set_bool("intact", r.intact);
        d.set_u64("total", r.total);
        d.set_bool("partial", r.partial);
        // None when the report carries no value, so the key is present in either case.
        d.set_opt_str("broken_at", r.broken_at);
        d.set_opt_str("reason", r.reason);
        return d.finish();
      });
}

PyObject* db_gc_sweep(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  static const Signature sig{"gc_sweep", {"tenant_id", "dry_run"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string tenant;
  // A call without dry_run therefore runs in the mode that just counts; deleting takes an explicit
  // dry_run=False.
  bool dry_run = true;
  // An explicit None for dry_run is a TypeError rather than a request for the default.
  if (!to_str(f.args(), 0, tenant) || (f.args()[1] != nullptr && !to_bool(f.args(), 1, dry_run))) {
    return nullptr;
  }
  if (!validate_tenant(tenant)) return nullptr;
  const TenantId t(std::move(tenant));
  return f.run([&](DatabaseHandle& h) { return gc_sweep(*h.engine, t, dry_run); },
               [](const GcSweepReport& r) {
                 DictBuilder d;
                 d.set_u64("scanned", r.scanned);
                 d.set_u64("deleted", r.deleted);
                 d.set_u64("protected_by_causal", r.protected_by_causal);
                 d.set_u64("protected_by_importance", r.protected_by_importance);
                 d.set_u64("failed", r.failed);
                 d.set_bool("dry_run", r.dry_run);
                 return d.finish();
               });
}

}  // namespace

void add_admin_methods(MethodTable& t) {
  t.push_back(noargs("sync", db_sync,
                     "sync($self)\n--\n\n"
                     "Durability barrier: fsyncs every write-ahead-log partition's active\n"
                     "segment, then the clock watermark. Every write acknowledged before the\n"
                     "call survives a crash once it returns.\n\n"
                     "A write is acknowledged when its log frame is appended (in the page\n"
                     "cache): it survives a process crash at once, a machine crash or power\n"
                     "loss only after sync()."));
  t.push_back(noargs("drain", db_drain,
                     "drain($self)\n--\n\n"
                     "Clean shutdown (call it before the process exits; nothing calls it\n"
                     "implicitly): flushes the memtables into table files, saves the index\n"
                     "snapshots, writes checkpoint.json, collects the log and syncs the clock.\n"
                     "The database stays open. Returns the number of memtable flushes the\n"
                     "engine performed while it ran."));
  // The Python names differ from the engine's: record_count is total_memory_records, while
  // total_records below also counts table files.
  t.push_back(noargs("record_count", db_counter<&StorageEngine::total_memory_records>,
                     "record_count($self)\n--\n\n"
                     "Records held in memory (active and frozen memtables); records already\n"
                     "flushed to table files are not counted."));
  t.push_back(noargs("partition_count", db_counter<&StorageEngine::wal_partition_count>,
                     "partition_count($self)\n--\n\n"
                     "Number of write-ahead-log partitions (one per tenant and scope)."));
  t.push_back(noargs("sstable_count", db_counter<&StorageEngine::sstable_count>,
                     "sstable_count($self)\n--\n\n"
                     "Number of live table files, level 0 and level 1."));
  t.push_back(noargs("total_records", db_counter<&StorageEngine::total_records>,
                     "total_records($self)\n--\n\n"
                     "Records in memtables plus records in live table files."));
  t.push_back(noargs("stats", db_stats,
                     "stats($self)\n--\n\n"
                     "A snapshot of the engine's counters and sizes (25 keys). The counters\n"
                     "are read one after another: the snapshot is not atomic as a whole."));
  // Methods with parameters use fastcall, which passes kwnames for BoundArgs to bind; noargs
  // entries are called with a null second argument.
  t.push_back(fastcall("recall_consistency_check", db_recall_consistency_check,
                       "recall_consistency_check($self, tenant_id, max_records=None)\n--\n\n"
                       "Verifies the tenant's hash chain over its newest `max_records` records\n"
                       "(100000 when None): whether it is intact, how many records were\n"
                       "inspected, and where and why it breaks."));
  // The default in this text must match the `dry_run = true` in db_gc_sweep; CPython shows the
  // text but does not apply it.
  t.push_back(fastcall(
      "gc_sweep", db_gc_sweep,
      "gc_sweep($self, tenant_id, dry_run=True)\n--\n\n"
      "Garbage-collection sweep over the tenant's newest 10000 records: records with\n"
      "a low keep score (accesses, recency of access, parents, importance hint) are\n"
      "soft-deleted. Records with an importance hint of 0.8 or more, records that\n"
      "other records name as a cause, and accessed records with parents are kept. A\n"
      "dry run (the default) only counts."));
}

}  // namespace halvane::python
