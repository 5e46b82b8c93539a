/*
 * Gathers, one record at a time, what a table's summary holds and answers membership questions
 * from the result. Adding only appends ids and tenants, so both vectors may be unsorted and hold
 * repeats until finish() settles them; the binary searches below need that sorted state.
 */
#include "sstable/summary.h"

#include <algorithm>

namespace halvane {

SstSummaryBuilder::SstSummaryBuilder(size_t expected_records)
    : bloom_(BloomFilter::with_capacity(expected_records)) {
  s_.tenants.reserve(4);
  s_.event_ids.reserve(expected_records);
}

void SstSummaryBuilder::add(const TenantId& tenant, HybridTimestamp write_ts, const EventId& id) {
  ++count_;
  // Two separate tests, because the first record normally has to set both ends: min_ts starts at
  // its highest value and max_ts at zero.
  if (write_ts < s_.min_ts) s_.min_ts = write_ts;
  if (write_ts > s_.max_ts) s_.max_ts = write_ts;
  // A table holds a tenant's records side by side, mostly: a repeat of the
  // last tenant is not kept twice (settle removes the other repeats).
  if (s_.tenants.empty() || s_.tenants.back() != tenant) s_.tenants.push_back(tenant);
  s_.event_ids.push_back(id);
  bloom_.insert(std::span<const uint8_t>(id.bytes));
}

SstSummary SstSummaryBuilder::finish() && {
  // Counts each add, repeated ids included: three adds over two distinct ids give a record_count
  // of 3 but two event_ids.
  s_.record_count = static_cast<uint32_t>(count_);
  s_.bloom = std::move(bloom_);
  s_.settle();
  return std::move(s_);
}

SstSummary SstSummary::from_records(std::span<const CausalRecord> records) {
  SstSummaryBuilder b(records.size());
  for (const CausalRecord& r : records) b.add(r.tenant_id, r.write_ts, r.event_id);
  return std::move(b).finish();
}

bool SstSummary::contains_event(const EventId& id) const {
  if (bloom) return bloom->may_contain(std::span<const uint8_t>(id.bytes));
  return std::binary_search(event_ids.begin(), event_ids.end(), id);
}

bool SstSummary::holds_tenant(std::string_view tenant) const {
  auto it = std::lower_bound(tenants.begin(), tenants.end(), tenant,
                             [](const TenantId& t, std::string_view v) { return t.view() < v; });
  // lower_bound gives the first tenant not below the one asked for, possibly a different one,
  // hence the equality test.
  return it != tenants.end() && it->view() == tenant;
}

namespace {
template <typename T>
void sort_unique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  v.shrink_to_fit();
}
}  // namespace

void SstSummary::settle() {
  sort_unique(tenants);
  sort_unique(event_ids);
}

}  // namespace halvane
