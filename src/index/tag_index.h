// TagIndex: (tenant, tag) -> the set of event ids of the records that carried
// that tag when they were indexed. It only grows; readers decide visibility.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "index/sharded_map.h"

namespace halvane {

// A set of event ids kept sorted in chunks of at most kChunk ids, each chunk's
// ids all below the next chunk's: about 16 bytes per id (a node-based hash set
// takes some 40), inserts in ascending or descending order fill every chunk,
// and a lookup is a binary search over the chunks and then in one chunk.
// Not thread-safe: TagIndex guards each set with its own lock.
class SortedIdSet {
 public:
  static constexpr std::size_t kChunk = 256;

  // False when the id was already present (nothing changes).
  bool insert(const EventId& id);
  bool contains(const EventId& id) const;
  std::size_t size() const { return size_; }
  // Appends every id, ascending.
  void append_to(std::vector<EventId>& out) const;

 private:
  // The first chunk whose last id is not below `id`, or end.
  std::vector<std::vector<EventId>>::iterator chunk_for(const EventId& id);

  std::vector<std::vector<EventId>> chunks_;
  std::size_t size_ = 0;
};

class TagIndex {
 public:
  TagIndex() = default;
  TagIndex(const TagIndex&) = delete;
  TagIndex& operator=(const TagIndex&) = delete;

  // Adds `event_id` to the set of (tenant, tag) for every tag, in order; an id
  // already in a set changes nothing. Tags compare byte for byte.
  void insert(std::string_view tenant, const EventId& event_id, std::span<const std::string> tags);

  // insert() of each id, in order, for one (tenant, tag): one lookup of the
  // key and one lock of its set (opening's bulk filling).
  void insert_many(std::string_view tenant, std::string_view tag, std::span<const EventId> ids);

  // A copy of the ids of (tenant, tag), in no particular order, or nothing
  // when no record of that tenant was indexed with the tag.
  std::optional<std::vector<EventId>> lookup(std::string_view tenant, std::string_view tag) const;

  // Number of (tenant, tag) keys.
  size_t key_count() const { return map_.size(); }

 private:
  struct Key {
    std::string tenant;
    std::string tag;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  // One key's ids behind their own lock (taken after the shard's lock).
  struct IdSet {
    mutable std::shared_mutex mu;
    SortedIdSet ids;
  };

  ShardedMap<Key, std::shared_ptr<IdSet>, KeyHash> map_;
};

}  // namespace halvane
