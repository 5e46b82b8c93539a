// Salience assessment: the policy text and its checks, the signals and the
// score, outcome counting among a memory's effects, and the recommendation.
#include <gtest/gtest.h>

#include <cmath>

#include "retention/retention.h"
#include "retention/salience.h"
#include "support/engine_fixture.h"

namespace halvane {
namespace {

using testing::EngineTest;
using testing::make_record;
using testing::note;

// Fixture for assessments over stored records. Tests build a small causal graph through typed()
// and outcomes(), then read it back through assess() or assess_ok(); both default to the tenant
// that typed() writes to, so a test has to name another tenant explicitly to cross that border.
class SalienceTest : public EngineTest {
 protected:
  // A typed record of `kind` whose relationships name their targets.
  EventId typed(MemoryKind kind, const std::vector<std::pair<RelationshipKind, EventId>>& rels = {},
                JsonValue provenance = {}, const std::string& source = "test",
                const std::string& tenant = "acme") {
    // The envelope needs a non-blank source to pass validation, so every helper record gets one.
    // Tests override source only where the origin of the record matters, as with the
    // retention-lifecycle record in the outcome test.
    EpistemicEnvelope env;
    env.kind = kind;
    env.source = source;
    env.subject = "claim";
    env.confidence = 0.5;
    env.provenance = std::move(provenance);
    for (const auto& [k, target] : rels) env.relationships.push_back({k, target, {}, {}});
    auto id = engine->write_epistemic(TenantId(tenant), MemoryScope::User, note("typed"), env,
                                      "test", {}, std::nullopt);
    // gtest's ASSERT macros return void and cannot be used in a function that returns a value. A
    // failed write is therefore recorded as a test failure, and a default EventId is returned so
    // that an empty result is never dereferenced.
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : EventId{};
  }

  // `n` outcome records of the given relationship kind about `target`.
  void outcomes(const EventId& target, RelationshipKind kind, int n) {
    // Each pass writes a separate record with a single relationship, so n here adds n to one
    // outcome count and n live effects to the target.
    for (int i = 0; i < n; ++i) typed(MemoryKind::Outcome, {{kind, target}});
  }

  Result<SalienceAssessment> assess(const EventId& id, const SaliencePolicy& p = {},
                                    const std::string& tenant = "acme") {
    // The Result is handed back unchecked, so tests of failing assessments can inspect the error;
    // tests that expect success go through assess_ok().
    return assess_salience(*engine, id, TenantId(tenant), p);
  }

