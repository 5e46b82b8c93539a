// Epistemic recall: subject-aware recall over typed records (records tagged
// "epistemic" that carry an envelope). Candidates are the tenant's current
// typed records (not superseded, retention state active); each is scored by
// its subject match, its word overlap with the cue, the requested kind, its
// confidence and its age, and the best are returned within a token budget
// with explanations, coverage counts and warnings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "engine/engine.h"

namespace halvane {

class StorageEngine;

struct EpistemicRecallRequest {
  std::string cue;
  TenantId tenant_id;
  std::optional<std::string> subject;
  std::optional<MemoryKind> kind;
  std::uint64_t top_k = 10;          // 1..1000
  std::uint64_t budget_tokens = 4000;  // at least 1
};

struct EpistemicRecallCoverage {
  std::uint64_t scanned = 0;
  std::uint64_t typed_current = 0;
  std::uint64_t exact_subject_candidates = 0;
  std::uint64_t partial_subject_candidates = 0;
  std::uint64_t returned = 0;

  bool operator==(const EpistemicRecallCoverage&) const = default;
};

struct EpistemicRecallReport {
  std::vector<EpistemicRecallItem> items;  // best first
  EpistemicRecallCoverage coverage;
  std::vector<std::string> warnings;

  // The compact JSON report: {"items": [{"record", "envelope", "score",
  // "explanation"}...], "coverage": {...}, "warnings": [...]}.
  std::string to_json() const;
};

// Scoring constants (32-bit floats, as the scores are).
inline constexpr float kEpistemicExactSubjectPart = 0.55f;
inline constexpr float kEpistemicSubjectOverlapWeight = 0.4f;
inline constexpr float kEpistemicCueOverlapWeight = 0.25f;
inline constexpr float kEpistemicKindBonus = 0.1f;
inline constexpr float kEpistemicConfidenceWeight = 0.1f;
inline constexpr float kEpistemicRecencyWeight = 0.1f;
inline constexpr double kEpistemicRecencyHalfLifeHours = 168.0;
inline constexpr float kEpistemicAmbiguityMargin = 0.05f;
inline constexpr std::uint64_t kEpistemicMaxTopK = 1000;

// 2^(age_ms / -3,600,000 / 168) in double precision; 1.0 for age 0.
double epistemic_recency(std::uint64_t age_ms);

// Whether `subject` (already trimmed) matches a stored envelope subject
// exactly: the same byte length and equal letter for letter, ASCII letters
// compared without case.
bool epistemic_subject_exact(std::string_view subject, std::string_view stored);

// Runs the recall. InputValidation for a request without cue or subject
// ("epistemic recall requires a cue or subject"), a top_k outside 1..1000
// ("epistemic recall top_k must be in 1..=1000") and a zero budget
// ("epistemic recall budget_tokens must be greater than zero"); a candidate
// whose stored envelope cannot be decoded or fails validation fails the
// whole call with that error. Changes nothing but the clock.
Result<EpistemicRecallReport> recall_epistemic(StorageEngine& engine,
                                               const EpistemicRecallRequest& request);

}  // namespace halvane
