/*
 * Puts a per-session cache in front of the storage engine for one tenant. The engine stays the
 * authority: even a cached record is returned, and counted as a hit, only after the engine has
 * been asked about it. Writes and recalls go to the engine first and then feed the cache with what
 * came back.
 */
#include "context/session.h"

#include <utility>

namespace halvane {

Session::Session(std::shared_ptr<StorageEngine> engine, TenantId tenant_id,
                 std::string trace_id, std::uint64_t budget_tokens)
    : engine_(std::move(engine)),
      cache_(std::move(tenant_id), std::move(trace_id), budget_tokens) {}

bool Session::visible(const EventId& id) const {
  return engine_->get_scoped(id, tenant_id().view()).has_value();
}

std::optional<CausalRecord> Session::get(const EventId& id) {
  if (auto cached = cache_.lookup(id)) {
    if (visible(id)) {
      cache_.count_hit();
      return cached;
    }
    // Deleted (or otherwise gone) since it was cached: drop it and answer as
    // the engine does.
    cache_.evict(id);
    // The eviction above is counted too, so a stale entry adds one eviction and one miss.
    cache_.count_miss();
    return std::nullopt;
  }
  cache_.count_miss();
  auto found = engine_->get(id);
  // engine_->get is given no tenant, so ownership and deletion are tested here; a record that
  // fails is not cached.
  if (!found || found->tenant_id != tenant_id() || found->deleted_at) return std::nullopt;
  cache_.insert(*found);
  return found;
}

Result<EventId> Session::write(CausalRecord record) {
  const TxnId txn = engine_->begin_txn();
  HV_TRY_ASSIGN(EventId id, engine_->write(txn, std::move(record)));
  HV_TRY(engine_->commit_txn(txn));
  // The record was moved into the engine, so it is read back for the cache. If nothing is found,
  // the write still succeeds and the id is returned.
  if (auto stored = engine_->get(id)) cache_.insert(std::move(*stored));
  return id;
}

std::vector<RankedMemory> Session::recall(std::string_view query, std::uint64_t top_k,
                                          std::uint64_t budget_tokens,
                                          const std::optional<std::vector<std::string>>& tag_filter,
                                          bool include_pinned,
                                          std::optional<std::uint64_t> completion_scan_cap) {
  std::vector<RankedMemory> results =
      engine_->recall(query, tenant_id(), top_k, budget_tokens, tag_filter, include_pinned,
                      trace_id(), std::nullopt, completion_scan_cap);
  cache_results(results);
  return results;
}

std::vector<RankedMemory> Session::recall_skills(std::string_view query,
                                                 std::uint64_t budget_tokens,
                                                 std::optional<std::uint64_t> completion_scan_cap) {
  std::vector<RankedMemory> results =
      engine_->recall_skills(query, tenant_id(), budget_tokens, trace_id(), completion_scan_cap);
  cache_results(results);
  return results;
}

// Each insert takes a later step, so under a tight budget the last results can push out the first.
void Session::cache_results(const std::vector<RankedMemory>& results) {
  for (const RankedMemory& m : results) cache_.insert(m.record);
}

}  // namespace halvane
