// The three grades of a registry skill: the conviction score of a candidate
// (a weighted sum of seven evidence components), the composite maturity of
// an entry (empirical, theoretical and user maturity), and the tier of a
// score with the test for re-examination after a fall.
#pragma once

#include <span>

#include "core/json.h"
#include "skills/entry.h"
#include "skills/types.h"

namespace halvane {

// The seven inputs of the conviction score; no range is checked.
struct ConvictionComponents {
  double posterior = 0.0;
  double dtw_density = 0.0;
  double maturity = 0.0;
  double refs_depth = 0.0;
  double recency = 0.0;
  double causal_contradiction = 0.0;
  double freshness_penalty = 0.0;
};

// The weights of the conviction score; the defaults are the calibration
// priors (the five positive weights add up to 0.80).
struct ConvictionWeights {
  double w1_posterior = 0.05;
  double w2_dtw_density = 0.20;
  double w3_maturity = 0.35;
  double w4_refs_depth = 0.10;
  double w5_recency = 0.10;
  double p1_causal_contradiction = 0.05;
  double p2_freshness_penalty = 0.10;

  static ConvictionWeights defaults() { return ConvictionWeights{}; }
};

struct ConvictionResult {
  double score = 0.0;  // raw limited to [0, 1]
  double raw = 0.0;
  bool clamped = false;  // raw lay outside [0, 1]
  ConvictionComponents components;
  ConvictionWeights weights_used;
};

// Maturity weights (empirical, theoretical, user).
struct MaturityWeights {
  double empirical = 0.40;
  double theoretical = 0.30;
  double user = 0.30;
};

struct MaturityBreakdown {
  double empirical = 0.0;
  double theoretical = 0.0;
  double user = 0.0;
  double composite = 0.0;
};

// Readers (all seven fields required) and writers.
JsonResult<ConvictionComponents> read_conviction_components(const JsonValue& v);
JsonResult<ConvictionWeights> read_conviction_weights(const JsonValue& v);
JsonValue to_json_value(const ConvictionComponents& c);
JsonValue to_json_value(const ConvictionWeights& w);
JsonValue to_json_value(const ConvictionResult& r);
JsonValue to_json_value(const MaturityBreakdown& m);

// raw = w1*posterior + w2*dtw_density + w3*maturity + w4*refs_depth
//       + w5*recency - p1*causal_contradiction - p2*freshness_penalty,
// left to right in double precision.
ConvictionResult compute_conviction(const ConvictionComponents& c, const ConvictionWeights& w);

// The default weights overridden by the payloads of weight-skill records, in
// order: a payload whose "/enforce_rules/value" is a number and whose
// "/enforce_rules/component" names a weight field sets that weight; anything
// else is skipped. A later payload wins.
ConvictionWeights load_weights_from_payloads(std::span<const JsonValue> payloads);

// The composite maturity of an entry with its payload at the instant `now`
// (the entry's own maturity_score and tier are not read). Weights with a sum
// of zero or less fall back to the defaults; others are normalized.
MaturityBreakdown compute_maturity(const SkillRegistryEntry& entry, const JsonValue& payload,
                                   const MaturityWeights& weights, const DateTime& now);

// Rounds to four decimal places, halves away from zero.
double round4(double x);

// crystallized from 0.85, gold from 0.65, silver from 0.40, else hypothesis
// (NaN included).
SkillTier tier_for_score(double score);

// A drop of 0.20 or more, or a fall from at or above a tier boundary to
// below it.
bool reexamine_threshold_breached(double previous_score, double current_score);

}  // namespace halvane
