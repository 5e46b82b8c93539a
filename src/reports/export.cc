#include "reports/export.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "core/fs.h"
#include "core/json.h"

namespace halvane {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::uint64_t packed_write_ts(const CausalRecord& r) { return r.write_ts.to_packed(); }

// The record links of one rendering.
struct ProjectionLinks {
  ExportRecordsById by_id;
  ExportChildren children_of;
  std::vector<EventId> roots;  // lineage order
};

ProjectionLinks link_export_set(const std::vector<CausalRecord>& export_set) {
  ProjectionLinks l;
  l.by_id.reserve(export_set.size());
  for (const CausalRecord& r : export_set) l.by_id.emplace(r.event_id, &r);
  for (const CausalRecord& r : export_set) {
    bool has_parent_in_set = false;
    for (const EventId& parent : r.caused_by) {
      l.children_of[parent].push_back(r.event_id);
      if (l.by_id.count(parent)) has_parent_in_set = true;
    }
    if (!has_parent_in_set) l.roots.push_back(r.event_id);
  }
  auto key = [&](const EventId& id) {
    auto it = l.by_id.find(id);
    return it == l.by_id.end() ? std::uint64_t{0} : packed_write_ts(*it->second);
  };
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
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

void append_hex(std::string& out, const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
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
  const std::string payload = to_json_string(r.payload);
  out += utf8_prefix(payload, kLineagePayloadChars);
  out += '\n';
}

std::string lineage_header(const std::string& root_label, const TenantId& tenant) {
  std::string h = "# Lineage `" + root_label + "`\n\n";
  h += "_tenant: `" + tenant.value + "`_\n\n";
  h += "> Causal projection \u2014 each record shows its `caused_by`. This tree is the source of "
       "truth; the index is derived.\n\n";
  return h;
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
      if (std::isfinite(f)) {
        widened.emplace_back(static_cast<double>(f));
      } else {
        widened.emplace_back(nullptr);
      }
    }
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
  std::vector<CausalRecord> set = engine.scan(tenant.value, std::nullopt, std::nullopt, kExportScanLimit);
  std::erase_if(set, [](const CausalRecord& r) { return r.deleted_at.has_value(); });
  return set;
}

// Rust-like create_dir_all: 0 or the errno of the failing mkdir.
int create_dir_all(const std::filesystem::path& p) {
  if (p.empty()) return 0;
  if (::mkdir(p.c_str(), 0777) == 0) return 0;
  int err = errno;
  std::error_code ec;
  if (err != ENOENT) return std::filesystem::is_directory(p, ec) ? 0 : err;
  const std::filesystem::path parent = p.parent_path();
  if (parent.empty() || parent == p) return err;
  if (int e = create_dir_all(parent); e != 0) return e;
  if (::mkdir(p.c_str(), 0777) == 0) return 0;
  err = errno;
  return std::filesystem::is_directory(p, ec) ? 0 : err;
}

namespace fs = std::filesystem;

// The operating system's text of a failed file-system call.
std::string io_text(const OrviError& e) {
  const OrviError::Io* io = e.get_if<OrviError::Io>();
  return io != nullptr ? io->message : e.message();
}

std::string create_dir_failed(const fs::path& dir, const std::string& why) {
  return "export: create_dir " + debug_quote(dir.string()) + " failed: " + why;
}
std::string write_failed(const fs::path& file, const std::string& why) {
  return "export: write " + debug_quote(file.string()) + " failed: " + why;
}
std::string sync_failed(const fs::path& path, const std::string& why) {
  return "export: sync " + debug_quote(path.string()) + " failed: " + why;
}

// Files import_memory reads, synced before they take their names so that a
// manifest that survives a crash vouches for them. Lineage files are not:
// nothing reads them back, and a sync for each root would make a large
// export slow.
bool read_back_by_import(std::string_view rel) {
  return rel == kExportRecordsFileName || rel == kExportChainLinksFileName ||
         rel == kExportManifestFileName;
}

// The files an export owns at the top of its directory, in the order the
// old ones leave: the manifest first, so that a directory caught between two
// exports has none and reads as an unfinished export, then records.json, so
// that no records.json is left beside the chain links of another export. Each
// is owned only as the file an export writes there: a directory of the name
// is not an export's and stays. In lineage/ an export owns the files named as
// its lineage files are (is_export_lineage_name), neither the directory nor
// anything else in it.
constexpr std::string_view kOwnedFiles[] = {
    kExportManifestFileName,
    kExportRecordsFileName,
    kExportChainLinksFileName,
};
// The order the new top-level files come in, after the lineage files:
// records.json only once the links of its own export are in place, the
// manifest last.
constexpr std::string_view kIncomingOrder[] = {
    kExportChainLinksFileName,
    kExportRecordsFileName,
    kExportManifestFileName,
};

constexpr std::string_view kStagingPrefix = ".export-staging-";

// The type of the entry at `path` itself (a symlink is not followed);
// not_found where there is none or it cannot be examined.
fs::file_type entry_type(const fs::path& path) {
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(path, ec).type();
  return ec ? fs::file_type::not_found : type;
}

// Removes `path` and everything under it, as far as it can.
void remove_tree(FileSystem& disk, const fs::path& path) {
  const fs::file_type type = entry_type(path);
  if (type == fs::file_type::directory) {
    if (auto names = disk.list(path)) {
      for (const std::string& name : *names) remove_tree(disk, path / name);
    }
    (void)disk.remove_dir(path);
  } else if (type != fs::file_type::not_found) {
    (void)disk.remove(path);
  }
}

// An entry of lineage/ that is not an export's: named otherwise, or a
// directory.
bool foreign_lineage_entry(const fs::path& dir, const std::string& name) {
  return !is_export_lineage_name(name) || entry_type(dir / name) == fs::file_type::directory;
}

// Moves the entries of `from` (a lineage/ that left `out_dir`'s place) that
// `belongs_back` names into `out_dir`'s lineage/, where the name is free
// there. Whether every one of them is back.
template <class BelongsBack>
bool return_lineage_entries(FileSystem& disk, const fs::path& from, const fs::path& lineage,
                            BelongsBack&& belongs_back) {
  if (entry_type(from) != fs::file_type::directory) return true;
  auto names = disk.list(from);
  if (!names) return false;
  bool all_back = true;
  bool moved = false;
  for (const std::string& name : *names) {
    if (!belongs_back(name)) continue;
    if (entry_type(lineage) != fs::file_type::directory ||
        entry_type(lineage / name) != fs::file_type::not_found ||
        !disk.rename(from / name, lineage / name)) {
      all_back = false;
      continue;
    }
    moved = true;
  }
  if (moved) (void)disk.sync_dir(lineage);
  return all_back;
}

// Removes every staging directory in `out_dir`: with the directory's lock
// held no running export has one, so each is what an export killed before
// it finished left behind. They hold nothing but files an export owns, but
// for an entry a user put into lineage/ in the instant the export moved the
// directory aside: that goes back first, and a staging directory holding one
// that cannot go back stays.
void remove_stale_staging(FileSystem& disk, const fs::path& out) {
  auto names = disk.list(out.empty() ? fs::path(".") : out);
  if (!names) return;
  const fs::path lineage = out / kExportLineageDirName;
  for (const std::string& name : *names) {
    if (!name.starts_with(kStagingPrefix)) continue;
    const fs::path stage = out / name;
    const fs::path left = stage / "old" / kExportLineageDirName;
    if (!return_lineage_entries(disk, left, lineage, [&](const std::string& entry) {
          return foreign_lineage_entry(left, entry);
        })) {
      continue;
    }
    remove_tree(disk, stage);
  }
}

// One export written beside the directory's files: built whole in a staging// One export written beside the directory's files: built whole in a staging
// directory inside out_dir, then swapped in name by name. The names it
// replaces are moved into the staging directory rather than removed, so
// that a failure can put them back.
//
//   <out_dir>/.export-staging-<uuid>/new/   the bundle, as it will stand
//   <out_dir>/.export-staging-<uuid>/old/   the owned files it replaced,
//                                           lineage files in old/lineage/
class ExportStaging {
 public:
  ExportStaging(FileSystem& disk, fs::path out) : disk_(disk), out_(std::move(out)) {}

