// Opening and memory at scale: a store of n records is written once per
// size, then reopened in fresh processes (so that nothing the writer
// allocated is counted): after a crash (no drain), after a drain (all CPUs
// and 2 CPUs), and after a drain without its snapshots. Memory is reported
// above an empty store opened in the same process, per record, while writing
// and after reopening.
//
// Usage: open_bench [sizes...]   (default: 300000 1000000)
// Baseline of each open: decoding every table file of the store whole
// (SstReader::open) on the same CPUs, the least work an open that builds
// records must do. Target: a drained reopen within 200 ms per 100,000
// records on 8 CPUs; memory within 1 KiB per record.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_engine.h"
#include "bench_records.h"
#include "bench_util.h"
#include "core/record.h"
#include "engine/engine_internal.h"

using namespace halvane;
namespace fs = std::filesystem;
using namespace halvane::bench;

namespace {

CausalRecord record(int i, const std::vector<EventId>& recent) {
  CausalRecord r = note_record(static_cast<std::uint64_t>(i), TenantId("t" + std::to_string(i % 4)));
  if (!recent.empty() && i % 3 == 0) r.caused_by = {recent[static_cast<std::size_t>(i) % recent.size()]};
  return r;
}

// Child: opens an empty store, then `dir`; prints "<open ms> <bytes above
// the empty store> <records> <first recall ms>".
int child_open(const fs::path& dir) {
  const fs::path empty = dir.parent_path() / ("empty-" + std::to_string(::getpid()));
  auto e0 = open_or_die(empty);
  const std::uint64_t rss_empty = rss_bytes();
  auto t0 = Clock::now();
  auto e = open_or_die(dir);
  const double ms = ms_since(t0);
  const std::uint64_t rss = rss_bytes();
  t0 = Clock::now();
  (void)e->recall("deployment staging latency", TenantId("t1"), 10, 4000, std::nullopt, true,
                  std::nullopt, std::nullopt, std::nullopt);
  const double recall_ms = ms_since(t0);
  std::printf("%.1f %llu %llu %.1f\n", ms,
              static_cast<unsigned long long>(rss > rss_empty ? rss - rss_empty : 0),
              static_cast<unsigned long long>(e->total_records()), recall_ms);
  e.reset();
  e0.reset();
  fs::remove_all(empty);
  return 0;
}

// Child: decodes every table file whole on every usable CPU; prints "<ms>".
int child_decode(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir / "sstables")) {
    if (entry.path().extension() == ".sst") files.push_back(entry.path());
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  const int threads = std::max(1, CPU_COUNT(&set));
  std::atomic<std::size_t> next{0};
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < files.size();) {
        if (!SstReader::open(files[i])) std::exit(1);
      }
    });
  }
  for (auto& t : pool) t.join();
  std::printf("%.1f\n", ms_since(t0));
  return 0;
}

