/*
 * Reads, writes and syncs files, either on a descriptor the caller passes in or through the
 * installed file system, and checks bytes for UTF-8. The descriptor functions loop over the system
 * calls themselves, go round again after EINTR and turn other failures into an error built from
 * errno. They leave the descriptor open for the caller to close.
 */
#include "core/file_io.h"

#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <array>
#include <cerrno>

namespace halvane::file_io {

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

Result<void> fsync_dir(const std::filesystem::path& dir) { return file_system().sync_dir(dir); }

Result<std::string> read_all(int fd) {
  std::string out;
  struct stat st {};
  // The size is just a hint for the allocation. The loop below runs until read() returns 0, so a
  // file that grows or reports size 0 is still read whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(OrviError::io_errno(errno));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  return file_system().read_file(path);
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(bytes.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // utf8proc_iterate gives a negative result for a malformed or cut-off sequence. Empty input
    // skips the loop and counts as valid.
    if (n <= 0 || cp < 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

}  // namespace halvane::file_io
