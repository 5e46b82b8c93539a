/*
 * Tracks the approval of adaptation proposals through linked records, with no status field to
 * update. A proposal and a decision are each written as an Artifact record, the decision pointing
 * back at its proposal. The status is worked out on each request from the proposal's effects, and
 * a proposal without a deciding effect is pending. Listing runs that lookup for the proposals it
 * finds in a tenant scan. The tags and payload keys the writers use therefore have to match those
 * the readers look for.
 */
#include "hypotheses/adaptation.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/record.h"
#include "engine/engine.h"
#include "hypotheses/hypotheses.h"
#include "typed_records/typed_records.h"

namespace halvane {

namespace {

// Indexed by the numeric value of AdaptationStatus, so the names must stay in the order of its
// enumerators.
constexpr std::array<std::string_view, 3> kStatusNames{"pending_approval", "approved",
                                                       "rejected"};

// The decision a decision record carries, if it carries one.
std::optional<AdaptationStatus> declared_decision(const CausalRecord& r) {
  if (!has_tag(r, kHitlDecisionTag)) return std::nullopt;
  const JsonValue* d = r.payload.find("decision");
  if (d == nullptr || !d->is_string()) return std::nullopt;
  // The match is exact: "Approved" or "pending_approval" yields nothing, so such a record does not
  // settle the proposal.
  if (*d->as_string() == "approved") return AdaptationStatus::Approved;
  if (*d->as_string() == "rejected") return AdaptationStatus::Rejected;
  return std::nullopt;
}

}  // namespace

std::string_view adaptation_status_name(AdaptationStatus s) {
  return kStatusNames[static_cast<std::size_t>(s)];
}

Result<EventId> propose_adaptation(StorageEngine& engine, const TenantId& tenant_id,
                                   MemoryScope scope, JsonValue proposal,
                                   std::vector<EventId> evidence,
                                   std::optional<double> confidence) {
  JsonObject payload;
  // JSON has no NaN or infinity, so a non-finite confidence is stored as null, just like an absent
  // one. list_pending_adaptations() accepts only a number and reports both as no confidence.
  payload.insert_or_assign("confidence", confidence && std::isfinite(*confidence)
                                             ? JsonValue(*confidence)
                                             : JsonValue());
  payload.insert_or_assign("kind", JsonValue(kAdaptationProposalTag));
  payload.insert_or_assign("loop", JsonValue(kLoopTag));
  payload.insert_or_assign("proposal", std::move(proposal));
  CausalRecord record =
      CausalRecord::make_new(tenant_id, scope, MemoryType::Artifact, JsonValue(std::move(payload)));
  record.caused_by = std::move(evidence);
  record.tags = {std::string(kAdaptationProposalTag), std::string(kLoopTag)};
  record.importance = 0.85;
  return engine.write_auto(std::move(record));
}

Result<EventId> record_hitl_decision(StorageEngine& engine, const EventId& proposal_id,
                                     AdaptationStatus decision, const std::string& operator_name,
                                     const std::optional<std::string>& rationale) {
  std::optional<CausalRecord> proposal = engine.get(proposal_id);
  if (!proposal) {
    return unexpected(OrviError::internal("record_hitl_decision: proposal " +
                                          proposal_id.to_string() + " not found"));
  }
  // Refuses an existing record of another sort, as adaptation_decision_status() would give no
  // status for it.
  if (!has_tag(*proposal, kAdaptationProposalTag)) {
    return unexpected(OrviError::internal("record_hitl_decision: event " +
                                          proposal_id.to_string() +
                                          " is not an adaptation_proposal"));
  }
  JsonObject payload;
  payload.insert_or_assign(
      "decision", JsonValue(decision == AdaptationStatus::Rejected ? "rejected" : "approved"));
  payload.insert_or_assign("kind", JsonValue(kHitlDecisionTag));
  payload.insert_or_assign("loop", JsonValue(kLoopTag));
  payload.insert_or_assign("operator", JsonValue(operator_name));
  payload.insert_or_assign("rationale", rationale ? JsonValue(*rationale) : JsonValue());
  payload.insert_or_assign("resolves_proposal", JsonValue(proposal_id.to_string()));
  // Tenant and scope are copied from the proposal, not passed in; the status lookup ignores a
  // decision of another tenant.
  CausalRecord record = CausalRecord::make_new(proposal->tenant_id, proposal->scope,
                                               MemoryType::Artifact, JsonValue(std::move(payload)));
  record.tags = {std::string(kHitlDecisionTag), std::string(kLoopTag)};
  record.importance = 0.9;
  // This link makes the decision an effect of the proposal, which is where the status lookup
  // searches; the id in the payload alone would not make it one.
  record.caused_by = {proposal_id};
  return engine.write_auto(std::move(record));
}

std::optional<AdaptationStatus> adaptation_decision_status(StorageEngine& engine,
                                                           const EventId& proposal_id) {
  std::optional<CausalRecord> proposal = engine.get(proposal_id);
  // Nothing means "not a proposal" or "not found"; a proposal that nobody has decided gives
  // PendingApproval instead.
  if (!proposal || !has_tag(*proposal, kAdaptationProposalTag)) return std::nullopt;
  engine.stats().causal_traces.inc();
  std::optional<CausalRecord> decision =
      first_deciding_effect(engine, proposal_id, [&](const CausalRecord& r) {
        // An effect counts only if it belongs to the same tenant, does not name a different
        // proposal as the one it resolves, and carries a readable decision. Other effects are
        // passed over, so they leave the proposal pending.
        return r.tenant_id == proposal->tenant_id && !names_other(r, "resolves_proposal", proposal_id) &&
               declared_decision(r).has_value();
      });
  // The filter above has already required a decision, so this value is not empty.
  if (decision) return declared_decision(*decision);
  return AdaptationStatus::PendingApproval;
}

std::vector<PendingAdaptation> list_pending_adaptations(StorageEngine& engine,
                                                        std::string_view tenant_id,
                                                        std::size_t limit) {
  std::vector<PendingAdaptation> out;
  // The limit goes to the scan, ahead of the two filters below, so it does not count pending
  // proposals.
  for (const CausalRecord& r : engine.scan(tenant_id, std::nullopt, std::nullopt, limit)) {
    if (!has_tag(r, kAdaptationProposalTag)) continue;
    // An empty status also compares unequal, so a proposal that can no longer be read by the time
    // of this lookup is left out.
    if (adaptation_decision_status(engine, r.event_id) != AdaptationStatus::PendingApproval) {
      continue;
    }
    PendingAdaptation p{r.event_id, r.write_ts, std::nullopt, std::nullopt};
    if (const JsonValue* c = r.payload.find("confidence"); c != nullptr && c->is_number()) {
      p.confidence = c->as_f64();
    }
    // The caller chose the proposal's shape, so its kind is reported only when the value is an
    // object with a string under "kind"; otherwise the entry is listed without one.
    if (const JsonValue* prop = r.payload.find("proposal"); prop != nullptr && prop->is_object()) {
      if (const JsonValue* kind = prop->find("kind"); kind != nullptr && kind->is_string()) {
        p.proposal_kind = *kind->as_string();
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace halvane
