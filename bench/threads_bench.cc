// Engine writes from several threads, without Python: separates the engine's
// own contention from the interpreter lock that the Python benchmark adds.
//
// The records are those of bench/python_bench.py (a short JSON note, one
// tag, nothing embedded). Three runs on fresh engines, each measured in the
// same process: one thread; 8 threads on one tenant; 8 threads on 8 tenants.
// Rate and the latency of each write_auto call (p50, p99, p99.9). Ratios are
// against the single-thread run of the same invocation.
//
// Usage: threads_bench [records=200000] [rounds=2] [only=1|8x1|8x8]
// (`only` runs one of the three, for profiling; no ratios then.)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/record.h"
#include "engine/engine.h"

using namespace halvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// bench_record picks a topic with i % 10, so the modulus and the number of entries here must
// change together.
const char* const kTopics[] = {"deploy", "database migration", "billing", "user preference",
                               "incident", "onboarding", "latency", "pricing",
                               "security review", "release notes"};

// The text depends on i alone, so runs with the same count write the same texts: i = 23 gives
// topic 3, step 23 % 7 = 2 and code 23 % 3 = 2, that is "note 23 about user preference: step 2
// finished with code 2".
CausalRecord bench_record(int i, const std::string& tenant) {
  JsonObject o;
  o.insert_or_assign("agent", JsonValue("bench"));
  o.insert_or_assign("n", JsonValue(i));
  o.insert_or_assign("text", JsonValue("note " + std::to_string(i) + " about " +
                                       kTopics[i % 10] + ": step " + std::to_string(i % 7) +
                                       " finished with code " + std::to_string(i % 3)));
  CausalRecord r = CausalRecord::make_new(TenantId(tenant), MemoryScope::Workspace,
                                          MemoryType::Session, JsonValue(std::move(o)));
  r.tags = {"bench"};
  return r;
}

// The rate is in records per second, the percentiles in microseconds per write_auto call.
struct Run {
  double rate = 0;
  double p50 = 0, p99 = 0, p999 = 0;
};

// Builds all records before the clock starts, releases the writers together, then checks the
// engine's record count before reporting. An error ends the whole process, so no figures come from
// a partial run. n should be a multiple of threads, since the division below drops a remainder.
Run run_writes(const fs::path& dir, int n, int threads, int tenants) {
  OrviConfig cfg = OrviConfig::for_data_dir(dir.string(), /*auto_embed=*/false);
  auto opened = StorageEngine::open(cfg);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    std::exit(1);
  }
  std::shared_ptr<StorageEngine> engine = *opened;
  // Untimed writes under a tenant of their own, so the first measured calls do not meet a fresh
  // engine. They stay in the store, hence the + 1000 in the count check.
  for (int i = 0; i < 1000; ++i) (void)engine->write_auto(bench_record(i, "warm-up"));

  const int per = n / threads;
  std::vector<std::vector<CausalRecord>> records(threads);
  for (int t = 0; t < threads; ++t) {
    // With one tenant every thread gets bench-0; with 8 tenants and 8 threads each gets its own.
    const std::string tenant = "bench-" + std::to_string(t % tenants);
    records[t].reserve(per);
    // Numbers continue across threads: with per = 25000, thread 2 starts at 50000.
    for (int i = 0; i < per; ++i) records[t].push_back(bench_record(t * per + i, tenant));
  }
  std::vector<std::vector<double>> lat(threads);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // Reserved up front so that recording a sample does not reallocate between two writes. Each
    // thread touches only its own element of lat and records, which is why neither needs a lock.
    lat[t].reserve(per);
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them through the joins below.
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (CausalRecord& r : records[t]) {
        const auto s = Clock::now();
        if (auto id = engine->write_auto(std::move(r)); !id) {
          std::fprintf(stderr, "write: %s\n", id.error().message().c_str());
          std::exit(1);
        }
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  // Read once all threads are waiting, so their creation is not counted, and before go is set, so
  // no write can precede it.
  const auto t0 = Clock::now();
  go.store(true);
  for (std::thread& th : pool) th.join();
  // The time runs to the end of the slowest thread. The wait for the background flush comes after
  // it and does not lower the rate.
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  engine->wait_for_background_flush();
  if (engine->total_records() != static_cast<std::uint64_t>(per) * threads + 1000) {
    std::fprintf(stderr, "%d threads: %llu records stored, %d written\n", threads,
                 static_cast<unsigned long long>(engine->total_records()), per * threads + 1000);
    std::exit(1);
  }
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) {
    // The index is q times the sample count, rounded down and capped at the last element: 200000
    // samples put p50 at index 100000.
    return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))];
  };
  return Run{per * threads / secs, at(0.5), at(0.99), at(0.999)};
}

void line(const char* label, const Run& r, const Run& base) {
  std::printf("  %-26s %9.0f/s  p50 %6.1f us  p99 %7.1f us  p99.9 %8.1f us  ratio vs 1 thread %.2f\n",
              label, r.rate, r.p50, r.p99, r.p999, r.rate / base.rate);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  const std::string only = argc > 3 ? argv[3] : "";
  const fs::path root =
      fs::temp_directory_path() / ("halvane-threads-bench-" + std::to_string(::getpid()));
  std::printf("threads_bench: %d single-record writes per run, python_bench's records, "
              "nothing embedded (%u cores)\n", n - n % 8, std::thread::hardware_concurrency());
  for (int round = 1; round <= rounds; ++round) {
    fs::remove_all(root);
    fs::create_directories(root);
    if (!only.empty()) {
      // "8x1" matches neither comparison and so gets 8 threads and one tenant.
      const int threads = only == "1" ? 1 : 8;
      const Run r = run_writes(root / "only", n - n % 8, threads, only == "8x8" ? 8 : 1);
      std::printf(" run %d\n", round);
      line(only.c_str(), r, r);
      continue;
    }
    // n - n % 8 gives all three runs the same total and an even split over 8 threads: 200003
    // becomes 200000.
    const Run one = run_writes(root / "one", n - n % 8, 1, 1);
    const Run same = run_writes(root / "8x1", n - n % 8, 8, 1);
    const Run many = run_writes(root / "8x8", n - n % 8, 8, 8);
    std::printf(" run %d\n", round);
    line("1 thread", one, one);
    line("8 threads, 1 tenant", same, one);
    line("8 threads, 8 tenants", many, one);
  }
  fs::remove_all(root);
  return 0;
}
