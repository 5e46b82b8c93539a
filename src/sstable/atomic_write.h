// Whole-file replacement: a reader, or a restart after a crash, finds either
// the complete old content or the complete new content of the target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/error.h"
#include "sstable/error.h"

namespace halvane {

// Writes `data` to "<target>.tmp" beside the target (creating the directory and
// its ancestors when missing), fsyncs it, renames it over the target and
// fsyncs the directory, all through the file-system seam. Failures before the
// rename leave the target as it was (a temporary file not written whole is
// removed; after a failed rename it stays). A failure of the directory fsync
// is reported: the new name might not survive a crash.
SstResult<void> atomic_write(const std::filesystem::path& target, std::string_view data);
SstResult<void> atomic_write(const std::filesystem::path& target, std::span<const uint8_t> data);
// The same with the content given as pieces written one after another (a
// large text is never joined in memory).
SstResult<void> atomic_write(const std::filesystem::path& target,
                             std::span<const std::string_view> pieces);

// An Io error of the file-system seam as an SstError (errno kept).
SstError sst_io_error(const OrviError& e);

// The temporary file atomic_write uses for `target`.
std::filesystem::path atomic_write_temp_path(const std::filesystem::path& target);

}  // namespace halvane
