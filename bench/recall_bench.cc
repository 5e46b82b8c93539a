// The engine side of the recall benchmark (bench/recall_bench.py drives it and
// measures Chroma on the same data in the same run).
//
//   recall_bench --mode lexical|brute|hnsw --texts T [--data V] [--queries Q]
//                [--query-texts QT] --k K --ids OUT [--dir D] [--dump FILE]
//
// Loads one tenant with the records of T (one payload text per line) and, for
// brute and hnsw, the vectors of V (u32 n, u32 dim, then n x dim float32),
// through the engine's write path. lexical runs with no embedder (no vectors,
// so recall takes its lexical path); brute keeps the brute-force vector index;
// hnsw installs the time-bucketed HNSW index. Each query is one
// StorageEngine::recall with top_k K and the default budget: vector modes
// query the vectors of Q (through an embedder that returns them), lexical mode
// the lines of QT. Writes the ranked record numbers of each query, one line per
// query, to OUT, and prints one JSON line with the latencies. --dump writes
// every result of every query (record number and the score's bits), so two
// builds can be compared result for result.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_util.h"
#include "core/json.h"
#include "core/record.h"
#include "engine/engine.h"
#include "vector_hnsw/bucketed.h"

namespace fs = std::filesystem;
using namespace halvane;
using namespace halvane::bench;

namespace {

struct Matrix {
  std::uint32_t n = 0, dim = 0;
  std::vector<float> data;
  std::span<const float> row(std::size_t i) const { return {data.data() + i * dim, dim}; }
};

Matrix read_matrix(const std::string& path) {
  Matrix m;
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(&m.n), 4);
  in.read(reinterpret_cast<char*>(&m.dim), 4);
  m.data.resize(static_cast<std::size_t>(m.n) * m.dim);
  in.read(reinterpret_cast<char*>(m.data.data()), static_cast<std::streamsize>(m.data.size() * 4));
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(2);
  }
  return m;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Returns the query vectors for the query texts "q<i>".
class LookupEmbedder final : public Embedder {
 public:
  explicit LookupEmbedder(const Matrix* queries) : q_(queries) {}
  EmbedResult<std::vector<float>> embed(std::string_view text) const override {
    std::size_t i = 0;
    if (text.size() > 1 && text[0] == 'q') i = std::stoul(std::string(text.substr(1)));
    auto r = q_->row(i);
    return std::vector<float>(r.begin(), r.end());
  }
  std::size_t dimension() const override { return q_->dim; }
  std::string model_id() const override { return "bench-lookup"; }

 private:
  const Matrix* q_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {  // bench/run_all.sh runs every bench program without arguments
    std::printf("(recall against Chroma: python bench/recall_bench.py)\n");
    return 0;
  }
  std::unordered_map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  const std::string mode = args["--mode"];
  const std::uint64_t k = std::stoull(args.count("--k") ? args["--k"] : "10");
  const bool vectors = mode == "brute" || mode == "hnsw";
  if (!vectors && mode != "lexical") {
    std::cerr << "--mode lexical|brute|hnsw\n";
    return 2;
  }

  const std::vector<std::string> texts = read_lines(args["--texts"]);
  Matrix data, queries;
  std::vector<std::string> query_texts;
  if (vectors) {
    data = read_matrix(args["--data"]);
    queries = read_matrix(args["--queries"]);
    for (std::uint32_t i = 0; i < queries.n; ++i) query_texts.push_back("q" + std::to_string(i));
  } else {
    query_texts = read_lines(args["--query-texts"]);
  }

