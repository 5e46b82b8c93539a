/*
 * Holds records in a map ordered by tenant, scope, timestamp and event id, with one index from
 * event id to map key and another from idempotency key to event id. Inserts fill all three,
 * lookups and point updates by id go through the first index to the map, and scans walk the map
 * directly. Each structure has its own mutex; where locks nest, the order is idem_mu_, ids_mu_,
 * entries_mu_. For a flush, freeze() stops inserts, then a successful seal_for_flush() hands out
 * the records and stops point updates until unseal().
 */
#include "storage/memtable.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

namespace halvane {
namespace {

// A window bound with a later wall time is not packed into a probe key; the scans then start from
// the edge of the range instead.
constexpr std::uint64_t kMaxPackableWallMs = (std::uint64_t{1} << 48) - 1;

EventId max_event_id() {
  EventId id;
  id.bytes.fill(0xFF);
  return id;
}

// Commit time is inclusive and deletion time exclusive: a record committed at 10 and deleted at 20
// is seen at 10 and 19 but not at 20. The uncommitted marker is tested by itself because an as_of
// equal to it would pass the comparison.
bool visible_at(const CausalRecord& r, HybridTimestamp as_of) {
  if (r.commit_ts == UNCOMMITTED_COMMIT_TS || r.commit_ts > as_of) return false;
  return !r.deleted_at || *r.deleted_at > as_of;
}

bool in_window(std::uint64_t packed_ts, const std::optional<ScanWindow>& w) {
  if (!w) return true;
  const HybridTimestamp t = HybridTimestamp::from_packed(packed_ts);
  return w->from <= t && t <= w->to;
}

std::uint64_t embedding_bytes(const std::optional<std::vector<float>>& e) {
  return e ? static_cast<std::uint64_t>(e->size()) * sizeof(float) : 0;
}

}  // namespace

// Recognised by its exact text, so insert() must keep building the error from the same constant.
bool is_memtable_frozen_error(const OrviError& e) {
  const auto* internal = e.get_if<OrviError::Internal>();
  return internal != nullptr && internal->message == kMemTableFrozenMessage;
}

// The point updates below change none of these fields, so an entry can be modified in place
// without breaking the map's order.
MemTableKey MemTableKey::of(const CausalRecord& r) {
  return MemTableKey{r.tenant_id, enum_code(r.scope), r.timestamp.to_packed(), r.event_id};
}

// This order keeps each scope of a tenant in one run sorted by time, which the early exits in both
// scans depend on.
std::strong_ordering operator<=>(const MemTableKey& a, const MemTableKey& b) {
  // std::string compares its bytes as unsigned char.
  if (const int c = a.tenant_id.value.compare(b.tenant_id.value); c != 0) {
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (auto c = a.scope <=> b.scope; c != 0) return c;
  if (auto c = a.ts <=> b.ts; c != 0) return c;
  return a.event_id <=> b.event_id;
}

// Payload JSON length, a fixed overhead and the embedding's floats; with 4-byte floats, 384 of
// them add 1536. The buffer is kept per thread so its capacity is reused.
std::uint64_t MemTable::record_size_estimate(const CausalRecord& r) {
  thread_local std::string buf;
  buf.clear();
  json_append_value(buf, r.payload);
  return static_cast<std::uint64_t>(buf.size()) + kMemTableRecordOverhead +
         embedding_bytes(r.embedding);
}

Result<void> MemTable::insert(CausalRecord record) {
  // Taken only for records with an idempotency key, and then held until the index is written at
  // the end. Otherwise two inserts with the same key could both pass the lookup.
  std::unique_lock<std::shared_mutex> idem_lock(idem_mu_, std::defer_lock);
  if (record.idempotency_key) {
    idem_lock.lock();
    auto it = idempotency_index_.find(*record.idempotency_key);
    if (it != idempotency_index_.end()) {
      return unexpected(OrviError::IdempotencyConflict{*record.idempotency_key, it->second});
    }
  }
  // Size, key, id and idempotency key are all taken here, before the record is moved into the map.
  const std::uint64_t size = record_size_estimate(record);
  MemTableKey key = MemTableKey::of(record);
  const EventId id = record.event_id;
  std::optional<std::string> idem_key = record.idempotency_key;
  {
    std::unique_lock lock(entries_mu_);
    // Tested under the lock freeze() takes, so no insert can slip in after freeze() returns. A
    // refused insert has changed nothing yet.
    if (is_frozen()) return unexpected(OrviError::internal(std::string(kMemTableFrozenMessage)));
    entries_.insert_or_assign(key, std::move(record));
  }
  {
    // Until this block runs, a scan can already meet the record while get() and the updates by id
    // cannot find it.
    std::unique_lock lock(ids_mu_);
    by_event_id_.insert_or_assign(id, std::move(key));
  }
  if (idem_key) idempotency_index_.insert_or_assign(std::move(*idem_key), id);
  size_bytes_.fetch_add(size, std::memory_order_relaxed);
  return {};
}

std::optional<CausalRecord> MemTable::get(const EventId& id) const {
  std::shared_lock ids(ids_mu_);
  auto k = by_event_id_.find(id);
  if (k == by_event_id_.end()) return std::nullopt;
  std::shared_lock entries(entries_mu_);
  auto it = entries_.find(k->second);
  // Possible because remove_uncommitted() erases the entry before its id index: a reader in
  // between finds a key that leads nowhere.
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<EventId> MemTable::lookup_idempotency_key(std::string_view key) const {
  std::shared_lock lock(idem_mu_);
  auto it = idempotency_index_.find(key);
  if (it == idempotency_index_.end()) return std::nullopt;
  return it->second;
}

// Calls visit(key, record) for the tenant's entries of `scope` (all scopes
// when none) in key order, starting at the window's start; stops when visit
// returns false or the entries leave the tenant / scope / window.
template <class Visit>
void MemTable::walk_tenant(std::string_view tenant_id, std::optional<MemoryScope> scope,
                           const std::optional<ScanWindow>& window, Visit&& visit) const {
  // The caller must hold entries_mu_. The window's start can serve as a seek position only within
  // one scope; without a scope the walk begins at the tenant's first entries and filters by time.
  MemTableKey probe{TenantId(std::string(tenant_id)), 0, 0, EventId::nil()};
  if (scope) {
    probe.scope = enum_code(*scope);
    if (window && window->from.wall_ms <= kMaxPackableWallMs) probe.ts = window->from.to_packed();
  }
  for (auto it = entries_.lower_bound(probe); it != entries_.end(); ++it) {
    const MemTableKey& k = it->first;
    if (k.tenant_id.value != tenant_id) break;
    if (scope && k.scope != probe.scope) break;
    if (window && HybridTimestamp::from_packed(k.ts) > window->to) {
      // Within one scope all later entries are later in time too, so the walk can end. Across
      // scopes time starts over: with a window ending at 50, scope 0 at 60 may be followed by
      // scope 1 at 10, which still counts.
      if (scope) break;
      continue;
    }
    if (!in_window(k.ts, window)) continue;
    if (!visit(k, it->second)) break;
  }
}

std::vector<CausalRecord> MemTable::scan(std::string_view tenant_id,
                                         std::optional<MemoryScope> scope,
                                         const std::optional<ScanWindow>& window,
                                         HybridTimestamp as_of, std::size_t limit) const {
  std::vector<CausalRecord> out;
  // Needed because the visitor appends before it compares with the limit: a limit of 0 would
  // otherwise return one record.
  if (limit == 0) return out;
  std::shared_lock lock(entries_mu_);
  walk_tenant(tenant_id, scope, window, [&](const MemTableKey&, const CausalRecord& r) {
    if (visible_at(r, as_of)) out.push_back(r);
    return out.size() < limit;
  });
  return out;
}

std::vector<CausalRecord> MemTable::scan_newest(std::string_view tenant_id,
                                                std::optional<MemoryScope> scope,
                                                const std::optional<ScanWindow>& window,
                                                HybridTimestamp as_of,
                                                std::size_t limit) const {
  std::vector<CausalRecord> out;
  if (limit == 0) return out;
  // Pointers into the map, valid only while the lock below is held; just the records that survive
  // the final cut are copied.
  std::vector<std::pair<const MemTableKey*, const CausalRecord*>> picked;
  const TenantId tenant{std::string(tenant_id)};
  std::shared_lock lock(entries_mu_);
  const std::size_t scopes = enum_count<MemoryScope>();
  // Takes up to `limit` visible records from the late end of each scope, which is enough since no
  // scope can supply more. With limit 2, times 9, 8, 7 in scope 0 and 10, 1 in scope 1 give 9, 8,
  // 10, 1, and the result is 10, 9.
  for (std::size_t s = 0; s < scopes; ++s) {
    if (scope && enum_code(*scope) != s) continue;
    const auto code = static_cast<std::uint8_t>(s);
    // Walk the scope's entries backwards from its end (or the window's end).
    MemTableKey end_probe{tenant, code, std::numeric_limits<std::uint64_t>::max(),
                          max_event_id()};
    if (window && window->to.wall_ms <= kMaxPackableWallMs) end_probe.ts = window->to.to_packed();
    std::size_t taken = 0;
    // upper_bound lies one past the last candidate, so the loop steps back before reading and must
    // stop at begin().
    for (auto it = entries_.upper_bound(end_probe); it != entries_.begin() && taken < limit;) {
      --it;
      const MemTableKey& k = it->first;
      if (k.tenant_id != tenant || k.scope != code) break;
      if (window) {
        const HybridTimestamp t = HybridTimestamp::from_packed(k.ts);
        if (t > window->to) continue;
        if (t < window->from) break;
      }
      if (!visible_at(it->second, as_of)) continue;
      picked.emplace_back(&k, &it->second);
      ++taken;
    }
  }
  // Newest first; equal times fall back to ascending key order, that is by scope and then event
  // id.
  std::stable_sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) {
    if (a.first->ts != b.first->ts) return a.first->ts > b.first->ts;
    return *a.first < *b.first;
  });
  if (picked.size() > limit) picked.resize(limit);
  out.reserve(picked.size());
  for (const auto& p : picked) out.push_back(*p.second);
  return out;
}

// The id lock is released before the map's write lock is taken, so the entry may vanish in between
// and is looked up again. The seal is tested under the write lock, which excludes
// seal_for_flush(): a change either lands before the flush reads the records or is refused.
// `change` must leave the key fields alone.
template <class F>
MarkResult MemTable::update(const EventId& id, F&& change) {
  MemTableKey key;
  {
    std::shared_lock ids(ids_mu_);
    auto k = by_event_id_.find(id);
    if (k == by_event_id_.end()) return MarkResult::NotFound;
    key = k->second;
  }
  std::unique_lock lock(entries_mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return MarkResult::NotFound;
  if (is_sealed()) return MarkResult::Sealed;
  change(it->second);
  return MarkResult::Applied;
}

MarkResult MemTable::set_commit_ts(const EventId& id, HybridTimestamp commit_ts) {
  return update(id, [&](CausalRecord& r) { r.commit_ts = commit_ts; });
}

MarkResult MemTable::mark_deleted(const EventId& id, HybridTimestamp deleted_at) {
  return update(id, [&](CausalRecord& r) { r.deleted_at = deleted_at; });
}

MarkResult MemTable::mark_superseded(const EventId& id, const EventId& successor) {
  return update(id, [&](CausalRecord& r) { r.superseded_by = successor; });
}

MarkResult MemTable::set_embedding(const EventId& id, std::vector<float> embedding) {
  std::uint64_t grown = 0;
  MarkResult res = update(id, [&](CausalRecord& r) {
    const std::uint64_t before = embedding_bytes(r.embedding);
    r.embedding = std::move(embedding);
    const std::uint64_t after = embedding_bytes(r.embedding);
    // Only growth is counted: going from 4 floats to 6 adds 8 bytes, while shrinking adds nothing.
    // If the update is refused, this never runs and `grown` stays 0.
    if (after > before) grown = after - before;
  });
  if (grown != 0) size_bytes_.fetch_add(grown, std::memory_order_relaxed);
  return res;
}

MarkResult MemTable::update_importance(const EventId& id, double importance,
                                       std::uint64_t access_count) {
  return update(id, [&](CausalRecord& r) {
    r.importance = importance;
    r.access_count = access_count;
  });
}

bool MemTable::remove_uncommitted(const EventId& id) {
  MemTableKey key;
  {
    std::shared_lock ids(ids_mu_);
    auto k = by_event_id_.find(id);
    if (k == by_event_id_.end()) return false;
    key = k->second;
  }
  std::optional<std::string> idem_key;
  {
    std::unique_lock lock(entries_mu_);
    auto it = entries_.find(key);
    // Committed records are left in place, and the test shares one lock with the erase so a commit
    // cannot come between them.
    if (it == entries_.end() || it->second.commit_ts != UNCOMMITTED_COMMIT_TS) return false;
    idem_key = std::move(it->second.idempotency_key);
    entries_.erase(it);
  }
  {
    std::unique_lock ids(ids_mu_);
    auto k = by_event_id_.find(id);
    // No lock spans the steps, so an insert may meanwhile have pointed this id at another key;
    // only a mapping to the erased entry is dropped. The idempotency index gets the same check.
    if (k != by_event_id_.end() && k->second == key) by_event_id_.erase(k);
  }
  if (idem_key) {
    std::unique_lock lock(idem_mu_);
    auto it = idempotency_index_.find(*idem_key);
    if (it != idempotency_index_.end() && it->second == id) idempotency_index_.erase(it);
  }
  return true;
}

void MemTable::freeze() {
  // Waits for an insert already inside the map; later ones see the flag. Point updates still work
  // until the table is sealed.
  std::unique_lock lock(entries_mu_);
  frozen_.store(true, std::memory_order_release);
}

template <class Take>
bool MemTable::seal_for_flush(Take&& take) {
  std::shared_lock lock(entries_mu_);
  // The whole table is checked before `take` sees a record, so a false result means nothing was
  // handed out and the seal is unchanged. An empty table seals and returns true.
  for (const auto& [k, r] : entries_) {
    if (r.commit_ts == UNCOMMITTED_COMMIT_TS) return false;
  }
  for (const auto& [k, r] : entries_) take(r);
  // Still under the read lock: a point update waiting for the write lock
  // sees the seal once it gets in.
  sealed_.store(true, std::memory_order_release);
  return true;
}

FlushCopy MemTable::take_flush_copy() {
  FlushCopy copy;
  copy.all_committed = seal_for_flush([&](const CausalRecord& r) {
    // Reserved here because entries_ may be read only under the lock seal_for_flush() holds.
    if (copy.records.empty()) copy.records.reserve(entries_.size());
    copy.records.push_back(r);
  });
  return copy;
}

// The view points at records inside the map, so the table must outlive it and unseal() must wait
// until it is no longer used. Freeze first: the seal does not stop insert(), which can overwrite
// an entry.
FlushView MemTable::take_flush_view() {
  FlushView view;
  view.all_committed = seal_for_flush([&](const CausalRecord& r) {
    if (view.records.empty()) view.records.reserve(entries_.size());
    view.records.push_back(&r);
  });
  return view;
}

void MemTable::unseal() {
  std::unique_lock lock(entries_mu_);
  sealed_.store(false, std::memory_order_release);
}

// True for an empty table. Unless inserts are stopped, the answer may be outdated as soon as the
// lock is released.
bool MemTable::all_committed() const {
  std::shared_lock lock(entries_mu_);
  return std::none_of(entries_.begin(), entries_.end(), [](const auto& kv) {
    return kv.second.commit_ts == UNCOMMITTED_COMMIT_TS;
  });
}

// Copies every entry in key order, uncommitted and deleted ones included.
std::vector<CausalRecord> MemTable::records() const {
  std::shared_lock lock(entries_mu_);
  std::vector<CausalRecord> out;
  out.reserve(entries_.size());
  for (const auto& [k, r] : entries_) out.push_back(r);
  return out;
}

std::size_t MemTable::entry_count() const {
  std::shared_lock lock(entries_mu_);
  return entries_.size();
}

}  // namespace halvane
