// Conviction scores, weights from payloads, composite maturity, tiers and
// the re-examination test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/json.h"
#include "skills/conviction.h"
#include "support/json_text.h"

using namespace halvane;

namespace {

using halvane::testing::parse;

// A fixed clock, passed to compute_maturity so that graduation ages don't depend on when the tests
// run. The first member is whole seconds and the second is nanoseconds.
const DateTime kNow{1'767'323'045, 0};
constexpr std::int64_t kDay = 86'400;

// Sets just the id and the state. Tests that expect a theoretical score of 0.0 or a user score
// without the age bonus rely on the references and graduated_at keeping their defaults.
SkillRegistryEntry entry_in(LifecycleState state) {
  SkillRegistryEntry e;
  e.skill_id = "s";
  e.state = state;
  return e;
}

}  // namespace

// Scores are compared with EXPECT_EQ, not with a tolerance, so the order of the additions is part
// of the contract. With the default weights and all components at 1 the terms are 0.05 + 0.2 +
// 0.35 + 0.1 + 0.1 - 0.05 - 0.1, which lands on 0.6499999999999999 rather than 0.65. Regrouping
// the sum could change the last digit and fail here.
TEST(SkillConviction, LeftToRightSumAndClamping) {
  struct Case {
    ConvictionComponents c;
    double raw;
    double score;
    bool clamped;
  };
  // The last two components are subtracted, so setting just those gives 0 - 0.05 - 0.1 and a score
  // clamped up to 0. In the last row 6 * 0.2 exceeds 1 and is clamped down, while raw keeps the
  // unclamped value.
  const Case cases[] = {
      {{1, 1, 1, 1, 1, 1, 1}, 0.6499999999999999, 0.6499999999999999, false},
      {{0, 0, 0, 0, 0, 1, 1}, -0.15000000000000002, 0.0, true},
      {{0, 0, 0, 0, 0, 0, 0}, 0.0, 0.0, false},
      {{0, 6, 0, 0, 0, 0, 0}, 1.2000000000000002, 1.0, true},
  };
  for (const Case& c : cases) {
    const ConvictionResult r = compute_conviction(c.c, ConvictionWeights::defaults());
    EXPECT_EQ(r.raw, c.raw);
    EXPECT_EQ(r.score, c.score);
    EXPECT_EQ(r.clamped, c.clamped);
  }
  // Exactly 1.0 is inside the range.
  ConvictionWeights ones{1, 0, 0, 0, 0, 0, 0};
  const ConvictionResult edge = compute_conviction({1, 0, 0, 0, 0, 0, 0}, ones);
  EXPECT_EQ(edge.score, 1.0);
  EXPECT_FALSE(edge.clamped);
  // A non-finite raw is clamped and written as null.
  const ConvictionResult nan = compute_conviction(
      {std::numeric_limits<double>::infinity(), 0, 0, 0, 0, 0, 0}, ConvictionWeights{0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(nan.clamped);
  EXPECT_TRUE(to_json_value(nan).find("raw")->is_null());
}

TEST(SkillConviction, ResultJsonAndReaders) {
  const ConvictionResult r = compute_conviction({1, 1, 1, 1, 1, 1, 1}, ConvictionWeights::defaults());
  // Pins the exact text: keys in alphabetical order at each level, whole doubles written as 1.0,
  // and the weights that were applied included next to the components.
  EXPECT_EQ(to_json_string(to_json_value(r)),
            R"({"clamped":false,"components":{"causal_contradiction":1.0,"dtw_density":1.0,)"
            R"("freshness_penalty":1.0,"maturity":1.0,"posterior":1.0,"recency":1.0,)"
            R"("refs_depth":1.0},"raw":0.6499999999999999,"score":0.6499999999999999,)"
            R"("weights_used":{"p1_causal_contradiction":0.05,"p2_freshness_penalty":0.1,)"
            R"("w1_posterior":0.05,"w2_dtw_density":0.2,"w3_maturity":0.35,"w4_refs_depth":0.1,)"
            R"("w5_recency":0.1}})");

  // A plain array is also accepted, read by position, with integers converted to double. The
  // seventh element must land in freshness_penalty, so reordering the fields would change the
  // meaning of such input.
  auto c = read_conviction_components(parse("[1, 2, 3, 4, 5, 6, 7]"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->freshness_penalty, 7.0);
  struct Case {
    bool weights;
    const char* text;
    const char* error;
  };
  // When several fields are absent the message names the first one in field order: with w1 and w3
  // given, w2 is reported, not w4. A value of the wrong type is reported ahead of the fields still
  // missing after it.
  const Case cases[] = {
      {false, R"({"posterior":1,"dtw_density":1,"maturity":1,"refs_depth":1,"recency":1,
                  "causal_contradiction":1})",
       "missing field `freshness_penalty`"},
      {false, "[1,2,3]", "invalid length 3, expected struct ConvictionComponents with 7 elements"},
      {false, "[1,2,3,4,5,6,7,8]", "invalid length 8, expected fewer elements in array"},
      {true, R"({"w1_posterior":0.1,"w3_maturity":0.1})", "missing field `w2_dtw_density`"},
      {true, R"({"w1_posterior":"0.1"})", "invalid type: string \"0.1\", expected f64"},
      {true, "null", "invalid type: null, expected struct ConvictionWeights"},
  };
  for (const Case& k : cases) {
    const JsonValue v = parse(k.text);
    // Both readers return a value-or-error result, and calling error() directly presumes that each
    // row fails to parse.
    const std::string err = k.weights ? read_conviction_weights(v).error().message
                                      : read_conviction_components(v).error().message;
    EXPECT_EQ(err, k.error) << k.text;
  }
}

TEST(SkillConviction, WeightsFromPayloads) {
  EXPECT_EQ(to_json_string(to_json_value(load_weights_from_payloads({}))),
            to_json_string(to_json_value(ConvictionWeights::defaults())));
  // Payloads are applied in order on top of the defaults, and an entry that doesn't fit is skipped
  // without stopping the ones after it. Here w3_maturity goes to 0.5 and ends at 0.25, and
  // p2_freshness_penalty becomes 2, which shows that values above 1 are not capped.
  const std::vector<JsonValue> payloads = {
      parse(R"({"enforce_rules":{"component":"w3_maturity","value":0.5}})"),
      parse(R"({"enforce_rules":{"component":"w1_posterior","value":"0.5"}})"),  // not a number
      parse(R"({"enforce_rules":{"component":"w9_unknown","value":0.9}})"),      // unknown name
      parse(R"({"enforce_rules":{"component":7,"value":0.9}})"),                  // not a name
      parse(R"({"enforce_rules":[0.9]})"),
      parse(R"({"other":1})"),
      parse(R"({"enforce_rules":{"component":"p2_freshness_penalty","value":2}})"),
      parse(R"({"enforce_rules":{"component":"w3_maturity","value":0.25}})"),  // later wins
  };
  const ConvictionWeights w = load_weights_from_payloads(payloads);
  // Starts from a default-constructed value, so the five weights not assigned below must equal
  // those of defaults() for the comparison to hold.
  ConvictionWeights expected;
  expected.w3_maturity = 0.25;
  expected.p2_freshness_penalty = 2.0;
  EXPECT_EQ(to_json_string(to_json_value(w)), to_json_string(to_json_value(expected)));
}

TEST(SkillMaturity, EmpiricalCurveAndHeadlineBonus) {
  struct Case {
    const char* payload;
    double empirical;
  };
  // Samples raise the score less steeply as they grow: 100 give 0.5, 300 give 0.7, 1000 give 1.0.
  // For 123.456 the result is 0.5 + 23.456 * 0.001 = 0.523456, rounded to four decimals. A
  // headline containing "edge=+" adds 0.1 however many match, so 50 samples give 0.25 + 0.1 =
  // 0.35, and the total stops at 1.0, as the 950 row shows. Malformed or negative sample counts
  // score 0 instead of failing.
  const Case cases[] = {
      {R"({})", 0.0},
      {R"({"empirical_evidence":[1]})", 0.0},
      {R"({"empirical_evidence":{"samples_total":"100"}})", 0.0},
      {R"({"empirical_evidence":{"samples_total":-5}})", 0.0},
      {R"({"empirical_evidence":{"samples_total":0}})", 0.0},
      {R"({"empirical_evidence":{"samples_total":50}})", 0.25},
      {R"({"empirical_evidence":{"samples_total":100}})", 0.5},
      {R"({"empirical_evidence":{"samples_total":300}})", 0.7},
      {R"({"empirical_evidence":{"samples_total":750}})", 0.95},
      {R"({"empirical_evidence":{"samples_total":1000}})", 1.0},
      {R"({"empirical_evidence":{"samples_total":123.456}})", 0.5235},  // rounded
      {R"({"empirical_evidence":{"samples_total":950,"headline_results":["edge=+3.1%"]}})", 1.0},
      {R"({"empirical_evidence":{"samples_total":50,
           "headline_results":[1,"x edge=+ y","edge=+"]}})", 0.35},  // once only
      {R"({"empirical_evidence":{"headline_results":["EDGE=+1"]}})", 0.0},  // case-sensitive
      {R"({"empirical_evidence":{"headline_results":["edge=+1"]}})", 0.1},  // no samples
  };
  const SkillRegistryEntry e = entry_in(LifecycleState::Proposed);
  for (const Case& c : cases) {
    EXPECT_EQ(compute_maturity(e, parse(c.payload), {}, kNow).empirical, c.empirical) << c.payload;
  }
}

