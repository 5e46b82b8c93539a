// Table files: flush of N records in the row and the columnar layout (MB/s
// written, file size), opening them, and point lookups in an open table.
// Baselines measured in the same run: writing the uncompressed record JSON
// array through the same atomic replacement (flush), and a file-order scan
// for the lookup (what a reader without an id index does).
//
//   sstable_bench [records=100000] [embedding_dim=0]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "core/record.h"
#include "sstable/atomic_write.h"
#include "sstable/reader.h"
#include "sstable/writer.h"

namespace {

using namespace halvane;
namespace fs = std::filesystem;
using namespace halvane::bench;

// Returns the shortest of `runs` timings in seconds, so a run slowed by other load on the machine
// does not count. `f` is really executed each time, so its side effects add up over the runs; the
// 1e300 start value gives way to the first timing.
template <class F>
double best_of(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

// The fixed seed makes the drawn text, importance, hash bytes and embeddings repeat from one
// execution to the next. The cyclic fields come from i alone: record 13 gets tenant-5, scope 1 and
// type 1. Neighbouring records belong to different tenants.
std::vector<CausalRecord> make_records(size_t n, size_t dim) {
  std::mt19937_64 rng(42);
  const char* words[] = {"agent", "memory", "tool", "call", "user", "asked", "about", "the",
                         "deployment", "schedule", "and", "result", "was", "ok", "retry", "plan"};
  std::vector<CausalRecord> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string text;
    for (int w = 0; w < 24; ++w) {
      if (w) text += ' ';
      text += words[rng() % 16];
    }
    JsonObject payload;
    payload.insert_or_assign("text", JsonValue(text));
    payload.insert_or_assign("step", JsonValue(static_cast<uint64_t>(i)));
    CausalRecord r = CausalRecord::make_new(TenantId("tenant-" + std::to_string(i % 8)),
                                            static_cast<MemoryScope>(i % 4),
                                            static_cast<MemoryType>(i % 6), JsonValue(payload));
    // Four records in a row share the first field and differ in the second: i = 5 gives an offset
    // of 1 and a counter of 1. The pairs are therefore unique and rise with i.
    r.write_ts = r.timestamp = HybridTimestamp{1'700'000'000'000ull + i / 4, static_cast<uint16_t>(i % 4)};
    r.tags = {"run-" + std::to_string(i % 50), "kind:observation"};
    r.importance = static_cast<double>(rng() % 1000) / 1000.0;
    if (i % 2) r.pack_id = "pack-" + std::to_string(i % 10);
    // Random bytes rather than a real hash of the record; they hardly compress, so they weigh on
    // the file size in both layouts.
    r.chain_hash.emplace();
    for (auto& b : *r.chain_hash) b = static_cast<uint8_t>(rng());
    if (dim) {
      std::vector<float> v(dim);
      // Components lie between -1.0 and 0.9999 in steps of 0.0001. With dim 0 the embedding stays
      // unset.
      for (auto& x : v) x = static_cast<float>(static_cast<double>(rng() % 20000) / 10000.0 - 1.0);
      r.embedding = std::move(v);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  const fs::path dir = fs::temp_directory_path() / ("hv-sst-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  const auto records = make_records(n, dim);
  // The array is built once, outside the timings. Its size is also the common numerator of the
  // "record MB/s" columns, so that layouts with different file sizes can be compared.
  std::string json = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) json += ',';
    records[i].serialize(json);
  }
  json += ']';
  const double json_mb = static_cast<double>(json.size()) / 1e6;
  std::printf("sstable_bench: %zu records, embedding dim %zu, record JSON %.1f MB\n", n, dim,
              json_mb);

  // ---- flush ----
  const fs::path raw = dir / "raw.json";
  const double t_raw = best_of(3, [&] {
    if (!atomic_write(raw, json)) std::abort();
  });
  // The order matters: the ratios below and the lookup test address row as index 0 and pax as
  // index 1.
  struct Layout {
    const char* name;
    SstLayout layout;
    fs::path path;
    double t_write = 0, t_open = 0;
    uint64_t size = 0;
  } layouts[] = {{"row (v1, LZ4)", SstLayout::Row, dir / "L0-000000000000.sst"},
                 {"pax (v2, Arrow)", SstLayout::Pax, dir / "L0-000000000001.sst"}};
  for (Layout& l : layouts) {
    l.t_write = best_of(3, [&] {
      auto s = write_table(l.path, records, l.layout);
      if (!s) {
        std::fprintf(stderr, "write: %s\n", s.error().message().c_str());
        std::abort();
      }
    });
    // Each of the three runs wrote to the same path, so this is the size of one table.
    l.size = fs::file_size(l.path);
    // The reader is local to the lambda, so the time covers destroying it as well as opening it.
    l.t_open = best_of(3, [&] {
      auto r = SstReader::open(l.path);
      if (!r || r->records().size() != n) std::abort();
    });
  }
  std::printf("\nflush (best of 3, includes fsync)      time      record MB/s  file MB/s  file size\n");
  std::printf("  %-34s %8.1f ms %10.1f %10.1f %8.1f MB\n", "baseline: raw JSON, atomic_write",
              t_raw * 1e3, json_mb / t_raw, json_mb / t_raw, json_mb);
  // Record MB/s divides the JSON size by the time, file MB/s the table's own size: 100 MB of JSON
  // stored as 40 MB in 0.5 s would show 200 and 80.
  for (const Layout& l : layouts) {
    std::printf("  %-34s %8.1f ms %10.1f %10.1f %8.1f MB\n", l.name, l.t_write * 1e3,
                json_mb / l.t_write, static_cast<double>(l.size) / 1e6 / l.t_write,
                static_cast<double>(l.size) / 1e6);
  }
  std::printf("  ratios: row/baseline time %.2f, pax/baseline time %.2f, pax/row time %.2f\n",
              layouts[0].t_write / t_raw, layouts[1].t_write / t_raw,
              layouts[1].t_write / layouts[0].t_write);
  std::printf("          size row/JSON %.2f, pax/JSON %.2f, pax/row %.2f\n",
              static_cast<double>(layouts[0].size) / static_cast<double>(json.size()),
              static_cast<double>(layouts[1].size) / static_cast<double>(json.size()),
              static_cast<double>(layouts[1].size) / static_cast<double>(layouts[0].size));
  std::printf("\nopen (read, verify, decode every record)\n");
  for (const Layout& l : layouts) {
    std::printf("  %-34s %8.1f ms %10.1f record MB/s\n", l.name, l.t_open * 1e3, json_mb / l.t_open);
  }
  std::printf("  ratio pax/row open time %.2f\n", layouts[1].t_open / layouts[0].t_open);

  // ---- point lookup in an open table ----
  auto reader = SstReader::open(layouts[0].path);
  if (!reader) std::abort();
  std::mt19937_64 rng(7);
  std::vector<EventId> present, absent;
  // Drawn with replacement, so an id may occur more than once.
  for (int i = 0; i < 200000; ++i) present.push_back(records[rng() % n].event_id);
  for (int i = 0; i < 200000; ++i) absent.push_back(EventId::generate_v7());
  const SstSummary& summary = reader->summary();
  size_t hits = 0;
  // The filter is asked first, and `find` runs only for ids it lets through. Counting hits gives
  // the lookups a result that is used.
  auto lookup = [&](const std::vector<EventId>& ids) {
    return best_of(3, [&] {
      for (const EventId& id : ids)
        if (summary.contains_event(id) && reader->find(id)) ++hits;
    });
  };
  const double t_present = lookup(present) / static_cast<double>(present.size());
  const double t_absent = lookup(absent) / static_cast<double>(absent.size());
  // A scan costs time in proportion to the table, so it gets at most 2,000 of the same ids and a
  // single run; dividing by scan_n keeps it comparable per id.
  const size_t scan_n = std::min<size_t>(2000, present.size());
  const double t_scan = best_of(1, [&] {
    for (size_t i = 0; i < scan_n; ++i) {
      const EventId& id = present[i];
      for (const CausalRecord& r : reader->records())
        if (r.event_id == id) {
          ++hits;
          break;
        }
    }
  }) / static_cast<double>(scan_n);
  std::printf("\npoint lookup in an open table of %zu records (bloom check + id index)\n", n);
  std::printf("  present id %10.1f ns\n  absent id  %10.1f ns\n", t_present * 1e9, t_absent * 1e9);
  std::printf("  baseline: file-order scan %10.1f ns; ratio scan/indexed %.0f\n", t_scan * 1e9,
              t_scan / t_present);
  // Lookups count in all three runs, the scan once: if just the present ids are found, 3 * 200,000
  // + 2,000 gives 602,000.
  std::printf("  (hits %zu)\n", hits);

  std::error_code ec;
  // The error_code overload reports a failed removal through `ec` instead of throwing, so cleanup
  // does not change the exit status.
  fs::remove_all(dir, ec);
  return 0;
}
