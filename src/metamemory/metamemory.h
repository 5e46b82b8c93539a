// Metamemory: how well the memories of an executive context (executive
// context bundle, executive_context.h) support answering its query. The
// assessment re-reads every selected record from the store and combines
// query coverage, epistemic authority, evidence count, source diversity,
// relevance and conflict pressure into one retrieval-support score (not a
// probability of correctness), with the unknown and abstain flags and their
// reasons. A metamemory receipt is the typed record an agent writes when it
// acts on an assessment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/record.h"
#include "core/types.h"
#include "working_context/executive_context.h"

namespace halvane {

class StorageEngine;

// Envelope source of metamemory receipts.
inline constexpr std::string_view kMetamemorySource = "orvi:metamemory:v1";

// The thresholds of one assessment. A policy given as JSON carries every
// field.
struct MetamemoryPolicy {
  std::uint64_t min_evidence_items = 2;
  std::uint64_t min_independent_actors = 2;
  float min_query_coverage = 0.5f;
  float min_authority = 0.55f;
  float min_support_confidence = 0.6f;
  float max_conflict_pressure = 0.3f;

  // An object with the six keys (any order, unknown keys skipped) or an
  // array of the six values; only white space may follow.
  static JsonResult<MetamemoryPolicy> from_json_text(std::string_view text);
  // InputValidation: a zero minimum, then the first of the four floats (in
  // declaration order) that is not finite or lies outside [0, 1].
  Result<void> validate() const;

  bool operator==(const MetamemoryPolicy&) const = default;
};

struct MetamemoryAssessment {
  TenantId tenant_id;
  std::string query;
  std::optional<EventId> goal_event_id;
  std::uint64_t evidence_items = 0;
  std::uint64_t independent_actors = 0;
  std::uint64_t query_terms = 0;
  std::uint64_t covered_query_terms = 0;
  float query_coverage = 0.0f;
  float authority_score = 0.0f;
  float evidence_sufficiency = 0.0f;
  float source_diversity = 0.0f;
  float mean_relevance = 0.0f;
  float conflict_pressure = 0.0f;
  float support_confidence = 0.0f;
  bool unknown = false;
  bool should_abstain = false;
  std::vector<std::string> reasons;
  bool support_confidence_is_not_correctness_probability = true;
  bool side_effect_executed = false;
  bool biological_equivalence_claimed = false;

  // Compact JSON, keys in declaration order.
  std::string to_json() const;
  // The object form (only goal_event_id may be missing) or the array of the
  // twenty values; values are taken as given, nothing is recomputed.
  static JsonResult<MetamemoryAssessment> from_json_text(std::string_view text);

  bool operator==(const MetamemoryAssessment&) const = default;
};

// The reason codes, in their fixed order.
inline constexpr std::string_view kReasonInsufficientEvidence = "insufficient_evidence_items";
inline constexpr std::string_view kReasonInsufficientDiversity = "insufficient_source_diversity";
inline constexpr std::string_view kReasonCoverageGap = "query_coverage_gap";
inline constexpr std::string_view kReasonWeakAuthority = "weak_epistemic_authority";
inline constexpr std::string_view kReasonConflict = "conflict_pressure_too_high";
inline constexpr std::string_view kReasonLowSupport = "support_confidence_below_threshold";

// The distinct query terms: maximal runs of alphanumeric characters (Unicode
// Alphabetic, Nd, Nl, No), lower-cased, kept when the lower-cased text is
// longer than two bytes. Sorted.
std::vector<std::string> metamemory_query_terms(std::string_view query);

// The authority weight of an epistemic status (0.5 without an envelope).
float metamemory_authority_weight(std::optional<EpistemicStatus> status);

// One selected item as the assessment sees it: the stored record, the
// bundle's relevance score and the stored envelope's subject, status and
// confidence (all absent without an envelope).
struct MetamemoryEvidence {
  CausalRecord record;
  float relevance_score = 0.0f;
  std::optional<std::string> subject;
  std::optional<EpistemicStatus> status;
  std::optional<double> confidence;
};

// The assessment arithmetic over refreshed items (the policy is valid).
MetamemoryAssessment score_metamemory(const ExecutiveContextBundle& bundle,
                                      const std::vector<MetamemoryEvidence>& items,
                                      const MetamemoryPolicy& policy);

// Refreshes every selected item from the store (a missing, foreign or
// deleted record is EventNotFound; an unreadable envelope its error), then
// checks the policy and scores. Writes nothing.
Result<MetamemoryAssessment> assess_metamemory(StorageEngine& engine,
                                               const ExecutiveContextBundle& bundle,
                                               const MetamemoryPolicy& policy);

struct MetamemoryReceipt {
  EventId receipt_event_id;
  std::optional<EventId> goal_event_id;
  std::vector<EventId> evidence;  // as given, repeats kept
  float support_confidence = 0.0f;
  bool unknown = false;
  bool should_abstain = false;

  // {"receipt_event_id","goal_event_id","evidence","support_confidence",
  // "unknown","should_abstain"}, compact.
  std::string to_json() const;
};

// Checks the assessment's tenant id, its goal and every evidence record (each
// a live record of that tenant) and writes one typed receipt (kind
// context_map, source "orvi:metamemory:v1", status provisional when the
// assessment advises abstention, else asserted, confidence its
// support_confidence) whose parents are the goal and the evidence, each once,
// as many as a record may name (receipt_parents); its payload lists every
// evidence id.
Result<MetamemoryReceipt> record_metamemory(StorageEngine& engine,
                                            const MetamemoryAssessment& assessment,
                                            const std::vector<EventId>& evidence,
                                            std::string actor,
                                            std::optional<std::string> idempotency_key);

}  // namespace halvane