  // Creates the staging directory under a name nothing else uses.
  Expected<void, std::string> create() {
    for (;;) {
      stage_ = in_out(std::string(kStagingPrefix) + EventId::random_v4().to_string());
      auto taken = disk_.exists(stage_);
      if (!taken) return unexpected(create_dir_failed(stage_, io_text(taken.error())));
      if (!*taken) break;
    }
    for (const fs::path& dir : {stage_, stage_ / "new", stage_ / "old"}) {
      if (auto made = disk_.create_dirs(dir); !made) {
        return unexpected(create_dir_failed(dir, io_text(made.error())));
      }
    }
    return {};
  }

  // Writes every file of the bundle under new/; errors name the path the
  // file will have in out_dir.
  Expected<void, std::string> build(const ExportBundle& bundle) {
    for (const auto& [rel, content] : bundle.files) {
      const fs::path staged = stage_ / "new" / rel;
      if (const fs::path parent = staged.parent_path(); parent != stage_ / "new") {
        if (auto made = disk_.create_dirs(parent); !made) {
          return unexpected(create_dir_failed(in_out(rel).parent_path(), io_text(made.error())));
        }
      }
      auto file = disk_.open(staged, OpenOptions{OpenMode::Replace});
      if (!file) return unexpected(write_failed(in_out(rel), io_text(file.error())));
      if (auto written = (*file)->write(content); !written) {
        return unexpected(write_failed(in_out(rel), io_text(written.error())));
      }
      if (read_back_by_import(rel)) {
        if (auto synced = (*file)->sync(); !synced) {
          return unexpected(sync_failed(in_out(rel), io_text(synced.error())));
        }
      }
    }
    return {};
  }

