// Embedding latency of the local model at a given thread count: a short
// text, a ~100-token text, a 512-token text (served to the driver, --serve),
// the cache-hit path and 1,000 record-like texts embedded one at a time and
// in batches (--json, one JSON object). The driver bench/embedding_bench.py
// compares the latencies with sentence-transformers at the same thread
// count, measured in the same run.
//
//   embedding_bench --json MODEL_CACHE_DIR THREADS
//   embedding_bench --profile MODEL_CACHE_DIR THREADS short|mid|long|batch SECONDS
//     (a loop of one kind only, to run under perf)
//   embedding_bench --compare MODEL_CACHE_DIR THREADS
//     (the fastest kernels against the fp32 vector ones in one process:
//     alternating blocks of short and ~100-token texts, p50 and fastest of
//     each, then the least cosine between the two over 1,000 varied texts)
//   embedding_bench --isa MODEL_CACHE_DIR THREADS
//     (one JSON object: the instruction set the model runs on, as
//     HALVANE_EMBED_ISA and the CPU allow, and the texts' token counts)
//   embedding_bench --load MODEL_CACHE_DIR THREADS
//     (times building the embedder five times over, printing where its
//     packed products came from: the first load may build the panels file)
//   embedding_bench --serve MODEL_CACHE_DIR THREADS
//     (reads lines "KIND COUNT BUDGET_MS" from stdin; for each runs up to
//     COUNT calls of embed on that text, stopping once BUDGET_MS have passed,
//     and answers with two lines: the calls' times in ms, then the CPU time
//     the process spent in each, all threads counted; the driver
//     alternates such blocks with blocks of sentence-transformers, so that
//     both sides meet the same machine load)
//
// Run without arguments (as bench/run_all.sh does) it only points at the driver.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "core/json.h"
#include "embedding/bert_backend.h"
#include "embedding/cache.h"

namespace {

using namespace halvane::bench;

// CPU time of the whole process so far, in ms.
double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

struct Stats {
  double p50 = 0, p99 = 0;
};

// p50 and p99 of `reps` calls, fewer (at least 5) when they take over 20 s.
template <class F>
Stats measure(int warmup, int reps, F&& f) {
  for (int i = 0; i < warmup; ++i) f();
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(reps));
  const auto end = Clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    f();
    ms.push_back(ms_since(t0));
    if (ms.size() >= 5 && Clock::now() > end) break;
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

}  // namespace

// The texts, shared with the Python driver (bench/embedding_bench.py builds
// the same ones for sentence-transformers).
const std::string kShort = "The quick brown fox jumps over the lazy dog.";

std::string mid_text() {
  return "The agent reviewed the deployment of the billing service on Tuesday and recorded that "
         "the p99 latency rose from 180 to 420 milliseconds after the cache was resized, that two "
         "of the five replicas restarted because of memory pressure, and that the on-call engineer "
         "rolled back the change at 14:20 UTC; follow-up: compare heap profiles before and after, "
         "and ask the storage team whether the eviction policy changed.";
}

std::string long_text() {
  std::string out;
  for (int i = 0; out.size() < 4000; ++i) {
    out += "The agent recorded observation number " + std::to_string(i) +
           " about the deployment, noting latency and cache behaviour. ";
  }
  return out;
}

std::string record_text(int i) {
  return "Record " + std::to_string(i) + ": the agent noted that deployment " + std::to_string(i % 17) +
         " of service " + std::to_string(i % 5) + " showed latency of " + std::to_string(i * 7 % 300) +
         " ms and cache hit rate " + std::to_string(i % 100) + " percent.";
}

// 1,000 texts of 1 to ~300 tokens: words, numbers, punctuation, accents and
// CJK, drawn by a fixed linear congruential sequence.
std::vector<std::string> varied_texts() {
  static const char* const kWords[] = {
      "the", "agent", "deployment", "latency", "cache", "évaluation", "naïve", "Straße", "東京", "数据库",
      "memory", "p99", "rollback", "UTC", "14:20", "on-call", "eviction", "replicas", "😀", "tenant",
      "ÜBER", "résumé", "a", "of", "and", "to", "compare", "heap", "profiles", "billing", "service", "42",
      "3.14159", "(parenthesised)", "\"quoted\"", "co-operate", "e-mail", "don't", "URL:", "https://example.org/x?y=1",
      "tokenisation", "unaffordable", "antidisestablishmentarianism", "ÇA", "ß", "Ωmega", "#tag", "@user", "$100", "—"};
  std::vector<std::string> out;
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>(state >> 33);
  };
  for (int i = 0; i < 1000; ++i) {
    const std::size_t words = 1 + next() % (i % 10 == 0 ? 250 : 60);
    std::string t;
    for (std::size_t w = 0; w < words; ++w) {
      if (w > 0) t += next() % 7 == 0 ? ", " : " ";
      t += kWords[next() % std::size(kWords)];
    }
    out.push_back(std::move(t));
  }
  return out;
}

