// Hypotheses: predictions recorded before their outcome is known. A
// hypothesis record (memory type hypothesis, with its HypothesisData) stays
// pending until a resolution record among its causal effects (within three
// hops) declares it validated or invalidated; without one it expires when
// the wall clock passes its deadline. The status is derived on every
// request, never stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/record.h"
#include "core/types.h"

namespace halvane {

class StorageEngine;

enum class HypothesisStatus : std::uint8_t { Pending, Validated, Invalidated, Expired };

// "pending", "validated", "invalidated", "expired".
std::string_view hypothesis_status_name(HypothesisStatus s);

inline constexpr std::string_view kHypothesisTag = "hypothesis";
inline constexpr std::string_view kHypothesisResolutionTag = "hypothesis_resolution";
// Effects this many hops from a hypothesis (or a proposal) are searched for
// its resolution (or decision).
inline constexpr std::uint32_t kResolutionWalkDepth = 3;

// What a caller asks to record.
struct HypothesisRequest {
  TenantId tenant_id;
  MemoryScope scope = MemoryScope::Workspace;
  std::string prediction;
  JsonValue expected_outcome = JsonValue::object();
  // Packed; none means no deadline (0 is a deadline).
  std::optional<std::uint64_t> resolution_deadline_packed;
  std::optional<double> confidence;
};

// The hypothesis record: payload {"confidence", "expected_outcome",
// "prediction"}, the tag "hypothesis", importance 0.7 and its
// HypothesisData. A confidence that is not finite is stored as null in the
// payload and left out of the HypothesisData (the record's stored form
// cannot hold it, so it would not read back).
CausalRecord make_hypothesis_record(HypothesisRequest request);

// Writes a resolution record (tag "hypothesis_resolution", caused by the
// hypothesis, then the outcome) in the hypothesis's tenant and scope.
// Internal errors name a missing hypothesis or a record that is not one; an
// outcome that is not stored fails the write with EventNotFound. Invalidated
// writes "invalidated", every other status "validated".
Result<EventId> resolve_hypothesis(StorageEngine& engine, const EventId& hypothesis_id,
                                   const EventId& outcome_id, HypothesisStatus status);

// The derived status; none when the id names no hypothesis (then nothing is
// counted). Each walk adds 1 to causal_traces. `now_packed` is the time the
// deadline is compared with; without it, the wall clock (logical 0).
// A resolution of another tenant, or one that names another hypothesis in
// "resolves_hypothesis", does not decide.
std::optional<HypothesisStatus> hypothesis_status(
    StorageEngine& engine, const EventId& hypothesis_id,
    std::optional<std::uint64_t> now_packed = std::nullopt);

// The first record reached by a breadth-first walk of the effects of
// `start` (at most kResolutionWalkDepth hops, records read whatever their
// deletion state) for which `decides` holds.
std::optional<CausalRecord> first_deciding_effect(
    StorageEngine& engine, const EventId& start,
    const std::function<bool(const CausalRecord&)>& decides);

// One entry of the open prediction book.
struct PendingHypothesis {
  EventId event_id;
  HybridTimestamp write_ts;
  std::string prediction;
  std::optional<double> confidence;
  std::optional<HybridTimestamp> resolution_deadline;
};

// The pending hypotheses among the tenant's newest `limit` visible records
// (every scope), newest first. The limit caps the scan, not the result.
std::vector<PendingHypothesis> list_pending_hypotheses(StorageEngine& engine,
                                                       std::string_view tenant_id,
                                                       std::size_t limit);

}  // namespace halvane
