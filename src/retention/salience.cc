/*
 * Rates how much a memory is worth keeping and turns the rating into a retention recommendation,
 * writing nothing to the engine itself. assess_salience checks the policy, loads the record,
 * counts the outcomes among its effects and derives signals from provenance, accesses, links, age
 * and outcome ratios. It then hands these facts to decide_retention, which works on its arguments
 * alone: skills are judged by outcome counts and ratios, other memories by the weighted score. A
 * policy may be read from JSON text, but its ranges and ordering are tested by check, which
 * assess_salience calls before using it.
 */
#include "retention/salience.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/epistemic.h"
#include "core/record.h"
#include "engine/engine.h"
#include "typed_records/typed_records.h"

namespace halvane {

namespace {

// Indexed by the numeric value of the recommendation, so the order must match the enum's; a new
// enumerator needs its name here at the same position.
constexpr std::array<std::string_view, 6> kRecommendationNames{
    "retain", "consolidate", "suppress", "quarantine", "retire", "reactivate"};

// The positions are the case numbers in from_json_text. Reordering the names without the cases
// would load values into the wrong fields.
constexpr std::array<std::string_view, 10> kPolicyFields{
    "retain_threshold",
    "consolidate_threshold",
    "suppress_threshold",
    "min_age_ms_for_suppression",
    "quarantine_min_outcomes",
    "quarantine_failure_rate",
    "retire_min_outcomes",
    "retire_failure_rate",
    "reactivate_min_outcomes",
    "reactivate_success_rate"};

constexpr JsonStructSpec kPolicySpec{"struct SaliencePolicy",
                                     "struct SaliencePolicy with 10 elements", kPolicyFields,
                                     kPolicyFields.size()};

// Half-life of the recency signal.
constexpr float kRecencyHalfLifeMs = 604'800'000.0f;

// NaN is handled first because std::clamp would hand it back unchanged and it would then spread
// into the score.
double clamp01(double v) {
  if (std::isnan(v)) return 0.0;
  return std::clamp(v, 0.0, 1.0);
}

float clamp01f(float v) {
  if (std::isnan(v)) return 0.0f;
  return std::clamp(v, 0.0f, 1.0f);
}

// A provenance number, 0 when absent or not a number.
double provenance_number(const JsonValue& provenance, std::string_view key) {
  const JsonValue* v = provenance.find(key);
  if (v == nullptr) return 0.0;
  return v->as_f64().value_or(0.0);
}

}  // namespace

std::string_view retention_recommendation_name(RetentionRecommendation r) {
  return kRecommendationNames[static_cast<std::size_t>(r)];
}

// ---------------------------------------------------------------------------
// Policy

Result<void> SaliencePolicy::check() const {
  const std::array<std::pair<std::string_view, float>, 6> rates{{
      {"retain_threshold", retain_threshold},
      {"consolidate_threshold", consolidate_threshold},
      {"suppress_threshold", suppress_threshold},
      {"quarantine_failure_rate", quarantine_failure_rate},
      {"retire_failure_rate", retire_failure_rate},
      {"reactivate_success_rate", reactivate_success_rate},
  }};
  for (const auto& [name, value] : rates) {
    // The finite test is what catches NaN, since both range comparisons are false for it.
    if (!std::isfinite(value) || value < 0.0f || value > 1.0f) {
      return unexpected(
          OrviError::input_validation(std::string(name) + " must be finite and in [0, 1]"));
    }
  }
  // Equal neighbours are allowed, so a policy may close the gap between two thresholds.
  if (!(retain_threshold >= consolidate_threshold && consolidate_threshold >= suppress_threshold)) {
    return unexpected(OrviError::input_validation(
        "salience thresholds must be suppress <= consolidate <= retain"));
  }
  // Together these force all three minimum counts to be at least 1. A skill without outcomes can
  // then never be recommended for a state change, which fits the rule that a non-active transition
  // needs evidence.
  if (quarantine_min_outcomes < 1 || quarantine_min_outcomes > retire_min_outcomes ||
      reactivate_min_outcomes < 1) {
    return unexpected(OrviError::input_validation("invalid outcome-count thresholds"));
  }
  // With the ordering of the counts above, this makes every skill that meets the retirement bar
  // meet the quarantine bar too; decide_retention relies on that when it tests retirement first.
  if (quarantine_failure_rate > retire_failure_rate) {
    return unexpected(
        OrviError::input_validation("retire_failure_rate must be >= quarantine_failure_rate"));
  }
  return {};
}

JsonResult<SaliencePolicy> SaliencePolicy::from_json_text(std::string_view text) {
  SaliencePolicy p;
  auto read_count = [](JsonReader& r, std::size_t& out) -> JsonResult<void> {
    HV_TRY_ASSIGN(std::uint64_t v, r.read_unsigned(SIZE_MAX, "usize"));
    out = static_cast<std::size_t>(v);
    return {};
  };
  auto read_rate = [](JsonReader& r, float& out) -> JsonResult<void> {
    HV_TRY_ASSIGN(out, r.read_f32());
    return {};
  };
  HV_TRY(read_policy_json(text, kPolicySpec, [&](std::size_t i, JsonReader& r) -> JsonResult<void> {
    switch (i) {
      case 0: return read_rate(r, p.retain_threshold);
      case 1: return read_rate(r, p.consolidate_threshold);
      case 2: return read_rate(r, p.suppress_threshold);
      case 3: {
        HV_TRY_ASSIGN(p.min_age_ms_for_suppression, r.read_u64());
        return {};
      }
      case 4: return read_count(r, p.quarantine_min_outcomes);
      case 5: return read_rate(r, p.quarantine_failure_rate);
      case 6: return read_count(r, p.retire_min_outcomes);
      case 7: return read_rate(r, p.retire_failure_rate);
      case 8: return read_count(r, p.reactivate_min_outcomes);
      default: return read_rate(r, p.reactivate_success_rate);
    }
  }));
  return p;
}

// ---------------------------------------------------------------------------
// Score and decision

float SalienceSignals::score() const {
  // The positive weights add up to 1.00 and the single penalty is 0.20, so signals within [0, 1]
  // give a sum from -0.20 to 1.00 and the clamp mainly lifts negative sums to 0. Full recency and
  // full validation support alone give 0.08 + 0.17 = 0.25.
  const float sum = 0.13f * surprise + 0.13f * prediction_error + 0.08f * novelty +
                    0.13f * consequence + 0.08f * reward_magnitude + 0.10f * access_utility +
                    0.10f * causal_centrality + 0.08f * recency + 0.17f * validation_support -
                    0.20f * invalidation_pressure;
  return clamp01f(sum);
}

SalienceDecision decide_retention(const SalienceFacts& facts, const SaliencePolicy& policy) {
  using R = RetentionRecommendation;
  SalienceDecision d;
  // A hint of 0.8 or more protects any kind, and a directive is protected even without a hint.
  d.is_protected = (facts.importance_hint && *facts.importance_hint >= 0.8) ||
                   facts.kind == MemoryKind::Directive;
  const bool skill = facts.kind == MemoryKind::Skill;
  // A protected skill does not stop here: it keeps the flag but is still judged by its outcomes,
  // so it can be quarantined or retired.
  if (d.is_protected && !skill) {
    d.recommendation = R::Retain;
    d.reason = kReasonProtected;
    return d;
  }
  if (skill) {
    const std::uint64_t total = facts.supporting + facts.invalidating;
    const SalienceSignals& s = facts.signals;
    // The harsher result is tested first, or quarantine would hide it. With retirement at 5
    // outcomes and rate 0.8, and quarantine at 3 and 0.5, a skill with 4 failures in 5 is retired
    // and one with 2 in 3 is quarantined. The current state plays no part here, so a retired skill
    // can be recommended for retirement again.
    if (total >= policy.retire_min_outcomes &&
        s.invalidation_pressure >= policy.retire_failure_rate) {
      d.recommendation = R::Retire;
      d.reason = kReasonRetire;
    } else if (total >= policy.quarantine_min_outcomes &&
               s.invalidation_pressure >= policy.quarantine_failure_rate) {
      d.recommendation = R::Quarantine;
      d.reason = kReasonQuarantine;
    } else if (facts.current_state != RetentionState::Active &&
               total >= policy.reactivate_min_outcomes &&
               s.validation_support >= policy.reactivate_success_rate) {
      // Reached only when the failure tests above did not match, so failures outweigh successes
      // where both bars are met.
      d.recommendation = R::Reactivate;
      d.reason = kReasonReactivate;
    } else {
      // Leaves the reason unset, and the assessment then lists none.
      d.recommendation = R::Retain;
    }
    return d;
  }
  const float score = facts.signals.score();
  // A score equal to the retain threshold retains, while one equal to the suppress threshold falls
  // through to the age and link test below.
  if (score >= policy.retain_threshold) {
    d.recommendation = R::Retain;
  } else if (score > policy.suppress_threshold) {
    d.recommendation = R::Consolidate;
  } else if (!facts.has_causal_links && facts.age_ms >= policy.min_age_ms_for_suppression) {
    // Suppression takes all three: a low score, no causes or effects, and enough age.
    d.recommendation = R::Suppress;
    d.reason = kReasonOldLeaf;
  } else {
    // A low score on a young or linked record ends here instead of in suppression.
    d.recommendation = R::Consolidate;
  }
  return d;
}

// ---------------------------------------------------------------------------
// Assessment

Result<SalienceAssessment> assess_salience(StorageEngine& engine, const EventId& event_id,
                                           const TenantId& tenant_id,
                                           const SaliencePolicy& policy) {
  // Comes first so that a bad policy fails before any record is read, and decide_retention can
  // count on ordered thresholds.
  HV_TRY(policy.check());
  HV_TRY_ASSIGN(CausalRecord record, get_live_record(engine, event_id, tenant_id.view()));
  HV_TRY_ASSIGN(std::optional<EpistemicEnvelope> envelope, record.epistemic_envelope());

  // Outcomes: relationships of live typed effects that validate or
  // invalidate this memory; retention-lifecycle records never count.
  const std::vector<EventId> effects = engine.effects_of_scoped(event_id, tenant_id.view());
  // These count relationships, not records: one effect with two matching links adds two.
  std::uint64_t supporting = 0;
  std::uint64_t invalidating = 0;
  for (const EventId& effect_id : effects) {
    std::optional<CausalRecord> effect = engine.get(effect_id);
    if (!live_in_tenant(effect, tenant_id.view())) continue;
    // An unreadable envelope on a live effect fails the whole assessment, so no recommendation
    // rests on partial counts.
    HV_TRY_ASSIGN(std::optional<EpistemicEnvelope> effect_env, effect->epistemic_envelope());
    if (!effect_env || effect_env->source == kRetentionLifecycleSource) continue;
    for (const MemoryRelationship& rel : effect_env->relationships) {
      if (rel.target != event_id) continue;
      if (rel.kind == RelationshipKind::Validates) ++supporting;
      if (rel.kind == RelationshipKind::Invalidates) ++invalidating;
    }
  }

  const HybridTimestamp now = engine.clock()->now();
  // The subtraction is unsigned; a record stamped ahead of the clock would otherwise get an
  // enormous age and look ready for suppression.
  const std::uint64_t age_ms =
      now.wall_ms > record.timestamp.wall_ms ? now.wall_ms - record.timestamp.wall_ms : 0;

  SalienceSignals s;
  // A named object, so that the conditional below yields a reference and the provenance is not
  // copied; it must live as long as that reference.
  const JsonValue empty;
  const JsonValue& prov = envelope ? envelope->provenance : empty;
  s.surprise = static_cast<float>(clamp01(provenance_number(prov, "surprise")));
  s.prediction_error = static_cast<float>(clamp01(provenance_number(prov, "prediction_error")));
  s.novelty = static_cast<float>(clamp01(provenance_number(prov, "novelty")));
  // The larger of the two numbers counts: a consequence of 0.2 with a risk of 0.7 gives 0.7.
  s.consequence = static_cast<float>(std::max(clamp01(provenance_number(prov, "consequence")),
                                              clamp01(provenance_number(prov, "risk"))));
  // The sign is dropped, so a strong penalty weighs as much as a strong reward: -0.6 gives 0.6 and
  // -3 gives 1.
  const double reward = std::fabs(provenance_number(prov, "reward"));
  s.reward_magnitude = static_cast<float>(std::isnan(reward) ? 0.0 : std::min(reward, 1.0));
  // Rises steeply at first and then flattens: no access gives 0, 5 give about 0.63 and 10 about
  // 0.86.
  s.access_utility =
      clamp01f(1.0f - std::exp(-static_cast<float>(record.access_count) / 5.0f));
  // Takes in every scoped effect, including those passed over as outcomes above. Three effects and
  // two causes give 0.5, and from ten links on the signal stays at 1.
  const float links = static_cast<float>(effects.size() + record.caused_by.size());
  s.causal_centrality = std::min(1.0f, links / 10.0f);
  // The half-life is seven days in milliseconds: a new record gets 1, a week-old one 0.5 and a
  // two-week-old one 0.25.
  s.recency = clamp01f(std::exp2(-static_cast<float>(age_ms) / kRecencyHalfLifeMs));
  const std::uint64_t total = supporting + invalidating;
  // Skips a division of zero by zero when there are no outcomes. Three supporting and one
  // invalidating give 0.75 and 0.25, so the two ratios add up to 1.
  if (total > 0) {
    s.validation_support = static_cast<float>(supporting) / static_cast<float>(total);
    s.invalidation_pressure = static_cast<float>(invalidating) / static_cast<float>(total);
  }

  HV_TRY_ASSIGN(RetentionState state, engine.retention_state(event_id, tenant_id.view()));

  SalienceFacts facts;
  // Stays empty for a record without an envelope, which is then judged by score like any other
  // non-skill.
  facts.kind = envelope ? std::optional<MemoryKind>(envelope->kind) : std::nullopt;
  facts.importance_hint = record.importance_hint;
  facts.current_state = state;
  facts.signals = s;
  facts.supporting = supporting;
  facts.invalidating = invalidating;
  facts.has_causal_links = !effects.empty() || !record.caused_by.empty();
  facts.age_ms = age_ms;
  const SalienceDecision decision = decide_retention(facts, policy);

  SalienceAssessment a;
  a.event_id = event_id;
  a.tenant_id = tenant_id;
  a.kind = facts.kind;
  a.current_state = state;
  a.recommendation = decision.recommendation;
  // Reported for skills and protected memories too, although their recommendation does not depend
  // on it.
  a.score = s.score();
  a.signals = s;
  a.supporting_outcomes = supporting;
  a.invalidating_outcomes = invalidating;
  a.is_protected = decision.is_protected;
  // The list holds one reason at most.
  if (!decision.reason.empty()) a.reasons.emplace_back(decision.reason);
  return a;
}

std::string SalienceAssessment::to_json() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("event_id");
  event_id.serialize(w);
  w.key("tenant_id").string(tenant_id.value);
  w.key("kind");
  // The key is written even without a kind, with null as its value, so the set of keys is the same
  // for every assessment.
  if (kind) {
    w.string(text_name(*kind));
  } else {
    w.null();
  }
  w.key("current_state").string(retention_state_name(current_state));
  w.key("recommendation").string(retention_recommendation_name(recommendation));
  w.key("score").f32(score);
  w.key("signals").begin_object();
  w.key("surprise").f32(signals.surprise);
  w.key("prediction_error").f32(signals.prediction_error);
  w.key("novelty").f32(signals.novelty);
  w.key("consequence").f32(signals.consequence);
  w.key("reward_magnitude").f32(signals.reward_magnitude);
  w.key("access_utility").f32(signals.access_utility);
  w.key("causal_centrality").f32(signals.causal_centrality);
  w.key("recency").f32(signals.recency);
  w.key("validation_support").f32(signals.validation_support);
  w.key("invalidation_pressure").f32(signals.invalidation_pressure);
  w.end_object();
  w.key("supporting_outcomes").u64(supporting_outcomes);
  w.key("invalidating_outcomes").u64(invalidating_outcomes);
  w.key("protected").boolean(is_protected);
  w.key("reasons").begin_array();
  for (const std::string& r : reasons) w.string(r);
  w.end_array();
  w.key("biological_equivalence_claimed").boolean(biological_equivalence_claimed);
  w.end_object();
  return out;
}

}  // namespace halvane
