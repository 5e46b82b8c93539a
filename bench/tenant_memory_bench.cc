// Memory that follows the tenants in use. Two stores are written once, drained,
// then reopened in fresh processes (so that nothing the writer allocated is
// counted); each child first opens an empty store, the baseline every figure
// is measured against in the same process.
//
//  records: R records with ~300-byte payloads over T tenants (default 300,000
//    over 1,000). After the reopen: memory above the empty store, then after
//    one lexical recall of one tenant, after one recall of every tenant, and
//    the most while recalls keep moving across all tenants (three more
//    rounds). Target: at most 1 KiB per record plus the lexical text the
//    search cache keeps, and the most no higher than after the first round.
//  tenants: N tenants with one or two small records each (default 100,000).
//    After the reopen, one query (a scan of 100) and one recall per tenant:
//    memory above the empty store per tenant, and above the records' own (the
//    decoded text of the table files, what the point readers hold). Target:
//    at most 2 KiB per tenant above the records' own.
//
// Memory is reported twice: resident (VmRSS) and heap in use (mallinfo2's
// allocated bytes, which frees lower at once). Each child runs twice.
//
// Usage: tenant_memory_bench [records|tenants|both] [--records R] [--tenants T]
//                            [--many N] [--dir PATH] [--keep]
// HALVANE_SEARCH_CACHE_MB applies to the children as to any opening.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

constexpr const char* kQuery = "deployment staging latency";

std::uint64_t heap_bytes() {
  const struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

void raise_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlimit want = lim;
  want.rlim_cur = want.rlim_max;
  // Stores of many tenants may hold a descriptor per tenant.
  if (want.rlim_max < 1'100'000) {
    rlimit hard{1'100'000, 1'100'000};
    if (::setrlimit(RLIMIT_NOFILE, &hard) == 0) return;
  }
  ::setrlimit(RLIMIT_NOFILE, &want);
}

std::string tenant_name(std::size_t i) { return "tenant-" + std::to_string(i); }

CausalRecord big_record(std::size_t i, std::size_t tenants) {
  return note_record(i, TenantId(tenant_name(i % tenants)));
}

CausalRecord small_record(std::size_t tenant, std::size_t k) {
  JsonObject o;
  o.insert_or_assign("note", JsonValue("user " + std::to_string(tenant) +
                                       " prefers the staging deployment, note " +
                                       std::to_string(k)));
  CausalRecord r = CausalRecord::make_new(TenantId(tenant_name(tenant)), MemoryScope::User,
                                          MemoryType::Session, JsonValue(std::move(o)));
  r.tags = {"pref"};
  return r;
}

// The decoded text of every table file (what the point readers hold).
std::uint64_t table_text_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& f : fs::directory_iterator(dir / "sstables")) {
    if (f.path().extension() != ".sst") continue;
    auto r = SstPointReader::open(f.path());
    if (r) total += r->memory_bytes();
  }
  return total;
}

std::uint64_t dir_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& f : fs::recursive_directory_iterator(dir)) {
    if (f.is_regular_file()) total += f.file_size();
  }
  return total;
}

struct Sample {
  double rss = 0;
  double heap = 0;
};

struct Baseline {
  std::uint64_t rss = 0;
  std::uint64_t heap = 0;
  Sample above() const {
    const std::uint64_t r = rss_bytes(), h = heap_bytes();
    return Sample{static_cast<double>(r > rss ? r - rss : 0),
                  static_cast<double>(h > heap ? h - heap : 0)};
  }
};

void print_sample(const Sample& s) { std::printf(" %.0f %.0f", s.rss, s.heap); }

