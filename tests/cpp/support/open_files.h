// Files this process holds open under a directory: what a store opened there
// keeps open (log segments, table files being read or written, the lock),
// one path per descriptor, relative to the directory. Read from
// /proc/self/fd, so it sees the calling process only; descriptors closed
// while the listing runs are skipped.
//
// A file that was removed while a descriptor still held it reads
// "<name> (deleted)". Unless `with_removed`, those are left out: the store
// hands the last descriptor of a file it removes (a collected segment, a
// replaced manifest) to a background thread that frees its blocks, a few at
// a time, apart from its open files. An unnamed file being written
// ("#<inode> (deleted)") is always counted.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace halvane::test {

inline std::vector<std::string> files_open_under(const std::filesystem::path& dir,
                                                 bool with_removed = false) {
  std::error_code ec;
  const std::string prefix = std::filesystem::weakly_canonical(dir, ec).string() + "/";
  constexpr std::string_view kRemoved = " (deleted)";
  std::vector<std::string> files;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (link_ec || target.rfind(prefix, 0) != 0) continue;
    std::string name = target.substr(prefix.size());
    const bool removed = name.ends_with(kRemoved);
    const bool unnamed = std::filesystem::path(name).filename().string().starts_with("#");
    if (removed && !unnamed && !with_removed) continue;
    files.push_back(std::move(name));
  }
  return files;
}

// The paths, one per line, for a failure message.
inline std::string list_files(const std::vector<std::string>& files) {
  std::string out;
  for (const std::string& f : files) out += "\n  " + f;
  return out;
}

}  // namespace halvane::test