// Runs this program in `mode` on `dir` in a child limited to `cpus` CPUs
// (0: all) and reads its line of figures.
std::vector<double> run_child(const char* self, const char* mode, const fs::path& dir, int cpus) {
  return run_child_numbers({self, mode, dir.string()}, cpus);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--open") == 0) return child_open(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--decode") == 0) return child_decode(argv[2]);
  const char* self = "/proc/self/exe";
  std::string self_path = fs::read_symlink(self).string();

  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {300000, 1000000};
  // HALVANE_OPEN_BENCH_DIR keeps the last store there (for profiling
  // `open_bench --open DIR/data`).
  const char* keep = std::getenv("HALVANE_OPEN_BENCH_DIR");
  const fs::path root = keep ? fs::path(keep)
                             : fs::temp_directory_path() /
                                   ("halvane-open-bench-" + std::to_string(::getpid()));

  std::printf("open_bench: records of 4 tenants, ~300-byte payloads, 2 tags, a third with a "
              "causal parent, no embeddings; %u CPUs\n",
              std::thread::hardware_concurrency());
  for (int n : sizes) {
    fs::remove_all(root);
    const fs::path dir = root / "data";
    fs::create_directories(root);

    // Write n records into a store opened next to an empty one.
    {
      auto empty = open_or_die(root / "empty");
      const std::uint64_t rss_empty = rss_bytes();
      auto engine = open_or_die(dir);
      std::vector<EventId> recent;
      auto t0 = Clock::now();
      for (int i = 0; i < n; ++i) {
        auto id = engine->write_auto(record(i, recent));
        if (!id) return 1;
        if (recent.size() < 64) recent.push_back(*id); else recent[i % 64] = *id;
      }
      const double write_s = ms_since(t0) / 1000;
      const std::uint64_t rss = rss_bytes();
      const double above = static_cast<double>(rss > rss_empty ? rss - rss_empty : 0);
      std::printf("n=%d\n  writes: %.1f s (flushes %llu, level-1 files %zu)\n", n, write_s,
                  static_cast<unsigned long long>(engine->stats().sstable_flushes.get()),
                  engine->manifest().l1().size());
      std::printf("  memory while writing: +%.1f MiB above an empty store = %.0f B/record "
                  "(target 1024: %.2fx)\n",
                  above / 1048576.0, above / n, above / n / 1024);
      // Crash: dropped without drain; the memtables come back from the log.
    }
    fs::remove_all(root / "empty");
    const auto crash = run_child(self_path.c_str(), "--open", dir, 0);
    { auto e = open_or_die(dir); if (!e->drain()) return 1; }

    std::uint64_t wal_bytes = 0;
    for (const auto& f : fs::recursive_directory_iterator(dir / "wal")) {
      if (f.is_regular_file()) wal_bytes += f.file_size();
    }
    std::printf("  log left by drain: %.1f MiB\n", wal_bytes / 1048576.0);
    // Each comparison twice, both printed.
    for (int round = 1; round <= 2; ++round) {
      const auto all = run_child(self_path.c_str(), "--open", dir, 0);
      const auto two = run_child(self_path.c_str(), "--open", dir, 2);
      const auto base_all = run_child(self_path.c_str(), "--decode", dir, 0);
      const auto base_two = run_child(self_path.c_str(), "--decode", dir, 2);
      const double per100k = all[0] / (n / 100000.0);
      std::printf("  [run %d] reopen after drain, all CPUs: %.0f ms = %.0f ms per 100k records "
                  "(target 200: %.2fx); baseline decode-all %.0f ms, ratio %.2fx\n",
                  round, all[0], per100k, per100k / 200, base_all[0], all[0] / base_all[0]);
      std::printf("  [run %d] reopen after drain, 2 CPUs:   %.0f ms = %.0f ms per 100k records; "
                  "baseline decode-all %.0f ms, ratio %.2fx\n",
                  round, two[0], two[0] / (n / 100000.0), base_two[0], two[0] / base_two[0]);
      std::printf("  [run %d] memory after reopening: +%.1f MiB above an empty store = %.0f "
                  "B/record (target 1024: %.2fx); first recall %.0f ms; records %.0f\n",
                  round, all[1] / 1048576.0, all[1] / n, all[1] / n / 1024, all[3], all[2]);
    }
    std::printf("  reopen after a crash (no drain): %.0f ms, +%.1f MiB\n", crash[0],
                crash[1] / 1048576.0);
    const fs::path cp = dir / "checkpoint.json";
    fs::copy_file(cp, root / "checkpoint.json.kept", fs::copy_options::overwrite_existing);
    fs::remove(cp);  // no snapshot is loaded now
    const auto nosnap = run_child(self_path.c_str(), "--open", dir, 0);
    fs::copy_file(root / "checkpoint.json.kept", cp);
    std::printf("  reopen without snapshots: %.0f ms, +%.1f MiB\n", nosnap[0],
                nosnap[1] / 1048576.0);
  }
  if (!keep) fs::remove_all(root);
  return 0;
}
