// Descriptors this process holds on files under a directory: what a store
// opened there keeps open (log segments, table files, the lock, the clock
// watermark, and files removed but not yet closed). Read from /proc/self/fd,
// so it counts the calling process only; descriptors closed while the count
// runs are skipped.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace halvane::test {

inline std::size_t files_open_under(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::string prefix = std::filesystem::weakly_canonical(dir, ec).string() + "/";
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

}  // namespace halvane::test
