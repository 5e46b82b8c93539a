// The data directory lock: an exclusive, non-blocking flock on
// "<data_dir>/LOCK", held for the engine's whole life. The file records who
// holds it, so a refused opener can name the holder. flock locks belong to the
// open file, so a second opening in the same process is refused just like one
// from another process.
//
// A child made by fork() never holds its parent's lock: the child's copy of
// the descriptor is pointed at /dev/null as the child starts, so the lock goes
// when the process that took it unlocks or ends, even while children live.
// Only that process unlocks; a child dropping a DataDirLock closes its
// descriptor and nothing else.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"

namespace halvane {

inline constexpr std::string_view kLockFileName = "LOCK";
inline constexpr std::uint32_t kLockFormatVersion = 1;
// The module version recorded by every holder.
inline constexpr std::string_view kHalvaneVersion = "0.2.14";

// The content of LOCK, fields in file order.
struct LockMetadata {
  std::uint32_t format_version = kLockFormatVersion;
  std::uint32_t pid = 0;
  std::string hostname;
  unsigned __int128 open_ts_ms = 0;
  std::string version;

  // Pretty JSON (two-space indent, keys in field order, no final newline).
  std::string to_pretty_json() const;
  // The object form (format_version optional, 1 when absent; pid, hostname,
  // open_ts_ms and version required; unknown keys ignored) or the array of
  // the five values. Nothing when the text does not decode.
  static std::optional<LockMetadata> parse(std::string_view text);
};

// HOSTNAME when set and valid UTF-8, else HOST likewise, else "unknown".
std::string lock_hostname_from_env();

// Descriptors whose flock stays with this process alone (a DataDirLock's,
// an export directory's): in a child made by fork() each is pointed at
// /dev/null as the child starts, so the lock goes when this process unlocks
// or ends, whatever the child does and however long it lives.
//
// open_kept_from_forks runs `open`, which returns a descriptor (negative:
// none), and registers what it returns, with forks held off between the
// two: a child forked by another thread in that instant would otherwise keep
// a copy the fork handler does not know of, and with it the lock. `open`
// runs under the fork handler's lock: it must neither fork nor open a
// descriptor of this kind itself. Returns what `open` returned. Unregister
// a descriptor before it is closed. Thread-safe.
int open_kept_from_forks(const std::function<int()>& open);
void drop_lock_from_forks(int fd);

// Creates `dir` when it is missing: its missing parents with the default
// mode, `dir` itself with mode 0700. An existing directory is left exactly as
// it is (its mode is never changed). Returns whether `dir` was created here.
Result<bool> create_private_dir(const std::filesystem::path& dir);

class DataDirLock {
 public:
  // Creates the directory when needed (see create_private_dir), opens or
  // creates LOCK (mode 0600), refuses a LOCK whose format_version is 2 or
  // more (IncompatibleLockVersion), takes the lock (LockHeldByProcess naming
  // the holder when it is held) and rewrites LOCK with this holder's record.
  static Result<DataDirLock> acquire(const std::filesystem::path& data_dir);

  // The record in the LOCK file at `lock_path`; nothing when the file cannot
  // be read or does not decode.
  static std::optional<LockMetadata> read_existing_meta(const std::filesystem::path& lock_path);

  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  // Unlocks (errors ignored) and closes; LOCK keeps the last holder's record.
  ~DataDirLock();

  const std::filesystem::path& lock_path() const { return path_; }

 private:
  // Takes over `file`, opened by open_kept_from_forks.
  DataDirLock(std::filesystem::path path, std::unique_ptr<File> file);
  void release() noexcept;

  std::filesystem::path path_;
  // LOCK, opened through the file-system seam; the flock is taken on its
  // native handle.
  std::unique_ptr<File> file_;
  // The process that took the lock. A child forked from it shares the
  // locked file description: only the owner may unlock it.
  pid_t owner_pid_ = 0;
};

}  // namespace halvane
