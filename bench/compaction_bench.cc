// Memory of drain and compaction, the write rate as the store grows, and the
// log of a process that keeps being killed.
//
//   compaction_bench [memory [sizes...]] [rate [sizes...]] [crashloop [seconds]]
//   compaction_bench compact N   (one compaction of N records, see compact_only)
//   (default: memory 300000 1000000, rate 1000000, then crashloop 150)
//
// rate, per size n (default 1000000): n records written by one thread into
// a fresh store opened next to an empty one; printed: the write rate of the
// first and the last quarter and their ratio (bound 0.90), per quarter what
// the writer thread spent (CPU and off-CPU time per write, the writes that
// took over 1 ms, waits for the log's collection, flushes, level-0/level-1
// files at its end), and the memory above the empty store per record at the
// end of the writes. A ratio of two 3-second windows moves by 10-20% from
// run to run on a shared machine with the same code (the writer's CPU time
// per write alone does, in the first quarter as in the last), so the run is
// repeated (HALVANE_BENCH_RATE_RUNS times, 5 by default, each in a process
// of its own) and the median of the ratios is held to the bound, beside the
// ratio of all runs' quarters pooled. With HALVANE_BENCH_RATE_RUNS=1 the one
// run happens in this process, so that a heap profiler run on
// `compaction_bench rate N` sees the writer.
//
// memory, per size n (each measurement in its own process, so each peak is
// its own; peaks are VmHWM, reset before the step measured):
//   - n records written by one thread (about 300-byte payloads, 4 tenants);
//     the baseline is the writer's resident memory at the end of the writes;
//     printed: peak during the writes (flushes and compactions included),
//     peak of drain, both as ratios to the baseline; the write rate of the
//     first and of the last quarter of the records and their ratio.
//   - the same n written with compaction held off (every flush stays at level
//     0), then reopened and compacted in one flush (a forced rotation of one
//     more record): the peak of that
//     compaction as a ratio to the writer's memory of the first step, and,
//     on the same level-0 files, the peak of the in-memory merge that
//     compaction did before (every table decoded, one map, one sorted copy,
//     one file image).
// crashloop: a child with 4 writer threads and a drain at random moments is
//   SIGKILLed after a random 1-6 s, again and again for the given time; then
//   the log's size (bound: 512 MiB), any temporary file left in the data
//   directory, and one more open (time, records).
#include <signal.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_records.h"
#include "bench_engine.h"
#include "bench_util.h"
#include "core/record.h"
#include "sstable/reader.h"
#include "sstable/writer.h"
#include "engine/compaction.h"
#include "engine/engine_internal.h"
#include "engine/lifecycle.h"
#include "wal/manager.h"

using namespace halvane;
namespace fs = std::filesystem;
using namespace halvane::bench;

namespace {

CausalRecord record(std::uint64_t i) { return observation_record(i); }

// Runs `body` in a child process and returns what it wrote to its pipe.
template <class F>
std::string in_child(F body) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child failed (status %d)\n", status);
    std::exit(1);
  }
  return out;
}

// Writes n records on this thread; returns the rates of the first and the
// last window of records, per second.
std::pair<double, double> write_records(StorageEngine& e, std::uint64_t n) {
  // Quarters: at a million records each spans about two flushes (a
  // memtable holds some 120,000 of these records), so both ends pay for
  // flushing alike.
  const std::uint64_t window = n / 4;
  double first = 0, last = 0;
  auto t0 = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i == n - window) t0 = Clock::now();
    if (!e.write_auto(record(i))) std::_Exit(1);
    if (i + 1 == window) first = static_cast<double>(window) / seconds_since(t0);
  }
  last = static_cast<double>(window) / seconds_since(t0);
  return {first, last};
}

