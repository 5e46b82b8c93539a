// The table manifest: the live table files of both levels with their
// summaries, the next sequence number and the flushed high-water mark, kept
// in memory (authoritative) and persisted as sstables/manifest.json.
#pragma once

#include <cstdint>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/process_owner.h"
#include "core/json.h"
#include "core/types.h"
#include "sstable/error.h"
#include "sstable/summary.h"

namespace halvane {

// A table file kept on disk for as long as anyone may still read it. Every
// copy of a manifest entry shares the hold of its file, and a read works on
// copies of the entry lists: a compaction that merges files away retires
// their holds instead of deleting them, and each file is removed when the
// last copy lets go of it. A read that listed the files before the
// compaction therefore finds every file it listed, the tombstones of the
// level-0 files it merged among them, and never reads the level-1 copies
// those tombstones hide as live.
//
// Thread-safe. The removal (errors ignored: a file left behind is one the
// next opening removes, since no manifest names it) runs on whichever
// thread drops the last copy, through the file-system seam; in a process
// forked from the one that made the hold, nothing is removed.
class TableFileHold {
 public:
  explicit TableFileHold(std::filesystem::path path) : path_(std::move(path)) {}
  TableFileHold(const TableFileHold&) = delete;
  TableFileHold& operator=(const TableFileHold&) = delete;
  ~TableFileHold();

  // The file is to go once the last holder lets go.
  void retire() noexcept { retired_.store(true, std::memory_order_release); }
  bool retired() const noexcept { return retired_.load(std::memory_order_acquire); }

 private:
  const std::filesystem::path path_;
  std::atomic<bool> retired_{false};
  const ProcessOwner owner_;
};

struct SstEntry {
  std::string filename;  // "L0-{:012}.sst" / "L1-{:012}.sst"
  uint32_t level = 0;
  uint64_t seq = 0;
  // Shared and immutable, so that copying entry lists stays cheap.
  std::shared_ptr<const SstSummary> summary;
  // The file's hold, shared by every copy of an entry the manifest lists
  // (set when the entry enters it); not part of the entry's value.
  std::shared_ptr<TableFileHold> hold;

  // An entry named after its level and sequence number.
  static SstEntry make(uint32_t level, uint64_t seq, SstSummary summary);

  bool operator==(const SstEntry& o) const;
};

struct ManifestBody {
  uint32_t version = 1;
  uint64_t next_seq = 0;
  HybridTimestamp flushed_high_water_mark{0, 0};
  std::vector<SstEntry> l0;  // newest first
  std::vector<SstEntry> l1;  // newest first

  bool operator==(const ManifestBody&) const = default;
};

class Manifest {
 public:
  static constexpr std::string_view kFileName = "manifest.json";

  // Creates `dir` when missing and reads manifest.json when present (an empty
  // body otherwise; nothing is written until the first persist). Fails with
  // the I/O error when the directory cannot be created, Internal
  // "read manifest: {}" when the file exists but cannot be read, and
  // Internal "parse manifest: {}" when it does not parse (including a table
  // file name that is not of the form L0-/L1-<12 digits>.sst).
  // Temporary files that a killed process left are not its business: opening
  // removes them first (remove_interrupted_writes, storage/open_checks.h).
  static Result<std::unique_ptr<Manifest>> open(const std::filesystem::path& dir);
  // The two steps of open, for a caller that looks at the text first: the
  // text of `dir`'s manifest.json, `dir` created when missing (nothing when
  // the file does not exist; the I/O and read errors of open), and the
  // manifest of `dir` from that text (the parse errors of open).
  static Result<std::optional<std::string>> read_text(const std::filesystem::path& dir);
  static Result<std::unique_ptr<Manifest>> open(const std::filesystem::path& dir,
                                                const std::optional<std::string>& text);

  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The path of a table file of this manifest.
  std::filesystem::path table_path(std::string_view filename) const { return dir_ / filename; }

