/*
 * Keeps records in a hash map under a token budget. Lookups and insertions advance one step
 * counter and stamp the entry they touch, and eviction scans for the smallest stamp. The token
 * total is adjusted at every insertion, replacement and removal, so it must change together with
 * the map under the mutex.
 */
#include "context/working_memory_cache.h"

#include <limits>
#include <utility>

#include "core/json.h"

namespace halvane {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Comparing with kMax - b avoids the wrap that a + b could suffer: sat_add(kMax - 1, 5) gives
// kMax.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a < b ? 0 : a - b; }

}  // namespace

WorkingMemoryCache::WorkingMemoryCache(TenantId tenant_id, std::string trace_id,
                                       std::uint64_t budget_tokens)
    : tenant_id_(std::move(tenant_id)),
      trace_id_(std::move(trace_id)),
      budget_tokens_(budget_tokens) {}

std::uint64_t WorkingMemoryCache::token_cost(const CausalRecord& record) {
  std::string text;
  json_append_value(text, record.payload);
  const std::uint64_t bytes = text.size();
  const std::uint64_t cost = bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
  return cost == 0 ? 1 : cost;
}

// Cost and id are taken before the record is moved from, and the cost before locking so that the
// JSON is built outside the mutex. With a budget of 100, entries of 40 (oldest) and 50 and a new
// cost of 30, 120 is too much; dropping the 40 leaves 50 + 30 = 80.
void WorkingMemoryCache::insert(CausalRecord record) {
  const std::uint64_t cost = token_cost(record);
  const EventId id = record.event_id;
  std::lock_guard lock(mu_);
  step_ = sat_add(step_, 1);
  if (auto it = entries_.find(id); it != entries_.end()) {
    used_tokens_ = sat_add(sat_sub(used_tokens_, it->second.tokens), cost);
    it->second.record = std::move(record);
    it->second.last_step = step_;
    it->second.tokens = cost;
    return;
  }
  while (!entries_.empty() && sat_add(used_tokens_, cost) > budget_tokens_) evict_one_locked();
  entries_.emplace(id, CacheEntry{std::move(record), step_, cost});
  used_tokens_ = sat_add(used_tokens_, cost);
}

// Needs at least one entry, since advancing an empty map's begin is undefined. Equal steps arise
// only once step_ has saturated.
void WorkingMemoryCache::evict_one_locked() {
  auto victim = entries_.begin();
  for (auto it = std::next(entries_.begin()); it != entries_.end(); ++it) {
    const CacheEntry& e = it->second;
    const CacheEntry& v = victim->second;
    if (e.last_step < v.last_step ||
        (e.last_step == v.last_step && e.record.importance < v.record.importance)) {
      victim = it;
    }
  }
  remove_locked(victim);
}

// The tokens are subtracted first because erase invalidates the iterator.
void WorkingMemoryCache::remove_locked(std::unordered_map<EventId, CacheEntry>::iterator it) {
  used_tokens_ = sat_sub(used_tokens_, it->second.tokens);
  evictions_ = sat_add(evictions_, 1);
  entries_.erase(it);
}

std::optional<CausalRecord> WorkingMemoryCache::lookup(const EventId& id) {
  std::lock_guard lock(mu_);
  step_ = sat_add(step_, 1);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  it->second.last_step = step_;
  return it->second.record;
}

void WorkingMemoryCache::count_hit() {
  std::lock_guard lock(mu_);
  hits_ = sat_add(hits_, 1);
}

void WorkingMemoryCache::count_miss() {
  std::lock_guard lock(mu_);
  misses_ = sat_add(misses_, 1);
}

bool WorkingMemoryCache::evict(const EventId& id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  remove_locked(it);
  return true;
}

CacheStats WorkingMemoryCache::stats() const {
  std::lock_guard lock(mu_);
  // The initialisers are positional, so their order must follow the fields of CacheStats.
  return CacheStats{entries_.size(), used_tokens_, budget_tokens_, hits_,
                    misses_,         evictions_,   step_};
}

}  // namespace halvane
