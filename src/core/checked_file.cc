/*
 * Pairs a file with a sidecar holding its size and hash. Writer and reader both build the sidecar
 * text with checksum_text, so verifying is a plain comparison of two strings, and changing that
 * text makes files written earlier read as absent.
 */
#include "core/checked_file.h"

#include <xxhash.h>

#include <cstdio>

#include "core/fs.h"

namespace halvane::checked_file {

namespace fs = std::filesystem;

fs::path checksum_path(const fs::path& file) {
  fs::path p = file;
  p += std::string(kChecksumSuffix);
  return p;
}

fs::path checksum_temp_path(const fs::path& file) {
  fs::path p = checksum_path(file);
  p += ".tmp";
  return p;
}

std::string checksum_text(std::string_view bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  char buf[96];
  // At most 9 + 32 + 1 + 20 + 1 = 63 characters for a 64-bit size, so the text is not truncated
  // and n stays within buf.
  const int n = std::snprintf(buf, sizeof buf, "xxh3-128 %016llx%016llx %zu\n",
                              static_cast<unsigned long long>(h.high64),
                              static_cast<unsigned long long>(h.low64), bytes.size());
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<void> write(const fs::path& path, const fs::path& tmp, std::string_view bytes) {
  // The file first, then its checksum: a crash between the two leaves a
  // checksum that does not match, and the file is rebuilt.
  FileSystem& files = file_system();
  HV_TRY(files.replace_file(path, tmp, bytes));
  return files.replace_file(checksum_path(path), checksum_temp_path(path), checksum_text(bytes));
}

std::optional<std::string> read_verified(const fs::path& path) {
  FileSystem& files = file_system();
  // The small sidecar is read first, so without one the file itself is not read.
  auto sum = files.read_file(checksum_path(path));
  if (!sum) return std::nullopt;
  auto bytes = files.read_file(path);
  if (!bytes) return std::nullopt;
  if (*sum != checksum_text(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace halvane::checked_file
