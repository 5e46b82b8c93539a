#include "index/tag_index.h"

#include <algorithm>
#include <functional>
#include <mutex>

namespace halvane {

std::vector<std::vector<EventId>>::iterator SortedIdSet::chunk_for(const EventId& id) {
  return std::lower_bound(chunks_.begin(), chunks_.end(), id,
                          [](const std::vector<EventId>& c, const EventId& v) { return c.back() < v; });
}

bool SortedIdSet::contains(const EventId& id) const {
  auto it = std::lower_bound(chunks_.begin(), chunks_.end(), id,
                             [](const std::vector<EventId>& c, const EventId& v) { return c.back() < v; });
  return it != chunks_.end() && std::binary_search(it->begin(), it->end(), id);
}

bool SortedIdSet::insert(const EventId& id) {
  // New records' ids mostly come in ascending order: one that sorts past
  // the last id goes on the end without the search over the chunks, each of
  // whose steps would load another chunk's ids.
  const bool past_all = chunks_.empty() || chunks_.back().back() < id;
  auto it = past_all ? chunks_.end() : chunk_for(id);
  if (it == chunks_.end()) {
    // Past every id: onto the last chunk, or a new one after a full chunk
    // (so ascending inserts leave every chunk full).
    if (chunks_.empty()) {
      chunks_.emplace_back().push_back(id);
    } else if (chunks_.back().size() >= kChunk) {
      // A set that filled a chunk keeps growing: the next chunk takes its
      // full size at once instead of doubling up to it (small sets, most of
      // them, stay small).
      chunks_.emplace_back().reserve(kChunk);
      chunks_.back().push_back(id);
    } else {
      chunks_.back().push_back(id);
    }
    ++size_;
    return true;
  }
  auto pos = std::lower_bound(it->begin(), it->end(), id);
  if (*pos == id) return false;  // pos is not end: the chunk's last id is not below id
  if (it->size() < kChunk) {
    it->insert(pos, id);
  } else if (pos == it->begin() &&
             (it == chunks_.begin() || std::prev(it)->size() >= kChunk)) {
    // Before every id of a full chunk whose predecessor is full too (or
    // absent): a new chunk in between (descending inserts fill every chunk).
    std::vector<EventId> fresh;
    fresh.push_back(id);
    chunks_.insert(it, std::move(fresh));
  } else if (pos == it->begin()) {
    std::prev(it)->push_back(id);
  } else {
    // A full chunk split in two halves; the id goes into the half it sorts in.
    const std::size_t at = static_cast<std::size_t>(pos - it->begin());
    std::vector<EventId> upper(it->begin() + kChunk / 2, it->end());
    it->erase(it->begin() + kChunk / 2, it->end());
    if (at <= kChunk / 2) {
      it->insert(it->begin() + static_cast<std::ptrdiff_t>(at), id);
    } else {
      upper.insert(upper.begin() + static_cast<std::ptrdiff_t>(at - kChunk / 2), id);
    }
    chunks_.insert(std::next(it), std::move(upper));
  }
  ++size_;
  return true;
}

void SortedIdSet::append_to(std::vector<EventId>& out) const {
  out.reserve(out.size() + size_);
  for (const auto& c : chunks_) out.insert(out.end(), c.begin(), c.end());
}

size_t TagIndex::KeyHash::operator()(const Key& k) const noexcept {
  const size_t a = std::hash<std::string>()(k.tenant);
  const size_t b = std::hash<std::string>()(k.tag);
  return a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
}

void TagIndex::insert(std::string_view tenant, const EventId& event_id,
                      std::span<const std::string> tags) {
  // The lookup key is a buffer each thread keeps, so a tenant or tag too long
  // for a string's inline room costs no allocation per write; the map copies
  // it only for a new key.
  thread_local Key key;
  if (key.tenant.capacity() > 4096 || key.tag.capacity() > 4096) key = Key{};
  key.tenant.assign(tenant);
  for (const std::string& tag : tags) {
    key.tag.assign(tag);
    // Shard lock first (find or create the key), then the set's lock.
    map_.upsert(key, [&](std::shared_ptr<IdSet>& set) {
      if (!set) set = std::make_shared<IdSet>();
      std::unique_lock lock(set->mu);
      set->ids.insert(event_id);
    });
  }
}

void TagIndex::insert_many(std::string_view tenant, std::string_view tag,
                           std::span<const EventId> ids) {
  if (ids.empty()) return;
  map_.upsert(Key{std::string(tenant), std::string(tag)}, [&](std::shared_ptr<IdSet>& set) {
    if (!set) set = std::make_shared<IdSet>();
    std::unique_lock lock(set->mu);
    for (const EventId& id : ids) set->ids.insert(id);
  });
}

std::optional<std::vector<EventId>> TagIndex::lookup(std::string_view tenant,
                                                     std::string_view tag) const {
  return map_.read(Key{std::string(tenant), std::string(tag)},
                   [](const std::shared_ptr<IdSet>* set) -> std::optional<std::vector<EventId>> {
                     if (set == nullptr || !*set) return std::nullopt;
                     std::shared_lock lock((*set)->mu);
                     std::vector<EventId> ids;
                     (*set)->ids.append_to(ids);
                     return ids;
                   });
}

}  // namespace halvane
