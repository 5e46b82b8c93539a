// Small POSIX helpers of the log: errors become OrviError::Io carrying the
// operating system's text ("<strerror> (os error N)").
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file_io.h"

namespace halvane::wal_io {

// The operating system's text for an errno value.
using halvane::os_error_text;
// The OS text of an Io error, or the display text of any other error.
std::string error_text(const OrviError& e);

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Writes every byte (retrying on EINTR); a write that accepts nothing fails
// with "failed to write whole buffer".
using file_io::write_all;
// fsync / fdatasync, retried on EINTR.
using file_io::fsync_fd;
Result<void> fdatasync_fd(int fd);
using file_io::fsync_dir;
using file_io::read_file;
// Opens a segment for appending (creating it when missing) and sets mode
// 0600. `created` tells whether the file is new.
Result<UniqueFd> open_segment_for_append(const std::filesystem::path& path, bool& created);
Result<std::uint64_t> file_size(int fd);
Result<void> truncate_fd(int fd, std::uint64_t size);

}  // namespace halvane::wal_io
