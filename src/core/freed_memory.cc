#include "core/freed_memory.h"

#include <cstdlib>  // defines __GLIBC__ under glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace halvane {

void keep_trim_threshold() noexcept {
#if defined(__GLIBC__)
  static const bool kept = ::mallopt(M_TRIM_THRESHOLD, 128 * 1024) != 0;
  (void)kept;
#endif
}

}  // namespace halvane
