// Causal queries over the engine's causal graph: one-hop causes and effects,
// multi-hop traces, and cycle archives with their structural replay.
#include <string>

#include "python/convert.h"
#include "python/frame.h"
#include "python/methods.h"
#include "engine/engine.h"

namespace halvane::python {

namespace {

// Absent, foreign and soft-deleted records all give false, so a caller cannot tell which of the
// three it met. db_causes_of uses it both for the queried event and for each of its causes.
bool live_record_of(StorageEngine& e, const EventId& id, const std::string& tenant) {
  auto r = e.get(id);
  return r && r->tenant_id.value == tenant && !r->deleted_at;
}

// causes_of and effects_of: the event id and an optional tenant.
struct OneHopArgs {
  EventId id;
  // An empty optional selects the unscoped lookup. A tenant that was passed, even an empty string,
  // goes to validate_tenant first.
  std::optional<std::string> tenant;
};

// Both arguments are converted before either is checked, so a tenant_id of the wrong type is
// reported ahead of a malformed event id. The callers return nullptr directly on false, which in
// CPython requires that a Python exception is already set.
bool one_hop_args(const BoundArgs& a, OneHopArgs& out) {
  std::string text;
  if (!to_str(a, 0, text) || !to_opt_str(a, 1, out.tenant)) return false;
  if (!parse_event_id(text, out.id)) return false;
  return !out.tenant || validate_tenant(*out.tenant);
}

// Fetches the causes from the graph unscoped, then applies the tenant rule to the resulting
// vector. db_effects_of differs here: it leaves scoping to the engine.
PyObject* db_causes_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  // The last number is how many leading arguments are required: here event_id is, and tenant_id is
  // not. The static is built on the first call and reused afterwards.
  static const Signature sig{"causes_of", {"event_id", "tenant_id"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  OneHopArgs q;
  if (!one_hop_args(f.args(), q)) return nullptr;
  // The engine is reached directly here rather than through f.run, so this method needs its own
  // catch: a C++ exception must not unwind into the interpreter's C code.
  try {
    StorageEngine& e = *f.native().engine;
    std::vector<EventId> causes = e.dag().causes_of(q.id);
    if (q.tenant) {
      // The queried event is tested before its causes. Without this step, asking about another
      // tenant's event would still list those of its causes that belong to the caller's tenant,
      // and so reveal the links.
      if (!live_record_of(e, q.id, *q.tenant)) {
        causes.clear();
      } else {
        // One record lookup is made per cause, and the survivors keep their order. With three
        // causes, of which one is deleted and one is foreign, a single id remains.
        std::erase_if(causes, [&](const EventId& c) { return !live_record_of(e, c, *q.tenant); });
      }
    }
    return event_ids_to_strings(causes);
  } catch (...) {
    return raise_from_current_exception();
  }
}

// Takes the same arguments as db_causes_of but does no filtering of its own. A change to
// live_record_of therefore has no effect on the scoped result here.
PyObject* db_effects_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const Signature sig{"effects_of", {"event_id", "tenant_id"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  OneHopArgs q;
  if (!one_hop_args(f.args(), q)) return nullptr;
  try {
    StorageEngine& e = *f.native().engine;
    // With a tenant the engine's scoped query is used; without one the graph is read directly and
    // no tenant rule is applied.
    return event_ids_to_strings(q.tenant ? e.effects_of_scoped(q.id, *q.tenant)
                                         : e.dag().effects_of(q.id));
  } catch (...) {
    return raise_from_current_exception();
  }
}

// Serves as the conversion step of db_trace_cause: each link becomes its own dict, in the order of
// the vector, and an empty trace becomes an empty list.
PyObject* links_to_pylist(const std::vector<CausalLink>& links) {
  return new_list_of(links, [](const CausalLink& link) {
    DictBuilder d;
    d.set("from", event_id_to_str(link.from));
    d.set("to", event_id_to_str(link.to));
    d.set_u64("depth", link.depth);
    return d.finish();
  });
}

// Checks run from the arguments' types to the event id, the direction and finally the tenant, and
// the first failure is the one reported. The engine is not touched until all have passed.
PyObject* db_trace_cause(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static const Signature sig{"trace_cause", {"event_id", "direction", "max_depth", "tenant_id"},
                             1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  std::string text, direction_text = "backward";
  // This default and the "backward" above are repeated by hand in the signature text in
  // add_causal_methods, so both places must change together.
  std::uint32_t max_depth = 5;
  std::optional<std::string> tenant;
  // The a.given tests skip the conversion of an omitted argument, which leaves the initial value
  // in place. A call with just an event id thus walks backward to depth 5 without a tenant.
  if (!to_str(a, 0, text) || (a.given(1) && !to_str(a, 1, direction_text)) ||
      (a.given(2) && !to_u32(a, 2, max_depth)) || !to_opt_str(a, 3, tenant)) {
    return nullptr;
  }
  EventId id;
  if (!parse_event_id(text, id)) return nullptr;
  // Left uninitialised on purpose of the branches below: both accepted words assign it and the
  // remaining case returns. The comparison is exact, so "Forward" is refused.
  TraceDirection direction;
  if (direction_text == "forward") {
    direction = TraceDirection::Forward;
  } else if (direction_text == "backward") {
    direction = TraceDirection::Backward;
  } else {
    return raise_value_error("direction must be 'forward' or 'backward', got: " +
                             debug_quote(direction_text));
  }
  if (tenant && !validate_tenant(*tenant)) return nullptr;
  // The work is split into two callables: the first queries the engine, and the second,
  // links_to_pylist, turns its result into Python objects.
  return f.run(
      [&](DatabaseHandle& h) {
        // The scoped branch returns before the counter below, so this lambda adds to causal_traces
        // for unscoped traces alone. Both branches must return the same type, because the lambda's
        // return type is deduced.
        if (tenant) return h.engine->trace_scoped(id, *tenant, direction, max_depth, std::nullopt);
        h.engine->stats().causal_traces.inc();
        return h.engine->dag().trace(id, direction, max_depth);
      },
      links_to_pylist);
}

// load_cycle and replay_cycle: the root as typed and the depth.
bool cycle_args(const BoundArgs& a, std::string& root_text, EventId& root,
                std::uint32_t& max_depth) {
  // The text is kept beside the parsed id because not_found echoes it. An omitted max_depth leaves
  // the caller's starting value, which is 10 in both callers.
  if (!to_str(a, 0, root_text) || (a.given(1) && !to_u32(a, 1, max_depth))) return false;
  return parse_event_id(root_text, root);
}

// A missing cycle is an ordinary result, not an exception. The dict has just these two keys, so
// Python code has to test "found" before reading others. The root is returned as typed, while a
// successful result formats it from the archive's id.
PyObject* not_found(const std::string& root_text) {
  DictBuilder d;
  d.set_bool("found", false);
  d.set_str("root_event_id", root_text);
  return d.finish();
}

// The engine step yields an optional archive, and the conversion step turns it into either the
// not_found dict or a full description with a nested list of records.
PyObject* db_load_cycle(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const Signature sig{"load_cycle", {"root_event_id", "max_depth"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string root_text;
  EventId root;
  std::uint32_t max_depth = 10;
  if (!cycle_args(f.args(), root_text, root, max_depth)) return nullptr;
  return f.run(
      [&](DatabaseHandle& h) { return h.engine->load_cycle(root, max_depth); },
      [&](const std::optional<CycleArchive>& archive) -> PyObject* {
        if (!archive) return not_found(root_text);
        // The list is built before the outer dict is started, so a failure can be returned at once
        // with nothing half filled.
        PyObject* records = new_list_of(archive->records, [](const CausalRecord& r) {
          DictBuilder rd;
          rd.set("event_id", event_id_to_str(r.event_id));
          // Timestamps cross in their packed integer form, here and in the two span fields, so
          // their format is the one to_packed defines.
          rd.set_u64("write_ts_packed", r.write_ts.to_packed());
          rd.set_str("actor", r.actor);
          rd.set("tags", new_str_list(r.tags));
          rd.set_str("mem_type", text_name(r.mem_type));
          return rd.finish();
        });
        // This return is why the lambda spells out its PyObject* return type: with deduction,
        // nullptr would conflict with the pointer type of the other returns.
        if (records == nullptr) return nullptr;
        DictBuilder d;
        d.set_bool("found", true);
        d.set("root_event_id", event_id_to_str(archive->root_event_id));
        d.set_str("tenant_id", archive->tenant_id.value);
        // Taken from the same vector as the list, so it equals the length of "records". Records
        // left out for belonging to another tenant are reported separately below.
        d.set_u64("total", archive->records.size());
        d.set_u64("span_start_packed", archive->span_start.to_packed());
        d.set_u64("span_end_packed", archive->span_end.to_packed());
        d.set_u64("cross_tenant_excluded", archive->cross_tenant_excluded);
        d.set_u64("max_depth_used", archive->max_depth_used);
        d.set("records", records);
        return d.finish();
      });
}

// Loads the archive and verifies it in a single engine step, then reports the verdict without the
// records themselves.
PyObject* db_replay_cycle(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static const Signature sig{"replay_cycle", {"root_event_id", "max_depth"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string root_text;
  EventId root;
  std::uint32_t max_depth = 10;
  if (!cycle_args(f.args(), root_text, root, max_depth)) return nullptr;
  // The archive is local to the engine lambda and is gone when the conversion runs, so the two
  // archive fields that the dict needs travel with the result.
  struct Replayed {
    EventId root;
    TenantId tenant;
    ReplayResult result;
  };
  return f.run(
      [&](DatabaseHandle& h) -> std::optional<Replayed> {
        // A root without an archive ends here and replay_cycle is not called. The declared
        // optional return type lets nullopt and Replayed leave by the same lambda.
        auto archive = h.engine->load_cycle(root, max_depth);
        if (!archive) return std::nullopt;
        return Replayed{archive->root_event_id, archive->tenant_id,
                        h.engine->replay_cycle(*archive)};
      },
      [&](const std::optional<Replayed>& r) -> PyObject* {
        if (!r) return not_found(root_text);
        const ReplayResult& x = r->result;
        DictBuilder d;
        d.set_bool("found", true);
        d.set("root_event_id", event_id_to_str(r->root));
        d.set_str("tenant_id", r->tenant.value);
        // This is the engine's own verdict, passed through. It is not recomputed here from the
        // separate flags below.
        d.set_bool("intact", x.intact);
        d.set_u64("total_records", x.total_records);
        // chain_intact may hold no value, and that is reported as true: no value gives True, a
        // stored false gives False. A True therefore does not show by itself that a chain was
        // checked.
        d.set_bool("chain_intact", x.chain_intact.value_or(true));
        d.set_bool("dag_intact", x.dag_intact);
        d.set_bool("causal_order_valid", x.causal_order_valid);
        d.set("missing_parents", new_str_list(x.missing_parents));
        d.set("orphan_records", new_str_list(x.orphan_records));
        d.set("integrity_issues", new_str_list(x.integrity_issues));
        return d.finish();
      });
}

}  // namespace

// The handlers have internal linkage, so this table is their way out to the module. In each doc
// string, the part before "--" follows CPython's text-signature convention, which makes it what
// inspect.signature shows. The defaults there are plain text and do not set the values the
// handlers use.
void add_causal_methods(MethodTable& t) {
  t.push_back(fastcall(
      "causes_of", db_causes_of,
      "causes_of($self, event_id, tenant_id=None)\n--\n\n"
      "Direct causes of an event (one hop backward), as a list of event-id strings.\n"
      "With `tenant_id` the lookup is tenant-scoped: a foreign, unknown or deleted\n"
      "event gives an empty list and causes outside the tenant are dropped. Without it\n"
      "the lookup is tenant-agnostic (internal and administrative use only)."));
  t.push_back(fastcall(
      "effects_of", db_effects_of,
      "effects_of($self, event_id, tenant_id=None)\n--\n\n"
      "Direct effects of an event (one hop forward), as a list of event-id strings,\n"
      "scoped by `tenant_id` as in causes_of."));
  t.push_back(fastcall(
      "trace_cause", db_trace_cause,
      "trace_cause($self, event_id, direction=\"backward\", max_depth=5, tenant_id=None)\n--\n\n"
      "Traverse the causal graph from `event_id`, \"forward\" (effects) or \"backward\"\n"
      "(causes), at most `max_depth` hops. With `tenant_id` the walk is tenant-isolated:\n"
      "a foreign or unknown root gives an empty list and no link crosses a tenant\n"
      "boundary. Returns a list of dicts with the keys from, to and depth."));
  // The 10 here and in the replay_cycle entry mirrors the starting value of max_depth in each
  // handler.
  t.push_back(fastcall(
      "load_cycle", db_load_cycle,
      "load_cycle($self, root_event_id, max_depth=10)\n--\n\n"
      "Load a cycle archive rooted at `root_event_id`: the records of the root's\n"
      "tenant within `max_depth` causal hops in both directions, by write time.\n"
      "Cross-tenant lineage is filtered out and counted."));
  t.push_back(fastcall(
      "replay_cycle", db_replay_cycle,
      "replay_cycle($self, root_event_id, max_depth=10)\n--\n\n"
      "Replay a cycle: load_cycle plus structural verification (causal order, missing\n"
      "parents, reachability from the root, trust-chain hashes) in one call, returning\n"
      "the replay result's fields directly."));
}

}  // namespace halvane::python
