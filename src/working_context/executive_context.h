// The executive (working) context: the bounded set of typed memories an agent
// is given for one query. Assembly asks recall for the tenant's typed records,
// orders them (directives first, then by score), and admits them one by one
// under the policy's status, confidence, relevance, subject, item and token
// bounds; every candidate turned away is reported with a reason. The bundle
// is a document the caller carries as JSON text from assembly to the receipt
// writer and to the metamemory assessment (metamemory.h); the receipt is one
// typed record pointing at the goal and at every admitted record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/epistemic.h"
#include "core/error.h"
#include "core/json.h"
#include "core/record.h"
#include "core/types.h"
#include "engine/engine.h"

namespace halvane {

class StorageEngine;

// ---------------------------------------------------------------------------
// Policy
// ---------------------------------------------------------------------------

// The bounds of one assembly. A policy given as JSON carries every field.
struct ExecutiveContextPolicy {
  std::uint64_t budget_tokens = 8000;  // largest sum of admitted estimates
  std::uint64_t max_items = 32;
  float min_relevance_score = 0.1f;    // non-directives only
  double min_confidence = 0.5;         // typed non-directives only
  std::uint64_t max_per_subject = 2;
  bool allow_provisional = true;
  bool allow_contested = false;
  bool prioritize_directives = true;

  // Reads an object with all eight keys (any order, unknown keys skipped) or
  // an array of the eight values; only white space may follow.
  static JsonResult<ExecutiveContextPolicy> from_json_text(std::string_view text);
  // InputValidation, checked in order: a zero budget, item or subject limit;
  // min_relevance_score, then min_confidence, not finite or outside [0, 1].
  Result<void> validate() const;

  bool operator==(const ExecutiveContextPolicy&) const = default;
};

// ---------------------------------------------------------------------------
// Bundle
// ---------------------------------------------------------------------------

// Why a candidate was not admitted; declaration order is the numeric code.
enum class ContextExclusionReason : std::uint8_t {
  Invalidated,
  Contested,
  ProvisionalDisallowed,
  LowConfidence,
  LowRelevance,
  SubjectDiversityLimit,
  TokenBudget,
  ItemLimit
};

template <>
struct EnumTraits<ContextExclusionReason> {
  static constexpr std::array<std::string_view, 8> names{
      "invalidated",  "contested",     "provisional_disallowed", "low_confidence",
      "low_relevance", "subject_diversity_limit", "token_budget", "item_limit"};
};

struct ContextExclusion {
  EventId event_id;
  ContextExclusionReason reason = ContextExclusionReason::Invalidated;
  std::string detail;

  bool operator==(const ContextExclusion&) const = default;
};

// One admitted memory; kind, status, confidence and subject come from the
// record's envelope and are all absent for an untyped record.
struct WorkingContextItem {
  CausalRecord record;
  float relevance_score = 0.0f;
  std::uint64_t estimated_tokens = 0;
  std::optional<MemoryKind> kind;
  std::optional<EpistemicStatus> status;
  std::optional<double> confidence;
  std::optional<std::string> subject;
  bool directive_priority = false;

  bool operator==(const WorkingContextItem&) const = default;
};

struct ExecutiveContextBundle {
  TenantId tenant_id;
  std::string query;
  std::optional<EventId> goal_event_id;
  std::vector<WorkingContextItem> selected;  // admission order
  std::vector<ContextExclusion> excluded;    // order considered
  std::uint64_t used_tokens = 0;
  std::uint64_t budget_tokens = 0;
  bool truncated = false;
  bool side_effect_executed = false;
  bool biological_equivalence_claimed = false;

  // Compact JSON, keys in declaration order, every key present.
  std::string to_json() const;
  // Reads the object form (keys in any order, unknown keys skipped; only
  // goal_event_id may be missing) or the array form (all ten values). Checks
  // form only: nothing is recomputed or compared with the store.
  static JsonResult<ExecutiveContextBundle> from_json_text(std::string_view text);

  bool operator==(const ExecutiveContextBundle&) const = default;
};

// The token estimate of a record: ceil(bytes of its compact payload JSON / 4),
// at least 1.
std::uint64_t estimate_tokens(const CausalRecord& record);

// ---------------------------------------------------------------------------
// Assembly
// ---------------------------------------------------------------------------

// Envelope source of executive-context receipts.
inline constexpr std::string_view kExecutiveContextSource = "orvi:executive-context:v1";
// Recall's tag filter: the tag of every record of the typed write.
inline constexpr std::string_view kExecutiveContextRecallTag = "epistemic";
// Recall's top_k: at least this, else eight times max_items.
inline constexpr std::uint64_t kExecutiveContextMinRecallTopK = 64;
inline constexpr std::uint64_t kExecutiveContextRecallFactor = 8;

// Orders the recalled candidates and admits them under `policy` (which the
// caller has validated). A candidate whose envelope cannot be read fails the
// whole call with that error.
Result<ExecutiveContextBundle> build_executive_context(TenantId tenant_id, std::string query,
                                                       std::optional<EventId> goal_event_id,
                                                       const ExecutiveContextPolicy& policy,
                                                       std::vector<RankedMemory> recalled);

struct ExecutiveContextRequest {
  TenantId tenant_id;
  std::string query;  // kept untrimmed
  std::optional<EventId> goal_event_id;
  std::optional<std::string> trace_id;  // passed to recall, which ignores it
  ExecutiveContextPolicy policy;
  // ORVI_RECALL_COMPLETION_SCAN_CAP as read by the caller (recall.h).
  std::optional<std::uint64_t> completion_scan_cap;
};

// Checks the policy, the query (not blank) and the goal (a live record of the
// tenant), recalls the tenant's typed records and builds the bundle. Writes
// nothing.
Result<ExecutiveContextBundle> assemble_executive_context(StorageEngine& engine,
                                                          const ExecutiveContextRequest& request);

// ---------------------------------------------------------------------------
// Receipts
// ---------------------------------------------------------------------------

struct ExecutiveContextReceipt {
  EventId receipt_event_id;
  std::optional<EventId> goal_event_id;
  std::vector<EventId> selected;
  std::vector<ContextExclusion> excluded;
  std::uint64_t used_tokens = 0;
  std::uint64_t budget_tokens = 0;

  // {"receipt_event_id","goal_event_id","selected","excluded","used_tokens",
  // "budget_tokens"}, compact.
  std::string to_json() const;
};

// Checks the bundle's tenant id, its goal and every selected record (each a
// live record of the bundle's tenant, else EventNotFound naming the first
// that is not) and writes one typed receipt (kind context_map, source
// "orvi:executive-context:v1") whose parents are the goal and the selected
// records, each once, as many as a record may name (receipt_parents); its
// payload lists every selected record.
Result<ExecutiveContextReceipt> record_executive_context(
    StorageEngine& engine, const ExecutiveContextBundle& bundle, std::string actor,
    std::optional<std::string> idempotency_key);

}  // namespace halvane
