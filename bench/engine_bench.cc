// Engine writes against SQLite, in the same run.
//
// Writes: single-record write_auto calls with the no-op embedder (each record
// embedded, chained, logged, stored, committed), against SQLite in WAL mode
// with synchronous=NORMAL, one transaction per row holding the same record
// JSON. Then point-get and scan latencies over the written store (memtables
// and table files). Then the same writes from 8 threads at once, one tenant
// each, against the single-thread rate of the same records.
//
// Usage: engine_bench [records=50000]
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/record.h"
#include "engine/engine.h"

using namespace halvane;
namespace fs = std::filesystem;
using namespace halvane::bench;

namespace {

struct Percentiles {
  double p50_us, p99_us;
};

Percentiles percentiles(const std::vector<double>& us) {
  return {percentile(us, 0.50), percentile(us, 0.99)};
}

// `text` true: the payload's "text" is embedded (by the no-op embedder: 384
// zeros); false: a "note" field, nothing to embed.
CausalRecord bench_record(int i, bool text = true, const char* tenant = "bench") {
  JsonObject o;
  o.insert_or_assign(text ? "text" : "note", JsonValue("agent observation number " + std::to_string(i) +
                                       ": the user prefers concise answers"));
  o.insert_or_assign("step", JsonValue(i));
  CausalRecord r = CausalRecord::make_new(TenantId(tenant), MemoryScope::User,
                                          MemoryType::Session, JsonValue(std::move(o)));
  r.tags = {"bench", "observation"};
  return r;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

struct WriteRun {
  std::shared_ptr<StorageEngine> engine;
  std::vector<EventId> ids;
  double engine_rate = 0, sqlite_rate = 0;
};

// n single-record writes into a fresh engine and into SQLite.
WriteRun run_writes(const fs::path& root, int n, bool text) {
  WriteRun run;
  std::vector<CausalRecord> records;
  records.reserve(n);
  for (int i = 0; i < n; ++i) records.push_back(bench_record(i, text));

  OrviConfig cfg;
  cfg.data_dir = (root / (text ? "engine-text" : "engine-note")).string();
  auto opened = StorageEngine::open(cfg);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    std::exit(1);
  }
  run.engine = *opened;
  run.ids.reserve(n);
  std::vector<double> write_us;
  write_us.reserve(n);
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    auto id = run.engine->write_auto(records[i]);
    write_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    if (!id) {
      std::fprintf(stderr, "write: %s\n", id.error().message().c_str());
      std::exit(1);
    }
    run.ids.push_back(*id);
  }
  const double engine_s = seconds_since(t0);
  // The flush a late rotation handed to the flusher thread finishes before
  // SQLite runs, so it does not compete with it (and is not timed here).
  const auto settle0 = Clock::now();
  run.engine->wait_for_background_flush();
  const double settle_s = seconds_since(settle0);

  // SQLite: the same record JSON per row, one transaction per row.
  std::vector<std::string> json;
  json.reserve(n);
  for (const EventId& id : run.ids) json.push_back(run.engine->get(id)->to_json());
  sqlite3* db = nullptr;
  const fs::path sqlite_path = root / (text ? "text.sqlite" : "note.sqlite");
  check(sqlite3_open(sqlite_path.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                         "CREATE TABLE records(id TEXT PRIMARY KEY, body TEXT NOT NULL);",
                     nullptr, nullptr, nullptr),
        db, "setup");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO records(id, body) VALUES(?, ?)", -1, &ins, nullptr),
        db, "prepare");
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    const std::string id = run.ids[i].to_string();
    sqlite3_bind_text(ins, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, json[i].data(), static_cast<int>(json[i].size()), SQLITE_STATIC);
    check(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  }
  const double sqlite_s = seconds_since(t0);
  sqlite3_finalize(ins);
  sqlite3_close(db);

  run.engine_rate = n / engine_s;
  run.sqlite_rate = n / sqlite_s;
  const Percentiles wp = percentiles(write_us);
  double slow_s = 0, max_us = 0;
  for (double us : write_us) {
    if (us > 1000) slow_s += us / 1e6;
    max_us = std::max(max_us, us);
  }
  std::printf("  %-34s engine %8.0f/s  sqlite %8.0f/s  ratio %.2fx  (%zu-byte records)\n",
              text ? "writes, text embedded (no-op, 384-d)" : "writes, nothing to embed",
              run.engine_rate, run.sqlite_rate, run.engine_rate / run.sqlite_rate, json[0].size());
  std::printf("      latency p50 %.1f us  p99 %.1f us  max %.0f us; %.2f s in writes over 1 ms"
              " (rotations %llu, flushes %llu; %.2f s of flushing left after the last write)\n",
              wp.p50_us, wp.p99_us, max_us, slow_s,
              static_cast<unsigned long long>(run.engine->stats().rotations_total.get()),
              static_cast<unsigned long long>(run.engine->stats().sstable_flushes.get()),
              settle_s);
  return run;
}