int compare_kernels(const halvane::BertEmbedderOptions& base, const std::string& mid) {
  using namespace halvane;
  BertEmbedderOptions fo = base, vo = base;
  vo.kernels = BertKernels::Vector;
  auto fast = BertEmbedder::create(fo);
  auto vec = BertEmbedder::create(vo);
  if (!fast || !vec) {
    std::fprintf(stderr, "model load failed\n");
    return 1;
  }
  std::printf("threads %u; fastest kernels: %s\n", (*fast)->threads(),
              (*fast)->tiled() ? "tiled (split bfloat16)" : "fp32 vector (no tile units)");
  for (const auto& [kind, text, per_block] : {std::tuple{"short", std::string(kShort), 30}, std::tuple{"mid", mid, 10}}) {
    std::vector<double> a, b;
    for (int block = 0; block < 12; ++block) {
      for (auto [e, ms] : {std::pair{fast->get(), &a}, std::pair{vec->get(), &b}}) {
        for (int i = 0; i < per_block; ++i) {
          const auto t0 = Clock::now();
          if (!e->embed(text).has_value()) return 1;
          if (block > 0) ms->push_back(ms_since(t0));
        }
      }
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::printf("%-5s fastest kernels p50 %.3f ms (min %.3f), fp32 vector p50 %.3f ms (min %.3f): %.3f\n", kind,
                a[a.size() / 2], a.front(), b[b.size() / 2], b.front(), a[a.size() / 2] / b[b.size() / 2]);
  }
  const std::vector<std::string> texts = varied_texts();
  std::vector<std::string_view> views(texts.begin(), texts.end());
  const auto fa = (*fast)->embed_batch(views);
  const auto fb = (*vec)->embed_batch(views);
  double least = 1.0;
  std::size_t worst = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!fa[i] || !fb[i]) return 1;
    double dot = 0;
    for (std::size_t j = 0; j < fa[i]->size(); ++j) dot += double{(*fa[i])[j]} * (*fb[i])[j];
    if (dot < least) {
      least = dot;
      worst = i;
    }
  }
  std::printf("least cosine over %zu varied texts: %.9f (text %zu, %zu tokens)\n", texts.size(), least, worst,
              (*fast)->tokenize(texts[worst])->ids.size());
  return 0;
}

