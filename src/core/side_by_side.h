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

// Runs `work` on `threads` threads in all, the calling one included (fewer
// when no thread can be had: the calling thread's run then does the rest),
// and returns when every run has finished. `work` shares out the items
// itself (an atomic cursor, say), so any number of runs covers them all.
template <class Work>
void run_on_threads(std::size_t threads, const Work& work) {
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the rest is done here
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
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
