#include "sstable/summary.h"

namespace halvane {

SstSummary SstSummary::from_records(std::span<const CausalRecord> records) {
  SstSummary s;
  s.record_count = static_cast<uint32_t>(records.size());
  s.tenants.reserve(4);
  s.event_ids.reserve(records.size());
  BloomFilter bloom = BloomFilter::with_capacity(records.size());
  for (const CausalRecord& r : records) {
    if (r.write_ts < s.min_ts) s.min_ts = r.write_ts;
    if (r.write_ts > s.max_ts) s.max_ts = r.write_ts;
    if (!s.tenants.contains(r.tenant_id)) s.tenants.insert(r.tenant_id);
    s.event_ids.insert(r.event_id);
    bloom.insert(std::span<const uint8_t>(r.event_id.bytes));
  }
  s.bloom = std::move(bloom);
  return s;
}

bool SstSummary::contains_event(const EventId& id) const {
  if (bloom) return bloom->may_contain(std::span<const uint8_t>(id.bytes));
  return event_ids.contains(id);
}

}  // namespace halvane
