// Cycle archives: the records of one tenant causally connected to a root
// within a number of hops, ordered by write time, and the structural check
// of such an archive (parents present and older, trust-chain hashes intact,
// every record reachable from the root). StorageEngine::load_cycle builds an
// archive, StorageEngine::replay_cycle checks one, StorageEngine::trace_scoped
// is the tenant-isolated causal walk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"
#include "core/types.h"

namespace halvane {

struct CycleArchive {
  EventId root_event_id;
  // The root record's tenant.
  TenantId tenant_id;
  // write_ts of the first and the last record (the root's when empty).
  HybridTimestamp span_start;
  HybridTimestamp span_end;
  // Records reached by the walks that belong to another tenant.
  std::uint32_t cross_tenant_excluded = 0;
  std::uint32_t max_depth_used = 0;
  // Root included, by packed write_ts ascending.
  std::vector<CausalRecord> records;
};

struct ReplayResult {
  bool intact = true;
  std::uint64_t total_records = 0;
  // Always set by the check: false when a record's chain hash does not match
  // its fields.
  std::optional<bool> chain_intact;
  // False when a record other than the root names a parent outside the archive.
  bool dag_intact = true;
  // False when a parent in the archive was not written strictly before its child.
  bool causal_order_valid = true;
  // Hyphenated ids, each once, in order of discovery.
  std::vector<std::string> missing_parents;
  // Hyphenated ids of records not reachable from the root, in archive order.
  std::vector<std::string> orphan_records;
  // One message per problem, in order of discovery.
  std::vector<std::string> integrity_issues;
};

// The structural check of an archive. Never fails.
ReplayResult replay_cycle_archive(const CycleArchive& archive);

}  // namespace halvane