// Samples this process's anonymous and file-backed resident memory every few
// milliseconds while alive (VmHWM alone does not tell them apart): what a
// peak is made of, heap or mapped pages.
class RssSampler {
 public:
  RssSampler() : thread_([this] {
    while (!stop_.load()) {
      anon_ = std::max(anon_.load(), proc_status_bytes("RssAnon"));
      file_ = std::max(file_.load(), proc_status_bytes("RssFile") + proc_status_bytes("RssShmem"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }) {}
  ~RssSampler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t anon_peak() const { return anon_; }
  std::uint64_t file_peak() const { return file_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> anon_{0}, file_{0};
  std::thread thread_;
};

// The merge compaction did before it streamed, for the baseline.
void in_memory_merge(const std::vector<fs::path>& tables) {
  std::unordered_map<EventId, CausalRecord> merged;
  std::vector<EventId> order;
  for (const fs::path& t : tables) {
    auto reader = SstReader::open(t);
    if (!reader) std::_Exit(1);
    for (CausalRecord& r : std::move(*reader).release_records()) {
      auto it = merged.find(r.event_id);
      if (it == merged.end()) {
        order.push_back(r.event_id);
        merged.emplace(r.event_id, std::move(r));
      } else if (r.write_ts > it->second.write_ts ||
                 (r.write_ts == it->second.write_ts && compare_copy_marks(r, it->second) > 0)) {
        it->second = std::move(r);
      }
    }
  }
  std::vector<CausalRecord> out;
  for (const EventId& id : order) out.push_back(std::move(merged.at(id)));
  merged.clear();
  std::stable_sort(out.begin(), out.end(), [](const CausalRecord& a, const CausalRecord& b) {
    if (a.tenant_id.value != b.tenant_id.value) return a.tenant_id.value < b.tenant_id.value;
    return a.write_ts < b.write_ts;
  });
  const SstSummary s = SstSummary::from_records(out);
  if (!SstWriter::encode(out, s)) std::_Exit(1);
}

// Writes n records into a fresh store at `dir` with compaction held off (every
// flush stays at level 0) and drains it, in a child process.
void write_held_at_level0(const fs::path& dir, std::uint64_t n) {
  EngineOptions hold;
  hold.l0_compaction_threshold = 1'000'000;
  in_child([&] {
    auto e = open_or_die(dir, hold, /*auto_embed=*/false);
    write_records(*e, n);
    if (!e->drain()) std::_Exit(1);
    return std::string();
  });
}

// Reopens the store at `dir` and compacts all of its level-0 files in one
// flush (one more record and a forced rotation, on this thread), sampling
// memory while it runs.
struct CompactionFigures {
  std::uint64_t before = 0, peak = 0, anon_before = 0, anon_peak = 0, file_peak = 0, after = 0;
  double seconds = 0;
};
CompactionFigures compact_reopened(const fs::path& dir, std::uint64_t n) {
  EngineOptions compact_all;
  compact_all.l0_compaction_threshold = 2;
  compact_all.l0_compaction_max_records = UINT64_MAX;  // all of them, as one compaction
  auto e = open_or_die(dir, compact_all, /*auto_embed=*/false);
  CompactionFigures f;
  f.before = rss_bytes();
  f.anon_before = proc_status_bytes("RssAnon");
  reset_peak_rss();
  RssSampler sampler;
  const auto t0 = Clock::now();
  if (!e->write_auto(record(n))) std::_Exit(1);
  e->rotate_memtable(true);
  f.seconds = seconds_since(t0);
  sampler.stop();
  if (e->manifest().l1().size() != 1) std::_Exit(2);
  f.peak = peak_rss_bytes();
  f.anon_peak = sampler.anon_peak();
  f.file_peak = sampler.file_peak();
  f.after = rss_bytes();
  return f;
}

void memory(const fs::path& root, std::uint64_t n) {
  fs::remove_all(root);
  std::printf("memory, n=%llu\n", static_cast<unsigned long long>(n));
  // 1. Writes with compaction as configured, then drain.
  const std::string r1 = in_child([&] {
    auto e = open_or_die(root / "a", {}, /*auto_embed=*/false);
    const std::uint64_t base = rss_bytes();
    const auto [first, last] = write_records(*e, n);
    const std::uint64_t writer = rss_bytes(), write_peak = peak_rss_bytes();
    const std::size_t l1 = e->manifest().l1().size();
    reset_peak_rss();
    if (!e->drain()) std::_Exit(1);
    const std::uint64_t drain_peak = peak_rss_bytes();
    char out[512];
    std::snprintf(out, sizeof out, "%llu %llu %llu %llu %.0f %.0f %zu",
                  static_cast<unsigned long long>(base), static_cast<unsigned long long>(writer),
                  static_cast<unsigned long long>(write_peak),
                  static_cast<unsigned long long>(drain_peak), first, last, l1);
    return std::string(out);
  });
  unsigned long long base, writer, write_peak, drain_peak;
  double first, last;
  std::size_t l1;
  std::sscanf(r1.c_str(), "%llu %llu %llu %llu %lf %lf %zu", &base, &writer, &write_peak,
              &drain_peak, &first, &last, &l1);
  std::printf("  writer RSS (baseline) %.0f MiB (empty store %.0f MiB); level-1 files %zu\n",
              mib(writer), mib(base), l1);
  std::printf("  peak during writes %.0f MiB = %.2fx; peak of drain %.0f MiB = %.2fx (bound 1.5x)\n",
              mib(write_peak), static_cast<double>(write_peak) / writer, mib(drain_peak),
              static_cast<double>(drain_peak) / writer);
  std::printf("  write rate: first quarter %.0f/s, last quarter %.0f/s, last/first %.2f (bound 0.90)\n",
              first, last, last / first);

  // 2. Everything at level 0, then one compaction of all of it.
  write_held_at_level0(root / "b", n);
  std::vector<fs::path> tables;
  std::uint64_t table_bytes = 0;
  for (const auto& f : fs::directory_iterator(root / "b" / "sstables")) {
    if (f.path().filename().string().rfind("L0-", 0) == 0) {
      tables.push_back(f.path());
      table_bytes += fs::file_size(f.path());
    }
  }
  std::sort(tables.rbegin(), tables.rend());
  const std::string old_merge = in_child([&] {
    const std::uint64_t before = rss_bytes();
    reset_peak_rss();
    in_memory_merge(tables);
    return std::to_string(before) + " " + std::to_string(peak_rss_bytes());
  });
  const std::string merge_only = in_child([&] {
    const std::uint64_t before = rss_bytes();
    reset_peak_rss();
    auto merge = L0Merge::collect(tables, root, n);
    if (!merge || !merge->write(root / "L1-000000000000.sst")) std::_Exit(1);
    return std::to_string(peak_rss_bytes() - before);
  });
  const std::string r2 = in_child([&] {
    const CompactionFigures f = compact_reopened(root / "b", n);
    return std::to_string(f.before) + " " + std::to_string(f.peak) + " " +
           std::to_string(f.anon_before) + " " + std::to_string(f.anon_peak) + " " +
           std::to_string(f.file_peak);
  });
  unsigned long long old_before, old_peak, before, compaction_peak, anon_before, anon_peak,
      file_peak;
  std::sscanf(old_merge.c_str(), "%llu %llu", &old_before, &old_peak);
  std::sscanf(r2.c_str(), "%llu %llu %llu %llu %llu", &before, &compaction_peak, &anon_before,
              &anon_peak, &file_peak);
  std::printf("  one compaction of %zu level-0 files (%.0f MiB): RSS before %.0f MiB, peak %.0f MiB "
              "= %.2fx the writer's RSS (bound 1.5x); growth %.0f MiB\n",
              tables.size(), mib(table_bytes), mib(before), mib(compaction_peak),
              static_cast<double>(compaction_peak) / writer, mib(compaction_peak - before));
  std::printf("    sampled during it: anonymous %.0f MiB before, peak %.0f MiB; file-backed peak "
              "%.0f MiB\n",
              mib(anon_before), mib(anon_peak), mib(file_peak));
  const double streaming = std::strtod(merge_only.c_str(), nullptr);
  std::printf("  the same files merged outside an engine: streaming merge growth %.0f MiB (%.0f B "
              "per record); in-memory merge (old compaction) growth %.0f MiB; streaming / "
              "in-memory %.3f\n",
              mib(static_cast<std::uint64_t>(streaming)), streaming / static_cast<double>(n),
              mib(old_peak - old_before), streaming / static_cast<double>(old_peak - old_before));
  fs::remove_all(root);
}

// The calling thread's CPU time, in seconds.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What one quarter of the rate run's writes cost the writer.
struct Quarter {
  double wall_s = 0, cpu_s = 0;
  double stalled_s = 0;     // wall time of the writes that took over 1 ms
  std::uint64_t stalls = 0;  // how many writes took over 1 ms
  std::uint64_t holds = 0;   // writes that waited for the log's collection
  std::uint64_t flushes = 0;
  std::size_t l0_at_end = 0, l1_at_end = 0;
};

// One rate run (see the top of the file); returns the wall seconds of its
// first and of its last quarter.
std::pair<double, double> rate_run(const fs::path& root, std::uint64_t n) {
  fs::remove_all(root);
  double first_s = 0, last_s = 0;
  {
    auto empty = open_or_die(root / "empty", {}, /*auto_embed=*/false);
    const std::uint64_t base = rss_bytes();
    std::atomic<std::uint64_t> holds{0};
    EngineOptions options;
    options.log_hold_hook = [&holds] { holds.fetch_add(1, std::memory_order_relaxed); };
    auto e = open_or_die(root / "a", options, /*auto_embed=*/false);
    const auto t0 = Clock::now();
    // Quarters: at a million records each spans about two flushes (a
    // memtable holds some 120,000 of these records), so both ends pay for
    // flushing alike.
    const std::uint64_t window = n / 4;
    std::vector<Quarter> quarters(4);
    for (std::size_t q = 0; q < 4; ++q) {
      Quarter& out = quarters[q];
      const std::uint64_t holds0 = holds.load(), flushes0 = e->stats().sstable_flushes.get();
      const double cpu0 = thread_cpu_seconds();
      const auto q0 = Clock::now();
      if (std::getenv("HALVANE_BENCH_VERBOSE")) {
        // CLOCK_MONOTONIC, as `perf record -k CLOCK_MONOTONIC` stamps its
        // samples: slices a profile of the run into the quarters.
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        std::fprintf(stderr, "  quarter %zu starts at %ld.%09ld\n", q + 1,
                     static_cast<long>(ts.tv_sec), static_cast<long>(ts.tv_nsec));
      }
      for (std::uint64_t i = q * window; i < (q + 1) * window; ++i) {
        const auto w0 = Clock::now();
        if (!e->write_auto(record(i))) std::_Exit(1);
        const double took = seconds_since(w0);
        if (took > 1e-3) {
          ++out.stalls;
          out.stalled_s += took;
        }
      }
      out.wall_s = seconds_since(q0);
      out.cpu_s = thread_cpu_seconds() - cpu0;
      out.holds = holds.load() - holds0;
      out.flushes = e->stats().sstable_flushes.get() - flushes0;
      out.l0_at_end = e->manifest().l0().size();
      out.l1_at_end = e->manifest().l1().size();
    }
    if (std::getenv("HALVANE_BENCH_VERBOSE")) {
      timespec ts{};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      std::fprintf(stderr, "  writes end at %ld.%09ld\n", static_cast<long>(ts.tv_sec),
                   static_cast<long>(ts.tv_nsec));
    }
    const double total_s = seconds_since(t0);
    const std::uint64_t writer = rss_bytes();
    const double first = static_cast<double>(window) / quarters.front().wall_s;
    const double last = static_cast<double>(window) / quarters.back().wall_s;
    std::printf("  %.1f s (flushes %llu, level-1 files %zu); first quarter %.0f/s, last quarter "
                "%.0f/s, last/first %.2f (bound 0.90)\n",
                total_s, static_cast<unsigned long long>(e->stats().sstable_flushes.get()),
                e->manifest().l1().size(), first, last, last / first);
    std::printf("  quarter  writes/s  writer CPU us/write  off-CPU us/write  writes >1ms (s)  "
                "log holds  flushes  L0/L1 at end\n");
    for (std::size_t q = 0; q < 4; ++q) {
      const Quarter& x = quarters[q];
      const double per = 1e6 / static_cast<double>(window);
      std::printf("  %7zu  %8.0f  %19.2f  %16.2f  %6llu (%5.2f)  %9llu  %7llu  %zu/%zu\n", q + 1,
                  static_cast<double>(window) / x.wall_s, x.cpu_s * per,
                  (x.wall_s - x.cpu_s) * per, static_cast<unsigned long long>(x.stalls),
                  x.stalled_s, static_cast<unsigned long long>(x.holds),
                  static_cast<unsigned long long>(x.flushes), x.l0_at_end, x.l1_at_end);
    }
    const double above = writer > base ? static_cast<double>(writer - base) : 0.0;
    std::printf("  memory above an empty store at the end of the writes: %.0f MiB = %.0f B per "
                "record (bound 1024)\n",
                mib(static_cast<std::uint64_t>(above)), above / static_cast<double>(n));
    first_s = quarters.front().wall_s;
    last_s = quarters.back().wall_s;
  }
  fs::remove_all(root);
  return {first_s, last_s};
}

void rate(const fs::path& root, std::uint64_t n) {
  const char* env = std::getenv("HALVANE_BENCH_RATE_RUNS");
  const int runs = std::max(1, env ? std::atoi(env) : 5);
  std::vector<double> ratios;
  double first_total = 0, last_total = 0;
  for (int run = 1; run <= runs; ++run) {
    std::printf("rate, n=%llu, run %d of %d\n", static_cast<unsigned long long>(n), run, runs);
    std::pair<double, double> q;
    if (runs == 1) {
      q = rate_run(root, n);
    } else {
      const std::string out = in_child([&] {
        const auto [first, last] = rate_run(root, n);
        std::fflush(stdout);
        return std::to_string(first) + " " + std::to_string(last);
      });
      if (std::sscanf(out.c_str(), "%lf %lf", &q.first, &q.second) != 2) std::exit(1);
    }
    ratios.push_back(q.first / q.second);
    first_total += q.first;
    last_total += q.second;
  }
  if (runs == 1) return;
  std::string each;
  for (double r : ratios) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2f", r);
    each += (each.empty() ? "" : ", ") + std::string(buf);
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = runs % 2 ? ratios[runs / 2] : (ratios[runs / 2 - 1] + ratios[runs / 2]) / 2;
  std::printf("  write rate at %llu records, last quarter / first quarter: %s; median %.2f (bound "
              "0.90), all runs' quarters pooled %.2f\n",
              static_cast<unsigned long long>(n), each.c_str(), median, first_total / last_total);
}

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (const auto& f : fs::recursive_directory_iterator(dir, ec))
    if (f.is_regular_file()) n += f.file_size();
  return n;
}

std::atomic<std::uint64_t> next_record{0};

[[noreturn]] void crash_child(const fs::path& dir, unsigned seed) {
  const auto born = Clock::now();
  auto e = open_or_die(dir, {}, /*auto_embed=*/false);
  if (std::getenv("HALVANE_BENCH_VERBOSE")) {
    std::fprintf(stderr, "      open %.2f s, %llu records\n", seconds_since(born),
                 static_cast<unsigned long long>(e->total_records()));
    std::thread([e, born, dir, seed] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::fprintf(stderr, "      %.1f s: flushes %llu, rotations %llu, writes %llu, log %.0f MiB\n",
                     seconds_since(born),
                     static_cast<unsigned long long>(e->stats().sstable_flushes.get()),
                     static_cast<unsigned long long>(e->stats().rotations_total.get()),
                     static_cast<unsigned long long>(next_record.load() - (static_cast<std::uint64_t>(seed) << 32)),
                     mib(tree_bytes(dir / WalManager::kDirName)));
      }
    }).detach();
  }
  next_record = static_cast<std::uint64_t>(seed) << 32;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (;;) (void)e->write_auto(record(next_record.fetch_add(1)));
    });
  }
  std::mt19937 rng(seed);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 2800));
    (void)e->drain();
  }
}

