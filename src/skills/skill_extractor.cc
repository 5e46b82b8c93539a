/*
 * Turns a tenant's recent records into skill candidates. Detection scans a time window, keeps
 * pointers to the records that qualify, and groups them in one greedy pass by similarity to each
 * group's first member. Groups that are large enough are then summarised into a name, a
 * description and an average similarity. The scanned records own all the data the helpers point
 * into, so they must outlive the grouping.
 */
#include "skills/skill_extractor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "engine/engine.h"

namespace halvane {

namespace {

constexpr std::string_view kMarkerTags[] = {"decision", "pattern", "solution"};
constexpr std::string_view kDefaultDescription = "Recurring pattern detected across sessions";

bool has_tag(const CausalRecord& r, std::string_view tag) {
  return std::find(r.tags.begin(), r.tags.end(), tag) != r.tags.end();
}

// The embedding test matters beyond filtering: grouping and averaging dereference the embedding of
// each kept record without checking again.
bool qualifies(const CausalRecord& r, const SkillExtractorConfig& config) {
  if (!r.embedding || has_tag(r, "skill")) return false;
  if (config.required_tags.empty()) return true;
  return std::any_of(config.required_tags.begin(), config.required_tags.end(),
                     [&](const std::string& tag) { return has_tag(r, tag); });
}

// The most frequent tag over the members, leaving out the marker tags; on a
// tie the tag seen first wins.
std::string suggested_name(const std::vector<const CausalRecord*>& members) {
  // The keys are views into the members' own tags, so they are valid only while the records live.
  // A tag repeated within one record is counted each time.
  std::unordered_map<std::string_view, std::uint64_t> counts;
  std::vector<std::string_view> order;
  for (const CausalRecord* m : members) {
    for (const std::string& tag : m->tags) {
      if (std::find(std::begin(kMarkerTags), std::end(kMarkerTags), tag) != std::end(kMarkerTags)) {
        continue;
      }
      if (counts[tag]++ == 0) order.push_back(tag);
    }
  }
  if (order.empty()) return "detected-pattern";
  std::string_view best = order.front();
  for (std::string_view tag : order) {
    // The strict comparison in first-seen order settles ties. Tags db, rust, rust, db count two
    // each, and db stays the best.
    if (counts[tag] > counts[best]) best = tag;
  }
  return std::string(best) + "-pattern";
}

// Needs at least one member, since the first one supplies the description.
SkillCandidate make_candidate(const std::vector<const CausalRecord*>& members) {
  SkillCandidate c;
  c.occurrence_count = members.size();
  // A lone member has no pairs, so the mean below would divide zero by zero. This case arises only
  // when the configured minimum is 1 or less.
  if (members.size() == 1) {
    c.avg_similarity = 1.0f;
  } else {
    float sum = 0.0f;
    std::uint64_t pairs = 0;
    // Visits each unordered pair once: three members give three pairs, and similarities 0.9, 0.8
    // and 1.0 average to 0.9. Pairs without the first member were not compared during grouping, so
    // the mean may lie below the threshold.
    for (std::size_t i = 0; i < members.size(); ++i) {
      for (std::size_t j = i + 1; j < members.size(); ++j) {
        sum = sum + skill_cosine_similarity(*members[i]->embedding, *members[j]->embedding);
        ++pairs;
      }
    }
    c.avg_similarity = sum / static_cast<float>(pairs);
  }
  c.suggested_name = suggested_name(members);
  const JsonValue* text = members.front()->payload.find("text");
  c.description = text != nullptr && text->is_string() ? *text->as_string()
                                                       : std::string(kDefaultDescription);
  for (const CausalRecord* m : members) c.source_event_ids.push_back(m->event_id);
  return c;
}

}  // namespace

float skill_cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0.0f;
  float dot = 0.0f;
  float sa = 0.0f;
  float sb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!std::isfinite(a[i]) || !std::isfinite(b[i])) return 0.0f;
    dot = dot + a[i] * b[i];
    sa = sa + a[i] * a[i];
    sb = sb + b[i] * b[i];
  }
  const float denominator = std::sqrt(sa) * std::sqrt(sb);
  // The negated form also catches NaN, which arises when one squared sum overflows to infinity and
  // the other is zero.
  if (!(denominator >= 1e-10f)) return 0.0f;
  // Rounding can push the quotient of parallel vectors slightly past 1, so it is limited.
  return std::clamp(dot / denominator, -1.0f, 1.0f);
}

std::vector<SkillCandidate> detect_skills(StorageEngine& engine, const TenantId& tenant_id,
                                          std::uint64_t hours, const SkillExtractorConfig& config) {
  const HybridTimestamp now = engine.clock()->now();
  // Saturates instead of overflowing for huge hour counts. The window start is likewise held at 0
  // when the span reaches back past the clock's origin, where the unsigned subtraction would wrap.
  const std::uint64_t span = hours > std::numeric_limits<std::uint64_t>::max() / kMsPerHour
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : hours * kMsPerHour;
  const ScanWindow window{HybridTimestamp{span >= now.wall_ms ? 0 : now.wall_ms - span, 0}, now};
  const std::vector<CausalRecord> records =
      engine.scan(tenant_id.view(), std::nullopt, window, kSkillDetectionScanLimit);

  std::vector<const CausalRecord*> kept;
  for (const CausalRecord& r : records) {
    if (qualifies(r, config)) kept.push_back(&r);
  }
  std::vector<SkillCandidate> out;
  if (kept.size() < config.min_occurrences) return out;

  std::vector<bool> used(kept.size(), false);
  // Groups are formed in scan order and the pass stops once enough are found, so later groups are
  // left out even if they are larger.
  for (std::size_t i = 0; i < kept.size() && out.size() < config.max_results; ++i) {
    if (used[i]) continue;
    used[i] = true;
    std::vector<const CausalRecord*> group{kept[i]};
    for (std::size_t j = i + 1; j < kept.size(); ++j) {
      if (used[j]) continue;
      // Only the first member is compared, so similarity does not chain: if A matches B and B
      // matches C but A does not match C, the group is A, B and C starts its own.
      if (skill_cosine_similarity(*kept[i]->embedding, *kept[j]->embedding) >=
          config.similarity_threshold) {
        used[j] = true;
        group.push_back(kept[j]);
      }
    }
    // A group too small is dropped; its members stay used.
    if (group.size() >= config.min_occurrences) out.push_back(make_candidate(group));
  }
  return out;
}

}  // namespace halvane
