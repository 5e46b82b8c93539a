// Tests that a sanitizer build (HALVANE_SANITIZE) cannot run skip
// themselves with HALVANE_SKIP_UNDER_SANITIZER("why") as their first
// statement: those that fork a child which goes on with the engine's threads
// and allocator state, and kill it or let it die (the sanitizer runtimes do
// not follow such children: they hang or report the parent's state), and the
// one that runs on a 64 KiB stack (the sanitizers' frames do not fit it).
#pragma once

#include <gtest/gtest.h>

#if defined(HALVANE_SANITIZE_ADDRESS) || defined(HALVANE_SANITIZE_THREAD)
#define HALVANE_SKIP_UNDER_SANITIZER(why) GTEST_SKIP() << "skipped under a sanitizer: " << (why)
#else
#define HALVANE_SKIP_UNDER_SANITIZER(why) static_cast<void>(0)
#endif
