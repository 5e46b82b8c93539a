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
// Writing the bundle into a folder (the lock, the staging, what an export
// owns there) is reports/export_dir.h.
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

// The third line of every lineage file's header.
inline constexpr std::string_view kLineageProjectionLine =
    "> Causal projection \u2014 each record shows its `caused_by`. This tree is the source of "
    "truth; the index is derived.";

// The header a lineage file starts with: its heading naming the root's
// label, the tenant line and the projection line, each followed by an empty
// line.
std::string lineage_header(std::string_view root_label, std::string_view tenant);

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
