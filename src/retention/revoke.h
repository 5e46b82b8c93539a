// Revocation (secure forgetting): a record and its direct derivations are
// soft-deleted together, and a certificate with a digest records what was
// revoked, what was tombstoned and what still refers to the record.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "core/types.h"

namespace halvane {

class StorageEngine;
struct CausalRecord;

struct RevocationCertificate {
  EventId revoked;
  // The revoked record, then its direct effects that were live records of
  // its tenant when the revocation began (effects of effects are not
  // included).
  std::vector<EventId> closure;
  // The closure members whose soft deletion succeeded, in closure order.
  std::vector<EventId> tombstoned;
  // Direct effects of the revoked record, of its tenant, that are still
  // committed and not deleted at the certificate time: effects whose soft
  // deletion failed, effects written while the revocation ran, and the live
  // effects of a record that was already deleted before (its closure holds
  // only itself).
  std::uint64_t residual_direct_references = 0;
  // wall_ms of the certificate time.
  std::uint64_t at_ms = 0;
  // revocation_digest of the fields above.
  std::uint64_t digest = 0;
};

// SipHash-1-3 with zero keys over the revoked id's 16 bytes, each closure
// id, each tombstoned id (16 bytes each, in order) and at_ms as 8 bytes
// little-endian, with nothing in between.
std::uint64_t revocation_digest(const EventId& revoked, const std::vector<EventId>& closure,
                                const std::vector<EventId>& tombstoned, std::uint64_t at_ms);

// The direct effects of `record` in the causal graph that are stored records
// of its tenant, committed at or before `at` and without a deletion mark at
// or before `at`. Unlike the tenant-scoped effects, this also counts the
// effects of a record that is itself deleted.
std::uint64_t count_residual_references(StorageEngine& engine, const CausalRecord& record,
                                        HybridTimestamp at);

// Revokes the record stored under `id` (any state): soft-deletes it and its
// live direct effects of the same tenant, one by one (a failed soft delete
// is skipped), then issues the certificate. Fails only with Internal
// "Record {} not found for revoke" when nothing is stored under the id. Takes
// no lifecycle lock; not atomic.
Result<RevocationCertificate> revoke(StorageEngine& engine, const EventId& id);

}  // namespace halvane
