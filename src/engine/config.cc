/*
 * Fills in an engine's settings, derives the memory threshold from them and lists the counters for
 * reporting. The log key enters through for_data_dir(), so a config built directly has none unless
 * its builder sets one.
 */
#include "engine/config.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace halvane {

OrviConfig OrviConfig::for_data_dir(std::string data_dir, bool auto_embed) {
  OrviConfig c;
  c.data_dir = std::move(data_dir);
  c.auto_embed = auto_embed;
  c.wal_hmac_key = wal_hmac_key_from_env();
  return c;
}

// The fraction is dropped: the defaults give 1073741824 × 0.75 = 805306368.
std::uint64_t OrviConfig::memory_pressure_threshold_bytes() const {
  const double t = static_cast<double>(total_memory_budget_bytes) * memory_pressure_ratio;
  // The test is negated because comparisons with NaN are false: `t <= 0.0` would let NaN reach the
  // cast, which is undefined for values the integer type cannot hold.
  if (!(t > 0.0)) return 0;  // negative, zero or NaN
  // 2^64 as a double; anything at or above it saturates.
  if (t >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(t);
}

std::optional<std::string> wal_hmac_key_from_env() {
  const char* v = std::getenv("ORVI_WAL_HMAC_KEY");
  if (v == nullptr) return std::nullopt;
  std::string text(v);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Counters are summed one after another while writers may go on, so the rows need not describe one
// instant.
std::vector<std::pair<std::string_view, std::uint64_t>> EngineStats::report() const {
  return {
      {"writes_accepted", writes_accepted.get()},
      {"writes_rejected_budget", writes_rejected_budget.get()},
      {"writes_rejected_idempotency", writes_rejected_idempotency.get()},
      {"writes_rejected_other", writes_rejected_other.get()},
      {"txns_committed", txns_committed.get()},
      {"txns_aborted", txns_aborted.get()},
      {"reads_get", reads_get.get()},
      {"reads_scan", reads_scan.get()},
      {"rotations_total", rotations_total.get()},
      {"rotations_threshold", rotations_threshold.get()},
      {"rotations_pressure", rotations_pressure.get()},
      {"sstable_flushes", sstable_flushes.get()},
      {"wal_appends", wal_appends.get()},
      {"wal_recovery_records", wal_recovery_records.get()},
      {"causal_traces", causal_traces.get()},
      {"hlc_persists", hlc_persists.get()},
  };
}

}  // namespace halvane
