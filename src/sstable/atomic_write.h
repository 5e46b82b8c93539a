// Whole-file replacement: a reader, or a restart after a crash, finds either
// the complete old content or the complete new content of the target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "sstable/error.h"

namespace halvane {

// Writes `data` to "<target>.tmp" beside the target (creating the directory and
// its ancestors when missing), fsyncs it, renames it over the target and
// fsyncs the directory. Failures before the rename leave the target as it was
// (the temporary file may stay; the next call truncates and reuses it). A
// failure of the final directory fsync is ignored.
SstResult<void> atomic_write(const std::filesystem::path& target, std::string_view data);
SstResult<void> atomic_write(const std::filesystem::path& target, std::span<const uint8_t> data);

// The temporary file atomic_write uses for `target`.
std::filesystem::path atomic_write_temp_path(const std::filesystem::path& target);

}  // namespace halvane