  SalienceAssessment assess_ok(const EventId& id, const SaliencePolicy& p = {}) {
    auto a = assess(id, p);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    return a ? *a : SalienceAssessment{};
  }
};

// Gives a success a visible placeholder, so comparing messages never reads the error of a result
// that holds a value, and an unexpected success shows up plainly in the failure output.
std::string error_of(const Result<SalienceAssessment>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// ---------------------------------------------------------------------------
// Policy text

TEST(SaliencePolicyText, ReadsObjectsAndArraysStrictly) {
  // The unknown key "other" must be ignored, not refused. The known keys stand in the same order
  // as the elements of the array form below, which has no names and relies on position alone.
  const std::string full =
      R"({"retain_threshold":0.7,"consolidate_threshold":0.3,"suppress_threshold":0.1,)"
      R"("min_age_ms_for_suppression":5,"quarantine_min_outcomes":2,"quarantine_failure_rate":0.5,)"
      R"("retire_min_outcomes":4,"retire_failure_rate":0.75,"reactivate_min_outcomes":6,)"
      R"("reactivate_success_rate":0.9,"other":[1,2]})";
  auto p = SaliencePolicy::from_json_text(full);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(p->retain_threshold, 0.7f);
  EXPECT_EQ(p->min_age_ms_for_suppression, 5u);
  EXPECT_EQ(p->quarantine_min_outcomes, 2u);
  EXPECT_EQ(p->retire_failure_rate, 0.75f);
  EXPECT_EQ(p->reactivate_min_outcomes, 6u);
  EXPECT_EQ(p->reactivate_success_rate, 0.9f);

  // The array carries the same ten values as the object, so both forms must give equal policies.
  // The blanks at either end check that surrounding whitespace is accepted, while other trailing
  // text is an error in the cases below.
  auto arr = SaliencePolicy::from_json_text(" [0.7,0.3,0.1,5,2,0.5,4,0.75,6,0.9] ");
  ASSERT_TRUE(arr.has_value()) << arr.error().to_string();
  EXPECT_EQ(*arr, *p);

  struct Case {
    const char* text;
    const char* message_prefix;
  };
  // Each text breaks one rule. With several fields absent, the first in field order is named:
  // giving only consolidate_threshold reports retain_threshold. Array length fails in two ways:
  // nine elements give a length error, but an eleventh is reported as trailing characters, because
  // reading stops after the tenth.
  const Case cases[] = {
      {R"({"consolidate_threshold":0.3})", "missing field `retain_threshold`"},
      {R"({"retain_threshold":0.7,"consolidate_threshold":0.3,"suppress_threshold":0.1,)"
       R"("quarantine_min_outcomes":2,"quarantine_failure_rate":0.5,"retire_min_outcomes":4,)"
       R"("retire_failure_rate":0.75,"reactivate_min_outcomes":6,"reactivate_success_rate":0.9})",
       "missing field `min_age_ms_for_suppression`"},
      {R"({"retain_threshold":0.7,"retain_threshold":0.7})", "duplicate field `retain_threshold`"},
      {"[0.7,0.3,0.1,5,2,0.5,4,0.75,6]",
       "invalid length 9, expected struct SaliencePolicy with 10 elements"},
      {"\"policy\"", "invalid type: string \"policy\", expected struct SaliencePolicy"},
      {"null", "invalid type: null, expected struct SaliencePolicy"},
      {"[0.7,0.3,0.1,-5,2,0.5,4,0.75,6,0.9]", "invalid value: integer `-5`"},
      {"[0.7,0.3,0.1,5,2,0.5,4,0.75,6,0.9] x", "trailing characters"},
      {"[0.7,0.3,0.1,5,2,0.5,4,0.75,6,0.9,1]", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto r = SaliencePolicy::from_json_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // rfind with start position 0 can only match at the very beginning, so this is a prefix test;
    // whatever follows the prefix in the message is left open.
    EXPECT_EQ(r.error().to_string().rfind(c.message_prefix, 0), 0u)
        << c.text << " -> " << r.error().to_string();
  }
}

// The id used here is never written. If the memory were looked up first, every case would end in
// EventNotFound instead of the validation error.
TEST_F(SalienceTest, PolicyIsCheckedBeforeTheMemoryIsRead) {
  struct Case {
    void (*edit)(SaliencePolicy&);
    const char* message;
  };
  // Each edit changes one field of the default policy, so the ordering cases depend on the
  // defaults: consolidate 0.7 must exceed the default retain threshold, and suppress 0.4 the
  // default consolidate threshold. Changing the defaults can make such a case valid. NaN needs the
  // explicit finite rule because every ordered comparison with it is false, so a test for "below 0
  // or above 1" would let it pass.
  const Case cases[] = {
      {[](SaliencePolicy& p) { p.retain_threshold = 1.5f; },
       "retain_threshold must be finite and in [0, 1]"},
      {[](SaliencePolicy& p) { p.suppress_threshold = -0.1f; },
       "suppress_threshold must be finite and in [0, 1]"},
      {[](SaliencePolicy& p) { p.reactivate_success_rate = std::nanf(""); },
       "reactivate_success_rate must be finite and in [0, 1]"},
      {[](SaliencePolicy& p) { p.consolidate_threshold = 0.7f; },
       "salience thresholds must be suppress <= consolidate <= retain"},
      {[](SaliencePolicy& p) { p.suppress_threshold = 0.4f; },
       "salience thresholds must be suppress <= consolidate <= retain"},
      {[](SaliencePolicy& p) { p.quarantine_min_outcomes = 0; }, "invalid outcome-count thresholds"},
      {[](SaliencePolicy& p) { p.retire_min_outcomes = 2; }, "invalid outcome-count thresholds"},
      {[](SaliencePolicy& p) { p.reactivate_min_outcomes = 0; }, "invalid outcome-count thresholds"},
      {[](SaliencePolicy& p) { p.quarantine_failure_rate = 0.7f; },
       "retire_failure_rate must be >= quarantine_failure_rate"},
  };
  const EventId missing = EventId::generate_v7();
  for (const Case& c : cases) {
    SaliencePolicy p;
    c.edit(p);
    auto r = assess(missing, p);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<OrviError::InputValidation>());
    EXPECT_EQ(r.error().message(), std::string("Input validation failed: ") + c.message);
  }
  // The unedited policy passes the checks, so the same id now gets as far as the lookup and fails
  // there. This shows that the errors above came from the policy and not from the id.
  EXPECT_TRUE(assess(missing).error().is<OrviError::EventNotFound>());
}

// ---------------------------------------------------------------------------
// Decision

TEST(SalienceDecision, SkillsFollowTheirOutcomes) {
  using R = RetentionRecommendation;
  struct Case {
    std::uint64_t supporting, invalidating;
    RetentionState state;
    R expected;
    std::string_view reason;
  };
  // The rows fix the default limits from both sides. Retiring needs five outcomes: 1/3 has
  // pressure 0.75 but only four outcomes, so it is quarantined, while 2/3 reaches five at 0.6 and
  // is retired. Quarantine starts at three outcomes, and 2/2 shows that a pressure of 0.5 is
  // enough. Reactivation needs five outcomes and applies to quarantined or retired skills; an
  // active skill with the same 5/0 is simply retained.
  const Case cases[] = {
      {0, 0, RetentionState::Active, R::Retain, ""},
      {0, 5, RetentionState::Active, R::Retire, kReasonRetire},
      {2, 3, RetentionState::Active, R::Retire, kReasonRetire},        // pressure exactly 0.6
      {1, 2, RetentionState::Active, R::Quarantine, kReasonQuarantine},  // total 3, 0.67
      {1, 3, RetentionState::Active, R::Quarantine, kReasonQuarantine},  // total 4, 0.75
      {0, 2, RetentionState::Active, R::Retain, ""},                    // too few outcomes
      {0, 5, RetentionState::Retired, R::Retire, kReasonRetire},        // state does not matter
      {2, 2, RetentionState::Retired, R::Quarantine, kReasonQuarantine},
      {5, 0, RetentionState::Quarantined, R::Reactivate, kReasonReactivate},
      {4, 1, RetentionState::Retired, R::Reactivate, kReasonReactivate},  // support exactly 0.8
      {5, 0, RetentionState::Active, R::Retain, ""},
      {4, 0, RetentionState::Quarantined, R::Retain, ""},  // too few to reactivate
  };
  for (const Case& c : cases) {
    SalienceFacts f;
    f.kind = MemoryKind::Skill;
    // A hint of 0.9 makes is_protected true in each row, yet the skill can still be retired. Where
    // the result is Retain the reason stays empty rather than kReasonProtected, so it is the
    // skill's outcomes that decided.
    f.importance_hint = 0.9;  // protection does not shield a skill
    f.current_state = c.state;
    f.supporting = c.supporting;
    f.invalidating = c.invalidating;
    const float total = static_cast<float>(c.supporting + c.invalidating);
    // Without outcomes both ratios keep their default, which avoids 0/0. Dividing in float matters
    // for the exact-limit rows: 3.0f / 5.0f rounds to the same float as the literal 0.6f, and 4.0f
    // / 5.0f to 0.8f, so an inclusive comparison holds.
    if (total > 0) {
      f.signals.validation_support = static_cast<float>(c.supporting) / total;
      f.signals.invalidation_pressure = static_cast<float>(c.invalidating) / total;
    }
    const SalienceDecision d = decide_retention(f, SaliencePolicy{});
    EXPECT_EQ(d.recommendation, c.expected) << c.supporting << "/" << c.invalidating;
    EXPECT_EQ(d.reason, c.reason) << c.supporting << "/" << c.invalidating;
    EXPECT_TRUE(d.is_protected);
  }
}

// For memories that are not skills, protection comes first, then the score. Suppression needs a
// low score, enough age and no causal links all at once; if one of them is lacking, the memory
// falls back to Consolidate, even at score 0.
TEST(SalienceDecision, OtherMemoriesFollowTheirScore) {
  using R = RetentionRecommendation;
  struct Case {
    std::optional<MemoryKind> kind;
    std::optional<double> hint;
    float recency;  // the score is 0.08 * recency
    bool links;
    std::uint64_t age_ms;
    R expected;
    bool is_protected;
  };
  // Seven days in milliseconds: 7 * 24 * 3600 * 1000 = 604,800,000. The default minimum age is
  // inclusive, since exactly one week suppresses and one millisecond less does not.
  const std::uint64_t week = 604'800'000;
  // A hint of 0.8 protects and 0.79 does not, so that limit is inclusive too. A directive is
  // protected by its kind alone, without any hint. Both protected rows have score 0, a week of age
  // and no links, so they would be suppressed otherwise.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 1.0f, false, 0, R::Consolidate, false},
      {std::nullopt, std::nullopt, 0.0f, false, week, R::Suppress, false},
      {std::nullopt, std::nullopt, 0.0f, false, week - 1, R::Consolidate, false},
      {std::nullopt, std::nullopt, 0.0f, true, week, R::Consolidate, false},
      {MemoryKind::Observation, 0.8, 0.0f, false, week, R::Retain, true},
      {MemoryKind::Observation, 0.79, 0.0f, false, week, R::Suppress, false},
      {MemoryKind::Directive, std::nullopt, 0.0f, false, week, R::Retain, true},
  };
  for (const Case& c : cases) {
    SalienceFacts f;
    f.kind = c.kind;
    f.importance_hint = c.hint;
    f.signals.recency = c.recency;
    f.has_causal_links = c.links;
    f.age_ms = c.age_ms;
    const SalienceDecision d = decide_retention(f, SaliencePolicy{});
    EXPECT_EQ(d.recommendation, c.expected) << c.age_ms << " " << c.links;
    EXPECT_EQ(d.is_protected, c.is_protected);
    // Only protection and suppression carry a reason here; a plain Consolidate leaves it empty.
    EXPECT_EQ(d.reason, c.is_protected ? kReasonProtected
                        : c.expected == R::Suppress ? kReasonOldLeaf
                                                    : std::string_view());
  }
  // The thresholds themselves: at retain_threshold retain, just above
  // suppress_threshold consolidate, at it suppress (an old leaf).
  SaliencePolicy p;
  // With all three limits equal to the score of 0.08, both the retain and the suppress condition
  // hold. Retain has to win, which fixes the order in which they are tested.
  p.retain_threshold = 0.08f;
  p.consolidate_threshold = 0.08f;
  p.suppress_threshold = 0.08f;
  SalienceFacts f;
  f.signals.recency = 1.0f;
  f.age_ms = week;
  EXPECT_EQ(decide_retention(f, p).recommendation, R::Retain);
  // Raising the two upper limits together keeps suppress <= consolidate <= retain. The score of
  // 0.08 now misses retain but still equals the suppress limit, so the old leaf is suppressed; at
  // 0.07 the score lies just above it and the memory is consolidated.
  p.retain_threshold = 0.5f;
  p.consolidate_threshold = 0.5f;
  EXPECT_EQ(decide_retention(f, p).recommendation, R::Suppress);
  p.suppress_threshold = 0.07f;
  EXPECT_EQ(decide_retention(f, p).recommendation, R::Consolidate);
}

TEST(SalienceSignals, ScoreIsTheWeightedSumClamped) {
  SalienceSignals s;
  s.recency = 1.0f;
  EXPECT_EQ(s.score(), 0.08f);
  // Pressure is subtracted: recency alone gives 0.08, and full pressure outweighs it, so the sum
  // goes below zero and is clamped to 0.
  s.invalidation_pressure = 1.0f;
  EXPECT_EQ(s.score(), 0.0f);
  // This is positional initialisation, so it depends on the order of the fields; the final 0 is
  // invalidation_pressure, the one signal that lowers the score. Adding or reordering signals
  // means revisiting this line.
  SalienceSignals all{1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
  EXPECT_EQ(all.score(), 1.0f);
}

// ---------------------------------------------------------------------------
// Assessment over stored records

TEST_F(SalienceTest, FreshLeafIsConsolidatedAndReportedCompactly) {
  // A plain note has no epistemic envelope, so its kind is empty, and "null" in the JSON below.
  // Recency is only bounded, not compared exactly, because time passes between the write and the
  // assessment.
  const EventId id = write_note("acme", "fresh");
  const SalienceAssessment a = assess_ok(id);
  EXPECT_EQ(a.kind, std::nullopt);
  EXPECT_EQ(a.recommendation, RetentionRecommendation::Consolidate);
  EXPECT_GT(a.signals.recency, 0.99f);
  EXPECT_LE(a.score, 0.08f);
  EXPECT_TRUE(a.reasons.empty());

  // The time-dependent score and signals are replaced by fixed values so that the whole JSON text
  // can be compared, including key order and number format: 0.08 is printed short, although it is
  // held as a float, and zero as 0.0.
  SalienceAssessment fixed = a;
  fixed.score = 0.08f;
  fixed.signals = SalienceSignals{};
  fixed.signals.recency = 1.0f;
  EXPECT_EQ(fixed.to_json(),
            R"({"event_id":")" + id.to_string() +
                R"(","tenant_id":"acme","kind":null,"current_state":"active",)"
                R"("recommendation":"consolidate","score":0.08,"signals":{"surprise":0.0,)"
                R"("prediction_error":0.0,"novelty":0.0,"consequence":0.0,"reward_magnitude":0.0,)"
                R"("access_utility":0.0,"causal_centrality":0.0,"recency":1.0,)"
                R"("validation_support":0.0,"invalidation_pressure":0.0},"supporting_outcomes":0,)"
                R"("invalidating_outcomes":0,"protected":false,"reasons":[],)"
                R"("biological_equivalence_claimed":false})");

