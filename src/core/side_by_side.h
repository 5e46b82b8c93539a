// Running a few independent jobs at once for a caller that waits for all of
// them (the phases of opening). Thread-safe as far as the jobs are.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace halvane {

// Runs every job and returns when all have finished: each but the last on a
// thread of its own when `threaded`, the rest (at least the last, and any
// for which no thread could be had) on the calling thread.
inline void run_side_by_side(const std::vector<std::function<void()>>& jobs, bool threaded) {
  std::vector<std::thread> threads;
  std::size_t started = 0;
  for (; threaded && started + 1 < jobs.size(); ++started) {
    try {
      threads.emplace_back(jobs[started]);
    } catch (const std::system_error&) {
      break;  // no thread to be had: what is left runs here
    }
  }
  for (std::size_t j = started; j < jobs.size(); ++j) jobs[j]();
  for (std::thread& t : threads) t.join();
}

// CPUs this process may run on.
inline unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace halvane
