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
#include "index/flat_id_table.h"
#include "index/sharded_map.h"

namespace halvane {

class TagIndex {
 public:
  TagIndex() = default;
  TagIndex(const TagIndex&) = delete;
  TagIndex& operator=(const TagIndex&) = delete;

  // Adds `event_id` to the set of (tenant, tag) for every tag, in order; an id
  // already in a set changes nothing. Tags compare byte for byte.
  void insert(std::string_view tenant, const EventId& event_id, std::span<const std::string> tags);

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
    FlatIdTable<FlatIdTableNoValue> ids;
  };

  ShardedMap<Key, std::shared_ptr<IdSet>, KeyHash> map_;
};

}  // namespace halvane
