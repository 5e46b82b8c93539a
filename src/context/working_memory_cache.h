// WorkingMemoryCache: a session's private, token-budgeted copy of the records
// it has read, recalled or written. Entries are keyed by event id; each costs
// the size of its payload in tokens (compact JSON bytes / 4, rounded up, at
// least 1). When an insertion would pass the budget, the least recently used
// entries go first (a logical step clock orders uses; equal steps fall back to
// the lower importance).
//
// One mutex guards the whole state; no method calls out while holding it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/record.h"
#include "core/types.h"

namespace halvane {

struct CacheEntry {
  CausalRecord record;
  std::uint64_t last_step = 0;  // the step of the last insertion or hit
  std::uint64_t tokens = 0;     // cost at insertion
};

// A consistent snapshot of the cache's counters.
struct CacheStats {
  std::uint64_t entries = 0;
  std::uint64_t used_tokens = 0;
  std::uint64_t budget_tokens = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;
  std::uint64_t step = 0;
};

class WorkingMemoryCache {
 public:
  WorkingMemoryCache(TenantId tenant_id, std::string trace_id, std::uint64_t budget_tokens);
  WorkingMemoryCache(const WorkingMemoryCache&) = delete;
  WorkingMemoryCache& operator=(const WorkingMemoryCache&) = delete;

  // max(1, ceil(bytes of the payload's compact JSON / 4)).
  static std::uint64_t token_cost(const CausalRecord& record);

  const TenantId& tenant_id() const { return tenant_id_; }
  const std::string& trace_id() const { return trace_id_; }

  // Stores a copy under its event id with a fresh step. A cached id is
  // replaced in place (never evicting); a new one first evicts least recently
  // used entries while the budget would be passed, then is stored even when
  // its own cost exceeds the budget.
  void insert(CausalRecord record);

  // Advances the step clock and, when the id is cached, marks the entry used
  // at that step and returns a copy of its record. Counts nothing: the caller
  // reports the outcome with count_hit / count_miss once it knows it.
  std::optional<CausalRecord> lookup(const EventId& id);
  void count_hit();
  void count_miss();

  // Removes the entry (an explicit eviction, or one the engine no longer
  // shows); true when there was one. Counts one eviction.
  bool evict(const EventId& id);

  CacheStats stats() const;

 private:
  // Both called with mu_ held.
  void evict_one_locked();
  void remove_locked(std::unordered_map<EventId, CacheEntry>::iterator it);

  const TenantId tenant_id_;
  const std::string trace_id_;

  mutable std::mutex mu_;
  std::unordered_map<EventId, CacheEntry> entries_;
  std::uint64_t step_ = 0;
  std::uint64_t used_tokens_ = 0;
  const std::uint64_t budget_tokens_;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
  std::uint64_t evictions_ = 0;
};

}  // namespace halvane