TEST(SkillMaturity, TheoreticalAndUser) {
  SkillRegistryEntry e = entry_in(LifecycleState::Active);
  // Indexed by the number of research references: three are enough for the full score and further
  // ones add nothing.
  const double theoretical[] = {0.0, 0.4, 0.7, 1.0, 1.0, 1.0};
  for (std::size_t n = 0; n < 6; ++n) {
    // The check comes before the insertion, so pass n sees exactly n references. The numbered keys
    // keep the entries distinct.
    EXPECT_EQ(compute_maturity(e, JsonValue::object(), {}, kNow).theoretical, theoretical[n]);
    e.research_references.emplace("ref" + std::to_string(n), "u");
  }

  // The approval counts by being present and not null, whatever its value: false still earns the
  // bonus, while null is treated like a missing key.
  const JsonValue approved = parse(R"({"user_validation":{"tralmo_approval_chat_date":false}})");
  const JsonValue nulled = parse(R"({"user_validation":{"tralmo_approval_chat_date":null}})");
  struct Case {
    LifecycleState state;
    const JsonValue* payload;
    std::optional<DateTime> graduated_at;
    double user;
  };
  const JsonValue empty = JsonValue::object();
  // Active and Approved start at 0.4, an approval adds 0.4, and a graduation more than seven days
  // old adds 0.2, so all three reach 1.0. In the Proposed and Deprecated rows the base is missing
  // and the bonuses don't apply either, even with an approval and a very old graduation.
  const Case cases[] = {
      {LifecycleState::Proposed, &approved, DateTime{0, 0}, 0.0},
      {LifecycleState::Deprecated, &approved, std::nullopt, 0.0},
      {LifecycleState::Active, &empty, std::nullopt, 0.4},
      {LifecycleState::Approved, &nulled, std::nullopt, 0.4},
      {LifecycleState::Active, &approved, std::nullopt, 0.8},
      // exactly seven days: no bonus; seven days and one second: +0.2
      {LifecycleState::Active, &empty, DateTime{kNow.seconds - 7 * kDay, 0}, 0.4},
      {LifecycleState::Active, &empty, DateTime{kNow.seconds - 7 * kDay - 1, 0}, 0.6},
      {LifecycleState::Active, &approved, DateTime{kNow.seconds - 30 * kDay, 0}, 1.0},
      // 7 days + 0.9 s truncates to exactly seven days
      {LifecycleState::Active, &empty, DateTime{kNow.seconds - 7 * kDay - 1, 100'000'000}, 0.4},
      {LifecycleState::Active, &empty, DateTime{kNow.seconds + 30 * kDay, 0}, 0.4},  // future
  };
  for (const Case& c : cases) {
    SkillRegistryEntry x = entry_in(c.state);
    x.graduated_at = c.graduated_at;
    EXPECT_EQ(compute_maturity(x, *c.payload, {}, kNow).user, c.user)
        << text_name(c.state) << " " << to_json_string(*c.payload);
  }
}