  // Moves the owned files of out_dir into old/ (the manifest first, then
  // records.json, then the rest) and the bundle's into out_dir (the lineage
  // files, chain_links.log, records.json, the manifest last). The
  // directories are synced after the old manifest left, after all old files
  // left, before records.json comes, before the manifest comes and at the
  // end, so that after a crash too any records.json sits with its own
  // export's links and a manifest only with its own export. On a failure
  // every move is undone.
  Expected<void, std::string> swap_in(const ExportBundle& bundle) {
    const std::string lineage_prefix = std::string(kExportLineageDirName) + "/";
    std::vector<std::string> incoming;
    std::unordered_set<std::string> seen;
    for (const auto& [rel, content] : bundle.files) {
      if (rel.starts_with(lineage_prefix) && seen.insert(rel).second) incoming.push_back(rel);
    }
    const bool lineage_in = !incoming.empty();
    for (std::string_view name : kIncomingOrder) {
      for (const auto& [rel, content] : bundle.files) {
        if (rel == name) {
          incoming.emplace_back(name);
          break;
        }
      }
    }

    const fs::path lineage = in_out(std::string(kExportLineageDirName));
    const fs::file_type lineage_type = entry_type(lineage);
    const bool lineage_dir = lineage_type == fs::file_type::directory;
    if (lineage_in && lineage_type != fs::file_type::not_found && !lineage_dir) {
      // Not a directory an export could write into (a symlink included).
      return unexpected(create_dir_failed(lineage, os_error_text(ENOTDIR)));
    }
    // The old lineage/ as a whole: when it holds nothing but an export's
    // files, it leaves by one rename and the bundle's comes in by one (a
    // few renames in place of two per root: a re-export of 100,000 roots
    // takes half the time); otherwise its export files leave one by one and
    // the bundle's come in one by one, around the entries that stay.
    std::vector<std::string> old_lineage;
    std::unordered_set<std::string> listed;  // lineage/'s names when looked at
    bool lineage_whole = true;
    if (lineage_dir) {
      auto names = disk_.list(lineage);
      if (!names) return unexpected(create_dir_failed(lineage, io_text(names.error())));
      listed.reserve(names->size());
      for (std::string& name : *names) {
        if (foreign_lineage_entry(lineage, name)) {
          lineage_whole = false;
        } else {
          old_lineage.push_back(lineage_prefix + name);
        }
        listed.insert(std::move(name));
      }
    }
    if (lineage_in && lineage_whole) {
      std::erase_if(incoming, [&](const std::string& rel) { return rel.starts_with(lineage_prefix); });
      incoming.insert(incoming.begin(), std::string(kExportLineageDirName));
    }

    const bool lineage_moves_whole =
        lineage_dir && lineage_whole && (lineage_in || !old_lineage.empty());
    bool lineage_emptied = false;
    auto done = [&]() -> Expected<void, std::string> {
      for (std::string_view owned : kOwnedFiles) {
        const std::string name(owned);
        const fs::file_type type = entry_type(in_out(name));
        if (type == fs::file_type::not_found || type == fs::file_type::directory) continue;
        HV_TRY(move_out(name));
        if (owned == kExportManifestFileName) HV_TRY(sync_changed());
      }
      if (lineage_moves_whole) {
        HV_TRY(move_out(std::string(kExportLineageDirName)));
      } else if (!old_lineage.empty()) {
        const fs::path old_dir = stage_ / "old" / kExportLineageDirName;
        if (auto made = disk_.create_dirs(old_dir); !made) {
          return unexpected(create_dir_failed(old_dir, io_text(made.error())));
        }
        for (const std::string& rel : old_lineage) HV_TRY(move_out(rel));
        lineage_emptied = true;
      }
      if (!moved_.empty()) HV_TRY(sync_changed());

      for (const std::string& rel : incoming) {
        if ((rel == kExportRecordsFileName || rel == kExportManifestFileName) && !placed_.empty()) {
          HV_TRY(sync_changed());
        }
        HV_TRY(move_in(rel));
      }
      return sync_changed();
    }();
    if (!done) {
      undo();
      return done;
    }
    // An export that writes no lineage file leaves no lineage/ it emptied.
    if (!lineage_in && lineage_emptied) (void)disk_.remove_dir(lineage);
    // An entry a user put into the old lineage/ after it was looked at left
    // with it: it goes back into the new one, or, where its name is taken
    // there now, stays with the staging directory (the next export puts it
    // back once the name is free).
    if (lineage_moves_whole &&
        !return_lineage_entries(disk_, stage_ / "old" / kExportLineageDirName, lineage,
                                [&](const std::string& name) { return !listed.contains(name); })) {
      kept_old_ = true;
    }
    return done;
  }

