#include "index/tag_index.h"

#include <functional>
#include <mutex>

namespace halvane {

size_t TagIndex::KeyHash::operator()(const Key& k) const noexcept {
  const size_t a = std::hash<std::string>()(k.tenant);
  const size_t b = std::hash<std::string>()(k.tag);
  return a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
}

void TagIndex::insert(std::string_view tenant, const EventId& event_id,
                      std::span<const std::string> tags) {
  for (const std::string& tag : tags) {
    // Shard lock first (find or create the key), then the set's lock.
    map_.upsert(Key{std::string(tenant), tag}, [&](std::shared_ptr<IdSet>& set) {
      if (!set) set = std::make_shared<IdSet>();
      std::unique_lock lock(set->mu);
      set->ids.put(event_id, {}, /*replace=*/false);
    });
  }
}

std::optional<std::vector<EventId>> TagIndex::lookup(std::string_view tenant,
                                                     std::string_view tag) const {
  return map_.read(Key{std::string(tenant), std::string(tag)},
                   [](const std::shared_ptr<IdSet>* set) -> std::optional<std::vector<EventId>> {
                     if (set == nullptr || !*set) return std::nullopt;
                     std::shared_lock lock((*set)->mu);
                     std::vector<EventId> out;
                     out.reserve((*set)->ids.size());
                     (*set)->ids.for_each(
                         [&](const EventId& id, FlatIdTableNoValue) { out.push_back(id); });
                     return out;
                   });
}

}  // namespace halvane