TEST(SkillMaturity, CompositeWeights) {
  // Active with no approval and no graduation time gives U = 0.4, the third input to the
  // composites below.
  SkillRegistryEntry e = entry_in(LifecycleState::Active);
  e.research_references = {{"a", "1"}, {"b", "2"}};  // T = 0.7
  const JsonValue payload = parse(R"({"empirical_evidence":{"samples_total":300}})");  // E = 0.7
  struct Case {
    MaturityWeights w;
    double composite;
  };
  // Weights are listed as empirical, theoretical, user and are divided by their sum, so {2, 0, 0}
  // gives 2 * 0.7 / 2 = 0.7. The test is on the sum, not on each weight: -1 + 0.5 + 0.4 = -0.1
  // triggers the fallback.
  const Case cases[] = {
      {{}, 0.61},               // 0.3*0.4 + (0.3*0.7 + 0.4*0.7)
      {{0, 0, 0}, 0.61},        // sum <= 0 falls back to the defaults
      {{-1, 0.5, 0.4}, 0.61},
      {{2, 0, 0}, 0.7},         // composite = E
      {{0, 0, 5}, 0.4},         // composite = U
      {{1, 1, 1}, 0.6},         // (0.4 + 0.7 + 0.7) / 3
  };
  for (const Case& c : cases) {
    const MaturityBreakdown m = compute_maturity(e, payload, c.w, kNow);
    EXPECT_EQ(m.composite, c.composite) << c.w.empirical << "," << c.w.theoretical << "," << c.w.user;
  }
  EXPECT_EQ(to_json_string(to_json_value(compute_maturity(e, payload, {}, kNow))),
            R"({"composite":0.61,"empirical":0.7,"theoretical":0.7,"user":0.4})");
}

