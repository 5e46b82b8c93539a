#include "sstable/summary.h"

namespace halvane {

SstSummaryBuilder::SstSummaryBuilder(size_t expected_records)
    : bloom_(BloomFilter::with_capacity(expected_records)) {
  s_.tenants.reserve(4);
  s_.event_ids.reserve(expected_records);
}

void SstSummaryBuilder::add(const TenantId& tenant, HybridTimestamp write_ts, const EventId& id) {
  ++count_;
  if (write_ts < s_.min_ts) s_.min_ts = write_ts;
  if (write_ts > s_.max_ts) s_.max_ts = write_ts;
  if (!s_.tenants.contains(tenant)) s_.tenants.insert(tenant);
  s_.event_ids.insert(id);
  bloom_.insert(std::span<const uint8_t>(id.bytes));
}

SstSummary SstSummaryBuilder::finish() && {
  s_.record_count = static_cast<uint32_t>(count_);
  s_.bloom = std::move(bloom_);
  return std::move(s_);
}

SstSummary SstSummary::from_records(std::span<const CausalRecord> records) {
  SstSummaryBuilder b(records.size());
  for (const CausalRecord& r : records) b.add(r.tenant_id, r.write_ts, r.event_id);
  return std::move(b).finish();
}

bool SstSummary::contains_event(const EventId& id) const {
  if (bloom) return bloom->may_contain(std::span<const uint8_t>(id.bytes));
  return event_ids.contains(id);
}

}  // namespace halvane
