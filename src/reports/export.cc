/*
 * Renders a tenant's records that are not marked deleted into a bundle of named texts: Markdown
 * lineage trees, a JSON array of records, lines for chain links whose records are left out, and a
 * manifest. export_projection reads the records and the chain state and passes them to
 * render_projection, which links parents to children, finds the roots and builds the texts.
 * verify_rebuildable shares the reading and linking steps but stops at the counts. The links point
 * into the record vector, so that vector must stay alive and unchanged while they are in use.
 */
#include "reports/export.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/json.h"

namespace halvane {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::uint64_t packed_write_ts(const CausalRecord& r) { return r.write_ts.to_packed(); }

// The record links of one rendering.
struct ProjectionLinks {
  // Holds pointers to the elements of the vector given to link_export_set and owns no records.
  ExportRecordsById by_id;
  ExportChildren children_of;
  std::vector<EventId> roots;  // lineage order
};

// A root is a record with no parent inside the set, which is wider than having no parents. If B
// names A, and C names an X that is not in the set, the roots are A and C.
ProjectionLinks link_export_set(const std::vector<CausalRecord>& export_set) {
  ProjectionLinks l;
  l.by_id.reserve(export_set.size());
  // The index must be complete before the next loop, because a parent may stand later in the
  // vector than its child.
  for (const CausalRecord& r : export_set) l.by_id.emplace(r.event_id, &r);
  for (const CausalRecord& r : export_set) {
    bool has_parent_in_set = false;
    for (const EventId& parent : r.caused_by) {
      // A record with two parents is listed under both. Parents outside the set get an entry too,
      // though the tree walk does not expand them because they have no record.
      l.children_of[parent].push_back(r.event_id);
      if (l.by_id.count(parent)) has_parent_in_set = true;
    }
    if (!has_parent_in_set) l.roots.push_back(r.event_id);
  }
  auto key = [&](const EventId& id) {
    auto it = l.by_id.find(id);
    return it == l.by_id.end() ? std::uint64_t{0} : packed_write_ts(*it->second);
  };
  // Ascending write time puts the oldest first, the reverse of the order in which the set is read.
  // With the stable sorts below, equal times keep their order in the export set.
  auto by_key = [&](const EventId& a, const EventId& b) { return key(a) < key(b); };
  for (auto& [parent, children] : l.children_of) {
    std::stable_sort(children.begin(), children.end(), by_key);
  }
  std::stable_sort(l.roots.begin(), l.roots.end(), by_key);
  return l;
}

// The first `max_chars` Unicode scalar values of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have 10 as their top bits, so this test is true at the first byte
    // of a character. With "aéb" and a limit of 2, the count reaches 2 at byte 1, byte 2 is
    // skipped, and byte 3 returns the first three bytes, "aé". The result is a view into `text`.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

void append_hex(std::string& out, const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // High half first, so the byte 0x3f becomes "3f" and n bytes add 2n characters.
    out += kHexDigits[bytes[i] >> 4];
    out += kHexDigits[bytes[i] & 0x0F];
  }
}

std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

void append_node_block(const CausalRecord& r, std::uint64_t depth, const ExportLabels& labels,
                       std::string& out) {
  // Two spaces for each level, and the detail lines add two more so that Markdown nests them under
  // their node. At depth 2 the node line starts after four spaces and its details after six.
  const std::string indent(2 * depth, ' ');
  out += indent;
  out += "- **[";
  out += std::to_string(depth);
  out += "] `";
  out += labels(r.event_id);
  out += "`**";
  for (const std::string& tag : r.tags) {
    out += " `";
    out += tag;
    out += '`';
  }
  out += '\n';

  out += indent;
  out += "  - caused_by: ";
  // Tests the record's own parent list. A tree's top node whose parents lie outside the set
  // therefore prints their labels here, not "root".
  if (r.caused_by.empty()) {
    out += "root";
  } else {
    for (std::size_t i = 0; i < r.caused_by.size(); ++i) {
      if (i > 0) out += ", ";
      out += '`';
      out += labels(r.caused_by[i]);
      out += '`';
    }
  }
  out += '\n';

  out += indent;
  out += "  - ts: ";
  out += std::to_string(r.timestamp.wall_ms);
  out += " \u00b7 importance: ";
  out += two_decimals(r.importance);
  out += " \u00b7 chain: ";
  if (r.chain_hash) {
    // Six bytes give twelve hex digits, and the ellipsis marks the hash as shortened.
    append_hex(out, r.chain_hash->data(), 6);
    out += "\u2026";
  } else {
    out += "\u2014";
  }
  out += " \u00b7 embedding: ";
  out += r.embedding ? "present" : "absent";
  out += '\n';

  out += indent;
  out += "  - payload: ";
  // Kept in a local because utf8_prefix returns a view into it. The cut counts characters, not
  // JSON tokens, so a long payload may end in the middle of a value.
  const std::string payload = to_json_string(r.payload);
  out += utf8_prefix(payload, kLineagePayloadChars);
  out += '\n';
}