TEST(SkillTiers, TierForScore) {
  // Each tier includes its lower bound: 0.85, 0.65 and 0.40 belong to the higher tier. Scores
  // outside 0 to 1 are accepted, and NaN, which fails every >= comparison, ends in the lowest
  // tier.
  const std::vector<std::pair<double, SkillTier>> cases = {
      {0.85, SkillTier::Crystallized}, {0.8499, SkillTier::Gold},   {0.65, SkillTier::Gold},
      {0.40, SkillTier::Silver},       {0.3999, SkillTier::Hypothesis}, {1.7, SkillTier::Crystallized},
      {-1.0, SkillTier::Hypothesis},   {std::nan(""), SkillTier::Hypothesis},
  };
  for (const auto& [score, tier] : cases) EXPECT_EQ(tier_for_score(score), tier) << score;
}

TEST(SkillTiers, ReexaminationThreshold) {
  struct Case {
    double previous;
    double current;
    bool breached;
  };
  // Either condition is enough: a drop of at least 0.2, or a fall from at or above a tier boundary
  // to below it. The drop is compared without a tolerance, so 0.6 to 0.4 falls just short in
  // floating point, whereas 0.66 to 0.64 counts despite its small size. NaN on either side reports
  // no breach.
  const Case cases[] = {
      {0.9, 0.7, true},     // drop of 0.2 and below 0.85
      {0.6, 0.4, false},    // 0.19999999999999996, and 0.40 is not below 0.40
      {0.86, 0.84, true},   // crosses 0.85
      {0.66, 0.64, true},   // crosses 0.65
      {0.5, 0.45, false},
      {0.3, 0.9, false},    // rising
      {0.39, 0.1, true},    // drop of 0.29 below every boundary
      {std::nan(""), 0.1, false},
      {0.9, std::nan(""), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reexamine_threshold_breached(c.previous, c.current), c.breached)
        << c.previous << " -> " << c.current;
  }
}
