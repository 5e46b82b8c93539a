// Rolling back to a named snapshot, against soft-deleting the same records
// one by one, on one thread each.
//
//   rollback_bench [sizes...]   (default 10000 100000 1000000)
//
// Per size n: one record of the tenant before the snapshot, n after it, in a
// store opened with embedding "none".
//  - table files: the n records are drained into table files, as a store
//    that ran for a while holds them; the data directory is copied, and each
//    copy opened afresh: on one the rollback runs, on the other `soft_delete`
//    of each of the n ids, in the order they were written.
//  - memtables (sizes up to 100,000): the same on two stores whose
//    memtables are not rotated, so that they keep every record in memory
//    (printed: where the records are before the rollback).
// Printed: microseconds per record for both and their ratio (target: the
// rollback no slower, ratio <= 1); at the end, the rollback's time per record
// at the largest size over that at the smallest (target: within 2x).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_engine.h"
#include "bench_records.h"
#include "bench_util.h"

using namespace halvane;
namespace fs = std::filesystem;
using namespace halvane::bench;

namespace {

const TenantId kTenant("acme");
constexpr std::uint64_t kMemtableMost = 100'000;

struct Store {
  std::shared_ptr<StorageEngine> engine;
  std::string snapshot_id;
  std::vector<EventId> later;  // the records written after the snapshot
};

void die(const char* what, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", what, message.c_str());
  std::_Exit(1);
}

// A store opened with embedding "none"; `in_memory`: its memtables are
// never rotated (room for every record, no log-driven rotation).
std::shared_ptr<StorageEngine> open_store(const fs::path& dir, bool in_memory) {
  if (!in_memory) return open_or_die(dir, {}, /*auto_embed=*/false);
  OrviConfig cfg = OrviConfig::for_data_dir(dir.string(), /*auto_embed=*/false);
  cfg.memtable_size_bytes = 4ull << 30;
  cfg.wal_rotation_bytes = 0;
  auto e = StorageEngine::open(cfg);
  if (!e) die("open", e.error().message());
  return *e;
}

// One record, a snapshot, then n records written by `threads` writers.
Store fill(const fs::path& dir, std::uint64_t n, unsigned threads, bool in_memory) {
  Store s;
  s.engine = open_store(dir, in_memory);
  StorageEngine& e = *s.engine;
  if (auto w = e.write_auto(note_record(0, kTenant)); !w) die("write", w.error().message());
  auto id = e.create_snapshot(kTenant, "before", std::nullopt);
  if (!id) die("create_snapshot", id.error().message());
  s.snapshot_id = *id;
  std::vector<std::vector<EventId>> ids(threads);
  std::vector<std::thread> writers;
  for (unsigned t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (std::uint64_t i = t; i < n; i += threads) {
        auto w = e.write_auto(note_record(i + 1, kTenant));
        if (!w) die("write", w.error().message());
        ids[t].push_back(*w);
      }
    });
  }
  for (auto& w : writers) w.join();
  for (auto& part : ids) s.later.insert(s.later.end(), part.begin(), part.end());
  e.wait_for_background_flush();
  return s;
}

double time_rollback(StorageEngine& e, const std::string& snapshot_id, std::uint64_t n) {
  const auto t0 = Clock::now();
  auto deleted = e.rollback_to_snapshot(snapshot_id);
  const double s = seconds_since(t0);
  if (!deleted) die("rollback", deleted.error().message());
  if (*deleted != n) {
    std::fprintf(stderr, "rollback deleted %llu of %llu\n", static_cast<unsigned long long>(*deleted),
                 static_cast<unsigned long long>(n));
    std::_Exit(1);
  }
  return s;
}

double time_one_by_one(StorageEngine& e, const std::vector<EventId>& ids) {
  const auto t0 = Clock::now();
  for (const EventId& id : ids) {
    if (auto d = e.soft_delete(id); !d) die("soft_delete", d.error().message());
  }
  return seconds_since(t0);
}

void report(const char* where, std::uint64_t n, double rollback_s, double single_s) {
  const double per_rollback = rollback_s * 1e6 / static_cast<double>(n);
  const double per_single = single_s * 1e6 / static_cast<double>(n);
  std::printf("%-11s n=%8llu  rollback %7.2f us/record (%7.2f s)  one by one %7.2f us/record  "
              "ratio %.2f (target <= 1)\n",
              where, static_cast<unsigned long long>(n), per_rollback, rollback_s, per_single,
              per_rollback / per_single);
  std::fflush(stdout);
}

// Microseconds per record of the rollback.
double table_case(const fs::path& root, std::uint64_t n) {
  const fs::path base = root / "base", a = root / "a", b = root / "b";
  std::vector<EventId> ids;
  std::string snapshot_id;
  {
    Store s = fill(base, n, 4, /*in_memory=*/false);
    if (auto d = s.engine->drain(); !d) die("drain", d.error().message());
    ids = std::move(s.later);
    snapshot_id = s.snapshot_id;
  }
  fs::copy(base, a, fs::copy_options::recursive);
  fs::copy(base, b, fs::copy_options::recursive);
  fs::remove_all(base);
  double rollback_s = 0, single_s = 0;
  {
    auto e = open_or_die(a, {}, /*auto_embed=*/false);
    rollback_s = time_rollback(*e, snapshot_id, n);
  }
  fs::remove_all(a);
  {
    auto e = open_or_die(b, {}, /*auto_embed=*/false);
    single_s = time_one_by_one(*e, ids);
  }
  fs::remove_all(b);
  report("table files", n, rollback_s, single_s);
  return rollback_s * 1e6 / static_cast<double>(n);
}

void memtable_case(const fs::path& root, std::uint64_t n) {
  double rollback_s = 0, single_s = 0;
  {
    Store s = fill(root / "a", n, 4, /*in_memory=*/true);
    std::printf("memtables   n=%8llu  records in memtables %llu, in table files %llu\n",
                static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(s.engine->total_memory_records()),
                static_cast<unsigned long long>(s.engine->sstable_record_count()));
    rollback_s = time_rollback(*s.engine, s.snapshot_id, n);
  }
  {
    Store s = fill(root / "b", n, 4, /*in_memory=*/true);
    single_s = time_one_by_one(*s.engine, s.later);
  }
  fs::remove_all(root / "a");
  fs::remove_all(root / "b");
  report("memtables", n, rollback_s, single_s);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10'000, 100'000, 1'000'000};
  const fs::path root = fs::temp_directory_path() / ("rollback_bench_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);

  std::vector<std::pair<std::uint64_t, double>> per_record;
  for (std::uint64_t n : sizes) per_record.emplace_back(n, table_case(root, n));
  for (std::uint64_t n : sizes) {
    if (n <= kMemtableMost) memtable_case(root, n);
  }
  if (per_record.size() > 1) {
    const auto [small_n, small] = *std::min_element(per_record.begin(), per_record.end());
    const auto [large_n, large] = *std::max_element(per_record.begin(), per_record.end());
    std::printf("rollback per record at %llu over at %llu (table files): %.2f (target <= 2)\n",
                static_cast<unsigned long long>(large_n), static_cast<unsigned long long>(small_n),
                large / small);
  }
  fs::remove_all(root);
  return 0;
}
