#include "wal/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace halvane::wal_io {

std::string error_text(const OrviError& e) {
  if (const auto* io = e.get_if<OrviError::Io>()) return io->message;
  return e.message();
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> fdatasync_fd(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return unexpected(OrviError::io_errno(errno));
  }
  return {};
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