int main(int argc, char** argv) {
  using namespace halvane;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "--json" && argc == 4) || (mode == "--serve" && argc == 4) ||
        (mode == "--load" && argc == 4) || (mode == "--isa" && argc == 4) || (mode == "--compare" && argc == 4) || (mode == "--profile" && argc == 6))) {
    std::printf("embedding_bench is driven by bench/embedding_bench.py (it compares with "
                "sentence-transformers in the same run)\n");
    return argc == 1 ? 0 : 2;
  }
  BertEmbedderOptions o;
  HubOptions hub;
  hub.cache_dir = argv[2];
  hub.offline = true;
  o.hub = hub;
  o.threads = static_cast<unsigned>(std::atoi(argv[3]));
  if (mode == "--load") {
    for (int i = 0; i < 5; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto m = BertEmbedder::create(o);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!m) {
        std::fprintf(stderr, "%s\n", m.error().message().c_str());
        return 1;
      }
      static const char* const kOrigin[] = {"none (portable products)", "reused", "built"};
      std::printf("load %d: %.1f ms, panels %s\n", i + 1, ms, kOrigin[static_cast<int>((*m)->panels())]);
    }
    return 0;
  }
  if (mode == "--compare") return compare_kernels(o, mid_text());
  auto model = BertEmbedder::create(o);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message().c_str());
    return 1;
  }
  const BertEmbedder& e = **model;
  const std::string mid = mid_text();
  const std::string lng = long_text();
  std::vector<std::string> records;
  for (int i = 0; i < 1000; ++i) records.push_back(record_text(i));
  std::vector<std::string_view> record_views(records.begin(), records.end());

  if (mode == "--isa") {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("isa").string(std::string(embed_isa_name(e.isa())));
    w.key("short_tokens").u64(e.tokenize(kShort)->ids.size());
    w.key("mid_tokens").u64(e.tokenize(mid)->ids.size());
    w.key("long_tokens").u64(e.tokenize(lng)->ids.size());
    w.end_object();
    std::printf("%s\n", out.c_str());
    return 0;
  }

  bool ok = true;
  if (mode == "--serve") {
    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
      char kind[32] = {};
      int count = 0;
      double budget_ms = 0;
      if (std::sscanf(line, "%31s %d %lf", kind, &count, &budget_ms) != 3) return 2;
      const std::string_view k = kind;
      const std::string& text = k == "short" ? kShort : k == "mid" ? mid : lng;
      std::string wall, cpu;
      const auto start = Clock::now();
      for (int i = 0; i < count; ++i) {
        const double c0 = process_cpu_ms();
        const auto t0 = Clock::now();
        if (!e.embed(text).has_value()) return 1;
        const auto t1 = Clock::now();
        wall += std::to_string(std::chrono::duration<double, std::milli>(t1 - t0).count()) + " ";
        cpu += std::to_string(process_cpu_ms() - c0) + " ";
        if (std::chrono::duration<double, std::milli>(t1 - start).count() > budget_ms) break;
      }
      std::printf("%s\n%s\n", wall.c_str(), cpu.c_str());
      std::fflush(stdout);
    }
    return 0;
  }
  if (mode == "--profile") {
    const std::string kind = argv[4];
    const double seconds = std::atof(argv[5]);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::vector<double> ms;
    while (Clock::now() < end) {
      const auto t0 = Clock::now();
      if (kind == "short") ok = ok && e.embed(kShort).has_value();
      if (kind == "mid") ok = ok && e.embed(mid).has_value();
      if (kind == "long") ok = ok && e.embed(lng).has_value();
      if (kind == "batch") ok = ok && e.embed_batch(record_views).size() == records.size();
      ms.push_back(ms_since(t0));
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
      std::fprintf(stderr, "%s, %s threads: %zu calls, p50 %.3f ms, fastest %.3f ms\n", kind.c_str(), argv[3],
                   ms.size(), ms[ms.size() / 2], ms.front());
    }
    return ok ? 0 : 1;
  }

  EmbeddingCache cache(EmbeddingCache::kDefaultCapacity, e.model_id());
  for (int i = 0; i < 9999; ++i) cache.insert("filler " + std::to_string(i), std::vector<float>(384, 0.5f));
  ok = ok && embed_cached(e, &cache, kShort).has_value();
  const Stats h = measure(100, 20000, [&] { ok = ok && embed_cached(e, &cache, kShort).has_value(); });

  // 1,000 record texts: one call each, then one batched call.
  auto t0 = Clock::now();
  for (const std::string& r : records) ok = ok && e.embed(r).has_value();
  const double one_by_one_s = seconds_since(t0);
  t0 = Clock::now();
  for (const auto& r : e.embed_batch(record_views)) ok = ok && r.has_value();
  const double batch_s = seconds_since(t0);
  if (!ok) {
    std::fprintf(stderr, "an embedding failed\n");
    return 1;
  }

  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("threads").u64(e.threads());
  w.key("isa").string(std::string(embed_isa_name(e.isa())));
  w.key("products").string(e.tiled() ? "tiled split bfloat16" : e.panels() != BertPanels::None ? "fp32 vector" : "portable");
  w.key("short_tokens").u64(e.tokenize(kShort)->ids.size());
  w.key("mid_tokens").u64(e.tokenize(mid)->ids.size());
  w.key("long_tokens").u64(e.tokenize(lng)->ids.size());
  w.key("cache_hit_p50_ms").f64(h.p50).key("cache_hit_p99_ms").f64(h.p99);
  w.key("records").u64(records.size());
  w.key("records_one_by_one_s").f64(one_by_one_s).key("records_batched_s").f64(batch_s);
  w.end_object();
  std::printf("%s\n", out.c_str());
  return 0;
}