void crashloop(const fs::path& root, double seconds) {
  fs::remove_all(root);
  const fs::path dir = root / "data";
  std::printf("crashloop: 4 writer threads, drain at random, SIGKILL after 1-6 s, for %.0f s\n",
              seconds);
  std::mt19937 rng(42);
  const auto t0 = Clock::now();
  int kills = 0;
  std::uint64_t max_log = 0;
  while (seconds_since(t0) < seconds) {
    const unsigned seed = static_cast<unsigned>(rng());
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) crash_child(dir, seed);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + rng() % 5000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ++kills;
    max_log = std::max(max_log, tree_bytes(dir / WalManager::kDirName));
    if (std::getenv("HALVANE_BENCH_VERBOSE")) {
      std::size_t tables = 0;
      std::error_code ec;
      for (const auto& f : fs::directory_iterator(dir / "sstables", ec))
        tables += f.path().extension() == ".sst";
      std::printf("    kill %d at %.0f s: log %.0f MiB, %zu table files\n", kills, seconds_since(t0),
                  mib(tree_bytes(dir / WalManager::kDirName)), tables);
    }
  }
  const std::uint64_t log = tree_bytes(dir / WalManager::kDirName);
  auto temporaries = [&] {
    std::vector<std::string> found;
    for (const auto& f : fs::recursive_directory_iterator(dir)) {
      const std::string name = f.path().filename().string();
      if (f.is_regular_file() && (name.ends_with(".tmp") || name.starts_with("scratch-")))
        found.push_back(f.path().lexically_relative(dir).string());
    }
    return found;
  };
  const std::vector<std::string> temporary = temporaries();
  std::size_t l0 = 0, l1 = 0;
  for (const auto& f : fs::directory_iterator(dir / "sstables")) {
    const std::string name = f.path().filename().string();
    if (name.rfind("L0-", 0) == 0) ++l0;
    if (name.rfind("L1-", 0) == 0) ++l1;
  }
  std::printf("  %d kills in %.0f s; log now %.0f MiB (largest seen %.0f MiB; bound 512 MiB): %s\n",
              kills, seconds_since(t0), mib(log), mib(max_log),
              log <= (512ull << 20) ? "within" : "OVER");
  std::printf("  table files: %zu level-0, %zu level-1; checkpoint.json %s\n", l0, l1,
              fs::exists(dir / "checkpoint.json") ? "present" : "absent");
  std::printf("  temporary files after the last kill: %zu", temporary.size());
  for (const std::string& t : temporary) std::printf(" %s", t.c_str());
  std::printf("\n");
  const std::string opened = in_child([&] {
    const auto t = Clock::now();
    auto e = open_or_die(dir, {}, /*auto_embed=*/false);
    char out[128];
    std::snprintf(out, sizeof out, "%.2f %llu %.0f", seconds_since(t),
                  static_cast<unsigned long long>(e->total_records()), mib(rss_bytes()));
    return std::string(out);
  });
  std::printf("  next open (s, records, RSS MiB): %s; temporary files after it: %zu\n",
              opened.c_str(), temporaries().size());
  fs::remove_all(root);
}

