// File helpers of the log, on top of the file-system seam (core/fs.h):
// errors become OrviError::Io carrying the operating system's text
// ("<strerror> (os error N)").
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file_io.h"
#include "core/fs.h"

namespace halvane::wal_io {

// The operating system's text for an errno value.
using halvane::os_error_text;
// The OS text of an Io error, or the display text of any other error.
std::string error_text(const OrviError& e);

using file_io::fsync_dir;
using file_io::read_file;
// Opens a segment for appending (creating it when missing) and sets mode
// 0600. `created` tells whether the file is new.
Result<std::unique_ptr<File>> open_segment_for_append(const std::filesystem::path& path,
                                                      bool& created);

}  // namespace halvane::wal_io