// n single-record writes (text embedded by the no-op embedder) into a fresh
// engine from `threads` threads, thread t writing tenant "bench-t"; writes/s.
double threaded_write_rate(const fs::path& root, int n, int threads) {
  OrviConfig cfg;
  cfg.data_dir = (root / ("engine-threads-" + std::to_string(threads))).string();
  auto opened = StorageEngine::open(cfg);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    std::exit(1);
  }
  std::shared_ptr<StorageEngine> engine = *opened;
  const int per = n / threads;
  std::vector<std::vector<CausalRecord>> records(threads);
  std::vector<std::string> tenants;
  for (int t = 0; t < threads; ++t) tenants.push_back("bench-" + std::to_string(t));
  for (int t = 0; t < threads; ++t) {
    records[t].reserve(per);
    for (int i = 0; i < per; ++i) {
      records[t].push_back(bench_record(t * per + i, true, tenants[t].c_str()));
    }
  }
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (CausalRecord& r : records[t]) {
        if (auto id = engine->write_auto(std::move(r)); !id) {
          std::fprintf(stderr, "write: %s\n", id.error().message().c_str());
          std::exit(1);
        }
      }
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const auto t0 = Clock::now();
  go.store(true);
  for (std::thread& th : pool) th.join();
  const double s = seconds_since(t0);
  engine->wait_for_background_flush();
  if (engine->total_records() != static_cast<std::uint64_t>(per) * threads) {
    std::fprintf(stderr, "threaded writes: %llu records stored, %d written\n",
                 static_cast<unsigned long long>(engine->total_records()), per * threads);
    std::exit(1);
  }
  return per * threads / s;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 50000;
  const fs::path root =
      fs::temp_directory_path() / ("halvane-engine-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);

  std::printf("engine_bench: %d single-record writes; sqlite: WAL, synchronous=NORMAL, one "
              "transaction per row, same record JSON\n", n);
  WriteRun note_run = run_writes(root, n, false);
  note_run.engine.reset();
  WriteRun run = run_writes(root, n, true);
  std::shared_ptr<StorageEngine> engine = run.engine;
  const std::vector<EventId>& ids = run.ids;

  // Reads: the written records in table files, newer ones in the memtable.
  if (!engine->drain()) return 1;
  for (int i = 0; i < std::min(n, 10000); ++i) {
    if (!engine->write_auto(bench_record(n + i))) return 1;
  }
  std::mt19937 rng(7);
  std::vector<double> get_us;
  for (int i = 0; i < 20000; ++i) {
    const EventId& id = ids[rng() % ids.size()];
    auto t = Clock::now();
    auto r = engine->get(id);
    get_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    if (!r) return 1;
  }
  std::vector<double> scan_us;
  for (int i = 0; i < 200; ++i) {
    auto t = Clock::now();
    auto r = engine->scan("bench", std::nullopt, std::nullopt, 50);
    scan_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    if (r.size() != 50) return 1;
  }
  const Percentiles gp = percentiles(get_us), sp = percentiles(scan_us);
  std::printf("  get(id)          p50 %8.1f us  p99 %8.1f us\n", gp.p50_us, gp.p99_us);
  std::printf("  scan(limit=50)   p50 %8.1f us  p99 %8.1f us\n", sp.p50_us, sp.p99_us);
  engine.reset();
  run.engine.reset();

  // Writes of different tenants from several threads, against one thread.
  const double one = threaded_write_rate(root, n, 1);
  const double eight = threaded_write_rate(root, n, 8);
  std::printf("  writes, 8 threads x 8 tenants      %8.0f/s  one thread %8.0f/s  ratio %.2fx"
              "  (%u cores)\n", eight, one, eight / one, std::thread::hardware_concurrency());
  const double worst = std::min(run.engine_rate / run.sqlite_rate,
                                note_run.engine_rate / note_run.sqlite_rate);
  std::printf("  target: engine writes >= 2x sqlite: %s (worst ratio %.2fx)\n",
              worst >= 2 ? "met" : "NOT met", worst);
  fs::remove_all(root);
  return 0;
}
