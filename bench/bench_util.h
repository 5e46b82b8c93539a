// Small helpers every benchmark program uses: timers, this process's
// resident memory and its peak, percentiles, random unit vectors.
// Header-only; each bench program is one translation unit.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/unit_vectors.h"

namespace halvane::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}
inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A field of /proc/self/status given in kB ("VmRSS", "VmHWM"), in bytes; 0
// when absent.
inline std::uint64_t proc_status_bytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(k, 0) == 0) return std::strtoull(line.c_str() + k.size(), nullptr, 10) * 1024;
  }
  return 0;
}
// Resident memory now, and its peak since start (or the last reset_peak_rss).
inline std::uint64_t rss_bytes() { return proc_status_bytes("VmRSS"); }
inline std::uint64_t peak_rss_bytes() { return proc_status_bytes("VmHWM"); }
// Starts a new peak from the current resident size.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// The p-quantile (0..1) of the values, by the nearest rank below.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i =
      std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

using halvane::testing::random_unit;

// Runs `args` (args[0] the program) in a child process limited to `cpus`
// CPUs (0: all) and reads the numbers it prints; exits when the child fails.
inline std::vector<double> run_child_numbers(const std::vector<std::string>& args, int cpus = 0) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    if (cpus > 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c = 0; c < cpus; ++c) CPU_SET(c, &set);
      sched_setaffinity(0, sizeof(set), &set);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child %s failed\n", args.size() > 1 ? args[1].c_str() : "");
    std::exit(1);
  }
  std::vector<double> v;
  const char* p = out.c_str();
  char* end = nullptr;
  for (double d = std::strtod(p, &end); end != p; d = std::strtod(p, &end)) {
    v.push_back(d);
    p = end;
  }
  return v;
}

}  // namespace halvane::bench
