/*
 * Groups event ids by a whole-number time bucket and answers observed-time ranges from the day
 * buckets. Inserts only append, so query_range does the filtering, deduplication and sorting on
 * each read. Writer and reader derive the bucket by the same integer division and must keep using
 * the same constant.
 */
#include "index/temporal_index.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

namespace halvane {

std::optional<std::uint64_t> observed_time_ms(const JsonValue& payload) {
  if (!payload.is_object()) return std::nullopt;
  if (const JsonValue* v = payload.find("observed_at_ms"); v && v->is_u64()) {
    return v->u64_unchecked();
  }
  // /_orvi_epistemic/observed_at/wall_ms, a member at a time (no pointer
  // text to take apart on every write).
  const JsonValue* wall = payload.find("_orvi_epistemic");
  if (wall != nullptr) wall = wall->find("observed_at");
  if (wall != nullptr) wall = wall->find("wall_ms");
  if (wall && wall->is_u64()) return wall->u64_unchecked();
  return std::nullopt;
}

void TemporalIndex::insert(const EventId& id, std::uint64_t wall_ms) {
  hour_buckets_.upsert(wall_ms / kMsPerHour, [&](std::vector<EventId>& b) { b.push_back(id); });
}

// An hour that was never written yields an empty vector, not an error.
std::vector<EventId> TemporalIndex::hour_bucket(std::uint64_t hour) const {
  return hour_buckets_.get(hour).value_or(std::vector<EventId>{});
}

std::size_t ObservedTimeIndex::DayKeyHash::operator()(const DayKey& k) const noexcept {
  return std::hash<std::string>()(k.tenant) ^ (k.day * 0x9E3779B97F4A7C15ull);
}

void ObservedTimeIndex::insert(std::string_view tenant_id, const EventId& id,
                               std::uint64_t observed_ms) {
  DayKey key{std::string(tenant_id), observed_ms / kMsPerDay};
  day_buckets_.upsert(key, [&](Bucket& b) { b.emplace_back(observed_ms, id); });
}

std::vector<EventId> ObservedTimeIndex::query_range(std::string_view tenant_id,
                                                    std::uint64_t start_ms,
                                                    std::uint64_t end_ms) const {
  const std::uint64_t first_day = start_ms / kMsPerDay;
  std::uint64_t last_day = end_ms / kMsPerDay;
  // Catches a reversed range that crosses a day. One inside a single day passes here and comes out
  // empty because the time filter below rejects every entry.
  if (last_day < first_day) return {};
  last_day = std::min(last_day, first_day + kObservedQueryMaxExtraDays);

  Bucket kept;
  std::unordered_set<EventId> seen;
  DayKey key{std::string(tenant_id), 0};
  for (std::uint64_t day = first_day; day <= last_day; ++day) {
    key.day = day;
    day_buckets_.read(key, [&](const Bucket* bucket) {
      if (bucket == nullptr) return;
      for (const auto& [t, id] : *bucket) {
        if (t < start_ms || t > end_ms) continue;
        // Days are read in ascending order, so an id filed under several times in the range keeps
        // the one from its earliest day, and within that day the one inserted first.
        if (seen.insert(id).second) kept.emplace_back(t, id);
      }
    });
  }
  // Equal times share a day bucket, so a stable sort leaves them in insertion order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<EventId> out;
  out.reserve(kept.size());
  for (const auto& p : kept) out.push_back(p.second);
  return out;
}

}  // namespace halvane
