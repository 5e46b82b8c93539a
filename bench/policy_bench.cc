// Policy evaluation throughput: a 20-rule policy that a record passes (so
// every rule is tested), on one thread and on all hardware threads. The
// single-thread rate is the baseline; the multi-thread line prints the ratio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/json.h"
#include "core/record.h"
#include "policy/evaluator.h"
#include "policy/policy.h"

namespace {

using halvane::CausalRecord;
using halvane::PolicyContext;
using halvane::PolicyEvaluator;

// Generates a policy as TOML text, loads it into an evaluator and counts how many times per second
// one fixed record can be judged. The rule limits in twenty_rules and the record and context
// values in main are chosen together so that no rule refuses, so a change to one side must be
// checked against the other. rate does the measuring: its threads share the evaluator, record and
// context by const reference and start together on a flag. main calls it for a short warm-up, then
// with one thread, then with all.
std::string rule(int i, const std::string& condition) {
  return "[[rules]]\nname = \"rule-" + std::to_string(i) +
         "\"\non_violation = \"BLOCK\"\nmessage = \"refused\"\n" + condition + "\n";
}

std::string twenty_rules() {
  // Each condition has to miss the record built in main. In the all_of entry, the record's risk of
  // 0.3 is above the 0.1 cap, but it lacks net:raw, so the two parts do not both hold.
  const std::string conditions[] = {
      "type = \"risk_cap\"\nmax_risk = 0.9",
      "type = \"budget_cap\"\nmax_cents = 100000",
      "type = \"block_capability\"\ncapability = \"shell:exec\"",
      "type = \"no_side_effects\"",
      "type = \"rate_limit\"\nmax_per_second = 100",
      "type = \"block_scope\"\nscope = \"public_template\"",
      "type = \"field_predicate\"\nfield = \"amount\"\noperator = \"gt\"\nvalue = 5000",
      "type = \"field_predicate\"\nfield = \"venue\"\noperator = \"eq\"\nvalue = \"dark-pool\"",
      "type = \"field_predicate\"\nfield = \"note\"\noperator = \"contains\"\nvalue = \"wire\"",
      "type = \"kill_switch\"\nsignal = \"daily_loss_pct\"\nmax_value = 5.0",
      "type = \"regime_gate\"\nallowed_regimes = [\"calm\", \"trending\"]",
      "type = \"position_limit\"\nmax_open = 50",
      "type = \"any_of\"\nrules = [[\"risk_cap\", 0.95], [\"budget_cap\", 90000]]",
      "type = \"all_of\"\nrules = [[\"risk_cap\", 0.1], [\"block_capability\", \"net:raw\"]]",
      "type = \"block_capability\"\ncapability = \"fs:delete\"",
      "type = \"field_predicate\"\nfield = \"leverage\"\noperator = \"gte\"\nvalue = 10.0",
      "type = \"kill_switch\"\nsignal = \"drawdown\"\nmax_value = 0.2",
      "type = \"block_scope\"\nscope = \"org\"",
      "type = \"field_predicate\"\nfield = \"symbol\"\noperator = \"ne\"\nvalue = \"ACME\"\n"
      "modes = [\"auto\"]",
      "type = \"risk_cap\"\nmax_risk = 0.99",
  };
  std::string text;
  int i = 0;
  // The running index gives the rules distinct names, rule-0 to rule-19.
  for (const std::string& c : conditions) text += rule(i++, c);
  // The meta table comes last because in TOML keys belong to the most recent table header.
  return text + "[meta]\nid = \"bench\"\nversion = \"1\"\ndescription = \"twenty rules\"\n";
}

// Evaluations per second on `threads` threads for about `seconds`.
double rate(const PolicyEvaluator& ev, const CausalRecord& rec, const PolicyContext& ctx,
            unsigned threads, double seconds) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<std::uint64_t> total{0}, refused{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // Threads spin here until all have been created, which keeps thread start-up out of the
      // measured time.
      while (!go.load(std::memory_order_acquire)) {
      }
      std::uint64_t n = 0, bad = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // Checking stop once per 256 evaluations keeps the cost of the flag small. A thread may
        // therefore finish up to one batch after stop is set.
        for (int k = 0; k < 256; ++k) {
          if (!ev.judge(rec, ctx)) ++bad;
        }
        n += 256;
      }
      // Counts are kept in locals and added once at the end, so threads do not contend for the
      // shared counters while measuring.
      total += n;
      refused += bad;
    });
  }
  const auto start = halvane::bench::Clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  // Read after the joins, so the time covers the final batches that total also includes.
  const double elapsed = halvane::bench::seconds_since(start);
  // A refusal means the record no longer passes the whole policy, so the figure would not measure
  // what is intended. It is reported, but the rate is still returned.
  if (refused.load() != 0) std::fprintf(stderr, "unexpected refusals: %llu\n",
                                        static_cast<unsigned long long>(refused.load()));
  return static_cast<double>(total.load()) / elapsed;
}

}  // namespace

int main() {
  auto policy = halvane::Policy::from_toml(twenty_rules());
  if (!policy) {
    std::fprintf(stderr, "policy: %s", policy.error().message.c_str());
    return 1;
  }
  std::printf("policy: %zu rules\n", policy->rules.size());
  PolicyEvaluator ev;
  // Moves the policy out, so its rule count has to be printed before this line.
  ev.set_global(std::move(*policy));

  // These values miss the field predicates: 120 is not above 5000, leverage 2.0 is under 10.0, and
  // the symbol equals ACME, so the "ne" test is false.
  auto payload = halvane::parse_json(
      R"({"amount": 120, "venue": "lit", "note": "rebalance", "leverage": 2.0, "symbol": "ACME"})");
  CausalRecord rec = CausalRecord::make_new(halvane::TenantId("desk-1"),
                                            halvane::MemoryScope::Workspace,
                                            halvane::MemoryType::LongTerm, std::move(*payload));
  rec.risk_score = 0.3;
  rec.est_cost_cents = 250;
  rec.capabilities = {"read:market", "compute:model"};
  PolicyContext ctx;
  // The regime is one of the allowed ones, and the signals stay below their limits: 1.5 against
  // 5.0 and 0.05 against 0.2.
  ctx.current_regime = "calm";
  ctx.kill_switch_signals = {{"daily_loss_pct", 1.5}, {"drawdown", 0.05}};
  ctx.cumulative_spend_cents = 1000;
  ctx.open_position_count = 7;

  // hardware_concurrency may return 0 when the count is unknown, so at least two threads are used
  // for the comparison.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  (void)rate(ev, rec, ctx, 1, 0.1);  // warm up
  const double single = rate(ev, rec, ctx, 1, 1.0);
  const double multi = rate(ev, rec, ctx, threads, 1.0);
  std::printf("single thread : %12.0f evaluations/s (baseline)\n", single);
  std::printf("%2u threads    : %12.0f evaluations/s  ratio multi/single %.2fx\n", threads, multi,
              multi / single);
  return 0;
}
