// The one seam through which the engine reaches the file system: opening,
// reading, writing at the end, syncing, truncating, renaming, removing and
// listing files, creating, removing and syncing directories. The POSIX implementation
// is the default; tests install another one to drop what was never synced
// (power loss) or to fail chosen calls (EIO, ENOSPC).
//
// A file written through a mapping has its blocks reserved first
// (File::reserve): a store into a mapped page the file system has no room
// for cannot report ENOSPC and kills the process with SIGBUS instead.
//
// Errors are OrviError::Io carrying the errno in `os_code` and the operating
// system's text ("<strerror> (os error N)"); a write that accepts nothing is
// Io with code 0 and "failed to write whole buffer".
//
// Not covered: permission changes of directories the engine creates (chmod),
// and advisory locks (flock), which act on File::native_handle(); both
// change no data.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace halvane {

// An open file. Not thread-safe: callers serialize the use of one File (the
// log's writer lock, the owner of a temporary file).
class File {
 public:
  virtual ~File() = default;
  // Writes every byte at the file position (at the end for Append files),
  // retrying interrupted and partial writes.
  virtual Result<void> write(std::string_view data) = 0;
  // The whole content, read from offset 0 whatever the file position.
  virtual Result<std::string> read_all() = 0;
  // Exactly `len` bytes at `offset` into `out` (whatever the file position);
  // Io "unexpected end of file" when the file ends first.
  virtual Result<void> read_at(std::uint64_t offset, char* out, std::size_t len) = 0;
  // fsync: the data and the size reach stable storage.
  virtual Result<void> sync() = 0;
  // fdatasync: the data (and the size when it changed) reach stable storage.
  virtual Result<void> sync_data() = 0;
  virtual Result<void> truncate(std::uint64_t size) = 0;
  // Makes the file at least `len` bytes long with the blocks of its first
  // `len` bytes allocated, so that storing into a mapping of them never
  // meets a full disk; bytes past the old size read as zeros. ENOSPC (the
  // size unchanged) when the file system cannot give the blocks. Where it
  // cannot allocate without writing, zeros are written past the old size.
  virtual Result<void> reserve(std::uint64_t len) = 0;
  virtual Result<std::uint64_t> size() = 0;
  // The descriptor for advisory locks, writeback hints and mappings (of
  // blocks reserve() gave); -1 when the file has none.
  virtual int native_handle() const = 0;
  // Advises that [offset, offset + len) (len 0: to the end) will not be read
  // soon, so that the kernel drops its clean pages from the page cache
  // (posix_fadvise POSIX_FADV_DONTNEED on native_handle(), the default). A
  // hint: a failure changes nothing and is not reported.
  virtual void drop_cached(std::uint64_t offset, std::uint64_t len);
};

enum class OpenMode : std::uint8_t {
  Read,       // read only; the file must exist
  Append,     // write only at the end; created when missing
  Replace,    // write only; created when missing, emptied when present
  ReadWrite,  // read and write from offset 0; created when missing, kept
};

struct OpenOptions {
  OpenMode mode = OpenMode::Read;
  // Permissions of a file created by the call (before the umask).
  mode_t create_mode = 0666;
  // When set, the file's permissions are set to create_mode after opening,
  // also when it existed.
  bool force_mode = false;
};

// Every method may be called from any thread at once.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::unique_ptr<File>> open(const std::filesystem::path& path,
                                             const OpenOptions& options) = 0;
  // rename(2): replaces `to` when it exists.
  virtual Result<void> rename(const std::filesystem::path& from,
                              const std::filesystem::path& to) = 0;
  // Removes a file (ENOENT when it does not exist).
  virtual Result<void> remove(const std::filesystem::path& path) = 0;
  // Removes an empty directory (rmdir(2): ENOTEMPTY when it holds entries).
  virtual Result<void> remove_dir(const std::filesystem::path& dir);
  // The names of the directory's entries, in directory order.
  virtual Result<std::vector<std::string>> list(const std::filesystem::path& dir) = 0;
  // Makes the entries created, renamed and removed in `dir` durable. An
  // empty path is the current directory.
  virtual Result<void> sync_dir(const std::filesystem::path& dir) = 0;
  // Creates the directory and its missing parents (default permissions).
  virtual Result<void> create_dirs(const std::filesystem::path& dir) = 0;
  // Whether something exists at `path`.
  virtual Result<bool> exists(const std::filesystem::path& path) = 0;
  virtual Result<std::uint64_t> file_size(const std::filesystem::path& path) = 0;
  // A file in `dir` with no name (O_TMPFILE): it vanishes if the process
  // dies before link_unnamed gives it one. Null (the default) where the file
  // system cannot make one; replace_file then writes its temporary name.
  virtual Result<std::unique_ptr<File>> open_unnamed(const std::filesystem::path& dir);
  // Names a file of open_unnamed; `path` must not exist.
  virtual Result<void> link_unnamed(File& file, const std::filesystem::path& path);
  // A readable and writable scratch file in `dir` that no name leads to (a
  // name removed at once where the file system makes no unnamed files): it
  // vanishes when closed or when the process dies. Never synced.
  virtual Result<std::unique_ptr<File>> open_scratch(const std::filesystem::path& dir);

  // The whole content of the file at `path`.
  Result<std::string> read_file(const std::filesystem::path& path);
  // Replaces `target` whole through `temp` (a name beside it): the parent
  // directory created when missing, `temp` written and synced, renamed over
  // the target, the directory synced. On a failure before the rename the
  // target is as it was; a `temp` that could not be written whole is removed
  // (a failed rename leaves it, complete, for the next replacement or the
  // clean-up at open). Where open_unnamed works, the content is written and
  // synced into an unnamed file that only then takes the name `temp`, so a
  // process killed while writing leaves no temporary file behind.
  Result<void> replace_file(const std::filesystem::path& target,
                            const std::filesystem::path& temp, std::string_view data);
  // The same with the content given as pieces written one after another.
  // The replaced file's last descriptor is closed in the background
  // (late_release.h); a reader that opened it before keeps it whole.
  Result<void> replace_file(const std::filesystem::path& target,
                            const std::filesystem::path& temp,
                            std::span<const std::string_view> pieces);
};

// The file system every part of the engine uses.
FileSystem& file_system();
// The POSIX implementation (the default).
FileSystem& posix_file_system();
// Makes `fs` (nullptr: the POSIX one) the file system of the whole process
// and returns the one it replaces. The caller keeps `fs` alive while it is
// installed and while any file opened through it is open; tests install one
// before opening an engine and put the old one back after closing it.
FileSystem* install_file_system(FileSystem* fs);

// install_file_system for a scope.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& fs) : previous_(install_file_system(&fs)) {}
  ~ScopedFileSystem() { install_file_system(previous_); }
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

}  // namespace halvane
