/*
 * Reduces errors to message text and opens log segments in append mode.
 */
#include "wal/file_io.h"

namespace halvane::wal_io {

std::string error_text(const OrviError& e) {
  if (const auto* io = e.get_if<OrviError::Io>()) return io->message;
  return e.message();
}

Result<std::unique_ptr<File>> open_segment_for_append(const std::filesystem::path& path,
                                                      bool& created) {
  FileSystem& fs = file_system();
  // Asked before the open, which creates a missing file and would hide that it is new.
  HV_TRY_ASSIGN(const bool existed, fs.exists(path));
  created = !existed;
  return fs.open(path, OpenOptions{OpenMode::Append, 0600, /*force_mode=*/true});
}

}  // namespace halvane::wal_io
