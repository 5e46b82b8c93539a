// The number of descriptors this process holds open, read from
// /proc/self/fd (0 where that cannot be listed).
#pragma once

#include <dirent.h>

#include <cstddef>

namespace halvane::test {

inline std::size_t open_fds() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n > 3 ? n - 3 : 0;  // ".", ".." and the listing's own descriptor
}

}  // namespace halvane::test
