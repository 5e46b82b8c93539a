// FlatIdTable: a hash table keyed by EventId that keeps its entries in one
// array (open addressing, linear probing, at most half full), so an insert
// costs no allocation of its own and a lookup touches one or two cache lines.
// The indexes that only grow (tag sets, the causal graph's event times) keep
// their ids here; the memtable's id index also removes entries (erase shifts
// the entries after the freed slot back, so no tombstones build up).
//
// Not thread-safe: the owner guards it (a shard's or a set's lock), with one
// exception: prefetch() may be called from any thread at any time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/types.h"
#include "index/sharded_map.h"

namespace halvane {

// `V` is the value kept with each id; FlatIdTable<FlatIdTableNoValue> is a set.
struct FlatIdTableNoValue {
  friend bool operator==(const FlatIdTableNoValue&, const FlatIdTableNoValue&) = default;
};

template <class V>
class FlatIdTable {
 public:
  std::size_t size() const { return size_ + (has_nil_ ? 1 : 0); }
  bool empty() const { return size() == 0; }

  // Inserts `id` with `value` when absent, else replaces the value when
  // `replace`; returns true when the id was new.
  bool put(const EventId& id, V value, bool replace) {
    if (is_free(id)) {  // the nil id marks a free slot: kept aside
      const bool fresh = !has_nil_;
      if (fresh || replace) nil_value_ = std::move(value);
      has_nil_ = true;
      return fresh;
    }
    if (2 * (size_ + 1) > slots_.size()) grow();
    Slot& s = slots_[probe(id)];
    if (!is_free(s.id)) {
      if (replace) s.value = std::move(value);
      return false;
    }
    s.id = id;
    s.value = std::move(value);
    ++size_;
    return true;
  }

  const V* find(const EventId& id) const {
    if (is_free(id)) return has_nil_ ? &nil_value_ : nullptr;
    if (slots_.empty()) return nullptr;
    const Slot& s = slots_[probe(id)];
    return is_free(s.id) ? nullptr : &s.value;
  }
  bool contains(const EventId& id) const { return find(id) != nullptr; }

  // Starts loading the cache line where `id` sits or would go, for a put or
  // find that follows soon: in a large table that line is rarely cached,
  // and the load would stall the caller. Only a hint, callable without the
  // owner's lock and while another thread grows the table: it reads the
  // slot array's published address and size, never the slots, and a stale
  // address costs at most a wasted load (a prefetch never faults).
  void prefetch(const EventId& id) const {
    const std::uintptr_t base = hint_base_.load(std::memory_order_relaxed);
    if (base == 0) return;
    const std::size_t slot =
        spread_hash(std::hash<EventId>()(id)) & hint_mask_.load(std::memory_order_relaxed);
    __builtin_prefetch(reinterpret_cast<const void*>(base + slot * sizeof(Slot)), 1, 3);
  }

  V* find_mut(const EventId& id) { return const_cast<V*>(std::as_const(*this).find(id)); }

  // Removes `id`; false when it was absent.
  bool erase(const EventId& id) {
    if (is_free(id)) {
      const bool had = has_nil_;
      has_nil_ = false;
      nil_value_ = V{};
      return had;
    }
    if (slots_.empty()) return false;
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = probe(id);
    if (is_free(slots_[hole].id)) return false;
    // Backward shift: an entry after the hole moves into it unless its home
    // slot lies cyclically in (hole, its slot], where it must stay.
    for (std::size_t i = (hole + 1) & mask; !is_free(slots_[i].id); i = (i + 1) & mask) {
      const std::size_t home = home_of(slots_[i].id);
      const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
      if (stays) continue;
      slots_[hole] = std::move(slots_[i]);
      hole = i;
    }
    slots_[hole] = Slot{};
    --size_;
    return true;
  }

  // f(id, value) for every entry, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    if (has_nil_) f(EventId{}, nil_value_);
    for (const Slot& s : slots_) {
      if (!is_free(s.id)) f(s.id, s.value);
    }
  }

  // Room for `n` entries in all without growing.
  void reserve(std::size_t n) {
    std::size_t want = 16;
    while (want < 2 * n) want *= 2;
    if (want > slots_.size()) rehash(want);
  }