// Child of the records mode: prints, space-separated, rss and heap above the
// empty store after open, after one recall, after one recall of each tenant,
// the most over three more rounds, then the search cache's bytes, its
// arenas, the first recall's ms, a repeated recall's ms and the ms of a
// recall per tenant in the last round.
int child_records(const fs::path& dir, std::size_t tenants) {
  const fs::path empty = dir.parent_path() / ("empty-" + std::to_string(::getpid()));
  auto e0 = open_or_die(empty);
  Baseline base{rss_bytes(), heap_bytes()};
  auto e = open_or_die(dir);
  const Sample opened = base.above();
  auto recall = [&](std::size_t t) {
    return e->recall(kQuery, TenantId(tenant_name(t)), 10, 4000, std::nullopt, true, std::nullopt,
                     std::nullopt, std::nullopt);
  };
  auto t0 = Clock::now();
  if (recall(0).empty()) {
    std::fprintf(stderr, "recall found nothing\n");
    return 1;
  }
  const double first_ms = ms_since(t0);
  t0 = Clock::now();
  (void)recall(0);
  const double again_ms = ms_since(t0);
  const Sample one = base.above();
  for (std::size_t t = 0; t < tenants; ++t) (void)recall(t);
  const Sample all = base.above();
  Sample most = all;
  double round_ms = 0;
  for (int round = 0; round < 3; ++round) {
    t0 = Clock::now();
    // Moving across all tenants in an order that differs from round to round.
    for (std::size_t k = 0; k < tenants; ++k) {
      (void)recall((k * 7919 + static_cast<std::size_t>(round) * 104729) % tenants);
      if (k % 64 == 0) {
        const Sample s = base.above();
        most.rss = std::max(most.rss, s.rss);
        most.heap = std::max(most.heap, s.heap);
      }
    }
    round_ms = ms_since(t0) / static_cast<double>(tenants);
  }
  const SearchArenas::Usage u = e->search_arenas().usage();
  print_sample(opened);
  print_sample(one);
  print_sample(all);
  print_sample(most);
  std::printf(" %zu %zu %.2f %.2f %.3f\n", u.bytes, u.arenas, first_ms, again_ms, round_ms);
  e.reset();
  e0.reset();
  fs::remove_all(empty);
  return 0;
}

// Child of the tenants mode: rss and heap above the empty store after open
// and after one query and one recall per tenant, the search cache's bytes,
// the ms per tenant.
int child_tenants(const fs::path& dir, std::size_t tenants) {
  raise_file_limit();
  const fs::path empty = dir.parent_path() / ("empty-" + std::to_string(::getpid()));
  auto e0 = open_or_die(empty);
  Baseline base{rss_bytes(), heap_bytes()};
  auto e = open_or_die(dir);
  const Sample opened = base.above();
  auto t0 = Clock::now();
  for (std::size_t t = 0; t < tenants; ++t) {
    const TenantId tenant(tenant_name(t));
    (void)e->scan(tenant.view(), std::nullopt, std::nullopt, 100);
    (void)e->recall(kQuery, tenant, 10, 4000, std::nullopt, true, std::nullopt, std::nullopt,
                    std::nullopt);
  }
  const double per_tenant_ms = ms_since(t0) / static_cast<double>(tenants);
  const Sample served = base.above();
  const SearchArenas::Usage u = e->search_arenas().usage();
  print_sample(opened);
  print_sample(served);
  std::printf(" %zu %zu %.3f\n", u.bytes, u.arenas, per_tenant_ms);
  e.reset();
  e0.reset();
  fs::remove_all(empty);
  return 0;
}

std::vector<double> run_child(const std::string& self, const char* mode, const fs::path& dir,
                              std::size_t tenants) {
  return run_child_numbers({self, mode, dir.string(), std::to_string(tenants)});
}

void write_records_store(const fs::path& dir, std::size_t records, std::size_t tenants) {
  auto engine = open_or_die(dir);
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < records; ++i) {
    if (!engine->write_auto(big_record(i, tenants))) std::exit(1);
  }
  std::printf("  written in %.1f s; ", seconds_since(t0));
  t0 = Clock::now();
  if (!engine->drain()) std::exit(1);
  std::printf("drained in %.1f s\n", seconds_since(t0));
}

