/*
 * Implements the file-system seam on POSIX calls and keeps the pointer that selects the
 * implementation the process uses. A caller takes file_system(), opens a File through it and works
 * on that; PosixFile owns the descriptor and closes it when destroyed. Operations of several
 * steps, such as replace_file, are built from the virtual methods, so an installed implementation
 * takes part in them. Failed system calls become errors built from errno, while the loops for
 * reading, writing and syncing go round again after EINTR.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/late_release.h"

namespace halvane {

namespace {

OrviError errno_error(int err) { return OrviError::io_errno(err); }

// Owns fd_ from construction on. Copying is deleted because two owners would close the same
// descriptor, and the second close could hit an unrelated file that had been given the number
// since.
class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);  // the result of closing is not examined
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Result<void> write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(errno_error(errno));
      }
      if (n == 0) return unexpected(OrviError::io("failed to write whole buffer"));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<std::string> read_all() override {
    std::string out;
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    std::array<char, 1 << 16> buf;
    // pread with an offset of its own leaves the descriptor's position alone, so reading the
    // content does not move the place where a later write() lands.
    for (off_t off = 0;;) {
      const ssize_t n = ::pread(fd_, buf.data(), buf.size(), off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(errno_error(errno));
      }
      if (n == 0) break;
      out.append(buf.data(), static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }

  Result<void> read_at(std::uint64_t offset, char* out, std::size_t len) override {
    while (len > 0) {
      const ssize_t n = ::pread(fd_, out, len, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(errno_error(errno));
      }
      // A result of 0 means the file ended with len bytes still wanted. The bytes read before that
      // are already in out, so its content is not to be used after an error.
      if (n == 0) return unexpected(OrviError::io("unexpected end of file"));
      out += n;
      offset += static_cast<std::uint64_t>(n);
      len -= static_cast<std::size_t>(n);
    }
    return {};
  }

  Result<void> sync() override {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return unexpected(errno_error(errno));
    }
    return {};
  }

  Result<void> sync_data() override {
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return unexpected(errno_error(errno));
    }
    return {};
  }

  Result<void> truncate(std::uint64_t size) override {
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return unexpected(errno_error(errno));
    }
    return {};
  }

  Result<std::uint64_t> size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return unexpected(errno_error(errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

  Result<void> reserve(std::uint64_t len) override {
    // fallocate rejects a length of 0 with EINVAL, so a request for nothing returns before the
    // call.
    if (len == 0) return {};
    int err;
    do {
      // Mode 0 allocates the range and extends the size to len when the file is shorter; a longer
      // file keeps its size. The errno is held in err because the loop condition and the two tests
      // below all need it.
      err = ::fallocate(fd_, 0, 0, static_cast<off_t>(len)) == 0 ? 0 : errno;
    } while (err == EINTR);
    if (err == EOPNOTSUPP || err == ENOSYS) return write_zeros_to(len);
    if (err != 0) return unexpected(errno_error(err));
    return {};
  }

  int native_handle() const override { return fd_; }

 private:
  // Without fallocate: zeros written from the old size to `len` (what lies
  // before was written, so it has its blocks). Cut back to the old size when
  // they cannot all be written.
  Result<void> write_zeros_to(std::uint64_t len) {
    // old is both where the zeros start and the size to go back to on failure. When the file is
    // already len bytes or longer, the loop writes nothing.
    HV_TRY_ASSIGN(const std::uint64_t old, size());
    static const std::array<char, 1 << 16> zeros{};
    for (std::uint64_t at = old; at < len;) {
      // The last write is cut to what is missing: from 100000 to 200000 bytes, 65536 zeros go to
      // offset 100000 and the remaining 34464 to offset 165536.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), len - at));
      const ssize_t w = ::pwrite(fd_, zeros.data(), n, static_cast<off_t>(at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write that accepts nothing sets no errno, so it is reported as a full disk. The errno
        // is saved first because ftruncate may overwrite it.
        const int err = w < 0 ? errno : ENOSPC;
        (void)::ftruncate(fd_, static_cast<off_t>(old));
        return unexpected(errno_error(err));
      }
      at += static_cast<std::uint64_t>(w);
    }
    return {};
  }

  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> open(const std::filesystem::path& path,
                                     const OpenOptions& options) override {
    // Close-on-exec keeps the descriptor from leaking into a program the process starts.
    int flags = O_CLOEXEC;
    switch (options.mode) {
      case OpenMode::Read: flags |= O_RDONLY; break;
      case OpenMode::Append: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
      case OpenMode::Replace: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
      case OpenMode::ReadWrite: flags |= O_RDWR | O_CREAT; break;
    }
    const int fd = ::open(path.c_str(), flags, options.create_mode);
    if (fd < 0) return unexpected(errno_error(errno));
    // From here the PosixFile owns fd, so the early return after a failed fchmod closes it too.
    auto file = std::make_unique<PosixFile>(fd);
    // open() applies the umask to the mode and ignores it for a file that already exists; fchmod
    // sets the exact permissions in both cases.
    if (options.force_mode && ::fchmod(fd, options.create_mode) != 0) {
      return unexpected(errno_error(errno));
    }
    return std::unique_ptr<File>(std::move(file));
  }

  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return unexpected(errno_error(errno));
    return {};
  }

  Result<void> remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return unexpected(errno_error(errno));
    return {};
  }

  Result<std::vector<std::string>> list(const std::filesystem::path& dir) override {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) return unexpected(errno_error(ec.value()));
    for (; it != end; it.increment(ec)) {
      if (ec) return unexpected(errno_error(ec.value()));
      names.push_back(it->path().filename().string());
    }
    // A failing increment turns the iterator into the end iterator, which stops the loop before
    // its own check; without this test a listing cut short would pass for a complete one.
    if (ec) return unexpected(errno_error(ec.value()));
    return names;
  }

  Result<void> sync_dir(const std::filesystem::path& dir) override {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return unexpected(errno_error(errno));
    PosixFile handle(fd);
    return handle.sync();
  }

  Result<void> create_dirs(const std::filesystem::path& dir) override {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return unexpected(errno_error(ec.value()));
    return {};
  }

  Result<bool> exists(const std::filesystem::path& path) override {
    std::error_code ec;
    const bool found = std::filesystem::exists(path, ec);
    if (ec) return unexpected(errno_error(ec.value()));
    return found;
  }

  Result<std::unique_ptr<File>> open_unnamed(const std::filesystem::path& dir) override {
    // O_TMPFILE is used without O_EXCL, which would forbid giving the file a name afterwards with
    // linkat.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    // Not every file system makes unnamed files: the caller uses a name.
    if (fd < 0) return std::unique_ptr<File>();
    return std::unique_ptr<File>(std::make_unique<PosixFile>(fd));
  }

  Result<void> link_unnamed(File& file, const std::filesystem::path& path) override {
    const int fd = file.native_handle();
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return {};
    // Linux answers ENOENT when the process lacks the capability that AT_EMPTY_PATH needs, so that
    // code does not yet prove a missing directory. If the directory really is missing, the second
    // linkat fails as well and its error is returned.
    if (errno != EPERM && errno != ENOENT) return unexpected(errno_error(errno));
    // Without the right to link by descriptor, through its /proc name.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return unexpected(errno_error(errno));
    }
    return {};
  }

  Result<std::uint64_t> file_size(const std::filesystem::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return unexpected(errno_error(errno));
    return static_cast<std::uint64_t>(st.st_size);
  }
};

// Null stands for the POSIX implementation, so file_system() works before anything is installed.
// The release in the exchange pairs with the acquire in the load, so a thread that sees the
// pointer also sees the object behind it fully built.
std::atomic<FileSystem*> g_current{nullptr};

}  // namespace

Result<std::string> FileSystem::read_file(const std::filesystem::path& path) {
  HV_TRY_ASSIGN(std::unique_ptr<File> file, open(path, OpenOptions{OpenMode::Read}));
  return file->read_all();
}

Result<void> FileSystem::remove_dir(const std::filesystem::path& dir) {
  if (::rmdir(dir.c_str()) != 0) return unexpected(errno_error(errno));
  return {};
}

void File::drop_cached(std::uint64_t offset, std::uint64_t len) {
  if (const int fd = native_handle(); fd >= 0) {
    (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(len),
                          POSIX_FADV_DONTNEED);
  }
}

// The null result is no error: it sends replace_file down its branch with a named temporary file.
Result<std::unique_ptr<File>> FileSystem::open_unnamed(const std::filesystem::path&) {
  return std::unique_ptr<File>();
}

Result<void> FileSystem::link_unnamed(File&, const std::filesystem::path&) {
  return unexpected(errno_error(ENOTSUP));
}

Result<std::unique_ptr<File>> FileSystem::open_scratch(const std::filesystem::path& dir) {
  const std::filesystem::path at = dir.empty() ? std::filesystem::path(".") : dir;
  int fd = ::open(at.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These are the codes that tell of missing O_TMPFILE support; a kernel that does not know the
  // flag sees an attempt to open a directory for writing. Other errors, such as a full disk, are
  // returned as they are.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string name = (at / "scratch-XXXXXX").string();
    // mkostemp fills in the X characters in place, which is why name is a mutable string.
    // Unlinking right after leaves the open descriptor as the sole way to the file.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return unexpected(errno_error(errno));
  return std::unique_ptr<File>(std::make_unique<PosixFile>(fd));
}

Result<void> FileSystem::replace_file(const std::filesystem::path& target,
                                      const std::filesystem::path& temp, std::string_view data) {
  return replace_file(target, temp, std::span<const std::string_view>(&data, 1));
}

// The order of steps carries the guarantee. The content is synced before the rename, so after a
// power loss the target leads to the old content or to the whole new one, and the directory is
// synced last because the rename itself lasts only from then on.
Result<void> FileSystem::replace_file(const std::filesystem::path& target,
                                      const std::filesystem::path& temp,
                                      std::span<const std::string_view> pieces) {
  const std::filesystem::path dir = target.parent_path();
  if (!dir.empty()) HV_TRY(create_dirs(dir));
  auto write_pieces = [&](File& file) -> Result<void> {
    for (std::string_view piece : pieces) HV_TRY(file.write(piece));
    return file.sync();
  };
  HV_TRY_ASSIGN(std::unique_ptr<File> unnamed, open_unnamed(dir));
  if (unnamed) {
    // Killed before the link, the process leaves nothing behind.
    HV_TRY(write_pieces(*unnamed));
    // A temporary name left by an earlier replacement is not ours to keep.
    if (auto stale = exists(temp); stale && *stale) (void)remove(temp);
    // linkat does not replace an existing name, which is why a leftover at temp has to be gone by
    // now. If its removal failed, this call reports the error.
    HV_TRY(link_unnamed(*unnamed, temp));
  } else {
    auto file = open(temp, OpenOptions{OpenMode::Replace});
    if (!file) return unexpected(std::move(file).error());
    if (auto written = write_pieces(**file); !written) {
      // The file is closed first, so that removing its name can free the blocks at once.
      file->reset();
      (void)remove(temp);
      return written;
    }
  }
  // The replaced file's blocks are freed on the releasing thread, not in
  // the rename.
  const int held = hold_for_release(target);
  // A failed rename has replaced nothing, so there are no blocks to free in the background and the
  // hold ends at once.
  if (auto renamed = rename(temp, target); !renamed) {
    release_now(held);
    return renamed;
  }
  // The result is kept in a variable so that the hold is passed on even when the sync fails. With
  // such an error the target already has its new content; it is just not known to be durable.
  auto synced = sync_dir(dir);
  release_later(held);
  return synced;
}

FileSystem& posix_file_system() {
  // Built on the first call, which C++ makes thread-safe, so it can also be used while other
  // static objects are being initialised.
  static PosixFileSystem fs;
  return fs;
}

FileSystem& file_system() {
  FileSystem* fs = g_current.load(std::memory_order_acquire);
  return fs != nullptr ? *fs : posix_file_system();
}

FileSystem* install_file_system(FileSystem* fs) {
  FileSystem* previous = g_current.exchange(fs, std::memory_order_acq_rel);
  return previous;
}

}  // namespace halvane
