#include "core/process_owner.h"

#include <pthread.h>
#include <unistd.h>

namespace halvane {

namespace process_detail {
std::atomic<std::uint64_t> g_fork_generation{0};
}  // namespace process_detail

namespace {

void count_fork_in_child() {
  process_detail::g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// Registered when the library is loaded, before any object records its
// process; the handler stays registered for the life of the process.
const bool kForkCounted = [] {
  return ::pthread_atfork(nullptr, nullptr, &count_fork_in_child) == 0;
}();

}  // namespace

ProcessOwner::ProcessOwner() noexcept
    : generation_(process_detail::g_fork_generation.load(std::memory_order_relaxed)),
      pid_(::getpid()) {
  (void)kForkCounted;
}

}  // namespace halvane
