// OrviConfig, the settings of one open engine (fixed after opening), and
// EngineStats, its atomic counters (never persisted).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_io.h"

namespace halvane {

struct OrviConfig {
  // The data directory, as the caller gave it.
  std::string data_dir;
  // Payload keys tried, in order, for automatic embedding.
  std::vector<std::string> embed_text_fields{"text", "summary", "content", "message"};
  // Entries of the embedding cache while auto_embed is on (0 otherwise).
  std::uint64_t embedding_cache_capacity = 10000;
  // Characters of payload text handed to the embedder at most.
  std::uint64_t embed_max_chars = 2000;
  bool auto_embed = true;
  double gc_recency_half_life_hours = 24.0;
  double gc_keep_threshold = 0.2;
  // Hexadecimal text of the log's HMAC key; absent means untagged frames.
  std::optional<std::string> wal_hmac_key;
  std::uint64_t max_payload_bytes = 10'485'760;
  std::uint64_t max_tags = 100;
  std::uint64_t max_tag_len = 256;
  std::uint64_t max_embedding_dim = 4096;
  std::uint64_t max_causal_parents = 64;
  // Capacity of every memtable.
  std::uint64_t memtable_size_bytes = 67'108'864;
  // Memory budget of the memtables; 0 switches the budget check off.
  std::uint64_t total_memory_budget_bytes = 1'073'741'824;
  // Share of the budget at which a write forces a rotation.
  double memory_pressure_ratio = 0.75;
  std::uint64_t recall_completion_scan_cap = 50000;
  // Total log size at which a write rotates the memtable; 0 switches it off.
  std::uint64_t wal_rotation_bytes = 134'217'728;

  // The configuration the database constructor builds: every default above,
  // the given directory, auto_embed false only for the embedding backend
  // "none", and the log key from ORVI_WAL_HMAC_KEY.
  static OrviConfig for_data_dir(std::string data_dir, bool auto_embed = true);

  // total_memory_budget_bytes × memory_pressure_ratio, computed in double
  // and converted with saturation (negative or NaN give 0).
  std::uint64_t memory_pressure_threshold_bytes() const;
};

// ORVI_WAL_HMAC_KEY when it is set and valid UTF-8 (its text is decoded
// later, when the engine opens); absent otherwise.
std::optional<std::string> wal_hmac_key_from_env();

// Whether `bytes` is well-formed UTF-8.
using file_io::is_valid_utf8;

// One monotonically growing statistic. Split into stripes on cache lines of
// their own, a thread adding to the stripe it was given, so writers on many
// cores do not pass one line between them for every count; get() sums them.
class StatCounter {
 public:
  void inc() { add(1); }
  void add(std::uint64_t n) {
    stripes_[stripe_of_thread()].v.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t get() const {
    std::uint64_t sum = 0;
    for (const Stripe& s : stripes_) sum += s.v.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr std::size_t kStripes = 8;
  struct alignas(64) Stripe {
    std::atomic<std::uint64_t> v{0};
  };
  static std::size_t stripe_of_thread() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return mine;
  }
  std::array<Stripe, kStripes> stripes_;
};

// The engine's counters, all 0 when the engine opens. Increments and reads
// need no ordering with each other or with the data they count.
struct EngineStats {
  StatCounter writes_accepted;
  StatCounter writes_rejected_budget;
  StatCounter writes_rejected_idempotency;
  StatCounter writes_rejected_other;
  StatCounter txns_committed;
  StatCounter txns_aborted;
  StatCounter reads_get;
  StatCounter reads_scan;
  StatCounter rotations_total;
  StatCounter rotations_threshold;
  StatCounter rotations_pressure;
  StatCounter sstable_flushes;
  StatCounter wal_appends;
  StatCounter wal_recovery_records;
  StatCounter causal_traces;
  StatCounter hlc_persists;

  // Every counter under its own name, in the order of the statistics report.
  std::vector<std::pair<std::string_view, std::uint64_t>> report() const;
};

}  // namespace halvane