  const fs::path dir = args.count("--dir") ? fs::path(args["--dir"])
                                           : fs::temp_directory_path() / ("recall-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  OrviConfig config = OrviConfig::for_data_dir(dir.string(), /*auto_embed=*/false);
  config.wal_hmac_key.reset();
  EngineOptions options;
  if (args.count("--reader-cache-mb")) {
    options.reader_cache_bytes = std::stoull(args["--reader-cache-mb"]) << 20;
  }
  auto opened = StorageEngine::open(config, options);
  if (!opened) {
    std::cerr << opened.error().message() << "\n";
    return 1;
  }
  std::shared_ptr<StorageEngine> engine = *opened;
  if (mode == "hnsw") {
    engine->install_vector_index(VectorIndex::with_hnsw_backend(
        *engine->vector_index(), std::make_shared<TimeBucketedHnsw>()));
  }
  if (vectors) engine->install_embedder(std::make_shared<LookupEmbedder>(&queries));

  const TenantId tenant("bench");
  std::unordered_map<EventId, std::size_t> number;
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    JsonObject payload;
    payload.insert_or_assign("text", JsonValue(texts[i]));
    CausalRecord r = CausalRecord::make_new(tenant, MemoryScope::User, MemoryType::LongTerm,
                                            JsonValue(std::move(payload)));
    if (vectors) {
      auto row = data.row(i);
      r.embedding = std::vector<float>(row.begin(), row.end());
    }
    auto id = engine->write_auto(std::move(r));
    if (!id) {
      std::cerr << "write " << i << ": " << id.error().message() << "\n";
      return 1;
    }
    number[*id] = i;
  }
  const double load_s = seconds_since(t0);

  auto run = [&](const std::string& q) {
    return engine->recall(q, tenant, k, 4000, std::nullopt, true, std::nullopt, std::nullopt,
                          std::nullopt);
  };
  for (std::size_t i = 0; i < std::min<std::size_t>(5, query_texts.size()); ++i) (void)run(query_texts[i]);
  if (args.count("--profile")) {
    // Where one recall's time goes: its two reads that grow with the tenant.
    auto time_ms = [](auto&& f) {
      const auto s = Clock::now();
      f();
      return ms_since(s);
    };
    constexpr int kRounds = 10;
    const double scan_ms = time_ms([&] {
      for (int i = 0; i < kRounds; ++i) {
        (void)engine->scan(tenant.view(), std::nullopt, std::nullopt,
                           engine->config().recall_completion_scan_cap);
      }
    }) / kRounds;
    std::vector<float> q0(vectors ? queries.dim : 0, 0.0f);
    if (vectors) q0.assign(queries.row(0).begin(), queries.row(0).end());
    const double search_ms = time_ms([&] {
      (void)engine->vector_index()->search_in_range(tenant.view(), q0, k, std::nullopt, 0.0f);
    });
    std::cerr << "scan " << scan_ms << " ms, vector search " << search_ms << " ms\n";
  }

  std::vector<double> ms;
  std::ofstream ids(args["--ids"]);
  std::ofstream dump;
  if (args.count("--dump")) dump.open(args["--dump"]);
  for (const std::string& q : query_texts) {
    const auto s = Clock::now();
    const std::vector<RankedMemory> out = run(q);
    ms.push_back(ms_since(s));
    std::string line;
    for (std::size_t j = 0; j < out.size() && j < k; ++j) {
      if (j) line += ' ';
      line += std::to_string(number[out[j].record.event_id]);
    }
    ids << line << '\n';
    if (dump.is_open()) {
      for (const RankedMemory& m : out) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &m.score, sizeof bits);
        dump << number[m.record.event_id] << ':' << bits << ' ';
      }
      dump << '\n';
    }
  }
  double mean = 0;
  for (double v : ms) mean += v;
  mean /= static_cast<double>(ms.size());

  std::string report;
  JsonWriter w(report);
  w.begin_object();
  w.key("mode").string(mode);
  w.key("n").u64(texts.size());
  w.key("queries").u64(ms.size());
  w.key("load_s").f64(load_s);
  w.key("p50_ms").f64(percentile(ms, 0.50));
  w.key("p99_ms").f64(percentile(ms, 0.99));
  w.key("mean_ms").f64(mean);
  // The memory of the prepared search texts (lexical mode), per record.
  const SearchArenas::Usage arenas = engine->search_arenas().usage();
  w.key("arena_bytes_per_record")
      .f64(texts.empty() ? 0.0 : static_cast<double>(arenas.bytes) / static_cast<double>(texts.size()));
  w.end_object();
  std::cout << report << std::endl;
  engine.reset();
  fs::remove_all(dir);
  return 0;
}
