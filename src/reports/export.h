// The export projection: one tenant's live records as a directory tree that a
// person can read and a version-control tool can diff, and that import_memory
// reads back. The engine builds the whole tree in memory (ExportBundle); the
// caller writes it under a directory it names (write_export_bundle). The
// rebuildability check reports the projection's counts with the tenant's
// chain verdict and writes nothing.
//
// Files of the tree, in write order:
//   lineage/<root label>.md  one Markdown causal tree per root (formats
//                            markdown, both); the label is the first 8 hex
//                            digits of the root id, or the whole id when
//                            another root shares those 8
//   records.json             every record, 35 sorted keys (formats json, both)
//   chain_links.log          the chain links of the tenant's records that
//                            records.json leaves out (soft-deleted, purged,
//                            uncommitted), so that an import keeps the chain
//                            check intact; written with records.json, only
//                            when there is such a link
//   MANIFEST.json            counts, chain head and verdict; always, always
//                            last
// An export replaces the previous export in its directory whole and leaves
// everything else there; exports into one directory wait for each other (see
// write_export_bundle).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/record.h"
#include "core/result.h"
#include "core/types.h"
#include "engine/engine.h"

namespace halvane {

// Declaration order is the one-byte code.
enum class ExportFormat : std::uint8_t { Markdown, Json, Both };

// ASCII letters matched without regard to case: "markdown" or "md", "json",
// "both"; nothing for any other text.
std::optional<ExportFormat> parse_export_format(std::string_view text);

// Records one export reads at most.
inline constexpr std::size_t kExportScanLimit = 1'000'000;
// Characters (Unicode scalar values) of payload text a lineage block shows.
inline constexpr std::size_t kLineagePayloadChars = 280;

inline constexpr std::string_view kExportLineageDirName = "lineage";
inline constexpr std::string_view kExportInvariant =
    "The index is derived; this causal projection plus the WAL are the source of truth. "
    "Delete the index and rebuild \u2014 no memory is lost.";
inline constexpr std::string_view kExportOrganization =
    "By causal root: one lineage tree per file, caused_by shown inline.";
inline constexpr std::string_view kRebuildableNote =
    "Derived indexes (vector/tag/temporal/causal) are rebuilt from the WAL on open(); the durable "
    "WAL + causal store are the source of truth. Deleting the .index directory loses no memory.";

struct ExportBundle {
  // (path relative to the export directory with '/' separators, UTF-8
  // content), in write order; MANIFEST.json is always last.
  std::vector<std::pair<std::string, std::string>> files;
  std::uint64_t record_count = 0;
  std::uint64_t root_count = 0;
  bool chain_intact = true;
};

// The first eight hexadecimal digits of the id's text form.
std::string short_id(const EventId& id);

// Whether a file name in lineage/ is one an export gives its lineage files:
// a label (eight lower-case hexadecimal digits, or a whole id in its
// lower-case hyphenated text form) followed by ".md".
bool is_export_lineage_name(std::string_view name);

// How an export names ids: by their first eight hexadecimal digits where no
// other id of the set shares them, else by the whole id text. Time-ordered
// ids made within one window of 65,536 ms share their first eight digits, so
// the short form alone would not tell them apart.
class ExportLabels {
 public:
  ExportLabels() = default;
  // The ids to tell apart; repeats count once.
  explicit ExportLabels(const std::vector<EventId>& ids);
  // An id outside the set gets its short form.
  std::string operator()(const EventId& id) const;

