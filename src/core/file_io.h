// Small file helpers shared by every subsystem that keeps its own files. The
// path-based ones go through the file-system seam (core/fs.h); the ones on a
// raw descriptor are for files outside the data directory.
// Failures are OrviError::Io carrying the errno and the operating system's
// text ("<strerror> (os error N)"), except where noted.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace halvane::file_io {

// Writes every byte, retrying interrupted and partial writes; a write that
// accepts nothing fails with errno 0 and "failed to write whole buffer".
Result<void> write_all(int fd, std::string_view data);
// fsync, retried on EINTR.
Result<void> fsync_fd(int fd);
// fsync of a directory (the current one for an empty path), so that the
// entries created or renamed in it last. Through the seam.
Result<void> fsync_dir(const std::filesystem::path& dir);
// Everything left to read from `fd` (retrying on EINTR).
Result<std::string> read_all(int fd);
// The whole content of the file at `path`. Through the seam.
Result<std::string> read_file(const std::filesystem::path& path);

// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace halvane::file_io
