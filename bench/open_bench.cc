// Opening and growth: open time against record count, with the snapshots of a
// drain, without them (everything rebuilt from the table files) and after a
// crash (no drain: the unflushed part replayed from the log); write latency
// across rotations and compactions; memory after the writes.
//
// Usage: open_bench [sizes...]   (default: 10000 100000 1000000)
// The baseline of each open is the plain decoding of every table file of the
// store (SstReader::open), the least work any open must do.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/record.h"
#include "storage/checkpoint.h"
#include "storage/engine.h"

using namespace halvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::uint64_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

CausalRecord record(int i, const std::vector<EventId>& recent) {
  JsonObject o;
  o.insert_or_assign("note", JsonValue("observation " + std::to_string(i) +
                                       ": the build finished and the tests passed"));
  o.insert_or_assign("step", JsonValue(i));
  CausalRecord r = CausalRecord::make_new(TenantId("t" + std::to_string(i % 4)), MemoryScope::User,
                                          MemoryType::Session, JsonValue(std::move(o)));
  r.tags = {"build", "step-" + std::to_string(i % 50)};
  if (!recent.empty() && i % 3 == 0) r.caused_by = {recent[static_cast<std::size_t>(i) % recent.size()]};
  return r;
}

std::shared_ptr<StorageEngine> open_or_die(const fs::path& dir, double* ms = nullptr) {
  OrviConfig cfg;
  cfg.data_dir = dir.string();
  auto t0 = Clock::now();
  auto e = StorageEngine::open(cfg);
  if (ms) *ms = ms_since(t0);
  if (!e) {
    std::fprintf(stderr, "open: %s\n", e.error().message().c_str());
    std::exit(1);
  }
  return *e;
}

double decode_all_tables(const fs::path& dir) {
  auto t0 = Clock::now();
  for (const auto& entry : fs::directory_iterator(dir / "sstables")) {
    if (entry.path().extension() != ".sst") continue;
    if (!SstReader::open(entry.path())) std::exit(1);
  }
  return ms_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  const fs::path root = fs::temp_directory_path() / ("halvane-open-bench-" + std::to_string(::getpid()));

  std::printf("open_bench: records of 4 tenants, a third with a causal parent\n");
  for (int n : sizes) {
    fs::remove_all(root);
    const fs::path dir = root / "data";
    const std::uint64_t rss0 = rss_bytes();

    // Write n records, timing each write.
    std::vector<double> us;
    us.reserve(n);
    {
      auto engine = open_or_die(dir);
      std::vector<EventId> recent;
      for (int i = 0; i < n; ++i) {
        auto t = Clock::now();
        auto id = engine->write_auto(record(i, recent));
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
        if (!id) return 1;
        if (recent.size() < 64) recent.push_back(*id); else recent[i % 64] = *id;
      }
      std::sort(us.begin(), us.end());
      const std::uint64_t rss = rss_bytes();
      std::printf("n=%d\n  writes: p50 %.1f us  p99 %.1f us  max %.1f ms  (rotations %llu, "
                  "flushes %llu, level-1 files %zu)\n",
                  n, us[us.size() / 2], us[us.size() * 99 / 100], us.back() / 1000,
                  static_cast<unsigned long long>(engine->stats().rotations_total.get()),
                  static_cast<unsigned long long>(engine->stats().sstable_flushes.get()),
                  engine->manifest().l1().size());
      std::printf("  memory after the writes: %.1f MiB resident (+%.1f MiB), memtables %.1f MiB\n",
                  rss / 1048576.0, (rss - std::min(rss, rss0)) / 1048576.0,
                  engine->total_memory_bytes() / 1048576.0);
      // Crash: dropped without drain; the memtables come back from the log.
    }
    double crash_ms = 0;
    { auto e = open_or_die(dir, &crash_ms); if (!e->drain()) return 1; }
    double snap_ms = 0, nosnap_ms = 0;
    std::uint64_t records = 0;
    { auto e = open_or_die(dir, &snap_ms); records = e->total_records(); }
    fs::remove(dir / "checkpoint.json");  // no snapshot is loaded now
    { auto e = open_or_die(dir, &nosnap_ms); }
    const double base_ms = decode_all_tables(dir);
    std::printf("  open: after a crash %.0f ms; after drain with snapshots %.0f ms; without "
                "snapshots %.0f ms (%llu records)\n",
                crash_ms, snap_ms, nosnap_ms, static_cast<unsigned long long>(records));
    std::printf("  baseline (decoding every table file): %.0f ms; open/baseline with snapshots "
                "%.2fx, without %.2fx\n",
                base_ms, snap_ms / base_ms, nosnap_ms / base_ms);
  }
  fs::remove_all(root);
  return 0;
}