// The record as records.json holds it: every key sorted at every level, and
// each embedding element the stored 32-bit value widened to 64 bits (so that
// narrowing it on import gives the stored value back exactly).
JsonValue export_record_value(const CausalRecord& r) {
  JsonValue v = r.to_json_value();
  if (r.embedding) {
    JsonArray widened;
    widened.reserve(r.embedding->size());
    for (float f : *r.embedding) {
      // JSON has no NaN or infinity, so such an element becomes null and the later ones keep their
      // positions.
      if (std::isfinite(f)) {
        widened.emplace_back(static_cast<double>(f));
      } else {
        widened.emplace_back(nullptr);
      }
    }
    // Replaces the embedding that to_json_value may have written. The dereference requires that
    // value to be a JSON object.
    v.as_object()->insert_or_assign("embedding", JsonValue(std::move(widened)));
  }
  return v;
}

std::string render_records_json(const std::vector<CausalRecord>& export_set) {
  JsonArray a;
  a.reserve(export_set.size());
  for (const CausalRecord& r : export_set) a.push_back(export_record_value(r));
  return to_json_pretty(JsonValue(std::move(a)));
}

std::string render_manifest(const TenantId& tenant, std::uint64_t record_count,
                            std::uint64_t root_count, const std::optional<ChainHash>& head,
                            bool chain_intact) {
  std::string out;
  JsonWriter w(out, /*pretty=*/true);
  w.begin_object();
  w.key("orvi_export_version").u64(1);
  w.key("tenant_id").string(tenant.value);
  w.key("record_count").u64(record_count);
  w.key("root_count").u64(root_count);
  w.key("chain_head");
  // The head is null both for an empty export set and when the latest record carries no chain
  // hash.
  if (head) {
    std::string hex;
    append_hex(hex, head->data(), head->size());
    w.string(hex);
  } else {
    w.null();
  }
  w.key("chain_intact").boolean(chain_intact);
  w.key("invariant").string(kExportInvariant);
  w.key("organization").string(kExportOrganization);
  w.end_object();
  return out;
}

// The tenant's live records, newest first.
std::vector<CausalRecord> read_export_set(StorageEngine& engine, const TenantId& tenant) {
  // Export and verification both read through here, so their counts follow the same limit and the
  // same deletion rule.
  std::vector<CausalRecord> set = engine.scan(tenant.value, std::nullopt, std::nullopt, kExportScanLimit);
  std::erase_if(set, [](const CausalRecord& r) { return r.deleted_at.has_value(); });
  return set;
}

}  // namespace

std::optional<ExportFormat> parse_export_format(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Folds ASCII letters without regard to locale, so "MD" matches "md". Spaces are not trimmed,
    // and unknown or empty text gives nullopt.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "markdown" || lower == "md") return ExportFormat::Markdown;
  if (lower == "json") return ExportFormat::Json;
  if (lower == "both") return ExportFormat::Both;
  return std::nullopt;
}

std::string short_id(const EventId& id) { return id.to_string().substr(0, 8); }

std::string lineage_header(std::string_view root_label, std::string_view tenant) {
  std::string h;
  h.reserve(64 + root_label.size() + tenant.size() + kLineageProjectionLine.size());
  h.append("# Lineage `").append(root_label).append("`\n\n");
  h.append("_tenant: `").append(tenant).append("`_\n\n");
  h.append(kLineageProjectionLine).append("\n\n");
  return h;
}

ExportLabels::ExportLabels(const std::vector<EventId>& ids) {
  std::unordered_set<EventId> distinct;
  distinct.reserve(ids.size());
  for (const EventId& id : ids) {
    // Counts different ids for each short prefix. The same parent may be named by several records,
    // and without the `distinct` test its repeats would look like a clash.
    if (distinct.insert(id).second) ++ids_per_prefix_[short_id(id)];
  }
}

std::string ExportLabels::operator()(const EventId& id) const {
  std::string text = id.to_string();
  auto it = ids_per_prefix_.find(text.substr(0, 8));
  // A label is shortened to eight characters unless at least two counted ids share that prefix. If
  // two ids both start with 0190aaaa, their count is 2 and both keep their full text. An id whose
  // prefix was not counted is shortened as well.
  if (it == ids_per_prefix_.end() || it->second <= 1) text.resize(8);
  return text;
}

// An explicit stack keeps deep lineages from using up the call stack. A node reachable by two
// paths is printed once: with A over B and C, and D under both, D appears at depth 2 below B, and
// the entry pushed later by C is dropped when popped.
void render_tree_md(const EventId& id, std::uint64_t depth, const ExportRecordsById& records_by_id,
                    const ExportChildren& children_of, std::unordered_set<EventId>& visited,
                    std::string& out, const ExportLabels& labels) {
  // Pre-order with the visited test at the moment a node is reached, exactly
  // as the recursive walk: children are pushed in reverse so the first comes
  // out first.
  std::vector<std::pair<EventId, std::uint64_t>> stack{{id, depth}};
  while (!stack.empty()) {
    // This copies the entry, which must happen before pop_back destroys it.
    auto [node, d] = stack.back();
    stack.pop_back();
    if (!visited.insert(node).second) continue;
    auto rec = records_by_id.find(node);
    if (rec == records_by_id.end()) continue;
    append_node_block(*rec->second, d, labels, out);
    auto kids = children_of.find(node);
    if (kids == children_of.end()) continue;
    for (auto it = kids->second.rbegin(); it != kids->second.rend(); ++it) {
      stack.emplace_back(*it, d + 1);
    }
  }
}

