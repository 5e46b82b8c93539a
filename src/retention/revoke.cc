/*
 * Soft-deletes a record with its direct effects and sums up the result in a certificate. The order
 * in revoke matters: the closure is gathered before the first deletion, the clock is read after
 * the last one, and the residual count and the digest use that reading.
 */
#include "retention/revoke.h"


#include "engine/engine.h"
#include "retention/siphash.h"

namespace halvane {

std::uint64_t revocation_digest(const EventId& revoked, const std::vector<EventId>& closure,
                                const std::vector<EventId>& tombstoned, std::uint64_t at_ms) {
  std::vector<std::uint8_t> bytes;
  // Exact size: a closure of 3 with 3 tombstoned gives 16 x 7 + 8 = 120 bytes.
  bytes.reserve(16 * (1 + closure.size() + tombstoned.size()) + 8);
  auto put_id = [&](const EventId& id) { bytes.insert(bytes.end(), id.bytes.begin(), id.bytes.end()); };
  put_id(revoked);
  for (const EventId& id : closure) put_id(id);
  for (const EventId& id : tombstoned) put_id(id);
  // Shifting puts the lowest byte first whatever the host's byte order.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(at_ms >> (8 * i)));
  return siphash13(bytes);
}

std::uint64_t count_residual_references(StorageEngine& engine, const CausalRecord& record,
                                        HybridTimestamp at) {
  std::uint64_t residual = 0;
  for (const EventId& effect_id : engine.dag().effects_of(record.event_id)) {
    const std::optional<CausalRecord> effect = engine.get(effect_id);
    if (!effect || effect->tenant_id != record.tenant_id) continue;
    if (effect->commit_ts == UNCOMMITTED_COMMIT_TS || effect->commit_ts > at) continue;
    // A deletion mark later than the given time still counts as a reference.
    if (effect->deleted_at && !(*effect->deleted_at > at)) continue;
    ++residual;
  }
  return residual;
}

Result<RevocationCertificate> revoke(StorageEngine& engine, const EventId& id) {
  const std::optional<CausalRecord> record = engine.get(id);
  if (!record) {
    return unexpected(OrviError::internal("Record " + id.to_string() + " not found for revoke"));
  }
  RevocationCertificate cert;
  cert.revoked = id;
  cert.closure.push_back(id);
  // Must precede the deletions, since the scoped lookup yields no effects for a deleted record.
  for (const EventId& effect : engine.effects_of_scoped(id, record->tenant_id.view())) {
    cert.closure.push_back(effect);
  }
  for (const EventId& member : cert.closure) {
    if (engine.soft_delete(member)) cert.tombstoned.push_back(member);
  }
  const HybridTimestamp t = engine.clock()->now();
  cert.at_ms = t.wall_ms;
  cert.residual_direct_references = count_residual_references(engine, *record, t);
  // Covers the ids and the time, but not the residual count.
  cert.digest = revocation_digest(cert.revoked, cert.closure, cert.tombstoned, cert.at_ms);
  return cert;
}

}  // namespace halvane