  // Old enough under a policy without age limit: an unlinked memory is
  // suppressed, one that something names as a cause is not.
  SaliencePolicy no_age;
  // Dropping the age limit lets a memory written a moment ago count as old. Its score of at most
  // 0.08 is already low enough for the default suppress threshold, so the causal link is the only
  // condition left to vary.
  no_age.min_age_ms_for_suppression = 0;
  const SalienceAssessment leaf = assess_ok(id, no_age);
  EXPECT_EQ(leaf.recommendation, RetentionRecommendation::Suppress);
  EXPECT_EQ(leaf.reasons, std::vector<std::string>{std::string(kReasonOldLeaf)});
  CausalRecord child = make_record("acme", note("child"));
  child.caused_by = {id};
  ASSERT_TRUE(engine->write_auto(std::move(child)).has_value());
  EXPECT_EQ(assess_ok(id, no_age).recommendation, RetentionRecommendation::Consolidate);
}

TEST_F(SalienceTest, ProvenanceAndAccessGiveTheSignals) {
  JsonValue prov = *parse_json(
      R"({"surprise":2,"prediction_error":-1,"novelty":0.5,"consequence":0.2,"risk":0.9,)"
      R"("reward":-3,"unrelated":"x"})");
  // Signals are clamped to [0, 1]: surprise 2 becomes 1 and prediction_error -1 becomes 0. Reward
  // counts by its size, so -3 gives 3 and then 1, where clamping without the absolute value would
  // give 0. The consequence of 0.9 comes from "risk", not from the smaller 0.2, and the unrelated
  // key has no effect.
  const EventId id = typed(MemoryKind::Observation, {}, prov);
  const SalienceAssessment a = assess_ok(id);
  EXPECT_EQ(a.kind, MemoryKind::Observation);
  EXPECT_EQ(a.signals.surprise, 1.0f);
  EXPECT_EQ(a.signals.prediction_error, 0.0f);
  EXPECT_EQ(a.signals.novelty, 0.5f);
  EXPECT_EQ(a.signals.consequence, 0.9f);
  EXPECT_EQ(a.signals.reward_magnitude, 1.0f);
  EXPECT_EQ(a.signals.access_utility, 0.0f);
  EXPECT_EQ(a.score, a.signals.score());

  // Not numbers count as 0; "reward" 0.25 is its own magnitude.
  const EventId other = typed(MemoryKind::Observation, {},
                              *parse_json(R"({"surprise":"high","reward":0.25})"));
  const SalienceAssessment b = assess_ok(other);
  EXPECT_EQ(b.signals.surprise, 0.0f);
  EXPECT_EQ(b.signals.reward_magnitude, 0.25f);
}

TEST_F(SalienceTest, OutcomesCountRelationshipsOfLiveTypedEffects) {
  // Counting goes by relationships and not by records. Validating gives 1 + 1 = 2 and invalidating
  // 2 + 1 = 3, where the second term is the record that does both. Out of five, that makes 0.4 and
  // 0.6, which just meets the retire limits.
  const EventId skill = typed(MemoryKind::Skill);
  outcomes(skill, RelationshipKind::Validates, 1);
  outcomes(skill, RelationshipKind::Invalidates, 2);
  // One record that both validates and invalidates counts twice.
  const EventId both = typed(MemoryKind::Outcome, {{RelationshipKind::Validates, skill},
                                                   {RelationshipKind::Invalidates, skill}});
  // Neither a plain effect, nor another relationship kind, nor a deleted
  // outcome, nor a retention-lifecycle record counts.
  CausalRecord plain = make_record("acme", note("plain"));
  // This effect is linked through caused_by only and has no envelope, so it holds no relationship
  // to count. It still adds to causal centrality.
  plain.caused_by = {skill};
  ASSERT_TRUE(engine->write_auto(std::move(plain)).has_value());
  typed(MemoryKind::Outcome, {{RelationshipKind::DerivedFrom, skill}});
  const EventId gone = typed(MemoryKind::Outcome, {{RelationshipKind::Invalidates, skill}});
  ASSERT_TRUE(engine->soft_delete(gone).has_value());
  // The relationship is Invalidates, so the source alone keeps this record out of the count. Were
  // it included, there would be four invalidating outcomes.
  typed(MemoryKind::ContextMap, {{RelationshipKind::Invalidates, skill}}, {},
        std::string(kRetentionLifecycleSource));

  const SalienceAssessment a = assess_ok(skill);
  EXPECT_EQ(a.kind, MemoryKind::Skill);
  EXPECT_EQ(a.supporting_outcomes, 2u);
  EXPECT_EQ(a.invalidating_outcomes, 3u);
  EXPECT_EQ(a.signals.validation_support, 0.4f);
  // Centrality uses a wider set than the outcome counts: 1 validating, 2 invalidating, the one
  // that does both, the plain child, the DerivedFrom record and the lifecycle record make seven,
  // which yields 0.7.
  EXPECT_EQ(a.signals.invalidation_pressure, 0.6f);
  // Seven live scoped effects (the deleted one is left out), no parents.
  EXPECT_EQ(a.signals.causal_centrality, 0.7f);
  EXPECT_EQ(a.recommendation, RetentionRecommendation::Retire);
  EXPECT_EQ(a.reasons, std::vector<std::string>{std::string(kReasonRetire)});
  EXPECT_FALSE(a.is_protected);
  EXPECT_NE(both, EventId{});
}

TEST_F(SalienceTest, CurrentStateComesFromRetentionTransitions) {
  // The outcomes stay the same across both assessments, five validating and none against, so the
  // change from Retain to Reactivate can only come from the state that the transition recorded.
  const EventId skill = typed(MemoryKind::Skill);
  outcomes(skill, RelationshipKind::Validates, 5);
  EXPECT_EQ(assess_ok(skill).recommendation, RetentionRecommendation::Retain);
  const EventId why = write_note("acme", "why");
  ASSERT_TRUE(transition_retention(*engine, skill, TenantId("acme"), RetentionState::Quarantined,
                                   {why}, "test", std::nullopt)
                  .has_value());
  const SalienceAssessment a = assess_ok(skill);
  EXPECT_EQ(a.current_state, RetentionState::Quarantined);
  EXPECT_EQ(a.recommendation, RetentionRecommendation::Reactivate);
  EXPECT_EQ(a.supporting_outcomes, 5u);  // the lifecycle record (validating nothing) adds none
}

// A broken envelope, on the memory or on any live effect of it, ends the
// assessment with that envelope's error instead of being skipped.
TEST_F(SalienceTest, BrokenEnvelopesOfTheMemoryOrAnEffectFail) {
  // Builds a record around a raw envelope value and places it in the store directly. No write path
  // stamps it, so all three timestamps are set here from one clock reading. The failed import is
  // asserted first, which shows that planting is really needed to get such a record in.
  auto with_envelope = [&](JsonValue envelope, std::vector<EventId> parents) {
    JsonObject payload;
    payload.insert_or_assign(std::string(kEpistemicPayloadKey), std::move(envelope));
    // Planted in the log: a write and an import both refuse such envelopes.
    CausalRecord r = make_record("acme", JsonValue(std::move(payload)));
    const HybridTimestamp now = engine->clock()->now();
    r.timestamp = now;
    r.write_ts = now;
    r.commit_ts = now;
    r.caused_by = std::move(parents);
    const EventId id = r.event_id;
    EXPECT_FALSE(engine->import_records({r}).has_value());
    plant({r});
    return id;
  };
  // Two kinds of damage are covered. This envelope can be decoded, but its blank source fails
  // validation; the one with the unknown kind fails at decoding. They lead to different error
  // types, as the cases below expect.
  EpistemicEnvelope blank_source;
  blank_source.kind = MemoryKind::Outcome;
  blank_source.source = " ";
  blank_source.subject = "s";
  const JsonValue invalid = blank_source.to_json_value();
  const JsonValue undecodable = *parse_json(R"({"kind":"nonsense"})");

  const EventId bad_memory = with_envelope(invalid, {});
  const EventId bad_text = with_envelope(undecodable, {});
  // The skill also has a valid outcome, so one broken effect is enough to fail the assessment. The
  // leaf below is a plain note with no envelope of its own, so its error can only come from its
  // effect.
  const EventId skill = typed(MemoryKind::Skill);
  outcomes(skill, RelationshipKind::Validates, 1);
  with_envelope(invalid, {skill});
  const EventId leaf = write_note("acme", "leaf");
  with_envelope(undecodable, {leaf});

  struct Case {
    EventId id;
    std::string prefix;
  };
  const Case cases[] = {
      {bad_memory, "Input validation failed: epistemic source must not be empty"},
      {bad_text, "Serialization error: "},
      {skill, "Input validation failed: epistemic source must not be empty"},
      {leaf, "Serialization error: "},
  };
  for (const Case& c : cases) {
    auto r = assess(c.id);
    ASSERT_FALSE(r.has_value()) << c.prefix;
    EXPECT_EQ(error_of(r).rfind(c.prefix, 0), 0u) << error_of(r);
  }
  // Once the broken effect is deleted it no longer counts.
  ASSERT_TRUE(engine->soft_delete(engine->effects_of_scoped(leaf, "acme").front()).has_value());
  // The leaf had a single effect, so front() above is the broken one. With it deleted, the same
  // call succeeds, which shows that deleted effects are skipped before their envelopes are
  // decoded.
  EXPECT_TRUE(assess(leaf).has_value());
}

// An id that was never written, a record of another tenant and a deleted record all give the same
// message, so the caller cannot tell these situations apart.
TEST_F(SalienceTest, MissingForeignOrDeletedMemoriesFail) {
  const EventId foreign = write_note("other", "x");
  const EventId gone = write_note("acme", "x");
  ASSERT_TRUE(engine->soft_delete(gone).has_value());
  for (const EventId& id : {EventId::generate_v7(), foreign, gone}) {
    auto r = assess(id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_of(r), "Event " + id.to_string() + " not found");
  }

}

}  // namespace
}  // namespace halvane
