// JSON throughput on record-shaped text: halvane's JSON layer against
// simdjson, measured in the same run. Prints MB/s and the ratio ours/simdjson.
//
//   json_bench [records]        (default 2000 records per data set)
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "bench_util.h"
#include "core/record.h"

using namespace halvane;
using namespace halvane::bench;

namespace {

// Builds synthetic records, turns them into JSON text once, then times parsing and serializing
// over those same texts. main calls run_set twice, on records without and with embeddings, and
// run_set passes each workload to time_per_call as a lambda. Input is prepared outside the
// lambdas, so only the library work is timed. Each lambda adds a count to this volatile sink,
// which keeps the compiler from discarding the measured work as unused.
volatile std::size_t g_sink = 0;

// Runs fn() repeatedly for at least min_seconds; returns seconds per call.
template <class F>
double time_per_call(F&& fn, double min_seconds = 0.4) {
  // This call comes before the clock starts, so first-use costs such as buffer growth stay out of
  // the average.
  fn();  // warm up
  std::size_t calls = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    fn();
    ++calls;
    // The clock is read after each call and the loop body runs at least once, so calls is never
    // zero in the division. With a 0.15 s fn, the loop stops after three calls (0.45 s) and
    // returns 0.15.
    elapsed = seconds_since(start);
  } while (elapsed < min_seconds);
  return elapsed / static_cast<double>(calls);
}

// The fixed seed makes the drawn words, scores, hashes and embeddings repeat from run to run. With
// embedding_dim 0 the embedding is left unset.
std::vector<CausalRecord> make_records(std::size_t n, std::size_t embedding_dim) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // The last two words hold quotes and a tab, which JSON must escape, so the escape paths of
  // parsers and writers are exercised too.
  const char* words[] = {"deploy", "rollback", "latency", "user", "asked", "cache", "retry",
                         "timeout", "agent", "memory", "plan", "observed", "\"quoted\"", "tab\there"};
  std::vector<CausalRecord> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string text;
    for (int w = 0; w < 24; ++w) {
      if (w) text += ' ';
      text += words[rng() % (sizeof words / sizeof *words)];
    }
    JsonObject payload;
    payload.insert_or_assign("text", JsonValue(text));
    payload.insert_or_assign("step", JsonValue(static_cast<std::uint64_t>(i)));
    payload.insert_or_assign("score", JsonValue(static_cast<double>(unit(rng))));
    JsonObject meta;
    meta.insert_or_assign("tool", JsonValue("search"));
    meta.insert_or_assign("ok", JsonValue(i % 3 != 0));
    // Mixes a string, an integer and a negative fraction so that one array covers several value
    // kinds.
    meta.insert_or_assign("args", JsonValue(JsonArray{JsonValue("q"), JsonValue(7), JsonValue(-2.5)}));
    payload.insert_or_assign("meta", JsonValue(std::move(meta)));
    CausalRecord r = CausalRecord::make_new(TenantId("tenant-bench"), MemoryScope::Workspace,
                                            MemoryType::LongTerm, JsonValue(std::move(payload)));
    r.tags = {"bench", "kind:observation", "t" + std::to_string(i % 17)};
    r.actor = "agent-7";
    r.run_id = RunId("run-" + std::to_string(i / 100));
    // Links each record to the one before it. This must run before the push_back below, while
    // out.back() is still record i - 1.
    if (i > 0) r.caused_by.push_back(out.back().event_id);
    r.importance = 0.25 + static_cast<double>(i % 50) / 100.0;
    r.importance_hint = 0.5;
    r.risk_score = 0.1;
    r.decision = DecisionLabel::Allow;
    r.commit_ts = {r.timestamp.wall_ms + 1, 0};
    ChainHash h;
    // Each byte is the low 8 bits of a fresh draw. The result is filler of the right size, not a
    // hash of the record.
    for (auto& b : h) b = static_cast<std::uint8_t>(rng());
    r.chain_hash = h;
    r.prev_chain_hash = h;
    if (embedding_dim) {
      std::vector<float> e(embedding_dim);
      for (float& f : e) f = unit(rng);
      r.embedding = std::move(e);
    }
    out.push_back(std::move(r));
  }
  return out;
}

