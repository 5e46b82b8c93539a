// Single-text embedding latency of the local model (short and 512-token
// texts) and of the cache-hit path. Prints one JSON object; the driver
// bench/embedding_bench.py compares it with sentence-transformers measured in
// the same run.
//
//   embedding_bench --json MODEL_CACHE_DIR   (a hub cache, e.g. from tests/support/prepare_model.py)
//
// Run without arguments (as bench/run_all.sh does) it only points at the driver.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/json.h"
#include "embedding/bert_backend.h"
#include "embedding/cache.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double p50 = 0, p99 = 0;
};

template <class F>
Stats measure(int warmup, int reps, F&& f) {
  for (int i = 0; i < warmup; ++i) f();
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(reps));
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvane;
  if (argc != 3 || std::string(argv[1]) != "--json") {
    std::printf("embedding_bench is driven by bench/embedding_bench.py (it compares with "
                "sentence-transformers in the same run)\n");
    return argc == 1 ? 0 : 2;
  }
  BertEmbedderOptions o;
  HubOptions hub;
  hub.cache_dir = argv[2];
  hub.offline = true;
  o.hub = hub;
  auto model = BertEmbedder::create(o);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message().c_str());
    return 1;
  }
  const BertEmbedder& e = **model;
  const std::string short_text = "The quick brown fox jumps over the lazy dog.";
  std::string long_text;
  for (int i = 0; long_text.size() < 4000; ++i) {
    long_text += "The agent recorded observation number " + std::to_string(i) +
                 " about the deployment, noting latency and cache behaviour. ";
  }
  const std::size_t long_tokens = e.tokenize(long_text)->ids.size();

  bool ok = true;
  const Stats s = measure(5, 200, [&] { ok = ok && e.embed(short_text).has_value(); });
  const Stats l = measure(2, 30, [&] { ok = ok && e.embed(long_text).has_value(); });
  EmbeddingCache cache(EmbeddingCache::kDefaultCapacity, e.model_id());
  for (int i = 0; i < 9999; ++i) cache.insert("filler " + std::to_string(i), std::vector<float>(384, 0.5f));
  ok = ok && embed_cached(e, &cache, short_text).has_value();
  const Stats h = measure(100, 20000, [&] { ok = ok && embed_cached(e, &cache, short_text).has_value(); });
  if (!ok) {
    std::fprintf(stderr, "an embedding failed\n");
    return 1;
  }

  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("threads").u64(default_compute_threads());
  w.key("short_p50_ms").f64(s.p50).key("short_p99_ms").f64(s.p99);
  w.key("long_tokens").u64(long_tokens);
  w.key("long_p50_ms").f64(l.p50).key("long_p99_ms").f64(l.p99);
  w.key("cache_hit_p50_ms").f64(h.p50).key("cache_hit_p99_ms").f64(h.p99);
  w.end_object();
  std::printf("%s\n", out.c_str());
  return 0;
}
