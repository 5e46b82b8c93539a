#include "engine/memtable.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <queue>
#include <type_traits>
#include <utility>

#include "index/sharded_map.h"

namespace halvane {
namespace {

constexpr std::uint64_t kMaxPackableWallMs = (std::uint64_t{1} << 48) - 1;

// The id's first eight bytes as a big-endian number: ids compare as their
// bytes do, so an id with a greater prefix is a greater id.
std::uint64_t id_prefix(const EventId& id) {
  std::uint64_t v;
  std::memcpy(&v, id.bytes.data(), sizeof v);
  return __builtin_bswap64(v);
}

EventId max_event_id() {
  EventId id;
  id.bytes.fill(0xFF);
  return id;
}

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

// Holds every lock of a shard array, taken in shard order.
template <class Lock, class Shards>
struct AllShards {
  explicit AllShards(Shards& shards) {
    for (std::size_t i = 0; i < shards.size(); ++i) locks[i] = Lock(shards[i].mu);
  }
  std::array<Lock, std::tuple_size_v<std::remove_const_t<Shards>>> locks;
};

template <class Shards>
AllShards<std::shared_lock<SharedSpinMutex>, Shards> read_all(Shards& shards) {
  return AllShards<std::shared_lock<SharedSpinMutex>, Shards>(shards);
}

template <class Shards>
AllShards<std::unique_lock<SharedSpinMutex>, Shards> write_all(Shards& shards) {
  return AllShards<std::unique_lock<SharedSpinMutex>, Shards>(shards);
}

}  // namespace

bool is_memtable_frozen_error(const OrviError& e) {
  const auto* internal = e.get_if<OrviError::Internal>();
  return internal != nullptr && internal->message == kMemTableFrozenMessage;
}

MemTableKey MemTableKey::of(const CausalRecord& r) {
  return MemTableKey{r.tenant_id, enum_code(r.scope), r.timestamp.to_packed(), r.event_id};
}

std::strong_ordering operator<=>(const MemTableKey& a, const MemTableKey& b) {
  // std::string compares its bytes as unsigned char.
  if (const int c = a.tenant_id.value.compare(b.tenant_id.value); c != 0) {
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (auto c = a.scope <=> b.scope; c != 0) return c;
  if (auto c = a.ts <=> b.ts; c != 0) return c;
  return a.event_id <=> b.event_id;
}

std::uint64_t MemTable::record_size_estimate(const CausalRecord& r,
                                             std::optional<std::uint64_t> payload_bytes) {
  if (!payload_bytes) {
    thread_local std::string buf;
    buf.clear();
    json_append_value(buf, r.payload);
    payload_bytes = buf.size();
  }
  return *payload_bytes + kMemTableRecordOverhead + embedding_bytes(r.embedding);
}

namespace {

// The shard of a hash. The low bits of std::hash<EventId> hardly change
// between ids made in the same millisecond (they come from the id's time and
// counter bytes), so the hash is mixed before the shard is taken; without it
// every id written in one millisecond lands in one shard.
std::size_t shard_of(std::size_t h, std::size_t shards) { return spread_hash(h) % shards; }

}  // namespace

MemTable::EntryShard& MemTable::entry_shard(std::string_view tenant_id) const {
  return entries_[shard_of(std::hash<std::string_view>()(tenant_id), kShards)];
}

MemTable::IdShard& MemTable::id_shard(const EventId& id) const {
  // The high bits of the spread hash: the shard's table probes from the low
  // ones, and ids that all share their low bits would crowd into a sixty-
  // fourth of its slots.
  static_assert(kShards == 64);
  return by_event_id_[spread_hash(std::hash<EventId>()(id)) >> 58];
}

MemTable::IdemShard& MemTable::idem_shard(std::string_view key) const {
  return idempotency_index_[shard_of(std::hash<std::string_view>()(key), kShards)];
}

Result<void> MemTable::insert(CausalRecord record, std::optional<std::uint64_t> payload_bytes,
                              bool refuse_held_id) {
  std::unique_lock<SharedSpinMutex> idem_lock;
  IdemShard* idem = nullptr;
  if (record.idempotency_key) {
    idem = &idem_shard(*record.idempotency_key);
    idem_lock = std::unique_lock(idem->mu);
    auto it = idem->map.find(*record.idempotency_key);
    if (it != idem->map.end()) {
      return unexpected(OrviError::IdempotencyConflict{*record.idempotency_key, it->second});
    }
  }
  // A map node (tree links, key, record) of 1008 bytes or more is a large
  // request to the allocator, which first folds every freed small block:
  // about a microsecond per write (see CausalRecord's member order).
  static_assert(4 * sizeof(void*) + sizeof(Entry) <= 1000,
                "a memtable entry grew into the allocator's large requests");
  const std::uint64_t size = record_size_estimate(record, payload_bytes);
  const EventId id = record.event_id;
  std::optional<std::string> idem_key = record.idempotency_key;
  {
    // The id shard is held across the store (see the id index in the header).
    IdShard& ids = id_shard(id);
    std::unique_lock ids_lock(ids.mu);
    if (refuse_held_id && ids.map.contains(id)) {
      return unexpected(OrviError(OrviError::WriteConflict{id}));
    }
    Entry* entry;
    {
      EntryShard& shard = entry_shard(record.tenant_id.view());
      std::unique_lock lock(shard.mu);
      if (is_frozen()) return unexpected(OrviError::internal(std::string(kMemTableFrozenMessage)));
      MemTableKey key = MemTableKey::of(record);
      // A tenant's new records come in event-time order: most go after the
      // shard's last entry, which the hint reaches without a search.
      entry = &*shard.map.insert_or_assign(shard.map.end(), std::move(key), std::move(record));
    }
    ids.max_prefix = std::max(ids.max_prefix, id_prefix(id));
    // The room an average shard of the last memtable grew to, no more: room
    // to spare would double the table whenever it crossed a power of two.
    if (ids_per_shard_ != 0 && ids.map.empty()) ids.map.reserve(ids_per_shard_);
    ids.map.put(id, entry, /*replace=*/true);
  }
  if (idem_key) idem->map.insert_or_assign(std::move(*idem_key), id);
  size_bytes_.fetch_add(size, std::memory_order_relaxed);
  return {};
}

std::optional<CausalRecord> MemTable::get(const EventId& id) const {
  const IdShard& ids = id_shard(id);
  std::shared_lock ids_lock(ids.mu);
  Entry* const* e = ids.map.find(id);
  if (e == nullptr) return std::nullopt;
  const EntryShard& shard = entry_shard((*e)->first.tenant_id.view());
  std::shared_lock entries(shard.mu);
  return (*e)->second;
}

bool MemTable::contains(const EventId& id) const {
  const IdShard& ids = id_shard(id);
  std::shared_lock ids_lock(ids.mu);
  // A write's fresh id is newer than every id of a frozen memtable: the
  // prefix answers without the table's slot, rarely in cache.
  if (id_prefix(id) > ids.max_prefix) return false;
  return ids.map.contains(id);
}

void MemTable::prefetch_id(const EventId& id) const { id_shard(id).map.prefetch(id); }

std::optional<EventId> MemTable::lookup_idempotency_key(std::string_view key) const {
  const IdemShard& idem = idem_shard(key);
  std::shared_lock lock(idem.mu);
  auto it = idem.map.find(key);
  if (it == idem.map.end()) return std::nullopt;
  return it->second;
}

// Calls visit(key, record) for the tenant's entries of `scope` (all scopes
// when none) in key order, starting at the window's start; stops when visit
// returns false or the entries leave the tenant / scope / window.
template <class Visit>
void MemTable::walk_tenant(const EntryMap& entries, std::string_view tenant_id,
                           std::optional<MemoryScope> scope,
                           const std::optional<ScanWindow>& window, Visit&& visit) {
  MemTableKey probe{TenantId(std::string(tenant_id)), 0, 0, EventId::nil()};
  if (scope) {
    probe.scope = enum_code(*scope);
    if (window && window->from.wall_ms <= kMaxPackableWallMs) probe.ts = window->from.to_packed();
  }
  for (auto it = entries.lower_bound(probe); it != entries.end(); ++it) {
    const MemTableKey& k = it->first;
    if (k.tenant_id.value != tenant_id) break;
    if (scope && k.scope != probe.scope) break;
    if (window && HybridTimestamp::from_packed(k.ts) > window->to) {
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
  if (limit == 0) return out;
  const EntryShard& shard = entry_shard(tenant_id);
  std::shared_lock lock(shard.mu);
  walk_tenant(shard.map, tenant_id, scope, window, [&](const MemTableKey&, const CausalRecord& r) {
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
  visit_newest(tenant_id, scope, window, as_of, limit,
               [&](const CausalRecord& r) { out.push_back(r); });
  return out;
}

void MemTable::visit_newest(std::string_view tenant_id, std::optional<MemoryScope> scope,
                            const std::optional<ScanWindow>& window, HybridTimestamp as_of,
                            std::size_t limit,
                            const std::function<void(const CausalRecord&)>& visit) const {
  if (limit == 0) return;
  std::vector<std::pair<const MemTableKey*, const CausalRecord*>> picked;
  const TenantId tenant{std::string(tenant_id)};
  const EntryShard& shard = entry_shard(tenant_id);
  std::shared_lock lock(shard.mu);
  const EntryMap& entries = shard.map;
  const std::size_t scopes = enum_count<MemoryScope>();
  for (std::size_t s = 0; s < scopes; ++s) {
    if (scope && enum_code(*scope) != s) continue;
    const auto code = static_cast<std::uint8_t>(s);
    // Walk the scope's entries backwards from its end (or the window's end).
    MemTableKey end_probe{tenant, code, std::numeric_limits<std::uint64_t>::max(),
                          max_event_id()};
    if (window && window->to.wall_ms <= kMaxPackableWallMs) end_probe.ts = window->to.to_packed();
    std::size_t taken = 0;
    for (auto it = entries.upper_bound(end_probe); it != entries.begin() && taken < limit;) {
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
  // One scope's walk is already newest first unless event times tie; the
  // sort runs only when scopes were merged or ties need reordering.
  auto newest_first = [](const auto& a, const auto& b) {
    if (a.first->ts != b.first->ts) return a.first->ts > b.first->ts;
    return *a.first < *b.first;
  };
  if (!std::is_sorted(picked.begin(), picked.end(), newest_first)) {
    std::stable_sort(picked.begin(), picked.end(), newest_first);
  }
  if (picked.size() > limit) picked.resize(limit);
  // A record spans several cache lines and the visits go from node to node
  // of the map; the lines of a record a few visits ahead are asked for
  // early, so the visitor does not wait on each one in turn.
  constexpr std::size_t kAhead = 6;
  auto prefetch = [](const CausalRecord* r) {
    const char* p = reinterpret_cast<const char*>(r);
    for (std::size_t off = 0; off < sizeof(CausalRecord); off += 64) __builtin_prefetch(p + off);
  };
  for (std::size_t i = 0; i < picked.size(); ++i) {
    if (i + kAhead < picked.size()) prefetch(picked[i + kAhead].second);
    visit(*picked[i].second);
  }
}

template <class F>
MarkResult MemTable::update(const EventId& id, F&& change) {
  const IdShard& ids = id_shard(id);
  std::shared_lock ids_lock(ids.mu);
  Entry* const* e = ids.map.find(id);
  if (e == nullptr) return MarkResult::NotFound;
  EntryShard& shard = entry_shard((*e)->first.tenant_id.view());
  std::unique_lock lock(shard.mu);
  if (is_sealed()) return MarkResult::Sealed;
  // A change may decline (returning false): the copy already is as asked.
  if constexpr (std::is_same_v<decltype(change((*e)->second)), bool>) {
    if (!change((*e)->second)) return MarkResult::Unchanged;
  } else {
    change((*e)->second);
  }
  return MarkResult::Applied;
}

MarkResult MemTable::set_commit_ts(const EventId& id, HybridTimestamp commit_ts) {
  return update(id, [&](CausalRecord& r) { r.commit_ts = commit_ts; });
}

bool set_tombstone(CausalRecord& r, HybridTimestamp at) {
  if (r.deleted_at && *r.deleted_at <= at) return false;
  r.deleted_at = at;
  return true;
}

MarkResult MemTable::mark_deleted(const EventId& id, HybridTimestamp deleted_at,
                                  HybridTimestamp* kept) {
  return update(id, [&](CausalRecord& r) {
    set_tombstone(r, deleted_at);
    if (kept != nullptr) *kept = *r.deleted_at;
  });
}

MarkResult MemTable::mark_deleted_if_live(const EventId& id, HybridTimestamp deleted_at) {
  return update(id, [&](CausalRecord& r) {
    const bool live = !r.deleted_at;
    set_tombstone(r, deleted_at);
    return live;
  });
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
  std::optional<std::string> idem_key;
  {
    IdShard& ids = id_shard(id);
    std::unique_lock ids_lock(ids.mu);
    Entry** e = ids.map.find_mut(id);
    if (e == nullptr) return false;
    EntryShard& shard = entry_shard((*e)->first.tenant_id.view());
    std::unique_lock lock(shard.mu);
    if ((*e)->second.commit_ts != UNCOMMITTED_COMMIT_TS) return false;
    idem_key = std::move((*e)->second.idempotency_key);
    shard.map.erase(shard.map.find((*e)->first));
    ids.map.erase(id);
  }
  if (idem_key) {
    IdemShard& idem = idem_shard(*idem_key);
    std::unique_lock lock(idem.mu);
    auto it = idem.map.find(*idem_key);
    if (it != idem.map.end() && it->second == id) idem.map.erase(it);
  }
  return true;
}

bool MemTable::release_records(std::size_t n) {
  if (!ids_released_) {
    // Erasing entries would leave the id index pointing at freed ones.
    for (IdShard& ids : by_event_id_) {
      std::unique_lock lock(ids.mu);
      ids.map.clear();
    }
    ids_released_ = true;
  }
  // Each shard's map is emptied from its first node; the idempotency keys
  // (records that carried one) go after the records.
  auto drain = [&n](auto& shard) {
    std::unique_lock lock(shard.mu);
    while (n > 0 && !shard.map.empty()) {
      shard.map.erase(shard.map.begin());
      --n;
    }
    return shard.map.empty();
  };
  // A shard left non-empty means `n` ran out.
  while (released_shards_ < 2 * kShards) {
    const bool empty = released_shards_ < kShards
                           ? drain(entries_[released_shards_])
                           : drain(idempotency_index_[released_shards_ - kShards]);
    if (!empty) break;
    ++released_shards_;
  }
  return released_shards_ == 2 * kShards;
}

void MemTable::freeze() {
  auto all = write_all(entries_);
  frozen_.store(true, std::memory_order_release);
}

template <class Visit>
void MemTable::for_each_in_order(Visit&& visit) const {
  // A tenant's records all sit in one shard, each shard is in key order:
  // merging the shards gives the key order of the whole memtable.
  using It = EntryMap::const_iterator;
  struct Head {
    It it, end;
  };
  auto later = [](const Head& a, const Head& b) { return b.it->first < a.it->first; };
  std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
  for (const EntryShard& shard : entries_) {
    if (!shard.map.empty()) heads.push(Head{shard.map.begin(), shard.map.end()});
  }
  while (!heads.empty()) {
    Head h = heads.top();
    heads.pop();
    visit(h.it->second);
    if (++h.it != h.end) heads.push(h);
  }
}

template <class Take>
bool MemTable::seal_for_flush(Take&& take) {
  auto all = read_all(entries_);
  std::size_t n = 0;
  for (const EntryShard& shard : entries_) {
    n += shard.map.size();
    for (const auto& [k, r] : shard.map) {
      if (r.commit_ts == UNCOMMITTED_COMMIT_TS) return false;
    }
  }
  take.reserve(n);
  for_each_in_order([&](const CausalRecord& r) { take.add(r); });
  // Still under every read lock: a point update waiting for a write lock
  // sees the seal once it gets in.
  sealed_.store(true, std::memory_order_release);
  return true;
}

FlushCopy MemTable::take_flush_copy() {
  FlushCopy copy;
  struct {
    FlushCopy& copy;
    void reserve(std::size_t n) { copy.records.reserve(n); }
    void add(const CausalRecord& r) { copy.records.push_back(r); }
  } take{copy};
  copy.all_committed = seal_for_flush(take);
  return copy;
}

FlushView MemTable::take_flush_view() {
  FlushView view;
  struct {
    FlushView& view;
    void reserve(std::size_t n) { view.records.reserve(n); }
    void add(const CausalRecord& r) { view.records.push_back(&r); }
  } take{view};
  view.all_committed = seal_for_flush(take);
  return view;
}

void MemTable::unseal() {
  auto all = write_all(entries_);
  sealed_.store(false, std::memory_order_release);
}

bool MemTable::all_committed() const {
  auto all = read_all(entries_);
  for (const EntryShard& shard : entries_) {
    for (const auto& [k, r] : shard.map) {
      if (r.commit_ts == UNCOMMITTED_COMMIT_TS) return false;
    }
  }
  return true;
}

std::vector<CausalRecord> MemTable::records() const {
  auto all = read_all(entries_);
  std::vector<CausalRecord> out;
  std::size_t n = 0;
  for (const EntryShard& shard : entries_) n += shard.map.size();
  out.reserve(n);
  for_each_in_order([&](const CausalRecord& r) { out.push_back(r); });
  return out;
}

std::size_t MemTable::entry_count() const {
  auto all = read_all(entries_);
  std::size_t n = 0;
  for (const EntryShard& shard : entries_) n += shard.map.size();
  return n;
}

void MemTable::note_log_time(HybridTimestamp t) {
  const std::uint64_t packed = t.to_packed();
  std::uint64_t seen = log_high_water_.load(std::memory_order_relaxed);
  while (packed > seen &&
         !log_high_water_.compare_exchange_weak(seen, packed, std::memory_order_acq_rel)) {
  }
}

}  // namespace halvane