void write_tenants_store(const fs::path& dir, std::size_t tenants) {
  raise_file_limit();
  auto engine = open_or_die(dir);
  auto t0 = Clock::now();
  for (std::size_t t = 0; t < tenants; ++t) {
    // Every third tenant has a second record.
    for (std::size_t k = 0; k < (t % 3 == 0 ? 2u : 1u); ++k) {
      auto id = engine->write_auto(small_record(t, k));
      if (!id) {
        std::fprintf(stderr, "write of tenant %zu: %s\n", t, id.error().message().c_str());
        std::exit(1);
      }
    }
  }
  std::printf("  written in %.1f s; ", seconds_since(t0));
  t0 = Clock::now();
  if (!engine->drain()) std::exit(1);
  std::printf("drained in %.1f s\n", seconds_since(t0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child-records") == 0) {
    return child_records(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  if (argc == 4 && std::strcmp(argv[1], "--child-tenants") == 0) {
    return child_tenants(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  std::string mode = "both";
  std::size_t records = 300'000, tenants = 1'000, many = 100'000;
  fs::path root;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "records" || a == "tenants" || a == "both") mode = a;
    else if (a == "--records") records = std::stoull(next());
    else if (a == "--tenants") tenants = std::stoull(next());
    else if (a == "--many") many = std::stoull(next());
    else if (a == "--dir") root = next();
    else if (a == "--keep") keep = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  if (root.empty()) {
    root = fs::temp_directory_path() / ("halvane-tenant-memory-" + std::to_string(::getpid()));
  }
  fs::create_directories(root);
  const char* cache = std::getenv("HALVANE_SEARCH_CACHE_MB");
  std::printf("tenant_memory_bench: embedding none; HALVANE_SEARCH_CACHE_MB=%s; %u CPUs\n",
              cache ? cache : "(unset)", std::thread::hardware_concurrency());

  if (mode == "records" || mode == "both") {
    const fs::path dir = root / ("records-" + std::to_string(records) + "-" + std::to_string(tenants));
    std::printf("records: %zu records (~300-byte payloads) over %zu tenants\n", records, tenants);
    if (!fs::exists(dir / "checkpoint.json")) {
      fs::remove_all(dir);
      write_records_store(dir, records, tenants);
    } else {
      std::printf("  reusing %s\n", dir.c_str());
    }
    const double n = static_cast<double>(records);
    for (int run = 1; run <= 2; ++run) {
      const auto v = run_child(self, "--child-records", dir, tenants);
      if (v.size() < 13) return 1;
      std::printf("  [run %d] B/record above the empty store (rss / heap): after reopen %.0f / "
                  "%.0f; after one recall %.0f / %.0f; after a recall of each tenant %.0f / %.0f; "
                  "most over 3 more rounds %.0f / %.0f\n",
                  run, v[0] / n, v[1] / n, v[2] / n, v[3] / n, v[4] / n, v[5] / n, v[6] / n,
                  v[7] / n);
      std::printf("  [run %d] search cache %.1f MiB in %.0f arenas (%.0f B/record); heap above "
                  "the empty store less the search cache: %.0f B/record (target 1024: %.2fx); "
                  "most/after-first-round heap %.2fx\n",
                  run, v[8] / 1048576.0, v[9], v[8] / n, (v[7] - v[8]) / n,
                  (v[7] - v[8]) / n / 1024, v[5] > 0 ? v[7] / v[5] : 0.0);
      std::printf("  [run %d] recall ms: first %.1f, repeated %.2f, per tenant moving across all "
                  "%.3f\n",
                  run, v[10], v[11], v[12]);
    }
  }
  if (mode == "tenants" || mode == "both") {
    const fs::path dir = root / ("tenants-" + std::to_string(many));
    std::printf("tenants: %zu tenants, one or two small records each\n", many);
    if (!fs::exists(dir / "checkpoint.json")) {
      fs::remove_all(dir);
      write_tenants_store(dir, many);
    } else {
      std::printf("  reusing %s\n", dir.c_str());
    }
    const double own = static_cast<double>(table_text_bytes(dir));
    std::printf("  store %.1f MiB on disk; records' own (decoded table text) %.1f MiB\n",
                mib(dir_bytes(dir)), own / 1048576.0);
    const double t = static_cast<double>(many);
    for (int run = 1; run <= 2; ++run) {
      const auto v = run_child(self, "--child-tenants", dir, many);
      if (v.size() < 7) return 1;
      std::printf("  [run %d] B/tenant above the empty store (rss / heap): after reopen %.0f / "
                  "%.0f; after one query and recall each %.0f / %.0f; above the records' own "
                  "%.0f / %.0f (target 2048: %.2fx rss)\n",
                  run, v[0] / t, v[1] / t, v[2] / t, v[3] / t, (v[2] - own) / t, (v[3] - own) / t,
                  (v[2] - own) / t / 2048);
      std::printf("  [run %d] search cache %.1f MiB in %.0f arenas; %.3f ms per tenant "
                  "(query + recall)\n",
                  run, v[4] / 1048576.0, v[5], v[6]);
    }
  }
  if (!keep) fs::remove_all(root);
  return 0;
}