void run_set(const char* name, const std::vector<CausalRecord>& records) {
  std::vector<std::string> texts;
  std::size_t total_bytes = 0;
  for (const auto& r : records) {
    texts.push_back(r.to_json());
    total_bytes += texts.back().size();
  }
  const double mb = static_cast<double>(total_bytes) / 1e6;
  std::printf("\n%s: %zu records, %.2f MB of JSON (%.0f bytes/record)\n", name, records.size(), mb,
              static_cast<double>(total_bytes) / static_cast<double>(records.size()));

  // --- parse ---
  std::vector<simdjson::padded_string> padded;
  // simdjson needs readable padding past the end of its input, so the texts are copied into padded
  // strings before any timing.
  for (const auto& t : texts) padded.emplace_back(t);
  // One parser serves every document, so its buffers are reused. Each parse invalidates the
  // previous element, which is fine here because the elements are only counted.
  simdjson::dom::parser dom_parser;
  double t_simd_dom = time_per_call([&] {
    std::size_t n = 0;
    for (const auto& p : padded) {
      simdjson::dom::element el;
      if (dom_parser.parse(p).get(el) == simdjson::SUCCESS) ++n;
    }
    g_sink = g_sink + n;
  });
  double t_ours_record = time_per_call([&] {
    std::size_t n = 0;
    for (const auto& t : texts) {
      auto r = CausalRecord::deserialize(t);
      if (r) n += r->tags.size();
    }
    g_sink = g_sink + n;
  });
  double t_ours_dom = time_per_call([&] {
    std::size_t n = 0;
    for (const auto& t : texts) {
      auto v = parse_json(t);
      if (v) ++n;
    }
    g_sink = g_sink + n;
  });

  // --- serialize ---
  std::vector<simdjson::dom::element> elements;
  // An element points into the document owned by its parser, so each record gets its own parser,
  // and the vector is sized up front and must outlive elements.
  std::vector<simdjson::dom::parser> parsers(records.size());
  for (std::size_t i = 0; i < padded.size(); ++i) {
    simdjson::dom::element el;
    if (parsers[i].parse(padded[i]).get(el) != simdjson::SUCCESS) {
      std::fprintf(stderr, "simdjson could not parse record %zu\n", i);
      std::exit(1);
    }
    elements.push_back(el);
  }
  double t_simd_ser = time_per_call([&] {
    std::size_t n = 0;
    for (const auto& el : elements) n += simdjson::to_string(el).size();
    g_sink = g_sink + n;
  });
  // Shared by both halvane serialize loops. Clearing a string normally keeps its capacity, so
  // after the warm-up call little of the time is allocation.
  std::string buf;
  double t_ours_ser = time_per_call([&] {
    std::size_t n = 0;
    for (const auto& r : records) {
      buf.clear();
      r.serialize(buf);
      n += buf.size();
    }
    g_sink = g_sink + n;
  });
  std::vector<JsonValue> values;
  for (const auto& t : texts) values.push_back(*parse_json(t));
  double t_ours_ser_dom = time_per_call([&] {
    std::size_t n = 0;
    for (const auto& v : values) {
      buf.clear();
      json_append_value(buf, v);
      n += buf.size();
    }
    g_sink = g_sink + n;
  });

  // Every rate uses the size of the input texts, so a ratio of rates equals the inverse ratio of
  // times. For 2 MB, 0.002 s gives 1000 MB/s and 0.004 s gives 500, a ratio of 0.5.
  auto rate = [&](double t) { return mb / t; };
  std::printf("  parse      simdjson dom              %9.1f MB/s   (baseline)\n", rate(t_simd_dom));
  std::printf("  parse      halvane record (typed)    %9.1f MB/s   ratio %.3f vs simdjson dom\n",
              rate(t_ours_record), t_simd_dom / t_ours_record);
  std::printf("  parse      halvane value tree        %9.1f MB/s   ratio %.3f vs simdjson dom\n",
              rate(t_ours_dom), t_simd_dom / t_ours_dom);
  std::printf("  serialize  simdjson to_string        %9.1f MB/s   (baseline)\n", rate(t_simd_ser));
  std::printf("  serialize  halvane record            %9.1f MB/s   ratio %.3f vs simdjson\n",
              rate(t_ours_ser), t_simd_ser / t_ours_ser);
  std::printf("  serialize  halvane value tree        %9.1f MB/s   ratio %.3f vs simdjson\n",
              rate(t_ours_ser_dom), t_simd_ser / t_ours_ser_dom);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
  // strtoull gives 0 for text that is not a number. At least one record is needed because run_set
  // divides by the record count.
  if (n == 0) n = 1;
  std::printf("JSON throughput, record-shaped text (ratio > 1: halvane faster)\n");
  run_set("records without embedding", make_records(n, 0));
  run_set("records with 384-d embedding", make_records(n, 384));
  return 0;
}
