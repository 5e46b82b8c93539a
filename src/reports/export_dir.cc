#include "reports/export_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/side_by_side.h"

namespace halvane {

namespace {

namespace fs = std::filesystem;

// Rust-like create_dir_all: 0 or the errno of the failing mkdir.
int create_dir_all(const fs::path& p) {
  if (p.empty()) return 0;
  if (::mkdir(p.c_str(), 0777) == 0) return 0;
  int err = errno;
  std::error_code ec;
  if (err != ENOENT) return fs::is_directory(p, ec) ? 0 : err;
  const fs::path parent = p.parent_path();
  if (parent.empty() || parent == p) return err;
  if (int e = create_dir_all(parent); e != 0) return e;
  if (::mkdir(p.c_str(), 0777) == 0) return 0;
  err = errno;
  return fs::is_directory(p, ec) ? 0 : err;
}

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
// is not an export's and stays. In lineage/ an export owns its lineage files
// (is_export_lineage_file), neither the directory nor anything else in it.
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
constexpr std::string_view kLineageHeading = "# Lineage `";
constexpr std::string_view kLineageTenantLine = "_tenant: `";
constexpr std::size_t kIdTextSize = 36;
constexpr std::size_t kMaxTenantSize = 128;
// The look at lineage/'s entries: a thread for every so many, a few at most.
constexpr std::size_t kEntriesPerThread = 2048;
constexpr std::size_t kMaxSurveyThreads = 4;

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

bool all_zero_bytes(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// Whether the bytes of `file` from `offset` to `size` are all zero.
bool zero_from(File& file, std::uint64_t offset, std::uint64_t size) {
  std::string chunk;
  while (offset < size) {
    chunk.resize(std::min<std::uint64_t>(size - offset, 64 * 1024));
    if (!file.read_at(offset, chunk.data(), chunk.size()) || !all_zero_bytes(chunk)) return false;
    offset += chunk.size();
  }
  return true;
}

// Whether the entry `name` of the directory `dir` is a lineage file an export
// wrote: a regular file (not a link, not a directory) whose head reads as
// one (is_export_lineage_file); where that head holds nothing but zero
// bytes, the whole file must.
bool export_lineage_entry(FileSystem& disk, const fs::path& dir, const std::string& name) {
  if (!is_export_lineage_name(name)) return false;
  if (entry_type(dir / name) != fs::file_type::regular) return false;
  auto file = disk.open(dir / name, OpenOptions{OpenMode::Read});
  if (!file) return false;
  auto size = (*file)->size();
  if (!size) return false;
  std::string head(std::min<std::uint64_t>(*size, export_lineage_head_size()), '\0');
  if (!head.empty() && !(*file)->read_at(0, head.data(), head.size())) return false;
  if (!is_export_lineage_file(name, head)) return false;
  return !all_zero_bytes(head) || zero_from(**file, head.size(), *size);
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

// Removes the staging directories in `out_dir` other than `own`: with the
// directory's lock held no running export has one, so each is what an export
// killed before it finished left behind, and once an export stands nothing
// in them is wanted (they hold files of exports it replaced). An entry a
// user put into lineage/ in the instant such an export moved it aside goes
// back first, and a staging directory holding one that cannot go back
// stays. Only entries named exactly as an export names them are touched.
void remove_stale_staging(FileSystem& disk, const fs::path& out, const std::string& own) {
  auto names = disk.list(out.empty() ? fs::path(".") : out);
  if (!names) return;
  const fs::path lineage = out / kExportLineageDirName;
  for (const std::string& name : *names) {
    if (name == own || !is_export_staging_name(name)) continue;
    const fs::path stage = out / name;
    if (entry_type(stage) != fs::file_type::directory) continue;
    const fs::path left = stage / "old" / kExportLineageDirName;
    if (!return_lineage_entries(disk, left, lineage, [&](const std::string& entry) {
          return !export_lineage_entry(disk, left, entry);
        })) {
      continue;
    }
    remove_tree(disk, stage);
  }
}

// One export written beside the directory's files: built whole in a staging
// directory inside out_dir, then swapped in name by name. The names it
// replaces are moved into the staging directory rather than removed, so
// that a failure can put them back.
//
//   <out_dir>/.export-staging-<uuid>/new/   the bundle, as it will stand
//   <out_dir>/.export-staging-<uuid>/old/   the files it replaced,
//                                           lineage files in old/lineage/
class ExportStaging {
 public:
  ExportStaging(FileSystem& disk, fs::path out) : disk_(disk), out_(std::move(out)) {}

  // The staging directory's name in out_dir.
  const std::string& name() const { return name_; }

  // Creates the staging directory under a name nothing else uses.
  Expected<void, std::string> create() {
    for (;;) {
      name_ = std::string(kStagingPrefix) + EventId::random_v4().to_string();
      stage_ = in_out(name_);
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

  // Looks at what the swap moves: the bundle's names in the order they come
  // in, and which entries of out_dir's lineage/ leave (the export's own
  // lineage files, and whatever file stands at a path the bundle writes).
  // Reads the head of each lineage file, so it needs no interpreter.
  Expected<void, std::string> survey(const ExportBundle& bundle) {
    std::unordered_set<std::string> incoming_lineage;
    for (const auto& [rel, content] : bundle.files) {
      if (rel.starts_with(lineage_prefix()) && incoming_lineage.insert(rel).second) {
        incoming_.push_back(rel);
      }
    }
    lineage_in_ = !incoming_.empty();
    for (std::string_view name : kIncomingOrder) {
      for (const auto& [rel, content] : bundle.files) {
        if (rel == name) {
          incoming_.emplace_back(name);
          break;
        }
      }
    }

    const fs::path lineage = in_out(std::string(kExportLineageDirName));
    std::error_code ec;
    const fs::file_status lineage_status = fs::symlink_status(lineage, ec);
    const fs::file_type lineage_type = ec ? fs::file_type::not_found : lineage_status.type();
    lineage_dir_ = lineage_type == fs::file_type::directory;
    if (lineage_dir_) lineage_perms_ = lineage_status.permissions();
    if (lineage_in_ && lineage_type != fs::file_type::not_found && !lineage_dir_) {
      // Not a directory an export could write into (a symlink included).
      return unexpected(create_dir_failed(lineage, os_error_text(ENOTDIR)));
    }
    if (lineage_dir_) {
      auto names = disk_.list(lineage);
      if (!names) return unexpected(create_dir_failed(lineage, io_text(names.error())));
      // Which entries leave. Each export lineage file's head is read, so the
      // entries are shared out among a few threads (a re-export of 100,000
      // roots reads 100,000 heads); an entry whose look fails stays.
      const std::string prefix = lineage_prefix();
      std::vector<char> leaves(names->size(), 0);
      std::atomic<std::size_t> next{0};
      const std::size_t threads =
          std::clamp<std::size_t>(names->size() / kEntriesPerThread, 1, kMaxSurveyThreads);
      run_on_threads(std::min<std::size_t>(threads, usable_cpus()), [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < names->size();) {
          const std::string& name = (*names)[i];
          try {
            leaves[i] = export_lineage_entry(disk_, lineage, name) ||
                        (incoming_lineage.contains(prefix + name) &&
                         entry_type(lineage / name) != fs::file_type::directory);
          } catch (...) {
            leaves[i] = 0;
          }
        }
      });
      listed_.reserve(names->size());
      for (std::size_t i = 0; i < names->size(); ++i) {
        if (leaves[i]) {
          old_lineage_.push_back(prefix + (*names)[i]);
        } else {
          lineage_whole_ = false;
        }
        listed_.insert(std::move((*names)[i]));
      }
    }
    return {};
  }

  // Moves the replaced files of out_dir into old/ (the manifest first, then
  // records.json, then the rest) and the bundle's into out_dir (the lineage
  // files, chain_links.log, records.json, the manifest last). The
  // directories are synced after the old manifest left, after all old files
  // left, before records.json comes, before the manifest comes and at the
  // end, so that after a crash too any records.json sits with its own
  // export's links and a manifest only with its own export. On a failure
  // every move is undone.
  //
  // The old lineage/ as a whole: when it holds nothing but files the export
  // replaces, it leaves by one rename and the bundle's comes in by one (a few
  // renames in place of two per root: a re-export of 100,000 roots takes half
  // the time); otherwise the replaced files leave one by one and the
  // bundle's come in one by one, around the entries that stay.
  Expected<void, std::string> swap_in() {
    const fs::path lineage = in_out(std::string(kExportLineageDirName));
    std::vector<std::string> incoming = incoming_;
    if (lineage_in_ && lineage_whole_) {
      std::erase_if(incoming,
                    [&](const std::string& rel) { return rel.starts_with(lineage_prefix()); });
      incoming.insert(incoming.begin(), std::string(kExportLineageDirName));
      // The new lineage/ takes the place of the old one with its permissions
      // (a folder the user closed to others stays closed).
      if (lineage_dir_) {
        std::error_code ec;
        fs::permissions(stage_ / "new" / kExportLineageDirName, lineage_perms_,
                        fs::perm_options::replace, ec);
      }
    }
    const bool lineage_moves_whole =
        lineage_dir_ && lineage_whole_ && (lineage_in_ || !old_lineage_.empty());
    bool lineage_emptied = false;
    auto swap = [&]() -> Expected<void, std::string> {
      for (std::string_view owned : kOwnedFiles) {
        const std::string name(owned);
        const fs::file_type type = entry_type(in_out(name));
        if (type == fs::file_type::not_found || type == fs::file_type::directory) continue;
        HV_TRY(move_out(name));
        if (owned == kExportManifestFileName) HV_TRY(sync_changed());
      }
      if (lineage_moves_whole) {
        HV_TRY(move_out(std::string(kExportLineageDirName)));
      } else if (!old_lineage_.empty()) {
        const fs::path old_dir = stage_ / "old" / kExportLineageDirName;
        if (auto made = disk_.create_dirs(old_dir); !made) {
          return unexpected(create_dir_failed(old_dir, io_text(made.error())));
        }
        for (const std::string& rel : old_lineage_) HV_TRY(move_out(rel));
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
    };
    Expected<void, std::string> done;
    try {
      done = swap();
    } catch (...) {
      undo();  // out of memory halfway: put back what moved
      throw;
    }
    if (!done) {
      undo();
      return done;
    }
    // An export that writes no lineage file leaves no lineage/ it emptied.
    if (!lineage_in_ && lineage_emptied) (void)disk_.remove_dir(lineage);
    // An entry a user put into the old lineage/ after it was looked at left
    // with it: it goes back into the new one, or, where its name is taken
    // there now, stays with the staging directory (the next export puts it
    // back once the name is free).
    if (lineage_moves_whole) {
      // Kept until they are back: were the return cut short (out of memory),
      // discard() must not remove a user's entry with the staging directory.
      kept_old_ = true;
      kept_old_ = !return_lineage_entries(
          disk_, stage_ / "old" / kExportLineageDirName, lineage,
          [&](const std::string& name) { return !listed_.contains(name); });
    }
    return done;
  }

  // Removes the staging directory, all but what holds replaced files that
  // could not be put back.
  void discard() {
    if (stage_.empty()) return;
    remove_tree(disk_, stage_ / "new");
    if (!kept_old_) remove_tree(disk_, stage_);
  }

  // Whether an undone swap left replaced files in old/ (named in the error).
  std::string kept_note() const {
    if (!kept_old_) return {};
    return "; the files it replaced are kept in " + debug_quote((stage_ / "old").string());
  }

 private:
  static std::string lineage_prefix() { return std::string(kExportLineageDirName) + "/"; }

  fs::path in_out(const std::string& rel) const { return out_.empty() ? fs::path(rel) : out_ / rel; }

  static bool in_lineage(const std::string& rel) { return rel.find('/') != std::string::npos; }

  // A replaced file of out_dir into old/.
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
  std::string name_;
  fs::path stage_;
  // What survey() found.
  std::vector<std::string> incoming_;      // the bundle's names, in the order they come in
  bool lineage_in_ = false;                // the bundle has lineage files
  bool lineage_dir_ = false;               // out_dir has a lineage/ directory
  std::vector<std::string> old_lineage_;   // the files of lineage/ that leave
  std::unordered_set<std::string> listed_; // lineage/'s names when looked at
  bool lineage_whole_ = true;              // nothing else is in lineage/
  fs::perms lineage_perms_ = fs::perms::none;  // its permissions
  // What swap_in() moved.
  std::vector<std::string> moved_;   // replaced files moved into old/, in order
  std::vector<std::string> placed_;  // bundle files moved into out_dir, in order
  bool kept_old_ = false;
  // The directories whose entries changed since they were last synced, in
  // the order they are synced.
  enum : int { kOld, kOldLineage, kOut, kLineage, kDirs };
  bool changed_[kDirs] = {};
};

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether `text` is an id in its lower-case hyphenated text form.
bool is_id_text(std::string_view text) {
  if (text.size() != kIdTextSize) return false;
  const auto id = EventId::parse(text);
  return id && id->to_string() == text;
}

}  // namespace

bool is_export_lineage_name(std::string_view name) {
  if (!name.ends_with(".md")) return false;
  const std::string_view label = name.substr(0, name.size() - 3);
  if (label.size() == 8) return std::all_of(label.begin(), label.end(), is_lower_hex);
  return is_id_text(label);
}

std::size_t export_lineage_head_size() {
  static const std::size_t size =
      lineage_header(std::string(kIdTextSize, '0'), std::string(kMaxTenantSize, 'a')).size();
  return size;
}

bool is_export_lineage_file(std::string_view name, std::string_view head) {
  if (!is_export_lineage_name(name)) return false;
  if (all_zero_bytes(head)) return true;
  const std::string_view label = name.substr(0, name.size() - 3);
  std::string_view rest = head;
  auto take = [&](std::string_view part) {
    if (!rest.starts_with(part)) return false;
    rest.remove_prefix(part.size());
    return true;
  };
  if (!take(kLineageHeading) || !take(label) || !take("`\n\n") || !take(kLineageTenantLine)) {
    return false;
  }
  const std::size_t tenant_end = rest.find("`_\n\n");
  if (tenant_end == std::string_view::npos || !TenantId::validate(rest.substr(0, tenant_end))) {
    return false;
  }
  rest.remove_prefix(tenant_end + 4);
  return take(kLineageProjectionLine) && take("\n\n");
}

bool is_export_staging_name(std::string_view name) {
  return name.starts_with(kStagingPrefix) && is_id_text(name.substr(kStagingPrefix.size()));
}

Expected<ExportDirLock, std::string> lock_export_dir(const std::string& out_dir,
                                                     const ExportDirLock::StopCheck& stop) {
  const fs::path base(out_dir);
  if (!base.empty()) {
    if (int err = create_dir_all(base); err != 0) {
      return unexpected(create_dir_failed(base, os_error_text(err)));
    }
  }
  auto held = ExportDirLock::acquire(base, ExportDirLock::Mode::Exclusive, stop);
  if (!held) {
    return unexpected("export: lock " + debug_quote(base.empty() ? "." : base.string()) +
                      " failed: " + io_text(held.error()));
  }
  return std::move(*held);
}

Expected<void, std::string> write_export_bundle(const std::string& out_dir, const ExportDirLock&,
                                                const ExportBundle& bundle,
                                                const ExportUnlockedRunner& run_unlocked) {
  FileSystem& disk = file_system();
  const fs::path out(out_dir);
  auto unlocked = [&](const std::function<void()>& step) {
    if (run_unlocked) {
      run_unlocked(step);
    } else {
      step();
    }
  };
  ExportStaging staging(disk, out);
  Expected<void, std::string> written;
  try {
    written = staging.create();
    if (written) written = staging.build(bundle);
    if (written) unlocked([&] { written = staging.survey(bundle); });
    if (written) written = staging.swap_in();
  } catch (...) {
    staging.discard();  // out of memory: the folder as it was, as after a failure
    throw;
  }
  unlocked([&] {
    staging.discard();
    // What killed exports left goes only once this one stands: until then
    // it may hold the only copy of the earlier export.
    if (written) remove_stale_staging(disk, out, staging.name());
  });
  if (!written) return unexpected(written.error() + staging.kept_note());
  return {};
}

Expected<void, std::string> write_export_bundle(const std::string& out_dir,
                                                const ExportBundle& bundle) {
  auto held = lock_export_dir(out_dir);
  if (!held) return unexpected(held.error());
  return write_export_bundle(out_dir, *held, bundle);
}

}  // namespace halvane
