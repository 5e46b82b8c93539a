// Introspection: read-only statistics over one tenant's newest stored
// memories (importance, tags, memory types, scopes, skills, the last seven
// days, causal shape, most accessed records).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "engine/engine.h"

namespace halvane {

// Records one introspection examines at most.
inline constexpr std::size_t kIntrospectionScanLimit = 10'000;
// Head room the memory guard keeps below the budget.
inline constexpr std::uint64_t kIntrospectionMemoryMargin = 10'485'760;
inline constexpr std::uint64_t kIntrospectionRetryAfterMs = 250;

struct SkillStats {
  std::uint64_t total_skills = 0;
  std::uint64_t pinned_skills = 0;
  double avg_skill_importance = 0.0;
};

struct CausalStats {
  std::uint64_t records_with_causes = 0;
  double avg_causal_parents = 0.0;
  std::uint64_t root_events = 0;
};

struct MemoryIntrospection {
  std::string tenant_id;
  std::uint64_t total_records = 0;
  double avg_importance = 0.0;
  std::uint64_t at_risk_count = 0;
  // Up to 20 (tag, count), most frequent first.
  std::vector<std::pair<std::string, std::uint64_t>> tag_frequency;
  // Only the types and scopes that occur, in first-seen order.
  std::vector<std::pair<MemoryType, std::uint64_t>> type_distribution;
  std::vector<std::pair<MemoryScope, std::uint64_t>> scope_distribution;
  SkillStats skill_stats;
  // Entry i counts records whose timestamp lies i to i + 1 days before the
  // newest examined record's (entry 0 holds the newest record itself).
  std::array<std::uint64_t, 7> temporal_distribution{};
  CausalStats causal_stats;
  // Up to 10 (event id, access_count), most accessed first; ties keep scan
  // order (newer first).
  std::vector<std::pair<EventId, std::uint64_t>> most_accessed;
};

// The statistics of the tenant (already validated). Fails with
// MemoryBudgetExceeded (retry after 250 ms), before anything is read, when a
// memory budget is configured and the memtables are within 10 MiB of it.
Result<MemoryIntrospection> compute_introspection(StorageEngine& engine, const TenantId& tenant);

}  // namespace halvane