  void clear() {
    slots_.clear();
    publish_slots();
    size_ = 0;
    has_nil_ = false;
    nil_value_ = V{};
  }

 private:
  struct Slot {
    EventId id;  // nil: free
    V value{};
  };

  static bool is_free(const EventId& id) {
    std::uint64_t a, b;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    return (a | b) == 0;
  }

  std::size_t home_of(const EventId& id) const {
    return spread_hash(std::hash<EventId>()(id)) & (slots_.size() - 1);
  }

  // The slot holding `id`, or the free slot where it belongs.
  std::size_t probe(const EventId& id) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home_of(id);; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (is_free(s.id) || s.id == id) return i;
    }
  }

  void grow() { rehash(slots_.empty() ? 16 : 2 * slots_.size()); }

  void rehash(std::size_t slot_count) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(slot_count, Slot{});
    for (Slot& s : old) {
      if (!is_free(s.id)) slots_[probe(s.id)] = std::move(s);
    }
    publish_slots();
  }

  // What prefetch() reads: the slot array's address (0 when there is none)
  // and its index mask.
  void publish_slots() {
    hint_base_.store(reinterpret_cast<std::uintptr_t>(slots_.empty() ? nullptr : slots_.data()),
                     std::memory_order_relaxed);
    hint_mask_.store(slots_.empty() ? 0 : slots_.size() - 1, std::memory_order_relaxed);
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;  // occupied slots (the nil id aside)
  bool has_nil_ = false;
  V nil_value_{};
  std::atomic<std::uintptr_t> hint_base_{0};
  std::atomic<std::size_t> hint_mask_{0};
};

// FlatIdTables spread over 64 shards, each behind its own read-write lock,
// with the part of ShardedMap's interface that an id-keyed index uses.
// Thread-safe; callbacks run under a shard's lock and must not call back in.
template <class V>
class ShardedIdTable {
 public:
  static constexpr std::size_t kShards = 64;

  void insert_or_assign(const EventId& id, V value) {
    Shard& s = shard(id);
    std::unique_lock lock(s.mu);
    s.table.put(id, std::move(value), /*replace=*/true);
  }
  std::optional<V> get(const EventId& id) const {
    const Shard& s = shard(id);
    std::shared_lock lock(s.mu);
    const V* v = s.table.find(id);
    if (v == nullptr) return std::nullopt;
    return *v;
  }
  bool contains(const EventId& id) const {
    const Shard& s = shard(id);
    std::shared_lock lock(s.mu);
    return s.table.contains(id);
  }
  // FlatIdTable::prefetch on the id's shard; takes no lock.
  void prefetch(const EventId& id) const { shard(id).table.prefetch(id); }
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.table.size();
    }
    return n;
  }
  // f(id, value) for every entry, one shard at a time under its shared lock.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      s.table.for_each(f);
    }
  }

  // As ShardedMap::bulk_apply, with apply(table, i) given the FlatIdTable of
  // the key's shard.
  template <class KeyOf, class Apply>
  void bulk_apply(std::size_t count, KeyOf&& key_of, Apply&& apply, unsigned threads,
                  bool presize) {
    apply_by_shard<kShards>(
        count, [&](std::size_t i) { return index(key_of(i)); },
        [&](std::size_t s, const std::size_t* begin, const std::size_t* end) {
          Shard& sh = shards_[s];
          std::unique_lock lock(sh.mu);
          if (presize) sh.table.reserve(sh.table.size() + static_cast<std::size_t>(end - begin));
          for (const std::size_t* k = begin; k != end; ++k) apply(sh.table, *k);
        },
        threads);
  }

 private:
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    FlatIdTable<V> table;
  };

  const Shard& shard(const EventId& id) const { return shards_[index(id)]; }
  Shard& shard(const EventId& id) { return shards_[index(id)]; }
  static std::size_t index(const EventId& id) {
    // The high bits of the spread hash (the table's probe takes the low ones).
    return (spread_hash(std::hash<EventId>()(id)) >> 58) & (kShards - 1);
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace halvane
