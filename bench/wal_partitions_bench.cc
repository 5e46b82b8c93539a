// The log with many partitions (one per tenant and scope): the first append
// of a new partition, a second append to each, sync() with every partition
// idle but one, collection, and reopening, against the baseline of the same
// calls on a single partition measured in the same run. Prints the
// descriptors the process holds after each phase.
//
//   wal_partitions_bench [partitions] [payload_bytes]   (defaults 20000, 200)
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "support/open_fds.h"
#include "core/record.h"
#include "wal/manager.h"

namespace fs = std::filesystem;
using namespace halvane;
using namespace halvane::bench;

namespace {

using test::open_fds;

WalEntry entry(const std::string& tenant, std::uint64_t n, const std::string& text) {
  WalEntry e;
  e.timestamp = HybridTimestamp{1'700'000'000'000 + n, 0};
  e.event_id = EventId::random_v4();
  e.tenant_id = TenantId(tenant);
  e.scope = MemoryScope::User;
  e.operation = WalOperation::Insert;
  e.data.assign(text.begin(), text.end());
  return e;
}

// Bytes of the heap in use.
std::size_t heap_bytes() { return mallinfo2().uordblks; }

std::string tenant_name(std::size_t i) { return "t" + std::to_string(i); }

struct Phase {
  std::vector<double> us;  // one per call
  double median() const { return percentile(us, 0.5); }
};

void die(const OrviError& e, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t partitions = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  const std::size_t payload = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  const std::string text(payload, 'm');
  const fs::path root = fs::temp_directory_path() / ("wal_partitions_bench." + std::to_string(::getpid()));
  fs::remove_all(root);
  const std::size_t fds_at_start = open_fds();

  // Baseline: the same number of appends to one partition.
  Phase one;
  {
    auto wal = WalManager::open(root / "one", std::nullopt);
    if (!wal) die(wal.error(), "open");
    for (std::size_t i = 0; i < partitions; ++i) {
      const auto t0 = Clock::now();
      if (auto r = (*wal)->append(entry("solo", i, text)); !r) die(r.error(), "append");
      one.us.push_back(ms_since(t0) * 1000);
    }
    const auto t0 = Clock::now();
    if (auto r = (*wal)->sync(); !r) die(r.error(), "sync");
    std::printf("single partition: append median %.2f us; sync %.2f ms\n", one.median(),
                ms_since(t0));
  }

  Phase first;
  Phase second;
  double sync_busy_ms = 0;
  double sync_one_ms = 0;
  {
    auto wal = WalManager::open(root / "many", std::nullopt);
    if (!wal) die(wal.error(), "open");
    const std::size_t heap_before = heap_bytes();
    const auto t_first = Clock::now();
    for (std::size_t i = 0; i < partitions; ++i) {
      const auto t0 = Clock::now();
      if (auto r = (*wal)->append(entry(tenant_name(i), i, text)); !r) die(r.error(), "append");
      first.us.push_back(ms_since(t0) * 1000);
    }
    const double first_s = seconds_since(t_first);
    std::printf("%zu partitions: first appends %.2f s (median %.2f us), fds %zu, heap %.0f B per partition\n",
                partitions, first_s, first.median(), open_fds() - fds_at_start,
                static_cast<double>(heap_bytes() - heap_before) / static_cast<double>(partitions));
    auto t0 = Clock::now();
    if (auto r = (*wal)->sync(); !r) die(r.error(), "sync");
    std::printf("sync of %zu partitions with unsynced appends: %.2f ms\n", partitions,
                ms_since(t0));
    for (std::size_t i = 0; i < partitions; ++i) {
      const auto t1 = Clock::now();
      if (auto r = (*wal)->append(entry(tenant_name(i), partitions + i, text)); !r)
        die(r.error(), "append");
      second.us.push_back(ms_since(t1) * 1000);
    }
    if (auto r = (*wal)->sync(); !r) die(r.error(), "sync");
    // One busy partition among idle ones, against the same on a store of one.
    if (auto r = (*wal)->append(entry(tenant_name(0), 3 * partitions, text)); !r)
      die(r.error(), "append");
    t0 = Clock::now();
    if (auto r = (*wal)->sync(); !r) die(r.error(), "sync");
    sync_busy_ms = ms_since(t0);
    t0 = Clock::now();
    if (auto r = (*wal)->gc_segments_before(HybridTimestamp{1, 0}); !r) die(r.error(), "gc");
    std::printf("collection pass with nothing to collect: %.2f ms\n", ms_since(t0));
    std::printf("fds held by the log: %zu\n", open_fds() - fds_at_start);
  }
  {
    auto wal = WalManager::open(root / "one", std::nullopt);
    if (!wal) die(wal.error(), "open");
    if (auto r = (*wal)->append(entry("solo", 5 * partitions, text)); !r) die(r.error(), "append");
    const auto t0 = Clock::now();
    if (auto r = (*wal)->sync(); !r) die(r.error(), "sync");
    sync_one_ms = ms_since(t0);
  }
  std::printf("first append median %.2f us, second %.2f us: first/second %.2fx; second/single %.2fx\n",
              first.median(), second.median(), first.median() / second.median(),
              second.median() / one.median());
  std::printf("sync, one busy among %zu: %.3f ms; one partition alone: %.3f ms (%.2fx)\n",
              partitions, sync_busy_ms, sync_one_ms, sync_busy_ms / sync_one_ms);
  {
    const std::size_t heap_before = heap_bytes();
    const auto t0 = Clock::now();
    auto wal = WalManager::open(root / "many", std::nullopt);
    if (!wal) die(wal.error(), "reopen");
    const double open_ms = ms_since(t0);
    // What the opening keeps for the recovery's replay is handed over below.
    for (std::size_t i = 0; i < partitions; ++i) {
      (void)(*wal)->partition({tenant_name(i), MemoryScope::User})->read_all();
    }
    std::printf("reopened partitions: heap %.0f B per partition (idle, no file open)\n",
                static_cast<double>(heap_bytes() - heap_before) / static_cast<double>(partitions));
    auto replayed = (*wal)->replay_all();
    if (!replayed) die(replayed.error(), "replay");
    std::printf("reopen of %zu partitions: %.1f ms (+ replay of %zu entries), fds %zu\n",
                partitions, open_ms, replayed->size(), open_fds() - fds_at_start);
  }
  // What a drain does to the log once the tables hold every entry: seal the
  // active segments and collect them; then the log is closed at once, as a
  // process that exits after its drain, and opened again.
  const HybridTimestamp mark{1'700'000'000'000 + 10 * partitions, 0};
  auto drain_log = [&](const fs::path& dir, double& seal_ms, double& gc_ms, std::size_t& left) {
    auto wal = WalManager::open(dir, std::nullopt);
    if (!wal) die(wal.error(), "open");
    (void)(*wal)->replay_all();
    // A drain syncs the log first: what the opening found counts as unsynced.
    if (auto r = (*wal)->sync(); !r) die(r.error(), "sync");
    auto t0 = Clock::now();
    if (auto r = (*wal)->seal_segments_at_or_below(mark); !r) die(r.error(), "seal");
    seal_ms = ms_since(t0);
    t0 = Clock::now();
    if (auto r = (*wal)->gc_segments_before(mark); !r) die(r.error(), "gc");
    gc_ms = ms_since(t0);
    left = (*wal)->pending_removals();
  };
  double seal_many = 0, gc_many = 0, seal_one = 0, gc_one = 0;
  std::size_t left_many = 0, left_one = 0;
  drain_log(root / "one", seal_one, gc_one, left_one);
  drain_log(root / "many", seal_many, gc_many, left_many);
  std::printf("drain's seal + collection: %zu partitions %.1f + %.1f ms, one partition %.2f + %.2f ms "
              "(%.2fx); %zu segments left to the background remover at the close\n",
              partitions, seal_many, gc_many, seal_one, gc_one,
              (seal_many + gc_many) / std::max(seal_one + gc_one, 1e-3), left_many);
  {
    const auto t0 = Clock::now();
    auto wal = WalManager::open(root / "many", std::nullopt);
    if (!wal) die(wal.error(), "reopen");
    const double open_ms = ms_since(t0);
    auto t1 = Clock::now();
    auto replayed = (*wal)->replay_all();
    if (!replayed) die(replayed.error(), "replay");
    const double replay_ms = ms_since(t1);
    t1 = Clock::now();
    const std::size_t sealed = (*wal)->seal_found_at_or_below(mark);
    if (auto r = (*wal)->gc_segments_before(mark); !r) die(r.error(), "gc");
    const double collect_ms = ms_since(t1);
    t1 = Clock::now();
    (*wal)->wait_for_removals();
    std::printf("reopen with %zu segments left over: open %.1f ms, replay %.1f ms (%zu entries), "
                "seal + collect %.1f ms (%zu sealed); background removal %.2f s\n",
                left_many, open_ms, replay_ms, replayed->size(), collect_ms, sealed,
                seconds_since(t1));
  }
  fs::remove_all(root);
  return 0;
}