  // Removes the staging directory, all but what holds replaced files that
  // could not be put back.
  void discard() {
    remove_tree(disk_, stage_ / "new");
    if (!kept_old_) remove_tree(disk_, stage_);
  }

  // Whether an undone swap left replaced files in old/ (named in the error).
  std::string kept_note() const {
    if (!kept_old_) return {};
    return "; the files it replaced are kept in " + debug_quote((stage_ / "old").string());
  }

 private:
  fs::path in_out(const std::string& rel) const { return out_.empty() ? fs::path(rel) : out_ / rel; }

  static bool in_lineage(const std::string& rel) { return rel.find('/') != std::string::npos; }

  // An owned file of out_dir into old/.
  Expected<void, std::string> move_out(const std::string& rel) {
    if (auto moved = disk_.rename(in_out(rel), stage_ / "old" / rel); !moved) {
      return unexpected(write_failed(in_out(rel), io_text(moved.error())));
    }
    moved_.push_back(rel);
    note_changed(rel, /*into_old=*/true);
    return {};
  }

  // A file of the bundle (or its whole lineage/) from new/ into out_dir.
  Expected<void, std::string> move_in(const std::string& rel) {
    if (auto placed = disk_.rename(stage_ / "new" / rel, in_out(rel)); !placed) {
      return unexpected(write_failed(in_out(rel), io_text(placed.error())));
    }
    placed_.push_back(rel);
    note_changed(rel, /*into_old=*/false);
    return {};
  }

