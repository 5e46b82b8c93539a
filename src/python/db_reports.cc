// Reports over a tenant's memory: the summarizer pass and its summaries,
// introspection, the export projection written to a directory, and the
// rebuildability check.
#include <functional>
#include <string>

#include "core/freed_memory.h"
#include "python/convert.h"
#include "python/frame.h"
#include "python/methods.h"
#include "reports/export.h"
#include "reports/export_dir.h"
#include "reports/introspection.h"
#include "reports/summarizer.h"

namespace halvane::python {

namespace {

// Builds the tenant reports that Python can ask for and returns them as dicts, record lists or
// JSON text. Each method converts and range-checks its arguments before any engine work starts.
// Summaries and the rebuildability check hand their work to the Frame helpers, while introspection
// and export call the engine themselves and catch C++ exceptions on their own. Export has the
// strictest order: build the bundle, lock the directory, write, fill the result dict, and only
// then free the bundle.
constexpr std::uint64_t kMaxMinRecords = 10'000;
// One year in hours: 365 x 24 = 8760.
constexpr std::uint64_t kMaxSummarizeAfterHours = 8760;
constexpr std::uint64_t kMaxSummariesListed = 10'000;
// get_summaries filters by type after scanning, so it reads ten records for each summary wanted,
// up to kMaxSummaryScan. A limit of 20 scans 200 records; a limit of 10,000 would need 100,000 and
// is held to 50,000.
constexpr std::uint64_t kSummaryScanFactor = 10;
constexpr std::uint64_t kMaxSummaryScan = 50'000;

PyObject* db_summarize(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  static const Signature sig{"summarize",
                             {"tenant_id", "bucket_hours", "min_records", "min_total_records",
                              "summarize_after_hours", "gc_strategy"},
                             1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  const BoundArgs& a = f.args();
  // Starting from the defaults lets each omitted argument keep its configured value, as the
  // conversions below write straight into the config.
  SummarizationConfig config = SummarizationConfig::defaults();
  std::string tenant;
  std::string strategy = "additive_overlay";
  if (!to_str(a, 0, tenant) || (a[1] != nullptr && !to_u64(a, 1, config.bucket_hours)) ||
      (a[2] != nullptr && !to_u64(a, 2, config.min_records)) ||
      (a[3] != nullptr && !to_u64(a, 3, config.min_total_records)) ||
      (a[4] != nullptr && !to_u64(a, 4, config.summarize_after_hours)) ||
      (a[5] != nullptr && !to_str(a, 5, strategy))) {
    return nullptr;
  }
  // The conversions accept any 64-bit value, so the ranges are enforced here, before the engine is
  // reached. A zero width is refused too, as it could not hold any records.
  if (config.bucket_hours == 0 || config.bucket_hours > kMaxBucketHours) {
    return raise_value_error("bucket_hours must be 1-8760");
  }
  if (config.min_records > kMaxMinRecords) return raise_value_error("min_records must be <= 10000");
  if (config.summarize_after_hours > kMaxSummarizeAfterHours) {
    return raise_value_error("summarize_after_hours must be <= 8760");
  }
  // The default text goes through the same parser as a caller's text, so it must remain a name
  // that parse_gc_strategy knows.
  auto parsed = parse_gc_strategy(strategy);
  if (!parsed) return raise_value_error("unknown gc_strategy: " + strategy);
  config.gc_strategy = *parsed;
  if (!validate_tenant(tenant)) return nullptr;
  const TenantId t(std::move(tenant));
  // Unlike run, call takes a prefix for the error text, so a failed pass reaches Python as a
  // message starting with "Summarize failed: ".
  return f.call(runtime_prefix("Summarize failed: "),
                [&](DatabaseHandle& h) { return summarize(*h.engine, t, config); },
                [](const SummarizationReport& r) {
                  DictBuilder d;
                  d.set_u64("buckets_processed", r.buckets_processed);
                  d.set_u64("buckets_skipped", r.buckets_skipped);
                  d.set_u64("records_summarized", r.records_summarized);
                  d.set_u64("summaries_created", r.summaries_created);
                  return d.finish();
                });
}

PyObject* db_get_summaries(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Signature sig{"get_summaries", {"tenant_id", "limit"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string tenant;
  std::uint64_t limit = 20;
  if (!to_str(f.args(), 0, tenant) || (f.args()[1] != nullptr && !to_u64(f.args(), 1, limit))) {
    return nullptr;
  }
  if (!validate_tenant(tenant)) return nullptr;
  // A limit that is too large is lowered without an error, unlike the limits of summarize.
  // Clamping before the multiplication also rules out overflow: the product is at most 10,000 x 10
  // = 100,000.
  const std::uint64_t wanted = std::min(limit, kMaxSummariesListed);
  const std::uint64_t scan_limit = std::min(wanted * kSummaryScanFactor, kMaxSummaryScan);
  return f.run(
      [&](DatabaseHandle& h) {
        std::vector<CausalRecord> records =
            h.engine->scan(tenant, std::nullopt, std::nullopt, scan_limit);
        std::vector<CausalRecord> out;
        for (CausalRecord& r : records) {
          // Tested before a record is added, so a limit of 0 gives an empty list and the result
          // never exceeds wanted.
          if (out.size() >= wanted) break;
          // Moving is fine because the scanned vector is dropped when the lambda returns; the
          // scan's order is kept.
          if (r.mem_type == MemoryType::Summary) out.push_back(std::move(r));
        }
        return out;
      },
      [](const std::vector<CausalRecord>& records) { return records_to_pylist(records); });
}

// Turns name and count pairs into a list of two-key dicts, with the caller choosing the keys: the
// pair ("skill", 3) with "tag" and "count" becomes {"tag": "skill", "count": 3}. A list keeps the
// order of the pairs and allows repeated names.
PyObject* count_list(const std::vector<std::pair<std::string, std::uint64_t>>& items,
                     const char* name_key, const char* count_key) {
  return new_list_of(items, [&](const std::pair<std::string, std::uint64_t>& item) {
    DictBuilder d;
    d.set_str(name_key, item.first);
    d.set_u64(count_key, item.second);
    return d.finish();
  });
}

// Makes one dict keyed by the text name of each enum value, so it works for memory types and
// scopes alike. Two entries with the same text name would share a key.
template <class E>
PyObject* distribution(const std::vector<std::pair<E, std::uint64_t>>& items) {
  DictBuilder d;
  // The temporary string supplies the terminating NUL that the key pointer needs, and it lives
  // until the end of the statement, long enough for the call.
  for (const auto& [e, n] : items) d.set_u64(std::string(text_name(e)).c_str(), n);
  return d.finish();
}

PyObject* introspection_to_pydict(const MemoryIntrospection& m) {
  std::vector<std::pair<std::string, std::uint64_t>> days;
  // The position in the vector becomes the label: counts 4, 0, 7 give day-0: 4, day-1: 0 and
  // day-2: 7. Days with a zero count are kept, so labels stay in step with the positions.
  for (std::size_t i = 0; i < m.temporal_distribution.size(); ++i) {
    days.emplace_back("day-" + std::to_string(i), m.temporal_distribution[i]);
  }
  std::vector<std::pair<std::string, std::uint64_t>> accessed;
  // Ids are turned into text so that the same count_list can serve them.
  for (const auto& [id, n] : m.most_accessed) accessed.emplace_back(id.to_string(), n);

  // The nested dicts are filled first and finished only when they are placed in the outer one.
  DictBuilder skills;
  skills.set_u64("total_skills", m.skill_stats.total_skills);
  skills.set_u64("pinned_skills", m.skill_stats.pinned_skills);
  skills.set_f64("avg_skill_importance", m.skill_stats.avg_skill_importance);
  DictBuilder causal;
  causal.set_u64("records_with_causes", m.causal_stats.records_with_causes);
  causal.set_f64("avg_causal_parents", m.causal_stats.avg_causal_parents);
  causal.set_u64("root_events", m.causal_stats.root_events);

  DictBuilder d;
  d.set_str("tenant_id", m.tenant_id);
  d.set_u64("total_records", m.total_records);
  d.set_f64("avg_importance", m.avg_importance);
  d.set_u64("at_risk_count", m.at_risk_count);
  d.set("tag_frequency", count_list(m.tag_frequency, "tag", "count"));
  d.set("type_distribution", distribution(m.type_distribution));
  d.set("scope_distribution", distribution(m.scope_distribution));
  d.set("skill_stats", skills.finish());
  d.set("temporal_distribution", count_list(days, "label", "count"));
  d.set("causal_stats", causal.finish());
  d.set("most_accessed", count_list(accessed, "event_id", "access_count"));
  return d.finish();
}

// Holds the interpreter lock throughout, engine reads included.
PyObject* db_introspect(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const Signature sig{"introspect", {"tenant_id"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string tenant;
  if (!to_str(f.args(), 0, tenant) || !validate_tenant(tenant)) return nullptr;
  // This call bypasses the Frame helpers, so it needs its own catch: a C++ exception must not
  // travel into the interpreter's C code.
  try {
    auto report = compute_introspection(*f.native().engine, TenantId(std::move(tenant)));
    // Errors the report returns get the "Introspect failed: " prefix; exceptions it throws are
    // translated by the catch block without that prefix.
    if (!report) return runtime_prefix("Introspect failed: ").raise(report.error());
    return introspection_to_pydict(*report);
  } catch (...) {
    return raise_from_current_exception();
  }
}

// The engine builds the bundle and the directory's lock is waited for with
// the interpreter lock released (the holder may need the interpreter to
// finish), the wait ending on Ctrl-C with nothing written; the files are
// written with it held; the look at lineage/ and the removal of the files
// the export replaced run with it released again, then the directory's lock
// goes.
PyObject* db_export(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"export", {"out_dir", "tenant_id", "format"}, 2};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string out_dir, tenant;
  std::string format_text = "both";
  // The output directory goes through to_path, not to_str, so that an empty path is refused before
  // any work is done.
  if (!to_path(f.args(), 0, out_dir, PathEmpty::Refused) || !to_str(f.args(), 1, tenant) ||
      (f.args()[2] != nullptr && !to_str(f.args(), 2, format_text))) {
    return nullptr;
  }
  const std::optional<ExportFormat> format = parse_export_format(format_text);
  if (!format) {
    return raise_value_error("format must be 'markdown', 'json', or 'both', got: " +
                             debug_quote(format_text));
  }
  if (!validate_tenant(tenant)) return nullptr;
  const TenantId t(std::move(tenant));
  try {
    // The bundle and the signal check are declared outside the lambda because both are read after
    // it returns.
    ExportBundle bundle;
    SignalCheck interrupted;
    // The directory is locked only after the bundle is complete, so a long build does not keep
    // other exporters waiting. The lock stays in held until this block ends, which covers the
    // writing and the clean-up after it.
    auto held = without_gil([&] {
      bundle = export_projection(*f.native().engine, t, *format);
      // Passed by reference so that the wait updates this very object. With a copy, the test after
      // the lambda would look at a signal check that never saw the interrupt.
      return lock_export_dir(out_dir, std::ref(interrupted));
    });
    // Tested before held, so that an interrupted wait raises the signal's own exception and not a
    // message about the lock.
    if (interrupted) return interrupted.raise();
    if (!held) return raise_runtime_error(held.error());
    // A Ctrl-C while the bundle was built stops the export before it writes.
    if (PyErr_CheckSignals() != 0) return nullptr;
    // The writer decides which of its steps run without the interpreter lock and hands those to
    // the callback; releasing and retaking that lock stays in this function. Such a step must not
    // touch Python objects.
    auto written = write_export_bundle(out_dir, *held, bundle,
                                       [](const std::function<void()>& step) { without_gil(step); });
    if (!written) {
      return raise_runtime_error(written.error());
    }
    // Filled before the bundle is emptied, because the counts and the chain flag are read from it.
    DictBuilder d;
    d.set_str("out_dir", out_dir);
    d.set_u64("files_written", bundle.files.size());
    d.set_u64("record_count", bundle.record_count);
    d.set_u64("root_count", bundle.root_count);
    d.set_bool("chain_intact", bundle.chain_intact);
    // The bundle held the whole export: what it freed goes back too.
    const std::uint64_t exported = bundle.record_count;
    // Assigning an empty bundle releases the contents now and not at the end of the function,
    // where it would be too late for the next line to give the memory back. The record count is
    // copied beforehand because this assignment resets it.
    bundle = ExportBundle{};
    // The threshold spares small exports the cost of returning memory.
    if (exported >= kRecordsWorthReturning) without_gil([] { return_freed_memory(); });
    return d.finish();
  } catch (...) {
    return raise_from_current_exception();
  }
}

PyObject* db_verify_rebuildable(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static const Signature sig{"verify_rebuildable", {"tenant_id"}, 1};
  Frame<PyHalvaneDB> f(self, sig, args, nargs, kwnames);
  if (!f) return nullptr;
  std::string tenant;
  if (!to_str(f.args(), 0, tenant) || !validate_tenant(tenant)) return nullptr;
  const TenantId t(std::move(tenant));
  return f.run(
      [&](DatabaseHandle& h) {
        // The report is turned into JSON inside this callable, so only a string is passed on and
        // the second callable just wraps it as a Python str.
        const RebuildabilityReport report = verify_rebuildable(*h.engine, t);
        // The check read the tenant's records into copies, gone now.
        if (report.record_count >= kRecordsWorthReturning) return_freed_memory();
        return report.to_json();
      },
      [](const std::string& json) { return new_str(json); });
}

}  // namespace

// The defaults shown in these signature texts are for the reader only; the working ones are set in
// the functions above and in SummarizationConfig::defaults(), so the two have to be kept equal by
// hand. The same holds for limits quoted in the texts, such as the 10000 of get_summaries, which
// comes from kMaxSummariesListed.
void add_report_methods(MethodTable& t) {
  t.push_back(fastcall(
      "summarize", db_summarize,
      "summarize($self, tenant_id, bucket_hours=24, min_records=20, min_total_records=100, "
      "summarize_after_hours=72, gc_strategy=\"additive_overlay\")\n--\n\n"
      "Summarize old records for a tenant.\n\n"
      "A pass reads the tenant's newest 50,000 records and, when there are at least\n"
      "`min_total_records` of them, groups the records older than\n"
      "`summarize_after_hours` (72 hours by default) into buckets of `bucket_hours`;\n"
      "every bucket of at least `min_records` records gets a new summary record\n"
      "(memory type summary, scope workspace, importance 0.8) whose causal parents\n"
      "are the records it covers. Records tagged skill or artifact and earlier\n"
      "summaries are never covered. Nothing is deleted, whatever `gc_strategy`\n"
      "says, so a later pass summarizes the same buckets again. Returns the counts\n"
      "buckets_processed, buckets_skipped, records_summarized and summaries_created."));
  t.push_back(fastcall(
      "get_summaries", db_get_summaries,
      "get_summaries($self, tenant_id, limit=20)\n--\n\n"
      "The tenant's newest summary records (memory type summary), at most `limit`\n"
      "(10000 at most), newest first, as record dicts."));
  t.push_back(fastcall("introspect", db_introspect,
                       "introspect($self, tenant_id)\n--\n\n"
                       "Introspect a tenant's memory patterns."));
  t.push_back(fastcall(
      "export", db_export,
      "export($self, out_dir, tenant_id, format=\"both\")\n--\n\n"
      "Export the tenant's live records under `out_dir` (created when missing):\n"
      "records.json (read back by import_memory), one Markdown lineage file per causal\n"
      "root under lineage/, and MANIFEST.json, written last. `format` is \"markdown\"\n"
      "(or \"md\"), \"json\" or \"both\", in any letter case.\n\n"
      "Only live records are exported (soft-deleted ones are not), the newest\n"
      "1,000,000 at most. import_memory needs records.json, which the formats\n"
      "\"json\" and \"both\" write. When the export leaves records out (soft-deleted\n"
      "ones), those formats also write chain_links.log beside records.json, the chain\n"
      "links of the records left out, which import_memory reads to keep the chain\n"
      "intact. An export replaces an earlier export's files in `out_dir` whole\n"
      "(nothing of it stays) and leaves every other file there: in lineage/ it\n"
      "replaces only the lineage files an export wrote (named by a root id and\n"
      "starting with a lineage file's header, or empty) and files at paths it\n"
      "writes itself; a failed one leaves the directory as it was. One killed halfway\n"
      "may leave no export in `out_dir` (the earlier one kept in a\n"
      ".export-staging-<uuid> folder there until an export there succeeds), never\n"
      "files of two exports. Exports into one `out_dir`, from this process or others,\n"
      "wait for each other without holding the interpreter; Ctrl-C ends the wait\n"
      "(KeyboardInterrupt) with nothing written. Returns a dict with out_dir,\n"
      "files_written, record_count, root_count and chain_intact.\n"
      "An empty `out_dir`, or one holding a NUL byte, raises ValueError; a path that\n"
      "is not a str (a pathlib.Path) raises TypeError.\n\n"
      "The whole export is built in memory before the first file is written (at the\n"
      "peak about 15 KB per record without the embedding model, about 60 KB with it:\n"
      "each record carries its embedding), with the interpreter lock released; the files\n"
      "are then written with it held, so other Python threads wait for the writing\n"
      "(seconds for 100,000 records)."));
  t.push_back(fastcall(
      "verify_rebuildable", db_verify_rebuildable,
      "verify_rebuildable($self, tenant_id)\n--\n\n"
      "The facts behind the store's rebuildability for a tenant: its live record and\n"
      "causal root counts and whether its hash chain is intact, as compact JSON text.\n"
      "Writes nothing."));
}

}  // namespace halvane::python
