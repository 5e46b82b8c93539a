// Engine configuration defaults and statistics counters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/config.h"
#include "support/scoped_env.h"

namespace halvane {
namespace {

using test::ScopedEnv;

// The config takes its WAL key from the process environment, so the variable is pinned before
// for_data_dir runs. Without that, a key set in the shell running the tests would fail the
// wal_hmac_key check.
TEST(OrviConfig, Defaults) {
  ScopedEnv key("ORVI_WAL_HMAC_KEY", nullptr);
  const OrviConfig c = OrviConfig::for_data_dir("/tmp/x");
  EXPECT_EQ(c.data_dir, "/tmp/x");
  EXPECT_EQ(c.embed_text_fields,
            (std::vector<std::string>{"text", "summary", "content", "message"}));
  EXPECT_EQ(c.embedding_cache_capacity, 10000u);
  EXPECT_EQ(c.embed_max_chars, 2000u);
  EXPECT_TRUE(c.auto_embed);
  EXPECT_EQ(c.gc_recency_half_life_hours, 24.0);
  EXPECT_EQ(c.gc_keep_threshold, 0.2);
  EXPECT_FALSE(c.wal_hmac_key);
  EXPECT_EQ(c.max_payload_bytes, 10485760u);
  EXPECT_EQ(c.max_tags, 100u);
  EXPECT_EQ(c.max_tag_len, 256u);
  EXPECT_EQ(c.max_embedding_dim, 4096u);
  EXPECT_EQ(c.max_causal_parents, 64u);
  EXPECT_EQ(c.memtable_size_bytes, 67108864u);
  EXPECT_EQ(c.total_memory_budget_bytes, 1073741824u);
  EXPECT_EQ(c.memory_pressure_ratio, 0.75);
  EXPECT_EQ(c.recall_completion_scan_cap, 50000u);
  EXPECT_EQ(c.wal_rotation_bytes, 134217728u);
  // The threshold is budget times ratio: 1073741824 * 0.75 = 805306368.
  EXPECT_EQ(c.memory_pressure_threshold_bytes(), 805306368u);
  EXPECT_FALSE(OrviConfig::for_data_dir("d", /*auto_embed=*/false).auto_embed);
}

// Each block holds its own ScopedEnv, and the config has to be built while that object is alive to
// see its value.
TEST(OrviConfig, WalKeyFromEnvironment) {
  {
    ScopedEnv key("ORVI_WAL_HMAC_KEY", "00ff");
    EXPECT_EQ(OrviConfig::for_data_dir("d").wal_hmac_key, "00ff");
  }
  {
    // Present even when malformed or empty: opening rejects it later.
    ScopedEnv key("ORVI_WAL_HMAC_KEY", "");
    EXPECT_EQ(OrviConfig::for_data_dir("d").wal_hmac_key, "");
  }
  {
    ScopedEnv key("ORVI_WAL_HMAC_KEY", "ab\xff");
    // The byte 0xff cannot occur in UTF-8, so this value is treated as no key at all, unlike the
    // empty string above, which stays present.
    EXPECT_FALSE(OrviConfig::for_data_dir("d").wal_hmac_key);
  }
}

// Converting a negative, NaN or too large double to an unsigned integer is undefined in C++, so
// the product must be clamped first. Here 1000 * -1.0 gives 0, and NaN gives 0 as well.
TEST(OrviConfig, PressureThresholdSaturates) {
  OrviConfig c;
  c.total_memory_budget_bytes = 1000;
  c.memory_pressure_ratio = -1.0;
  EXPECT_EQ(c.memory_pressure_threshold_bytes(), 0u);
  c.memory_pressure_ratio = std::nan("");
  EXPECT_EQ(c.memory_pressure_threshold_bytes(), 0u);
  c.total_memory_budget_bytes = std::numeric_limits<std::uint64_t>::max();
  c.memory_pressure_ratio = 2.0;
  // Twice the largest 64-bit value does not fit, so the result stops at the maximum instead of
  // wrapping.
  EXPECT_EQ(c.memory_pressure_threshold_bytes(), std::numeric_limits<std::uint64_t>::max());
  c.total_memory_budget_bytes = 0;
  EXPECT_EQ(c.memory_pressure_threshold_bytes(), 0u);
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  // One valid sequence each of two, three and four bytes.
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));              // cut short
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  // The explicit length of 3 keeps the embedded NUL in the string, which shows that validation
  // goes on past it to the bad byte.
  EXPECT_FALSE(is_valid_utf8(std::string("a\0\xff", 3)));
}

// Report positions are part of the contract, so a new counter or a reordering must be matched in
// this list.
TEST(EngineStats, ReportOrderAndCounting) {
  EngineStats s;
  for (const auto& [name, value] : s.report()) EXPECT_EQ(value, 0u) << name;
  s.writes_accepted.inc();
  s.wal_recovery_records.add(41);
  s.wal_recovery_records.inc();
  const auto r = s.report();
  const std::vector<std::string_view> names{
      "writes_accepted", "writes_rejected_budget", "writes_rejected_idempotency",
      "writes_rejected_other", "txns_committed", "txns_aborted", "reads_get", "reads_scan",
      "rotations_total", "rotations_threshold", "rotations_pressure", "sstable_flushes",
      "wal_appends", "wal_recovery_records", "causal_traces", "hlc_persists"};
  // A fatal check, because the loop and the fixed indexes below would read past a shorter report.
  ASSERT_EQ(r.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(r[i].first, names[i]);
  EXPECT_EQ(r[0].second, 1u);
  // Index 13 is wal_recovery_records: 41 from add plus 1 from inc.
  EXPECT_EQ(r[13].second, 42u);
}

TEST(EngineStats, CountsFromManyThreadsAddUp) {
  // More threads than the counter has stripes, so some share one.
  EngineStats s;
  constexpr int kThreads = 12, kPer = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPer; ++i) {
        s.writes_accepted.inc();
        s.wal_appends.add(2);
      }
    });
  }
  // All threads are joined before reading, so the totals are final: 12 * 20000 = 240000 writes,
  // and twice that, 480000, for the appends.
  for (auto& th : threads) th.join();
  EXPECT_EQ(s.writes_accepted.get(), std::uint64_t{kThreads} * kPer);
  EXPECT_EQ(s.wal_appends.get(), std::uint64_t{kThreads} * kPer * 2);
}

}  // namespace
}  // namespace halvane
