// A flush's table write: SstWriter::write_refs of a level-0 table as the
// flusher writes it (records by address, row layout, ~55,000 records of
// the compaction bench's shape), wall time on the calling thread per record.
// Baseline measured in the same run: the same writer on the calling thread
// alone (no helper threads), which writes the same bytes; the runs of the
// two alternate so that both see the same load. Also checks that the two
// files are byte for byte the same.
//
//   flush_table_bench [records=55000] [runs=7] [embedding_dim=0]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_records.h"
#include "bench_util.h"
#include "core/record.h"
#include "sstable/writer.h"

namespace {

using namespace halvane;
using namespace halvane::bench;
namespace fs = std::filesystem;

// The compaction bench's records (its `rate` run writes these).
CausalRecord record(std::uint64_t i, std::size_t dim) {
  CausalRecord r = observation_record(i);
  if (dim > 0) {
    std::mt19937 rng(static_cast<unsigned>(i));
    r.embedding = random_unit(rng, dim);
  }
  return r;
}

std::string slurp(const fs::path& p) {
  std::string out;
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return out;
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 55000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::size_t dim = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
  const fs::path dir = fs::temp_directory_path() / ("hv-flush-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::vector<CausalRecord> records;
  records.reserve(n);
  for (std::size_t i = 0; i < n; ++i) records.push_back(record(i, dim));
  std::vector<const CausalRecord*> refs;
  for (const CausalRecord& r : records) refs.push_back(&r);

  RowTextOptions alone;
  alone.helper_threads = 0;
  const RowTextOptions helped;  // the flush's default
  std::vector<double> t_alone, t_helped;
  for (int k = 0; k < runs; ++k) {
    for (int which = 0; which < 2; ++which) {
      const fs::path path = dir / (which == 0 ? "L0-000000000001.sst" : "L0-000000000002.sst");
      const auto t0 = Clock::now();
      auto s = SstWriter::write_refs(path, refs, which == 0 ? alone : helped);
      const double took = seconds_since(t0);
      if (!s) {
        std::fprintf(stderr, "write: %s\n", s.error().message().c_str());
        return 1;
      }
      (which == 0 ? t_alone : t_helped).push_back(took);
    }
  }
  const bool same = slurp(dir / "L0-000000000001.sst") == slurp(dir / "L0-000000000002.sst");
  const double a = percentile(t_alone, 0.5), h = percentile(t_helped, 0.5);
  const double per = 1e6 / static_cast<double>(n);
  std::printf("flush_table_bench: %zu records, embedding dim %zu, table %.1f MB, median of %d\n", n,
              dim, static_cast<double>(fs::file_size(dir / "L0-000000000002.sst")) / 1e6, runs);
  std::printf("  baseline: write_refs on the caller alone    %7.1f ms  %6.3f us/record\n", a * 1e3,
              a * per);
  std::printf("  write_refs with %u helper threads            %7.1f ms  %6.3f us/record\n",
              helped.helper_threads, h * 1e3, h * per);
  std::printf("  ratio baseline/helped %.2f; files byte-identical: %s\n", a / h, same ? "yes" : "NO");

  std::error_code ec;
  fs::remove_all(dir, ec);
  return same ? 0 : 1;
}
