// Vector index benchmarks.
//
//   hnsw_bench                       brute-force scan throughput against the
//                                    memory-read bandwidth of this machine
//   hnsw_bench --hnsw DIR N D Q      time-bucketed HNSW on the vectors in DIR
//                                    (written by bench/hnsw_bench.py, which
//                                    compares the result with the hnswlib
//                                    Python package); prints one JSON line
//   hnsw_bench --hnsw DIR N D Q --serve
//                                    the same, but searches the queries that
//                                    stdin names, one per line, answering
//                                    each with its latency, so that the
//                                    caller can time its baseline in between
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "index/vector_index.h"
#include "vector_hnsw/bucketed.h"

using namespace halvane;
using namespace halvane::bench;

namespace {

EventId id_of(uint32_t n) {
  EventId id;
  for (int i = 0; i < 4; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

uint32_t index_of(const EventId& id) {
  uint32_t n = 0;
  for (int i = 12; i < 16; ++i) n = (n << 8) | id.bytes[i];
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Brute-force search over n vectors of d floats, against a streaming read of
// the same number of bytes (memchr for an absent byte reads at bandwidth).
void scan_bench(size_t n, size_t d) {
  std::mt19937 rng(1);
  VectorIndex idx;
  std::vector<std::vector<float>> copies;
  copies.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto v = random_unit(rng, d);
    copies.push_back(v);
    idx.insert("bench", std::move(v), id_of(static_cast<uint32_t>(i)), 1000 + i, 0);
  }
  const double bytes = static_cast<double>(n) * static_cast<double>(d) * sizeof(float);

  std::vector<double> t_index, t_scalar, t_read;
  volatile float sink = 0;
  for (int rep = 0; rep < 7; ++rep) {
    const auto q = random_unit(rng, d);
    auto t0 = Clock::now();
    auto r = idx.search_in_range("bench", q, 10, std::nullopt, 0.0f);
    t_index.push_back(seconds_since(t0));
    sink = sink + r.front().score;

    t0 = Clock::now();  // the reference order, one entry at a time
    float best = -2.0f;
    for (const auto& v : copies) best = std::max(best, cosine_similarity(q, v));
    t_scalar.push_back(seconds_since(t0));
    sink = sink + best;
  }
  std::vector<char> buf(static_cast<size_t>(bytes), 0);
  for (int rep = 0; rep < 7; ++rep) {
    auto t0 = Clock::now();
    const void* hit = std::memchr(buf.data(), 1, buf.size());
    t_read.push_back(seconds_since(t0));
    sink = sink + (hit != nullptr);
  }
  const double gb_index = bytes / median(t_index) / 1e9;
  const double gb_scalar = bytes / median(t_scalar) / 1e9;
  const double gb_read = bytes / median(t_read) / 1e9;
  std::printf("brute force  n=%-7zu d=%zu  %7.2f ms/query  %6.2f GB/s | one-at-a-time cosine %6.2f GB/s | "
              "memory read %6.2f GB/s | index/bandwidth %.2f, index/one-at-a-time %.2fx\n",
              n, d, median(t_index) * 1e3, gb_index, gb_scalar, gb_read, gb_index / gb_read,
              gb_index / gb_scalar);
}

bool read_file(const std::string& path, void* out, size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(bytes));
  return static_cast<size_t>(in.gcount()) == bytes;
}

int hnsw_bench(const std::string& dir, size_t n, size_t d, size_t q, bool serve) {
  constexpr size_t kK = 10;
  std::vector<float> data(n * d), queries(q * d);
  std::vector<uint32_t> gt(q * kK);
  if (!read_file(dir + "/data.f32", data.data(), data.size() * 4) ||
      !read_file(dir + "/queries.f32", queries.data(), queries.size() * 4) ||
      !read_file(dir + "/gt.u32", gt.data(), gt.size() * 4)) {
    std::fprintf(stderr, "hnsw_bench: cannot read the vectors in %s\n", dir.c_str());
    return 1;
  }
  TimeBucketedHnsw idx;
  auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) {  // one bucket: every entry in the same hour
    idx.insert("bench", std::vector<float>(data.begin() + i * d, data.begin() + (i + 1) * d),
               id_of(static_cast<uint32_t>(i)), 1000, 0);
  }
  const double insert_s = seconds_since(t0);
  auto query = [&](size_t j) { return std::span<const float>(queries.data() + j * d, d); };
  t0 = Clock::now();
  (void)idx.search("bench", query(0), kK, 0.0f, std::nullopt);  // builds the graph
  const double build_s = seconds_since(t0);

  // One timed search of query j: its latency and how many of the exact top
  // k it found.
  auto timed_search = [&](size_t j) {
    const auto t = Clock::now();
    auto r = idx.search("bench", query(j), kK, 0.0f, std::nullopt);
    const double s = seconds_since(t);
    size_t hits = 0;
    for (const auto& x : r) {
      const uint32_t id = index_of(x.event_id);
      hits += std::count(gt.begin() + j * kK, gt.begin() + (j + 1) * kK, id);
    }
    return std::pair{s, hits};
  };

  std::vector<double> lat;
  size_t hits = 0;
  if (serve) {
    // The caller times its baseline between our searches, so both sides
    // run under the same machine load: one query index per input line,
    // answered with "<latency us> <hits>".
    std::printf("{\"insert_s\": %.4f, \"build_s\": %.4f}\n", insert_s, build_s);
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin) && line[0] != '\n') {
      const size_t j = std::strtoull(line, nullptr, 10);
      if (j >= q) return 2;
      const auto [s, h] = timed_search(j);
      std::printf("%.2f %zu\n", s * 1e6, h);
      std::fflush(stdout);
      lat.push_back(s);
      hits += h;
    }
  } else {
    for (size_t j = 0; j < q; ++j) {
      const auto [s, h] = timed_search(j);
      lat.push_back(s);
      hits += h;
    }
  }
  if (lat.empty()) return 2;
  // Writes between searches: each search inserts the new points into the
  // graph instead of rebuilding it (mean over 200 insert + search pairs,
  // including the graph's occasional growth).
  constexpr size_t kWrites = 200;
  t0 = Clock::now();
  for (size_t j = 0; j < kWrites; ++j) {
    const auto v = query(j % q);
    idx.insert("bench", std::vector<float>(v.begin(), v.end()), id_of(0xFFFF0000u + static_cast<uint32_t>(j)), 1000, 0);
    (void)idx.search("bench", v, kK, 0.0f, std::nullopt);
  }
  const double insert_then_search_s = seconds_since(t0) / kWrites;

  double mean = 0;
  for (double x : lat) mean += x;
  mean /= static_cast<double>(lat.size());
  std::printf(
      "{\"n\": %zu, \"d\": %zu, \"insert_s\": %.4f, \"build_s\": %.4f, \"p50_us\": %.1f, "
      "\"p99_us\": %.1f, \"mean_us\": %.1f, \"recall10\": %.4f, \"insert_then_search_us\": %.1f}\n",
      n, d, insert_s, build_s, percentile(lat, 0.5) * 1e6, percentile(lat, 0.99) * 1e6, mean * 1e6,
      static_cast<double>(hits) / static_cast<double>(lat.size() * kK), insert_then_search_s * 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool serve = argc == 7 && std::string(argv[6]) == "--serve";
  if ((argc == 6 || serve) && std::string(argv[1]) == "--hnsw") {
    return hnsw_bench(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10),
                      std::strtoull(argv[5], nullptr, 10), serve);
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: hnsw_bench | hnsw_bench --hnsw DIR N D Q [--serve]\n");
    return 2;
  }
  std::printf("(HNSW against the hnswlib package: python bench/hnsw_bench.py)\n");
  scan_bench(10'000, 384);
  scan_bench(100'000, 384);
  return 0;
}
