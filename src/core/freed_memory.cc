/*
 * Sets glibc's trim threshold once per process unless the environment already tunes the allocator,
 * and hands free heap pages back on request; without glibc both calls do nothing.
 */
#include "core/freed_memory.h"

#include <cstdlib>  // defines __GLIBC__ under glibc
#include <cstring>
#include <initializer_list>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace halvane {

bool allocator_tuned_by_host() noexcept {
  for (const char* name : {"MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TOP_PAD_"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && (std::strstr(tunables, "glibc.malloc.trim_threshold") != nullptr ||
                                 std::strstr(tunables, "glibc.malloc.mmap_threshold") != nullptr ||
                                 std::strstr(tunables, "glibc.malloc.top_pad") != nullptr);
}

void keep_trim_threshold() noexcept {
#if defined(__GLIBC__)
  // The initialiser of a function-local static runs once even when threads race to it, and &&
  // skips mallopt when the host has made its own choice.
  static const bool kept = !allocator_tuned_by_host() && ::mallopt(M_TRIM_THRESHOLD, 128 * 1024) != 0;
  (void)kept;
#endif
}

void return_freed_memory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace halvane
