#include "core/checked_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdio>

#include "core/file_io.h"

namespace halvane::checked_file {

namespace fs = std::filesystem;

namespace {

// Writes `bytes` to `tmp`, fsyncs and renames it over `target`.
Result<void> replace_file(const fs::path& target, const fs::path& tmp, std::string_view bytes) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(OrviError::io_errno(errno));
  auto written = file_io::write_all(fd, bytes);
  if (written) written = file_io::fsync_fd(fd);
  if (::close(fd) != 0 && written && errno != EINTR) written = unexpected(OrviError::io_errno(errno));
  if (!written) return written;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return unexpected(OrviError::io_errno(errno));
  return {};
}

}  // namespace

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
  const int n = std::snprintf(buf, sizeof buf, "xxh3-128 %016llx%016llx %zu\n",
                              static_cast<unsigned long long>(h.high64),
                              static_cast<unsigned long long>(h.low64), bytes.size());
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<void> write(const fs::path& path, const fs::path& tmp, std::string_view bytes) {
  HV_TRY(replace_file(path, tmp, bytes));
  HV_TRY(replace_file(checksum_path(path), checksum_temp_path(path), checksum_text(bytes)));
  return file_io::fsync_dir(path.parent_path());
}

std::optional<std::string> read_verified(const fs::path& path) {
  auto sum = file_io::read_file(checksum_path(path));
  if (!sum) return std::nullopt;
  auto bytes = file_io::read_file(path);
  if (!bytes) return std::nullopt;
  if (*sum != checksum_text(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace halvane::checked_file