 private:
  std::unordered_map<std::string, std::uint32_t> ids_per_prefix_;
};

// The links of an export set: every record's id under each of its parents
// (parents outside the set included), each list in lineage order (ascending
// packed write time of the child, ties in export order).
using ExportChildren = std::unordered_map<EventId, std::vector<EventId>>;
using ExportRecordsById = std::unordered_map<EventId, const CausalRecord*>;

// Appends the lineage tree under `id` at `depth`, pre-order: one four-line
// block per record, children indented two spaces further. A record already in
// `visited` is skipped with its subtree, so a record reachable along two paths
// is shown once and a cycle ends where it meets itself. Walks with an explicit
// stack, so long causal chains cannot exhaust the call stack. Records and
// parents are named by `labels`.
void render_tree_md(const EventId& id, std::uint64_t depth, const ExportRecordsById& records_by_id,
                    const ExportChildren& children_of, std::unordered_set<EventId>& visited,
                    std::string& out, const ExportLabels& labels = {});

// The bundle of an export set (the tenant's live records in export order):
// one lineage file per root, named by the root's label among the roots;
// inside, every record and parent is named by its label among all ids the
// export shows. `left_out_links`: the chain links of the tenant's records
// that the export set lacks, written to chain_links.log beside records.json.
ExportBundle render_projection(const TenantId& tenant, const std::vector<CausalRecord>& export_set,
                               bool chain_intact, ExportFormat format,
                               const std::vector<PurgedLink>& left_out_links = {});

// The tenant's live records (scan of at most 1,000,000, soft-deleted ones
// left out, newest first) with the tenant's chain verdict and the chain links
// of every record left out, rendered. Reads only; never fails.
ExportBundle export_projection(StorageEngine& engine, const TenantId& tenant, ExportFormat format);

// Creates `out_dir` (empty: the working directory) with its missing parents
// and takes its lock exclusively (ExportDirLock, engine/portability.h),
// waiting while another export into it, from this process or another, holds
// the lock or an import reads from it. Then every ".export-staging-*" entry
// of `out_dir` is removed: under the lock none belongs to a running export,
// so each is what an export killed before it finished left (an earlier
// export's files; an entry a user put into lineage/ in the instant an
// export moved it aside goes back into lineage/ first, and a staging
// directory holding one that cannot is kept). Errors: "export: create_dir
// \"<dir>\" failed: <os error>", "export: lock \"<dir>\" failed: <os
// error>".
Expected<ExportDirLock, std::string> lock_export_dir(const std::string& out_dir);

// Runs the removal of an export's staging directory (the files it replaced)
// once the export stands or has failed: the binding runs it without the
// interpreter lock, since nothing waits on it. Empty: run in place.
using ExportCleanupRunner = std::function<void(const std::function<void()>& cleanup)>;

// Writes the bundle as the export in `out_dir`, whose lock (lock_export_dir)
// the caller holds. An export owns the files MANIFEST.json, records.json and
// chain_links.log of the directory, and in lineage/ the files named as it
// names lineage files (is_export_lineage_name): afterwards these are exactly
// the bundle's, nothing of an earlier export stays, and every other entry,
// in lineage/ too, is untouched. A lineage/ that is missing, or holds
// nothing but an export's files, is replaced whole (one rename each way);
// otherwise its export files are replaced one by one; one the export emptied
// and writes nothing into is removed.
//
// The bundle is built whole in a staging directory inside
// `out_dir` (".export-staging-<uuid>", removed before returning; the files
// import_memory reads are synced), the owned files present are moved into
// it (MANIFEST.json first, then records.json, then the rest) and the
// bundle's moved in (lineage files, chain_links.log, records.json, and
// MANIFEST.json last), with directory syncs in between, so that even after a
// crash any records.json sits with its own export's chain_links.log (or none
// when that export has none) and MANIFEST.json only with its own export. A
// failure undoes every move, so `out_dir` is left as it was. A process killed
// in between leaves perhaps no export in `out_dir` and the earlier one in the
// staging directory's old/, until the next export removes it; never files of
// two exports side by side. Errors, each naming the path in `out_dir` (or
// the staging directory) it concerns: "export: create_dir \"<dir>\" failed:
// <os error>" (also for a lineage that is not a directory, a symlink
// included, while the bundle has lineage files; nothing is changed then), "export: write \"<path>\" failed: <os error>" and
// "export: sync \"<path>\" failed: <os error>"; replaced files that could
// not be put back are kept in the staging directory, named at the end of the
// message. Through the file-system seam, except the creation of `out_dir`
// itself and its lock.
Expected<void, std::string> write_export_bundle(const std::string& out_dir,
                                                const ExportDirLock& held,
                                                const ExportBundle& bundle,
                                                const ExportCleanupRunner& run_cleanup = {});

// lock_export_dir, then write_export_bundle under that lock.
Expected<void, std::string> write_export_bundle(const std::string& out_dir,
                                                const ExportBundle& bundle);

struct RebuildabilityReport {
  std::string tenant_id;
  std::uint64_t record_count = 0;
  std::uint64_t root_count = 0;
  bool chain_intact = true;
  bool chain_feature_enabled = true;

  // {"tenant_id","record_count","root_count","chain_intact",
  //  "chain_feature_enabled","note"}, compact.
  std::string to_json() const;
};

// The export projection's counts for the tenant and a chain check of its
// own; nothing is written anywhere.
RebuildabilityReport verify_rebuildable(StorageEngine& engine, const TenantId& tenant);

}  // namespace halvane