ExportBundle render_projection(const TenantId& tenant, const std::vector<CausalRecord>& export_set,
                               bool chain_intact, ExportFormat format,
                               const std::vector<PurgedLink>& left_out_links) {
  ExportBundle bundle;
  bundle.chain_intact = chain_intact;
  bundle.record_count = export_set.size();
  const ProjectionLinks links = link_export_set(export_set);
  bundle.root_count = links.roots.size();

  const CausalRecord* head = nullptr;
  for (const CausalRecord& r : export_set) {
    // The head is the record with the greatest write time, and >= lets the later one win a tie:
    // times 5, 9, 9 select the third.
    if (head == nullptr || packed_write_ts(r) >= packed_write_ts(*head)) head = &r;
  }
  const std::optional<ChainHash> chain_head = head ? head->chain_hash : std::nullopt;

  // Each format test excludes the opposite format, so Both passes this one and the one for the
  // JSON files.
  if (format != ExportFormat::Json) {
    // Every id the trees show: the records and the parents they name.
    std::vector<EventId> shown;
    shown.reserve(export_set.size());
    for (const CausalRecord& r : export_set) {
      shown.push_back(r.event_id);
      shown.insert(shown.end(), r.caused_by.begin(), r.caused_by.end());
    }
    const ExportLabels labels(shown);
    // File names need to differ among the roots alone. A root can thus have a short file name and
    // heading but its full id inside the trees, where another shown id shares its prefix.
    const ExportLabels file_labels(links.roots);
    for (const EventId& root : links.roots) {
      const std::string name = file_labels(root);
      std::string content = lineage_header(name, tenant.value);
      // A fresh set for each root, so a record descending from two roots appears in both files.
      std::unordered_set<EventId> visited;
      render_tree_md(root, 0, links.by_id, links.children_of, visited, content, labels);
      bundle.files.emplace_back(std::string(kExportLineageDirName) + "/" + name + ".md",
                                std::move(content));
    }
  }
  if (format != ExportFormat::Markdown) {
    bundle.files.emplace_back(std::string(kExportRecordsFileName), render_records_json(export_set));
    // With no links left out, the file is omitted instead of being written empty.
    if (!left_out_links.empty()) {
      std::string text;
      for (const PurgedLink& l : left_out_links) text += purged_link_line(l);
      bundle.files.emplace_back(std::string(kExportChainLinksFileName), std::move(text));
    }
  }
  // Added in every format, after the other files.
  bundle.files.emplace_back(
      std::string(kExportManifestFileName),
      render_manifest(tenant, bundle.record_count, bundle.root_count, chain_head, chain_intact));
  return bundle;
}

ExportBundle export_projection(StorageEngine& engine, const TenantId& tenant, ExportFormat format) {
  const std::vector<CausalRecord> export_set = read_export_set(engine, tenant);
  const bool intact = engine.recall_consistency_check(tenant).intact;
  std::vector<PurgedLink> left_out;
  if (format != ExportFormat::Markdown) {
    std::unordered_set<EventId> exported;
    exported.reserve(export_set.size());
    for (const CausalRecord& r : export_set) exported.insert(r.event_id);
    left_out = engine.chain_links(tenant);
    // Keeps the links whose records are not exported, in their given order: links 1, 2, 3 with
    // records 1 and 3 exported leave link 2.
    std::erase_if(left_out, [&](const PurgedLink& l) { return exported.count(l.event_id) > 0; });
  }
  return render_projection(tenant, export_set, intact, format, left_out);
}

std::string RebuildabilityReport::to_json() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("tenant_id").string(tenant_id);
  w.key("record_count").u64(record_count);
  w.key("root_count").u64(root_count);
  w.key("chain_intact").boolean(chain_intact);
  w.key("chain_feature_enabled").boolean(chain_feature_enabled);
  w.key("note").string(kRebuildableNote);
  w.end_object();
  return out;
}

RebuildabilityReport verify_rebuildable(StorageEngine& engine, const TenantId& tenant) {
  // The projection's own counts, without rendering its texts.
  const std::vector<CausalRecord> export_set = read_export_set(engine, tenant);
  RebuildabilityReport report;
  report.tenant_id = tenant.value;
  report.record_count = export_set.size();
  // Uses the same linking as render_projection, so both count the same roots for the same set.
  report.root_count = link_export_set(export_set).roots.size();
  // One check supplies both flags, so they describe the same state of the chain.
  const ChainCheckReport check = engine.recall_consistency_check(tenant);
  report.chain_intact = check.intact;
  report.chain_feature_enabled = check.feature_enabled;
  return report;
}

}  // namespace halvane
