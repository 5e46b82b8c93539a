// ShardedMap: the engine's one concurrent hash map. Keys are spread over a
// fixed number of shards, each an unordered_map behind its own read-write
// lock, so unrelated keys never contend. Callbacks run under the shard's lock:
// they must not call back into the same map.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/side_by_side.h"
#include "core/spin_mutex.h"

namespace halvane {

// Spreads a hash whose low bits may hardly vary (std::hash of ids made in one
// millisecond, of short strings) over all its bits, so that taking its low
// or high bits for a shard or a slot spreads the keys.
inline std::size_t spread_hash(std::size_t h) {
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 32;
  return h;
}

// The shard-by-shard filling behind the sharded maps' bulk_apply: items
// 0..count-1 are grouped by shard_of(i) (a counting sort, so each group keeps
// ascending i), then fill(shard, first, last) runs once for every shard that
// received items, with [first, last) its item numbers. Shards are spread over
// up to `threads` threads (this one included); a thread that cannot be
// started leaves its share to the others.
template <std::size_t Shards, class ShardOf, class Fill>
void apply_by_shard(std::size_t count, ShardOf&& shard_of, Fill&& fill, unsigned threads) {
  static_assert(Shards <= 256, "shard numbers are kept in a byte");
  if (count == 0) return;
  std::vector<std::uint8_t> shard_of_item(count);
  std::array<std::size_t, Shards + 1> start{};
  for (std::size_t i = 0; i < count; ++i) {
    shard_of_item[i] = static_cast<std::uint8_t>(shard_of(i));
    ++start[shard_of_item[i] + 1];
  }
  for (std::size_t s = 0; s < Shards; ++s) start[s + 1] += start[s];
  std::vector<std::size_t> order(count);
  {
    std::array<std::size_t, Shards> at{};
    for (std::size_t s = 0; s < Shards; ++s) at[s] = start[s];
    for (std::size_t i = 0; i < count; ++i) order[at[shard_of_item[i]]++] = i;
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t s; (s = next.fetch_add(1)) < Shards;) {
      if (start[s] == start[s + 1]) continue;
      fill(s, order.data() + start[s], order.data() + start[s + 1]);
    }
  };
  run_on_threads(std::min<std::size_t>(threads, Shards), work);
}

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>,
          std::size_t Shards = 64, class Alloc = std::allocator<std::pair<const K, V>>>
class ShardedMap {
  static_assert((Shards & (Shards - 1)) == 0, "shard count must be a power of two");

 public:
  using key_type = K;
  using mapped_type = V;

  ShardedMap() = default;
  // Every shard's map allocates with a copy of `alloc`.
  explicit ShardedMap(const Alloc& alloc) {
    for (Shard& s : shards_) s.map = Map(alloc);
  }
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // Inserts when absent; returns true when inserted.
  bool insert(const K& key, V value) {
    auto& s = shard(key);
    std::unique_lock lock(s.mu);
    return s.map.try_emplace(key, std::move(value)).second;
  }

  void insert_or_assign(const K& key, V value) {
    auto& s = shard(key);
    std::unique_lock lock(s.mu);
    s.map.insert_or_assign(key, std::move(value));
  }

  std::optional<V> get(const K& key) const {
    const auto& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) const {
    const auto& s = shard(key);
    std::shared_lock lock(s.mu);
    return s.map.find(key) != s.map.end();
  }

  bool erase(const K& key) {
    auto& s = shard(key);
    std::unique_lock lock(s.mu);
    return s.map.erase(key) > 0;
  }

  // Calls f(const V*) under the shard's shared lock (nullptr when absent).
  template <class F>
  decltype(auto) read(const K& key, F&& f) const {
    const auto& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    return std::forward<F>(f)(it == s.map.end() ? static_cast<const V*>(nullptr) : &it->second);
  }

  // Calls f(V*) under the shard's exclusive lock (nullptr when absent).
  template <class F>
  decltype(auto) modify(const K& key, F&& f) {
    auto& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    return std::forward<F>(f)(it == s.map.end() ? static_cast<V*>(nullptr) : &it->second);
  }

  // Calls f(V&) under the shard's exclusive lock, default-constructing the
  // value when the key is absent.
  template <class F>
  decltype(auto) upsert(const K& key, F&& f) {
    auto& s = shard(key);
    std::unique_lock lock(s.mu);
    return std::forward<F>(f)(s.map[key]);
  }

  // Visits every entry, one shard at a time under its shared lock.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }

  // Visits every entry, one shard at a time under its exclusive lock.
  template <class F>
  void for_each_mut(F&& f) {
    for (auto& s : shards_) {
      std::unique_lock lock(s.mu);
      for (auto& [k, v] : s.map) f(k, v);
    }
  }

  // Removes the entries for which pred(key, value) is true; returns how many.
  template <class P>
  std::size_t erase_if(P&& pred) {
    std::size_t n = 0;
    for (auto& s : shards_) {
      std::unique_lock lock(s.mu);
      n += std::erase_if(s.map, [&](const auto& kv) { return pred(kv.first, kv.second); });
    }
    return n;
  }

  // Bulk filling (opening): for items 0..count-1, item i having the key
  // key_of(i), calls apply(map, i) with the unordered_map of the key's shard
  // under that shard's exclusive lock. Items of one shard are applied in
  // ascending i, so every key receives its changes in item order, as from
  // one thread calling the single-key operations in a loop. Shards are
  // spread over up to `threads` threads. With `presize`, each shard's table
  // is first sized for its current entries plus its items (for keys that
  // are new and distinct), so filling it never rehashes.
  template <class KeyOf, class Apply>
  void bulk_apply(std::size_t count, KeyOf&& key_of, Apply&& apply, unsigned threads,
                  bool presize) {
    apply_by_shard<Shards>(
        count, [&](std::size_t i) { return index(key_of(i)); },
        [&](std::size_t s, const std::size_t* begin, const std::size_t* end) {
          Shard& sh = shards_[s];
          std::unique_lock lock(sh.mu);
          if (presize) sh.map.reserve(sh.map.size() + static_cast<std::size_t>(end - begin));
          for (const std::size_t* k = begin; k != end; ++k) apply(sh.map, *k);
        },
        threads);
  }

  std::vector<K> keys() const {
    std::vector<K> out;
    for_each([&](const K& k, const V&) { out.push_back(k); });
    return out;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

  bool empty() const { return size() == 0; }

  void clear() {
    for (auto& s : shards_) {
      std::unique_lock lock(s.mu);
      s.map.clear();
    }
  }

 private:
  using Map = std::unordered_map<K, V, Hash, Eq, Alloc>;
  struct alignas(64) Shard {
    mutable SharedSpinMutex mu;
    Map map;
  };

  Shard& shard(const K& key) { return shards_[index(key)]; }
  const Shard& shard(const K& key) const { return shards_[index(key)]; }
  static std::size_t index(const K& key) {
    return spread_hash(Hash{}(key)) & (Shards - 1);
  }

  std::array<Shard, Shards> shards_;
};

}  // namespace halvane
