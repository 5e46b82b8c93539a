// Session: one agent turn's view of the store for one tenant and trace id:
// the engine handle (shared with the database object, so the engine stays
// alive while any session lives) and the session's own working-memory cache.
//
// Reads go through the cache first and fall through to the engine on a miss;
// recalls and writes fill the cache ("read-your-writes"). A cached record is
// served only while the engine still shows it to the session's tenant: a
// record soft-deleted after it was cached is dropped from the cache, not
// returned.
//
// Every method may run without the interpreter lock; the cache mutex is never
// held across an engine call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/working_memory_cache.h"
#include "core/error.h"
#include "core/record.h"
#include "engine/engine.h"

namespace halvane {

class Session {
 public:
  // `tenant_id` must already be validated.
  Session(std::shared_ptr<StorageEngine> engine, TenantId tenant_id, std::string trace_id,
          std::uint64_t budget_tokens);

  const TenantId& tenant_id() const { return cache_.tenant_id(); }
  const std::string& trace_id() const { return cache_.trace_id(); }
  StorageEngine& engine() const { return *engine_; }

  // The record when the engine shows it to the session's tenant (stored, of
  // that tenant, not soft-deleted): from the cache, or read from the engine
  // and cached. Nothing for another tenant's record or a deleted one.
  std::optional<CausalRecord> get(const EventId& id);

  // Writes and commits the record in one transaction, then caches the stored
  // version (with its commit stamp). A failed write or commit leaves the
  // cache unchanged and the transaction uncommitted.
  Result<EventId> write(CausalRecord record);

  // Engine recall for the session's tenant with its trace id at the current
  // time; every result's record is cached in result order (best first, so
  // later results get later steps).
  std::vector<RankedMemory> recall(std::string_view query, std::uint64_t top_k,
                                   std::uint64_t budget_tokens,
                                   const std::optional<std::vector<std::string>>& tag_filter,
                                   bool include_pinned,
                                   std::optional<std::uint64_t> completion_scan_cap);
  // The same through the engine's skill recall.
  std::vector<RankedMemory> recall_skills(std::string_view query, std::uint64_t budget_tokens,
                                          std::optional<std::uint64_t> completion_scan_cap);

  bool evict(const EventId& id) { return cache_.evict(id); }
  CacheStats cache_stats() const { return cache_.stats(); }

 private:
  // Whether the engine still shows the record to the session's tenant.
  bool visible(const EventId& id) const;
  void cache_results(const std::vector<RankedMemory>& results);

  std::shared_ptr<StorageEngine> engine_;
  WorkingMemoryCache cache_;
};

}  // namespace halvane