// One compaction of n records held at level 0, in this process (so that a
// heap profiler run on `compaction_bench compact N` sees it). The level-0
// store is made once, in a child, and kept for later runs; each run compacts
// a copy of it.
void compact_only(std::uint64_t n) {
  const fs::path kept = fs::temp_directory_path() / ("halvane-compact-l0-" + std::to_string(n));
  if (!fs::exists(kept / "done")) {
    fs::remove_all(kept);
    write_held_at_level0(kept / "store", n);
    std::ofstream(kept / "done") << "1";
  }
  const fs::path work = kept / "work";
  fs::remove_all(work);
  fs::copy(kept / "store", work, fs::copy_options::recursive);
  const CompactionFigures f = compact_reopened(work, n);
  std::printf("compact, n=%llu: %.2f s; RSS before %.0f MiB, peak %.0f MiB, growth %.0f MiB; "
              "anonymous %.0f MiB before, peak %.0f MiB; file-backed peak %.0f MiB; after %.0f MiB\n",
              static_cast<unsigned long long>(n), f.seconds, mib(f.before), mib(f.peak),
              mib(f.peak - f.before), mib(f.anon_before), mib(f.anon_peak), mib(f.file_peak),
              mib(f.after));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> sizes, rate_sizes;
  double seconds = -1;
  bool want_memory = argc < 2, want_crash = argc < 2, want_rate = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "memory" || a == "rate") {
      (a == "memory" ? want_memory : want_rate) = true;
      std::vector<std::uint64_t>& into = a == "memory" ? sizes : rate_sizes;
      while (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0])))
        into.push_back(std::strtoull(argv[++i], nullptr, 10));
    } else if (a == "compact") {
      const std::uint64_t n = i + 1 < argc ? std::strtoull(argv[++i], nullptr, 10) : 1'000'000;
      compact_only(n);
      return 0;
    } else if (a == "crashloop") {
      want_crash = true;
      if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0])))
        seconds = std::atof(argv[++i]);
    }
  }
  if (sizes.empty()) sizes = {300'000, 1'000'000};
  if (rate_sizes.empty()) rate_sizes = {1'000'000};
  if (argc < 2) want_rate = true;
  if (seconds < 0) seconds = 150;
  const fs::path root =
      fs::temp_directory_path() / ("halvane-compaction-bench-" + std::to_string(::getpid()));
  if (want_memory)
    for (std::uint64_t n : sizes) memory(root, n);
  if (want_rate)
    for (std::uint64_t n : rate_sizes) rate(root, n);
  if (want_crash) crashloop(root, seconds);
  return 0;
}
