// SstSummary: what the manifest and the reader know about one table file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "core/types.h"
#include "sstable/bloom.h"

namespace halvane {

struct SstSummary {
  uint32_t record_count = 0;
  // Smallest and largest write_ts of the records (the empty summary has
  // min_ts packed as all ones and max_ts zero).
  HybridTimestamp min_ts = UNCOMMITTED_COMMIT_TS;
  HybridTimestamp max_ts{0, 0};
  // Both sorted, each value once (sets kept as vectors: a summary of a
  // large table lives as long as the table, a few words per record less
  // than in a hash set).
  std::vector<TenantId> tenants;
  std::vector<EventId> event_ids;
  // Filter over the 16 bytes of each event id; absent only for summaries read
  // back without one.
  std::optional<BloomFilter> bloom;

  // Builds the summary of `records` (with a bloom filter sized for them).
  static SstSummary from_records(std::span<const CausalRecord> records);

  // False only when the file certainly holds no record with this id: the
  // bloom filter when present (false positives possible), else the exact set.
  bool contains_event(const EventId& id) const;
  // Whether `tenant` has a record in the file (exact).
  bool holds_tenant(std::string_view tenant) const;
  // Sorts tenants and event_ids and removes repeats, after they were filled
  // in any order.
  void settle();

  bool operator==(const SstSummary&) const = default;
};

// Builds the summary of records met one at a time (equal to from_records over
// the same records in the same order when `expected_records` is their
// number).
class SstSummaryBuilder {
 public:
  explicit SstSummaryBuilder(size_t expected_records);
  void add(const TenantId& tenant, HybridTimestamp write_ts, const EventId& id);
  size_t count() const { return count_; }
  SstSummary finish() &&;

 private:
  SstSummary s_;
  BloomFilter bloom_;
  size_t count_ = 0;
};

}  // namespace halvane
