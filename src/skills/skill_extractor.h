// Skill detection: recurring patterns among a tenant's recent embedded
// memories, grouped greedily by the cosine similarity of their embeddings
// and reported as skill candidates. Read-only and stateless; saving a
// candidate as a skill is the caller's business.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/types.h"

namespace halvane {

class StorageEngine;

struct SkillExtractorConfig {
  // A memory qualifies when one of its tags equals one of these; empty lets
  // every memory through.
  std::vector<std::string> required_tags;
  // Smallest group that is reported.
  std::uint64_t min_occurrences = 3;
  // At most this many candidates are returned.
  std::uint64_t max_results = 5;
  // Cosine similarity a memory needs with a group's first member to join it.
  float similarity_threshold = 0.85f;
};

struct SkillCandidate {
  // The group's most frequent tag (other than "decision", "pattern" and
  // "solution") followed by "-pattern", or "detected-pattern".
  std::string suggested_name;
  // The first member's payload "text", or a fixed description.
  std::string description;
  std::vector<EventId> source_event_ids;  // group order
  float avg_similarity = 0.0f;            // mean over all pairs of members
  std::uint64_t occurrence_count = 0;

  bool operator==(const SkillCandidate&) const = default;
};

// Scan cap of one detection.
inline constexpr std::size_t kSkillDetectionScanLimit = 10'000;

// The cosine similarity that groups memories, in 32-bit floats; stricter
// than the vector index's: 0 for empty or unequal lengths, any non-finite
// component, or a denominator below 1e-10; else limited to [-1, 1].
float skill_cosine_similarity(std::span<const float> a, std::span<const float> b);

// The tenant's memories of the last `hours` hours (at most 10,000, newest
// first) that carry an embedding, no "skill" tag and one of the required
// tags, grouped greedily in scan order. Never fails; checks no argument (the
// tenant id is validated by the caller).
std::vector<SkillCandidate> detect_skills(StorageEngine& engine, const TenantId& tenant_id,
                                          std::uint64_t hours, const SkillExtractorConfig& config);

}  // namespace halvane
