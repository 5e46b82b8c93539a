// Named snapshots: a labelled point in one tenant's history, kept as
// snapshots/<snapshot_id>.json under the data directory. Nothing of the store
// is copied; rolling back soft-deletes the tenant's records written after the
// snapshot's time (StorageEngine::create_snapshot and
// StorageEngine::rollback_to_snapshot).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/types.h"

namespace halvane {

inline constexpr std::string_view kSnapshotDirName = "snapshots";
inline constexpr std::string_view kSnapshotIdPrefix = "snap-";
inline constexpr std::size_t kMaxSnapshotIdBytes = 256;
inline constexpr std::size_t kMaxSnapshotNameBytes = 256;
inline constexpr std::size_t kMaxSnapshotDescriptionBytes = 1024;

// Fields in the order of the file's keys.
struct NamedSnapshot {
  std::string snapshot_id;
  std::string name;
  std::optional<std::string> description;
  std::uint64_t created_at_wall_ms = 0;
  std::uint16_t created_at_logical = 0;
  std::string tenant_id;
  // Record versions the whole engine held at creation (informative only).
  std::uint64_t record_count = 0;

  HybridTimestamp created_at() const { return {created_at_wall_ms, created_at_logical}; }

  // Pretty JSON (two-space indent, no trailing line feed), keys in field
  // order, description null when absent.
  std::string to_json() const;
  // The object form (unknown keys ignored, every key but description
  // required, a repeated key refused) or the array of the seven values in
  // field order, followed by nothing but white space.
  static JsonResult<NamedSnapshot> parse(std::string_view text);

  bool operator==(const NamedSnapshot&) const = default;
};

// A failure of the snapshot files, in the manner of an operating-system
// error: its kind and its display text.
struct SnapshotError {
  enum class Kind : std::uint8_t { InvalidInput, InvalidData, Os };
  Kind kind = Kind::Os;
  std::string message;
};

template <class T>
using SnapshotResult = Expected<T, SnapshotError>;

// Checks, in order: 1 to 256 bytes ("snapshot_id must be 1-256
// characters"); not "." or ".." ("invalid snapshot_id"); only ASCII letters,
// digits, '-' and '_' ("snapshot_id may only contain alphanumeric
// characters, hyphens, and underscores"). Errors are of kind InvalidInput.
SnapshotResult<void> validate_snapshot_id(std::string_view id);

// <data_dir>/snapshots/<id>.json. Does not validate: callers do.
std::filesystem::path snapshot_path(const std::filesystem::path& data_dir, std::string_view id);

// Every snapshot file (extension exactly "json") that decodes, newest
// created_at_wall_ms first, ties in listing order. A missing directory is an
// empty list; a file that does not decode is skipped; a listing or read
// failure fails the whole call.
SnapshotResult<std::vector<NamedSnapshot>> list_snapshots(const std::filesystem::path& data_dir);

// The snapshot of a valid id, or nothing when its file does not exist.
// Fails with the id's validation error, a read error, or an InvalidData
// error holding the JSON reader's message.
SnapshotResult<std::optional<NamedSnapshot>> load_snapshot(const std::filesystem::path& data_dir,
                                                           std::string_view id);

// The argument checks of snapshot creation: the texts "snapshot name must be
// <= 256 chars" and "snapshot description must be <= 1024 chars" (limits in
// bytes), or nothing.
std::optional<std::string> check_snapshot_name(std::string_view name);
std::optional<std::string> check_snapshot_description(const std::optional<std::string>& description);

// "snap-" and a fresh random version-4 UUID, lower-case hyphenated.
std::string new_snapshot_id();

// Writes the snapshot's file: validates its id, creates the snapshot
// directory (with parents), writes <id>.tmp and renames it to <id>.json
// (removing the temporary file when the rename fails). No fsync.
SnapshotResult<void> save_snapshot(const std::filesystem::path& data_dir, const NamedSnapshot& s);

}  // namespace halvane
