/*
 * Computes one tenant's statistics in memory from a single bounded scan. A guard on memory use
 * runs first. One pass then gathers counts and sums, which become averages, and a second pass
 * places records on days, since it needs the newest timestamp the first pass finds. Rankings are
 * stable-sorted and then cut, so equal counts keep scan order.
 */
#include "reports/introspection.h"

#include <algorithm>
#include <unordered_map>

namespace halvane {

namespace {

constexpr std::size_t kTopTags = 20;
constexpr std::size_t kTopAccessed = 10;
constexpr std::uint64_t kDayMs = 86'400'000;
constexpr double kPinnedSkillHint = 0.95;

// Counts keys in first-seen order.
template <class K>
class Counter {
 public:
  void add(const K& key) {
    // A new key gets the next free index, and a repeated key gives back the index it got first.
    // Tags a, b, a end as slots a=0 and b=1, with counts (a, 2) and (b, 1).
    auto [it, fresh] = slot_.try_emplace(key, counts_.size());
    if (fresh) counts_.emplace_back(key, 0);
    ++counts_[it->second].second;
  }
  // Empties the counts while slot_ keeps its indexes into them, so a counter must not be used
  // after this call.
  std::vector<std::pair<K, std::uint64_t>> take() { return std::move(counts_); }

 private:
  std::unordered_map<K, std::size_t> slot_;
  std::vector<std::pair<K, std::uint64_t>> counts_;
};

template <class K>
void sort_by_count_desc(std::vector<std::pair<K, std::uint64_t>>& v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
}

}  // namespace

Result<MemoryIntrospection> compute_introspection(StorageEngine& engine, const TenantId& tenant) {
  const std::uint64_t budget = engine.config().total_memory_budget_bytes;
  if (budget != 0) {
    const std::uint64_t used = engine.total_memory_bytes();
    // The first test must come before the subtraction, which would wrap to a huge value once usage
    // exceeds the budget. A budget of 104,857,600 bytes refuses any usage above 94,371,840.
    if (used > budget || budget - used < kIntrospectionMemoryMargin) {
      return unexpected(
          OrviError(OrviError::MemoryBudgetExceeded{used, budget, kIntrospectionRetryAfterMs}));
    }
  }

  const std::vector<CausalRecord> records =
      engine.scan(tenant.value, std::nullopt, std::nullopt, kIntrospectionScanLimit);

  MemoryIntrospection out;
  out.tenant_id = tenant.value;
  out.total_records = records.size();

  Counter<std::string> tags;
  Counter<MemoryType> types;
  Counter<MemoryScope> scopes;
  double importance_sum = 0.0;
  double skill_importance_sum = 0.0;
  std::uint64_t parent_entries = 0;
  std::uint64_t newest_ms = 0;
  const double keep_threshold = engine.config().gc_keep_threshold;

  for (const CausalRecord& r : records) {
    for (const std::string& t : r.tags) tags.add(t);
    types.add(r.mem_type);
    scopes.add(r.scope);
    importance_sum += r.importance;
    // Compares the stored importance with the threshold, not the keep score that the
    // garbage-collection sweep computes.
    if (r.importance < keep_threshold) ++out.at_risk_count;
    if (std::find(r.tags.begin(), r.tags.end(), "skill") != r.tags.end()) {
      ++out.skill_stats.total_skills;
      skill_importance_sum += r.importance;
      if (r.importance_hint && *r.importance_hint >= kPinnedSkillHint) ++out.skill_stats.pinned_skills;
    }
    if (r.caused_by.empty()) {
      ++out.causal_stats.root_events;
    } else {
      ++out.causal_stats.records_with_causes;
      parent_entries += r.caused_by.size();
    }
    newest_ms = std::max(newest_ms, r.timestamp.wall_ms);
  }

  if (!records.empty()) out.avg_importance = importance_sum / static_cast<double>(records.size());
  if (out.skill_stats.total_skills > 0) {
    out.skill_stats.avg_skill_importance =
        skill_importance_sum / static_cast<double>(out.skill_stats.total_skills);
  }
  if (out.causal_stats.records_with_causes > 0) {
    // Root events stay out of the divisor: two records with 1 and 3 parents average 2.0, however
    // many roots there are.
    out.causal_stats.avg_causal_parents =
        static_cast<double>(parent_entries) /
        static_cast<double>(out.causal_stats.records_with_causes);
  }

  out.tag_frequency = tags.take();
  sort_by_count_desc(out.tag_frequency);
  if (out.tag_frequency.size() > kTopTags) out.tag_frequency.resize(kTopTags);
  out.type_distribution = types.take();
  out.scope_distribution = scopes.take();

  for (const CausalRecord& r : records) {
    // newest_ms is the maximum over these same records, so the difference cannot wrap. A record 25
    // hours older gives 90,000,000 / 86,400,000 = 1, and one seven or more days older is not
    // counted.
    const std::uint64_t day = (newest_ms - r.timestamp.wall_ms) / kDayMs;
    if (day < out.temporal_distribution.size()) ++out.temporal_distribution[day];
  }

  out.most_accessed.reserve(records.size());
  for (const CausalRecord& r : records) out.most_accessed.emplace_back(r.event_id, r.access_count);
  sort_by_count_desc(out.most_accessed);
  if (out.most_accessed.size() > kTopAccessed) out.most_accessed.resize(kTopAccessed);
  return out;
}

}  // namespace halvane