  // Notes the directories a move of `rel` changed: its own in out_dir, and
  // its own in old/ when it went there.
  void note_changed(const std::string& rel, bool into_old) {
    const bool lineage = in_lineage(rel);
    changed_[lineage ? kLineage : kOut] = true;
    if (into_old) changed_[lineage ? kOldLineage : kOld] = true;
  }

  // Syncs the directories whose entries changed since the last sync: old/
  // first, so that a replaced file is durable there before its leaving
  // out_dir is.
  Expected<void, std::string> sync_changed() {
    const fs::path dirs[kDirs] = {
        stage_ / "old",
        stage_ / "old" / kExportLineageDirName,
        out_,
        in_out(std::string(kExportLineageDirName)),
    };
    for (int i = 0; i < kDirs; ++i) {
      if (!changed_[i]) continue;
      if (auto synced = disk_.sync_dir(dirs[i]); !synced) {
        return unexpected(
            sync_failed(dirs[i].empty() ? fs::path(".") : dirs[i], io_text(synced.error())));
      }
      changed_[i] = false;
    }
    return {};
  }

  // Takes the placed files back out and returns the replaced ones, the
  // manifest last.
  void undo() {
    for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
      if (!disk_.rename(in_out(*it), stage_ / "new" / *it)) remove_tree(disk_, in_out(*it));
    }
    const fs::path lineage = in_out(std::string(kExportLineageDirName));
    for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
      if (!disk_.rename(stage_ / "old" / *it, in_out(*it))) kept_old_ = true;
    }
    (void)disk_.sync_dir(out_);
    if (entry_type(lineage) == fs::file_type::directory) (void)disk_.sync_dir(lineage);
  }

  FileSystem& disk_;
  const fs::path out_;
  fs::path stage_;
  std::vector<std::string> moved_;   // owned files moved into old/, in order
  std::vector<std::string> placed_;  // bundle files moved into out_dir, in order
  bool kept_old_ = false;
  // The directories whose entries changed since they were last synced, in
  // the order they are synced.
  enum : int { kOld, kOldLineage, kOut, kLineage, kDirs };
  bool changed_[kDirs] = {};
};

}  // namespace

std::optional<ExportFormat> parse_export_format(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "markdown" || lower == "md") return ExportFormat::Markdown;
  if (lower == "json") return ExportFormat::Json;
  if (lower == "both") return ExportFormat::Both;
  return std::nullopt;
}

std::string short_id(const EventId& id) { return id.to_string().substr(0, 8); }

bool is_export_lineage_name(std::string_view name) {
  if (!name.ends_with(".md")) return false;
  const std::string_view label = name.substr(0, name.size() - 3);
  if (label.size() == 8) {
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  }
  const auto id = EventId::parse(label);
  return id && id->to_string() == label;
}

ExportLabels::ExportLabels(const std::vector<EventId>& ids) {
  std::unordered_set<EventId> distinct;
  distinct.reserve(ids.size());
  for (const EventId& id : ids) {
    if (distinct.insert(id).second) ++ids_per_prefix_[short_id(id)];
  }
}

std::string ExportLabels::operator()(const EventId& id) const {
  std::string text = id.to_string();
  auto it = ids_per_prefix_.find(text.substr(0, 8));
  if (it == ids_per_prefix_.end() || it->second <= 1) text.resize(8);
  return text;
}

