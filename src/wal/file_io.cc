#include "wal/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace halvane::wal_io {

std::string os_error_text(int err) {
  OrviError e = OrviError::io_errno(err);
  return e.get_if<OrviError::Io>()->message;
}

std::string error_text(const OrviError& e) {
  if (const auto* io = e.get_if<OrviError::Io>()) return io->message;
  return e.message();
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(OrviError::io_errno(errno));
    }
    if (n == 0) return unexpected(OrviError::io("failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return unexpected(OrviError::io_errno(errno));
  }
  return {};
}

Result<void> fdatasync_fd(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return unexpected(OrviError::io_errno(errno));
  }
  return {};
}

Result<void> fsync_dir(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return unexpected(OrviError::io_errno(errno));
  return fsync_fd(fd.get());
}

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return unexpected(OrviError::io_errno(errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(OrviError::io_errno(errno));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

Result<UniqueFd> open_segment_for_append(const std::filesystem::path& path, bool& created) {
  created = false;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno != ENOENT) return unexpected(OrviError::io_errno(errno));
    fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return unexpected(OrviError::io_errno(errno));
    created = true;
  }
  if (::fchmod(fd.get(), 0600) != 0) return unexpected(OrviError::io_errno(errno));
  return fd;
}

Result<std::uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(OrviError::io_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> truncate_fd(int fd, std::uint64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return unexpected(OrviError::io_errno(errno));
  }
  return {};
}

}  // namespace halvane::wal_io
