// Adaptation proposals and human decisions: a proposal record (tag
// "adaptation_proposal") waits at a human gate until a decision record among
// its causal effects (within three hops) approves or rejects it. The status
// is derived on request; proposals never expire and nothing acts on a
// decision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/types.h"

namespace halvane {

class StorageEngine;

enum class AdaptationStatus : std::uint8_t { PendingApproval, Approved, Rejected };

// "pending_approval", "approved", "rejected".
std::string_view adaptation_status_name(AdaptationStatus s);

inline constexpr std::string_view kAdaptationProposalTag = "adaptation_proposal";
inline constexpr std::string_view kHitlDecisionTag = "hitl_decision";
inline constexpr std::string_view kLoopTag = "loop2";

// Writes a proposal record (artifact, tags "adaptation_proposal" and
// "loop2", importance 0.85, caused by the evidence in the caller's order)
// with the payload {"confidence", "kind", "loop", "proposal"}; a confidence
// that is not finite is stored as null. Evidence that is not stored fails the
// write with EventNotFound for the first such id.
Result<EventId> propose_adaptation(StorageEngine& engine, const TenantId& tenant_id,
                                   MemoryScope scope, JsonValue proposal,
                                   std::vector<EventId> evidence,
                                   std::optional<double> confidence);

// Writes a decision record (tags "hitl_decision" and "loop2", importance
// 0.9, caused by the proposal) in the proposal's tenant and scope. Internal
// errors name a missing proposal or a record without the proposal tag.
// Rejected writes "rejected", every other status "approved".
Result<EventId> record_hitl_decision(StorageEngine& engine, const EventId& proposal_id,
                                     AdaptationStatus decision, const std::string& operator_name,
                                     const std::optional<std::string>& rationale);

// The derived status; none when the id names no proposal (then nothing is
// counted). Each walk adds 1 to causal_traces. A decision of another tenant,
// or one that names another proposal in "resolves_proposal", does not
// decide.
std::optional<AdaptationStatus> adaptation_decision_status(StorageEngine& engine,
                                                           const EventId& proposal_id);

// One proposal waiting for a decision.
struct PendingAdaptation {
  EventId event_id;
  HybridTimestamp write_ts;
  std::optional<double> confidence;          // the payload's number
  std::optional<std::string> proposal_kind;  // the proposal object's "kind" text
};

// The waiting proposals among the tenant's newest `limit` visible records
// (every scope), newest first. The limit caps the scan, not the result.
std::vector<PendingAdaptation> list_pending_adaptations(StorageEngine& engine,
                                                        std::string_view tenant_id,
                                                        std::size_t limit);

}  // namespace halvane