void render_tree_md(const EventId& id, std::uint64_t depth, const ExportRecordsById& records_by_id,
                    const ExportChildren& children_of, std::unordered_set<EventId>& visited,
                    std::string& out, const ExportLabels& labels) {
  // Pre-order with the visited test at the moment a node is reached, exactly
  // as the recursive walk: children are pushed in reverse so the first comes
  // out first.
  std::vector<std::pair<EventId, std::uint64_t>> stack{{id, depth}};
  while (!stack.empty()) {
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
    if (head == nullptr || packed_write_ts(r) >= packed_write_ts(*head)) head = &r;
  }
  const std::optional<ChainHash> chain_head = head ? head->chain_hash : std::nullopt;

  if (format != ExportFormat::Json) {
    // Every id the trees show: the records and the parents they name.
    std::vector<EventId> shown;
    shown.reserve(export_set.size());
    for (const CausalRecord& r : export_set) {
      shown.push_back(r.event_id);
      shown.insert(shown.end(), r.caused_by.begin(), r.caused_by.end());
    }
    const ExportLabels labels(shown);
    const ExportLabels file_labels(links.roots);
    for (const EventId& root : links.roots) {
      const std::string name = file_labels(root);
      std::string content = lineage_header(name, tenant);
      std::unordered_set<EventId> visited;
      render_tree_md(root, 0, links.by_id, links.children_of, visited, content, labels);
      bundle.files.emplace_back(std::string(kExportLineageDirName) + "/" + name + ".md",
                                std::move(content));
    }
  }
  if (format != ExportFormat::Markdown) {
    bundle.files.emplace_back(std::string(kExportRecordsFileName), render_records_json(export_set));
    if (!left_out_links.empty()) {
      std::string text;
      for (const PurgedLink& l : left_out_links) text += purged_link_line(l);
      bundle.files.emplace_back(std::string(kExportChainLinksFileName), std::move(text));
    }
  }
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
    std::erase_if(left_out, [&](const PurgedLink& l) { return exported.count(l.event_id) > 0; });
  }
  return render_projection(tenant, export_set, intact, format, left_out);
}

Expected<ExportDirLock, std::string> lock_export_dir(const std::string& out_dir) {
  const fs::path base(out_dir);
  if (!base.empty()) {
    if (int err = create_dir_all(base); err != 0) {
      return unexpected(create_dir_failed(base, os_error_text(err)));
    }
  }
  auto held = ExportDirLock::acquire(base, ExportDirLock::Mode::Exclusive);
  if (!held) {
    return unexpected("export: lock " + debug_quote(base.empty() ? "." : base.string()) +
                      " failed: " + io_text(held.error()));
  }
  remove_stale_staging(file_system(), base);
  return std::move(*held);
}

Expected<void, std::string> write_export_bundle(const std::string& out_dir, const ExportDirLock&,
                                                const ExportBundle& bundle,
                                                const ExportCleanupRunner& run_cleanup) {
  ExportStaging staging(file_system(), fs::path(out_dir));
  Expected<void, std::string> written = staging.create();
  if (written) written = staging.build(bundle);
  if (written) written = staging.swap_in(bundle);
  if (run_cleanup) {
    run_cleanup([&] { staging.discard(); });
  } else {
    staging.discard();
  }
  if (!written) return unexpected(written.error() + staging.kept_note());
  return {};
}

Expected<void, std::string> write_export_bundle(const std::string& out_dir,
                                                const ExportBundle& bundle) {
  auto held = lock_export_dir(out_dir);
  if (!held) return unexpected(held.error());
  return write_export_bundle(out_dir, *held, bundle);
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
  report.root_count = link_export_set(export_set).roots.size();
  const ChainCheckReport check = engine.recall_consistency_check(tenant);
  report.chain_intact = check.intact;
  report.chain_feature_enabled = check.feature_enabled;
  return report;
}

}  // namespace halvane
