// What freeing a large removed file costs the log's syncs: a thread appends
// 4 KiB to a log file and fdatasyncs it in a loop while a 65 MiB file (a full
// log segment, a large manifest) is removed, in each of these ways:
//
//   none              nothing is removed (the baseline)
//   unlink            plain unlink, the blocks freed inside the call
//   releaser          the store's way: held open, unlinked, closed on the
//                     background releaser (core/late_release.h)
//   shrink-then-close the file cut from its end 1 MiB at a time, then
//                     closed (the releaser's former way, unsound for readers)
//
// Printed for each: the removing call's own time, and the log's sync latency
// (median, 99th percentile, maximum) from the removal until 300 ms after it
// is done, with the ratio of the maximum to the baseline's. On a file system
// mounted with online discard, freeing blocks issues discards, which may hold
// other syncs; elsewhere all ways cost about the same.
//
//   release_bench [dir] [rounds]   (dir: on the disk to measure; default ".")
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/late_release.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kFileBytes = size_t{65} << 20;
constexpr off_t kStep = off_t{1} << 20;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Writes and syncs a file of kFileBytes, so that its blocks are on disk.
void make_big_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::string block(size_t{1} << 20, 'x');
  for (size_t at = 0; at < kFileBytes; at += block.size()) {
    block[0] = static_cast<char>('a' + at % 26);
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
  }
  if (::fsync(fd) != 0) std::abort();
  ::close(fd);
}

bool closed(int fd, const struct stat& was) {
  struct stat now {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  return ::stat(link.c_str(), &now) != 0 || now.st_ino != was.st_ino || now.st_dev != was.st_dev;
}

struct Round {
  double call_ms = 0;              // the removing call on the caller's thread
  std::vector<double> sync_ms;     // the log's syncs during the window
};

Round run(const fs::path& dir, const std::string& way) {
  const fs::path big = dir / "big.seg";
  const fs::path log = dir / "log.wal";
  make_big_file(big);
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) std::abort();
  std::atomic<bool> measuring{false}, stop{false};
  Round r;
  std::thread syncer([&] {
    const std::string page(4096, 'l');
    while (!stop.load()) {
      const auto t = Clock::now();
      if (::write(log_fd, page.data(), page.size()) != 4096 || ::fdatasync(log_fd) != 0) std::abort();
      if (measuring.load()) r.sync_ms.push_back(ms_since(t));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  measuring = true;
  const auto t = Clock::now();
  if (way == "unlink") {
    ::unlink(big.c_str());
    r.call_ms = ms_since(t);
  } else if (way == "releaser") {
    const int fd = halvane::hold_for_release(big);
    struct stat was {};
    ::fstat(fd, &was);
    ::unlink(big.c_str());
    halvane::release_later(fd);
    r.call_ms = ms_since(t);
    while (!closed(fd, was)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  } else if (way == "shrink-then-close") {
    const int fd = ::open(big.c_str(), O_RDWR | O_CLOEXEC);
    ::unlink(big.c_str());
    r.call_ms = ms_since(t);
    for (off_t size = static_cast<off_t>(kFileBytes); size > 0;) {
      size = size > kStep ? (size - 1) / kStep * kStep : 0;
      if (::ftruncate(fd, size) != 0) break;
    }
    ::close(fd);
  } else {
    r.call_ms = 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  syncer.join();
  ::close(log_fd);
  ::unlink(log.c_str());
  if (way == "none") ::unlink(big.c_str());
  return r;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::path(argc > 1 ? argv[1] : ".") / "release_bench.tmp";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  fs::create_directories(dir);
  const char* ways[] = {"none", "unlink", "releaser", "shrink-then-close"};
  for (int run_no = 1; run_no <= 2; ++run_no) {
    std::printf("run %d: %d rounds of a 65 MiB removal each, log syncs of 4 KiB (ms)\n", run_no,
                rounds);
    std::printf("  %-18s %9s %9s %9s %9s %12s\n", "way", "call", "sync p50", "sync p99",
                "sync max", "max/none");
    double base_max = 0;
    for (const char* way : ways) {
      std::vector<double> all;
      double call = 0;
      for (int i = 0; i < rounds; ++i) {
        Round r = run(dir, way);
        call = std::max(call, r.call_ms);
        all.insert(all.end(), r.sync_ms.begin(), r.sync_ms.end());
      }
      const double mx = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
      if (std::string(way) == "none") base_max = mx;
      std::printf("  %-18s %9.2f %9.2f %9.2f %9.2f %11.2fx\n", way, call, pct(all, 0.5),
                  pct(all, 0.99), mx, base_max > 0 ? mx / base_max : 0.0);
    }
  }
  fs::remove_all(dir);
  return 0;
}