  // Writes the current body to manifest.json through atomic_write. The body
  // is copied under the read lock; the text is written outside it piece by
  // piece from each entry's cached text (an entry never changes, so its text
  // is made once, and the whole text is never joined in memory), so a
  // persist costs the write and never holds up the mutations below.
  // Persists are serialized among themselves.
  SstResult<void> persist() const;
  // The same, but only when the body changed since the last persist that
  // succeeded (another caller's persist may have written it already); true
  // when it wrote the file.
  SstResult<bool> persist_if_changed() const;

  // ---- reads (copies taken under the read lock) ----
  ManifestBody body() const;
  std::vector<SstEntry> l0() const;
  std::vector<SstEntry> l1() const;
  uint64_t next_seq() const;
  HybridTimestamp flushed_high_water_mark() const;
  // The flushed high-water mark of the newest body a persist wrote (or the
  // opening read): what a crash now would leave. Log entries at or below it
  // may be deleted; the in-memory mark may be ahead of it between a
  // registration and its persist.
  HybridTimestamp durable_high_water_mark() const;
  size_t file_count() const;
  uint64_t record_count() const;

  // ---- the mutations of flush and compaction, each one step under the
  // write lock (never held across I/O) ----

  // Takes the next sequence number (consumed even if no file is written).
  uint64_t allocate_seq();
  // Level-0 registration: raises the high-water mark to the entry's max_ts
  // (or to `covered`, the latest log time whose change the file holds) when
  // later, and puts the entry at the front of l0. Persist afterwards.
  void register_l0(SstEntry entry, HybridTimestamp covered = {});
  // Installs a compaction: puts the level-1 entry at the front of l1 and
  // removes from l0 every entry named in `merged_l0`, in one step, so that
  // one persist records both. A crash can then never leave a manifest naming
  // the level-1 file together with the level-0 files merged into it (which
  // the next compaction would merge again). The high-water mark is not
  // touched. Persist afterwards; only after that persist succeeded may the
  // merged level-0 files be retired.
  void register_compaction(SstEntry l1_entry, std::span<const std::string> merged_l0);
  // The merged files of a persisted compaction go: each when the last copy
  // of its entry is dropped (TableFileHold), `merged` (copies the caller
  // took from l0(), which carry their holds) included.
  void retire(std::span<const SstEntry> merged) const;

  // ---- the file format ----
  // Pretty JSON of a body (two-space indent, no trailing line break).
  static std::string to_json(const ManifestBody& body);
  // Reads manifest text; errors carry the reader's position.
  static JsonResult<ManifestBody> parse(std::string_view text);

 private:
  Manifest(std::filesystem::path dir, ManifestBody body)
      : dir_(std::move(dir)),
        body_(std::move(body)),
        durable_mark_(body_.flushed_high_water_mark) {
    for (auto* list : {&body_.l0, &body_.l1})
      for (SstEntry& e : *list) attach_hold(e);
  }

  // Gives an entry entering the manifest the hold of its file.
  void attach_hold(SstEntry& e) const;

  // The cached text of one entry, valid while the entry is the same one.
  struct CachedFragment {
    std::shared_ptr<const SstSummary> summary;
    uint32_t level = 0;
    uint64_t seq = 0;
    std::shared_ptr<const std::string> text;
  };
  // Under persist_mu_.
  std::shared_ptr<const std::string> fragment_of(const SstEntry& e) const;
  SstResult<bool> persist_body(bool only_if_changed) const;

  std::filesystem::path dir_;
  // Guards body_, durable_mark_ and the two change counts.
  mutable std::shared_mutex mu_;
  ManifestBody body_;
  mutable HybridTimestamp durable_mark_;
  // Mutations made, and how many of them the last persist that succeeded
  // wrote.
  uint64_t changes_ = 0;
  mutable uint64_t persisted_changes_ = 0;
  // Serializes persist() and guards fragments_ (file name to entry text).
  // Lock order: persist_mu_, then mu_.
  mutable std::mutex persist_mu_;
  mutable std::unordered_map<std::string, CachedFragment> fragments_;
};

}  // namespace halvane
