// Named snapshots, the import of an export directory and the embedding
// backfill.
#include <functional>
#include <string>

#include "python/convert.h"
#include "python/frame.h"
#include "python/methods.h"
#include "engine/engine.h"

namespace halvane::python {

namespace {

// Python entry points for snapshots, import and the embedding backfill. Each one binds its
// arguments through a static Signature and a Frame, converts and checks them, and then gives the
// frame two callables: one that works on the DatabaseHandle, and one that turns its result into a
// Python object. Work that can fail returns a Result and goes through f.call, whose first argument
// shapes the error raised; db_reembed has no Result and uses f.run. A nullptr return means that a
// Python exception is set. add_portability_methods puts the functions into the method table with
// their docstrings.
PyObject* db_create_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  // The final number counts the leading parameters that are required: tenant_id and name must be
  // given, description may be left out. The indexes passed to the to_* converters are positions in
  // this list, so reordering it means changing them too.
  static const Signature sig{"create_snapshot", {"tenant_id", "name", "description"}, 2};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string tenant, name;
  std::optional<std::string> description;
  if (!to_str(f.args(), 0, tenant) || !to_str(f.args(), 1, name) ||
      !to_opt_str(f.args(), 2, description)) {
    return nullptr;
  }
  // Both checks hand back a message only when they refuse the text, and leave raising to this
  // function. The converters and validate_tenant set the exception themselves, which is why those
  // paths return a bare nullptr.
  if (auto bad = check_snapshot_name(name)) return raise_value_error(*bad);
  if (auto bad = check_snapshot_description(description)) return raise_value_error(*bad);
  if (!validate_tenant(tenant)) return nullptr;
  // The move empties `tenant` for practical purposes, so it has to follow validate_tenant; from
  // here on only `t` may be used.
  const TenantId t(std::move(tenant));
  return f.call(
      runtime_prefix("Snapshot failed: "),
      [&](DatabaseHandle& h) { return h.engine->create_snapshot(t, name, description); },
      [](const std::string& id) { return new_str(id); });
}

// Used as the element converter by db_list_snapshots. The keys are part of the Python interface,
// so renaming one breaks callers. The description goes through set_opt_str because a snapshot can
// be stored without one.
PyObject* snapshot_to_pydict(const NamedSnapshot& s) {
  DictBuilder d;
  d.set_str("snapshot_id", s.snapshot_id);
  d.set_str("name", s.name);
  d.set_opt_str("description", s.description);
  d.set_u64("created_at_wall_ms", s.created_at_wall_ms);
  d.set_str("tenant_id", s.tenant_id);
  d.set_u64("record_count", s.record_count);
  return d.finish();
}

PyObject* db_list_snapshots(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  // With no required parameter, a call without arguments is valid and lists the snapshots of every
  // tenant.
  static const Signature sig{"list_snapshots", {"tenant_id"}, 0};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::optional<std::string> tenant;
  if (!to_opt_str(f.args(), 0, tenant)) return nullptr;
  // Only an absent tenant means "no filter". An empty string is still a tenant that was given, so
  // it goes to validate_tenant and does not widen the listing.
  if (tenant && !validate_tenant(*tenant)) return nullptr;
  return f.call(
      runtime_prefix("List snapshots failed: "),
      [&](DatabaseHandle& h) -> Result<std::vector<NamedSnapshot>> {
        // The listing is read from the data directory for all tenants at once and narrowed
        // afterwards, so naming a tenant shortens the result but not the read.
        auto listed = list_snapshots(h.engine->data_dir());
        if (!listed) return unexpected(OrviError::internal("list snapshots: " + listed.error().message));
        if (tenant) {
          // erase_if keeps the survivors in their relative order, so the filtered list is sorted
          // just as the full one was.
          std::erase_if(*listed, [&](const NamedSnapshot& s) { return s.tenant_id != *tenant; });
        }
        // The explicit move matters: `*listed` is an lvalue, and returning it plainly would copy
        // the whole vector into the new Result.
        return std::move(*listed);
      },
      [](const std::vector<NamedSnapshot>& snapshots) -> PyObject* {
        return new_list_of(snapshots, snapshot_to_pydict);
      });
}

PyObject* db_rollback_to_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static const Signature sig{"rollback_to_snapshot", {"snapshot_id", "tenant_id"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string snapshot_id;
  std::optional<std::string> tenant;
  if (!to_str(f.args(), 0, snapshot_id) || !to_opt_str(f.args(), 1, tenant)) return nullptr;
  if (tenant && !validate_tenant(*tenant)) return nullptr;
  return f.call(
      runtime_prefix("Rollback failed: "),
      [&](DatabaseHandle& h) -> Result<std::uint64_t> {
        // The engine's rollback takes only a snapshot id, so the tenant has to be compared here,
        // before anything is deleted. The snapshot is loaded for that comparison alone. Without a
        // tenant the block is skipped and the id goes straight to the engine.
        if (tenant) {
          // Another tenant's snapshot reads exactly like a missing one.
          auto loaded = load_snapshot(h.engine->data_dir(), snapshot_id);
          // load_snapshot answers on two levels: the outer result fails when the load itself went
          // wrong, and the inner optional is empty when there is no such snapshot. The first is
          // reported with its cause, the second as not found.
          if (!loaded) {
            return unexpected(OrviError::internal("load snapshot: " + loaded.error().message));
          }
          // The emptiness test must come first, since the tenant comparison dereferences the inner
          // optional. For example, a snapshot of tenant "a" requested with tenant_id "b" loads
          // well, fails the comparison and ends in the same message as an unknown id.
          if (!*loaded || (*loaded)->tenant_id != *tenant) {
            return unexpected(OrviError::internal("snapshot not found"));
          }
        }
        return h.engine->rollback_to_snapshot(snapshot_id);
      },
      [](std::uint64_t n) { return PyLong_FromUnsignedLongLong(n); });
}

// Works in two phases. The files are first read into memory, where any failure raises directly and
// nothing has reached the engine; then f.call passes the complete set to import_records.
PyObject* db_import_memory(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Signature sig{"import_memory", {"in_dir"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string in_dir;
  if (!to_path(f.args(), 0, in_dir, PathEmpty::Refused)) return nullptr;
  // Declared outside the try block so that the data outlives it. The directory lock does not:
  // `held` ends with the block, so an export into the same directory need not wait while the
  // engine stores the records.
  std::vector<CausalRecord> records;
  std::vector<PurgedLink> links;
  // This part runs outside f.call, so it needs its own catch: a C++ exception, such as a failed
  // allocation, must not travel into the interpreter's C frames.
  try {
    // Separates trouble with reaching the file from trouble with its content: a records.json that
    // cannot be read becomes a RuntimeError, a malformed one a ValueError.
    auto raise = [](const ExportReadError& e) {
      return e.kind == ExportReadError::Kind::Read ? raise_runtime_error(e.message)
                                                   : raise_value_error(e.message);
    };
    // Both files under the directory's shared lock, so that they come from
    // one export even while another is written into the directory; waited
    // for with the interpreter lock released, and given up on Ctrl-C. Where
    // the lock cannot be had (no such directory, a file system without
    // locks, a read-only folder without the lock file), read without it.
    SignalCheck interrupted;
    // The lock needs a named variable, since a temporary would be gone before the first read.
    // std::ref lets acquire work on this very `interrupted` object; with a copy, the test below
    // would not see the Ctrl-C.
    const auto held = without_gil([&] {
      return ExportDirLock::acquire(in_dir, ExportDirLock::Mode::Shared, std::ref(interrupted));
    });
    // Has to be asked before reading: going on without the lock is meant for a lock that cannot be
    // had, not for a wait the user broke off.
    if (interrupted) return interrupted.raise();
    auto read = read_export_records(in_dir);
    if (!read) return raise(read.error());
    auto read_links = read_export_chain_links(in_dir);
    if (!read_links) return raise(read_links.error());
    // Nothing is moved out until both reads have succeeded, so records and links are handed on as
    // a pair from the same directory.
    records = std::move(*read);
    links = std::move(*read_links);
    // A Ctrl-C while the files were read stops the import before it writes.
    if (PyErr_CheckSignals() != 0) return nullptr;
  } catch (...) {
    return raise_from_current_exception();
  }
  return f.call(
      label("import_memory"),
      [&](DatabaseHandle& h) -> Result<std::string> {
        // The moves hand the vectors over to the engine, so this callable is good for a single
        // run; a second one would find them emptied. A failed import leaves the lambda here as an
        // error, and no report is built.
        HV_TRY_ASSIGN(ImportReport report,
                      h.engine->import_records(std::move(records), std::move(links)));
        return report.to_json();
      },
      [](const std::string& json) { return new_str(json); });
}

PyObject* db_reembed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"reembed", {"tenant_id"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string tenant;
  // The order matters: validate_tenant may only look at `tenant` after to_str has filled it, and
  // the || guarantees that.
  if (!to_str(f.args(), 0, tenant) || !validate_tenant(tenant)) return nullptr;
  const TenantId t(std::move(tenant));
  // The report is turned into JSON inside the first callable, so the second has only a finished
  // string to wrap.
  return f.run([&](DatabaseHandle& h) { return h.engine->reembed(t).to_json(); },
               [](const std::string& json) { return new_str(json); });
}

}  // namespace

// Each entry ties a Python name to its function and docstring. CPython takes the docstring's first
// line, up to the "--" and blank line, as the signature shown by help() and inspect, so it has to
// be kept in step with the Signature in the function: same names, same order, and a default
// exactly where a parameter is optional.
void add_portability_methods(MethodTable& t) {
  t.push_back(fastcall(
      "create_snapshot", db_create_snapshot,
      "create_snapshot($self, tenant_id, name, description=None)\n--\n\n"
      "Create a named memory snapshot: a labelled point in the tenant's history\n"
      "(snapshots/<id>.json; no data is copied). `name` is at most 256 bytes,\n"
      "`description` at most 1024 (bytes of UTF-8, though the ValueError over it says\n"
      "chars). Returns the new snapshot id (\"snap-\" and a UUID)."));
  t.push_back(fastcall(
      "list_snapshots", db_list_snapshots,
      "list_snapshots($self, tenant_id=None)\n--\n\n"
      "List named snapshots, newest first. With `tenant_id` only that tenant's\n"
      "snapshots are returned; without it the listing is tenant-agnostic (internal and\n"
      "administrative use)."));
  t.push_back(fastcall(
      "rollback_to_snapshot", db_rollback_to_snapshot,
      "rollback_to_snapshot($self, snapshot_id, tenant_id=None)\n--\n\n"
      "Roll back to a named snapshot: every record of the snapshot's tenant written\n"
      "after it is soft-deleted; records written after the rollback began are left\n"
      "alone. Returns how many records this call deleted: a record already deleted\n"
      "(by a concurrent rollback, say) is not counted, so concurrent rollbacks of one\n"
      "snapshot add up to the records deleted. With `tenant_id` the snapshot must\n"
      "belong to that tenant or the call reports it not found, so that a caller cannot\n"
      "roll back another tenant's memory by snapshot id; without it the call is\n"
      "tenant-agnostic (internal and administrative use)."));
  // The docstring quotes error texts and lists the report's keys, neither of which is produced in
  // db_import_memory. A change to the export reader's messages or to ImportReport's JSON has to be
  // carried over here by hand.
  t.push_back(fastcall(
      "import_memory", db_import_memory,
      "import_memory($self, in_dir)\n--\n\n"
      "The restore and migrate half of the portability pipeline: reads the\n"
      "full-fidelity records.json that `export` wrote into `in_dir` and restores every\n"
      "record with its event id, timestamps, and causal and chain links. Re-importing\n"
      "the same directory skips the records already present by event id, so it is safe\n"
      "to re-run; a move to another machine is `export` on the old one, a copy of the\n"
      "directory and `import_memory` on the new one. The whole file is checked first:\n"
      "a record with an invalid tenant id or dated too far ahead refuses the import\n"
      "with nothing written. Returns a JSON report.\n\n"
      "Records keep their tenants; an event id already stored (in any tenant) is\n"
      "skipped. They arrive as exported, with no policy check and no new chain hash;\n"
      "but a record that a write would refuse (over a limit, a broken epistemic\n"
      "envelope) or whose content no longer matches its chain hash refuses the\n"
      "import with InputValidationError, nothing written. A record without an\n"
      "embedding gets one when this store embeds and it has text. Only records.json\n"
      "(and the chain_links.log an export may write beside it) is read, so a\n"
      "records.json written or filtered by hand imports as well (each record with\n"
      "every key of the exported form: a missing one raises ValueError \"... missing\n"
      "field `timestamp` ...\"; a record left out of the middle of a tenant's chain\n"
      "makes chain_intact_after false, even in a fresh store); while an export\n"
      "into `in_dir` runs, the import waits for it (Ctrl-C ends the wait) and reads\n"
      "the whole export. A\n"
      "directory without a readable records.json raises RuntimeError\n"
      "\"import_memory: reading ... failed ...\"; a malformed records.json raises\n"
      "ValueError. The report's keys: imported,\n"
      "skipped_duplicates, reembedded, tenants, chain_intact_after,\n"
      "chain_feature_enabled, note.\n\n"
      "chain_intact_after is false when this store already held records of an\n"
      "imported tenant that are not part of the exported chain (records written here,\n"
      "soft-deleted ones included, or imported from another store): the import joins\n"
      "two hash chains, and from then on recall_consistency_check, verify_rebuildable\n"
      "and export report that tenant's chain broken, whatever is written later. Every\n"
      "record is still imported and readable. To keep a tenant's chain checkable,\n"
      "import it into a store that holds none of its records (or only those of\n"
      "earlier exports of the same source store).\n"
      "An empty `in_dir`, or one holding a NUL byte, raises ValueError; a path that\n"
      "is not a str (a pathlib.Path) raises TypeError."));
  t.push_back(fastcall(
      "reembed", db_reembed,
      "reembed($self, tenant_id)\n--\n\n"
      "One-time backfill that attaches embeddings to the tenant's live records written\n"
      "before the embedder was enabled, so that semantic recall works over the whole\n"
      "history. Safe for the chain (the embedding is not in the chain hash) and\n"
      "idempotent. Returns a JSON report."));
}

}  // namespace halvane::python
