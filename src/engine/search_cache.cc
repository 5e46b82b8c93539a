/*
 * Keeps a byte total and a recency list for entries held elsewhere, and picks which to give up
 * when the total passes the bound. The list, the id index and the total change together under one
 * mutex, so an indexed id points at a live list node and the total matches the registered sizes.
 * Registering or growing an entry releases nothing; that waits until a caller asks for victims.
 */
#include "engine/search_cache.h"

#include "core/text_util.h"

namespace halvane {

std::optional<std::uint64_t> parse_cache_mb(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  const std::optional<std::uint64_t> mb = parse_decimal_u64(*raw);
  std::uint64_t bytes = 0;
  // A size that overflows once in bytes is refused, not wrapped: "64" gives 67108864, while
  // 17592186044416 (2^44) would need 2^64 bytes and gives nothing.
  if (!mb || __builtin_mul_overflow(*mb, std::uint64_t{1024} * 1024, &bytes)) return std::nullopt;
  return bytes;
}

std::uint64_t SearchCache::add(Kind kind, std::string key, std::string tenant,
                               std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  lru_.push_back(Entry{kind, std::move(key), std::move(tenant), bytes, id});
  by_id_.emplace(id, std::prev(lru_.end()));
  bytes_ += bytes;
  return id;
}

void SearchCache::touch(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  // splice relinks the node without copying it, so the iterator stored in by_id_ stays valid.
  lru_.splice(lru_.end(), lru_, it->second);
}

void SearchCache::resize(std::uint64_t id, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  bytes_ = bytes_ - it->second->bytes + bytes;
  it->second->bytes = bytes;
}

void SearchCache::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  bytes_ -= it->second->bytes;
  lru_.erase(it->second);
  by_id_.erase(it);
}

template <class Spared>
std::vector<SearchCache::Victim> SearchCache::hand_out(const Spared& spared) {
  std::vector<Victim> out;
  std::lock_guard lock(mu_);
  // Stops as soon as the total fits: with a bound of 100 and sizes 40 (spared), 50 and 30 from the
  // oldest, it passes over the 40, hands out the 50 and ends at 70.
  for (auto it = lru_.begin(); bytes_ > bound_ && it != lru_.end();) {
    if (spared(*it)) {
      ++it;
      continue;
    }
    bytes_ -= it->bytes;
    out.push_back(Victim{it->kind, std::move(it->key), it->id});
    by_id_.erase(it->id);
    it = lru_.erase(it);
  }
  return out;
}

std::vector<SearchCache::Victim> SearchCache::over_bound(std::string_view serving) {
  return hand_out([&](const Entry& e) { return e.tenant == serving; });
}

std::vector<SearchCache::Victim> SearchCache::over_bound_after_read(std::string_view served,
                                                                    std::string_view kept) {
  return hand_out([&](const Entry& e) {
    return e.tenant == served && (e.kind == Kind::Arena || e.key == kept);
  });
}

std::uint64_t SearchCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t SearchCache::entries() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace halvane
