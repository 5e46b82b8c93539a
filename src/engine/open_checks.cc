/*
 * Two independent steps for opening a store: one deletes leftovers of interrupted writes, the
 * other decides whether table files without a usable manifest may be opened. The clean-up lists
 * each directory and deletes by name alone, without looking at contents. The manifest check tries
 * its cheap tests first, and replays the log and reads the tables only when the manifest is
 * missing. Listings are sorted, so results and messages do not depend on directory order.
 */
#include "engine/open_checks.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "core/file_io.h"
#include "core/fs.h"
#include "sstable/manifest.h"
#include "sstable/reader.h"
#include "sstable/writer.h"
#include "wal/manager.h"

namespace halvane {

namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Names of the directory's regular files (none when it cannot be listed).
std::vector<std::string> regular_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code type_ec;
    // An entry whose type cannot be read is skipped, not treated as an error.
    if (entry.is_regular_file(type_ec)) out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool blank_text(std::string_view text) {
  // True for empty text as well, so the caller tells "empty" from "blank" itself.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

bool is_interrupted_write(std::string_view dir, std::string_view name) {
  if (ends_with(name, ".tmp")) return true;
  // The prefix counts only in the table directory: "scratch-1" in the data directory itself is
  // kept.
  return dir == kTableDirName && name.starts_with(kScratchFilePrefix);
}

std::vector<std::string> remove_interrupted_writes(const fs::path& data_dir) {
  FileSystem& files = file_system();
  std::vector<std::string> removed;
  for (std::string_view sub : {std::string_view(), kTableDirName, kSnapshotDirName}) {
    const fs::path dir = sub.empty() ? data_dir : data_dir / sub;
    auto names = files.list(dir);
    // A directory that cannot be listed is passed over, and the others are still cleaned.
    if (!names) continue;
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      // Directories are never removed: unlinking one fails.
      if (!is_interrupted_write(sub, name) || !files.remove(dir / name)) continue;
      removed.push_back(sub.empty() ? name : std::string(sub) + "/" + name);
    }
  }
  return removed;
}

Result<void> check_table_manifest(const fs::path& table_dir,
                                  const Result<std::optional<std::string>>& manifest_text,
                                  const WalManager& wal) {
  std::vector<std::string> tables;
  for (std::string& name : regular_files(table_dir)) {
    if (is_sst_file_name(name)) tables.push_back(std::move(name));
  }
  if (tables.empty()) return {};

  const fs::path manifest = table_dir / Manifest::kFileName;
  // A failed read counts as existing, so it leaves through the return below and never reaches the
  // log comparison.
  const bool exists = !manifest_text || manifest_text->has_value();
  std::string state = "missing";
  if (exists) {
    // Anything but blank text is the manifest reader's to judge.
    if (!manifest_text || !blank_text(**manifest_text)) return {};
    state = (*manifest_text)->empty() ? "empty" : "blank";
  }

  // Records of the table files that the log does not hold.
  std::size_t unreadable = 0;
  std::size_t uncovered = 0;
  // Only a missing manifest can be excused by the log; an empty or blank one is refused without
  // replaying it.
  if (!exists) {
    HV_TRY_ASSIGN(std::vector<WalEntry> entries, wal.replay_all());
    std::unordered_set<EventId> logged;
    for (const WalEntry& e : entries) {
      if (e.operation == WalOperation::Insert) logged.insert(e.event_id);
    }
    for (const std::string& name : tables) {
      auto reader = SstReader::open(table_dir / name);
      if (!reader) {
        // One unreadable table is enough to refuse, since its records cannot be compared with the
        // log.
        ++unreadable;
        continue;
      }
      // Counts stored copies, not distinct ids: an unlogged record present in two tables adds 2.
      for (const CausalRecord& r : reader->records()) uncovered += logged.count(r.event_id) ? 0 : 1;
    }
    if (unreadable == 0 && uncovered == 0) return {};
  }

  std::string listed;
  // With seven tables the message names the first five, then "...", while the count still says 7.
  for (std::size_t i = 0; i < tables.size() && i < 5; ++i) {
    listed += (i ? ", " : "") + tables[i];
  }
  if (tables.size() > 5) listed += ", ...";
  std::string msg = "table manifest " + manifest.string() + " is " + state + " but " +
                    table_dir.string() + " holds " + std::to_string(tables.size()) +
                    " table file(s) (" + listed + ")";
  if (!exists) {
    msg += " with " + std::to_string(uncovered) + " record(s) the log does not hold";
    if (unreadable) msg += " and " + std::to_string(unreadable) + " unreadable file(s)";
  }
  msg += "; refusing to open them as an empty store: restore manifest.json from a backup";
  return unexpected(OrviError::SstableError{std::move(msg)});
}

}  // namespace halvane
