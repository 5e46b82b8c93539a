/*
 * Grades skills with functions that keep no state between calls. One path turns seven evidence
 * numbers and seven weights into a limited score, using default weights that stored payloads can
 * override. A second path derives a composite maturity from a registry entry, its payload and a
 * given instant. A score can then be mapped to a tier or compared with an earlier one. The JSON
 * readers and writers of the two seven-number structs share a pair of templates that tie names to
 * members purely by index.
 */
#include "skills/conviction.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace halvane {

namespace {

using namespace skill_json;

// The order has to match fields_of below: name i belongs to the member that slot i points to, so
// swapping two names would store one component in another's place.
constexpr std::array<std::string_view, 7> kComponentFields{
    "posterior", "dtw_density",          "maturity",         "refs_depth",
    "recency",   "causal_contradiction", "freshness_penalty"};
constexpr JsonStructSpec kComponentsSpec{"struct ConvictionComponents",
                                         "struct ConvictionComponents with 7 elements",
                                         kComponentFields, 7};

// load_weights_from_payloads matches component names against this list too, so a payload has to
// use the prefixed spelling, such as "w3_maturity".
constexpr std::array<std::string_view, 7> kWeightFields{
    "w1_posterior", "w2_dtw_density",          "w3_maturity",         "w4_refs_depth",
    "w5_recency",   "p1_causal_contradiction", "p2_freshness_penalty"};
constexpr JsonStructSpec kWeightsSpec{"struct ConvictionWeights",
                                      "struct ConvictionWeights with 7 elements", kWeightFields, 7};

constexpr std::array<std::size_t, 7> kAllSeven{0, 1, 2, 3, 4, 5, 6};

// The fields of each seven-number struct, by declaration index.
std::array<double*, 7> fields_of(ConvictionComponents& c) {
  return {&c.posterior, &c.dtw_density,          &c.maturity,         &c.refs_depth,
          &c.recency,   &c.causal_contradiction, &c.freshness_penalty};
}
std::array<double*, 7> fields_of(ConvictionWeights& w) {
  return {&w.w1_posterior, &w.w2_dtw_density,          &w.w3_maturity,         &w.w4_refs_depth,
          &w.w5_recency,   &w.p1_causal_contradiction, &w.p2_freshness_penalty};
}

template <class T>
JsonResult<T> read_seven(const JsonValue& v, const JsonStructSpec& spec) {
  // The slots point into this local, so the callback fills the struct in place by field index.
  // Without check_required afterwards a missing field would pass unnoticed with its initializer:
  // 0.0 for a component, the prior for a weight.
  T out;
  auto slots = fields_of(out);
  std::vector<bool> seen;
  HV_TRY(json_read_struct_value(v, spec, seen, [&](std::size_t i, const JsonValue& f) -> JsonResult<void> {
    HV_TRY_ASSIGN(*slots[i], number(f));
    return {};
  }));
  HV_TRY(check_required(spec, seen, kAllSeven));
  return out;
}

template <class T>
JsonValue write_seven(const T& in, std::span<const std::string_view> names) {
  // fields_of takes a mutable reference, so the const input is copied to reach its members by
  // index; the slots are only read.
  T copy = in;
  auto slots = fields_of(copy);
  JsonObject o;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    o.insert_or_assign(std::string(names[i]), number_value(*slots[i]));
  }
  return JsonValue(std::move(o));
}

// Empirical maturity from the payload's "empirical_evidence".
double empirical_maturity(const JsonValue& payload) {
  const JsonValue* evidence = payload.find("empirical_evidence");
  const JsonObject* ev = evidence != nullptr ? evidence->as_object() : nullptr;
  if (ev == nullptr) return 0.0;
  double v = 0.0;
  const JsonValue* samples = ev->find("samples_total");
  if (samples != nullptr && samples->is_number()) {
    const double n = *samples->as_f64();
    // The pieces join without a jump, at 0.5 for 100 samples, 0.9 for 500 and 1.0 for 1000. So 50
    // samples give 0.25, 300 give 200 / 400 * 0.4 + 0.5 = 0.7, and 750 give 0.95.
    if (n <= 0.0) {
      v = 0.0;
    } else if (n < 100.0) {
      v = n / 200.0;
    } else if (n < 500.0) {
      v = (n - 100.0) / 400.0 * 0.4 + 0.5;
    } else if (n < 1000.0) {
      v = (n - 500.0) / 500.0 * 0.1 + 0.9;
    } else {
      v = 1.0;
    }
  }
  const JsonValue* headlines = ev->find("headline_results");
  if (const JsonArray* a = headlines != nullptr ? headlines->as_array() : nullptr) {
    const bool marked = std::any_of(a->begin(), a->end(), [](const JsonValue& item) {
      const std::string* s = item.as_string();
      return s != nullptr && s->find("edge=+") != std::string::npos;
    });
    // The bonus is added once however many headlines carry the mark. It does not depend on a
    // sample count, so marked headlines alone grade 0.1.
    if (marked) v = std::min(v + 0.1, 1.0);
  }
  return round4(std::clamp(v, 0.0, 1.0));
}

double theoretical_maturity(std::size_t references) {
  switch (references) {
    case 0: return 0.0;
    case 1: return 0.4;
    case 2: return 0.7;
    default: return 1.0;
  }
}

double user_maturity(const SkillRegistryEntry& entry, const JsonValue& payload,
                     const DateTime& now) {
  if (entry.state != LifecycleState::Approved && entry.state != LifecycleState::Active) return 0.0;
  double base = 0.4;
  const JsonValue* validation = payload.find("user_validation");
  if (validation != nullptr && validation->is_object()) {
    const JsonValue* date = validation->find("tralmo_approval_chat_date");
    // Presence is what counts: a non-null value lifts the base from 0.4 to 0.8, and its content is
    // not parsed.
    if (date != nullptr && !date->is_null()) base = 0.8;
  }
  if (entry.graduated_at) {
    const double days =
        static_cast<double>(now.whole_seconds_since(*entry.graduated_at)) / 86'400.0;
    // The test is strict: 604,800 whole seconds are exactly 7.0 days and earn nothing, one second
    // more earns the bonus. An approved or active skill therefore grades 0.4, 0.6, 0.8 or 1.0.
    if (days > 7.0) base += 0.2;
  }
  return round4(std::min(base, 1.0));
}

}  // namespace

JsonResult<ConvictionComponents> read_conviction_components(const JsonValue& v) {
  return read_seven<ConvictionComponents>(v, kComponentsSpec);
}

JsonResult<ConvictionWeights> read_conviction_weights(const JsonValue& v) {
  return read_seven<ConvictionWeights>(v, kWeightsSpec);
}

JsonValue to_json_value(const ConvictionComponents& c) { return write_seven(c, kComponentFields); }
JsonValue to_json_value(const ConvictionWeights& w) { return write_seven(w, kWeightFields); }

JsonValue to_json_value(const ConvictionResult& r) {
  JsonObject o;
  o.insert_or_assign("score", number_value(r.score));
  o.insert_or_assign("raw", number_value(r.raw));
  o.insert_or_assign("clamped", JsonValue(r.clamped));
  o.insert_or_assign("components", to_json_value(r.components));
  o.insert_or_assign("weights_used", to_json_value(r.weights_used));
  return JsonValue(std::move(o));
}

JsonValue to_json_value(const MaturityBreakdown& m) {
  JsonObject o;
  o.insert_or_assign("empirical", number_value(m.empirical));
  o.insert_or_assign("theoretical", number_value(m.theoretical));
  o.insert_or_assign("user", number_value(m.user));
  o.insert_or_assign("composite", number_value(m.composite));
  return JsonValue(std::move(o));
}

ConvictionResult compute_conviction(const ConvictionComponents& c, const ConvictionWeights& w) {
  // Floating-point sums depend on grouping, so reordering the terms could change the last bits of
  // a score. With default weights, maturity and freshness_penalty at 1.0 and the rest at 0, raw is
  // 0.35 - 0.10 = 0.25.
  double raw = w.w1_posterior * c.posterior;
  raw = raw + w.w2_dtw_density * c.dtw_density;
  raw = raw + w.w3_maturity * c.maturity;
  raw = raw + w.w4_refs_depth * c.refs_depth;
  raw = raw + w.w5_recency * c.recency;
  raw = raw - w.p1_causal_contradiction * c.causal_contradiction;
  raw = raw - w.p2_freshness_penalty * c.freshness_penalty;
  ConvictionResult r;
  r.raw = raw;
  r.score = raw < 0.0 ? 0.0 : (raw > 1.0 ? 1.0 : raw);
  // Written as a negated range test so that a NaN raw also counts as clamped; the comparisons
  // above leave the score NaN in that case.
  r.clamped = !(raw >= 0.0 && raw <= 1.0);
  r.components = c;
  r.weights_used = w;
  return r;
}

ConvictionWeights load_weights_from_payloads(std::span<const JsonValue> payloads) {
  ConvictionWeights w = ConvictionWeights::defaults();
  auto slots = fields_of(w);
  for (const JsonValue& p : payloads) {
    const JsonValue* value = p.pointer("/enforce_rules/value");
    // Checked before the name so that as_f64 is dereferenced below only for a number.
    if (value == nullptr || !value->is_number()) continue;
    const JsonValue* component = p.pointer("/enforce_rules/component");
    const std::string* name = component != nullptr ? component->as_string() : nullptr;
    if (name == nullptr) continue;
    for (std::size_t i = 0; i < kWeightFields.size(); ++i) {
      if (kWeightFields[i] == *name) {
        *slots[i] = *value->as_f64();
        break;
      }
    }
  }
  return w;
}

MaturityBreakdown compute_maturity(const SkillRegistryEntry& entry, const JsonValue& payload,
                                   const MaturityWeights& weights, const DateTime& now) {
  MaturityBreakdown m;
  m.empirical = empirical_maturity(payload);
  m.theoretical = theoretical_maturity(entry.research_references.size());
  MaturityWeights w = weights;
  const double sum = (w.empirical + w.theoretical) + w.user;
  // The defaults already add up to 1 and need no division. Otherwise only the ratio matters:
  // weights 2, 1, 1 become 0.5, 0.25, 0.25, and grades of 0.5, 0.7 and 0.4 then give 0.25 + 0.175
  // + 0.1 = 0.525.
  if (sum <= 0.0) {
    w = MaturityWeights{};
  } else {
    w.empirical /= sum;
    w.theoretical /= sum;
    w.user /= sum;
  }
  m.user = user_maturity(entry, payload, now);
  m.composite = round4(w.user * m.user + (w.theoretical * m.theoretical + w.empirical * m.empirical));
  return m;
}

// For example 0.52504 becomes 5250.4, then 5250, then 0.525.
double round4(double x) { return std::round(x * 10'000.0) / 10'000.0; }

SkillTier tier_for_score(double score) {
  // Tested from the highest boundary down, so the first hit is the best tier reached.
  // reexamine_threshold_breached repeats these three numbers, and both places have to change
  // together.
  if (score >= 0.85) return SkillTier::Crystallized;
  if (score >= 0.65) return SkillTier::Gold;
  if (score >= 0.40) return SkillTier::Silver;
  return SkillTier::Hypothesis;
}

bool reexamine_threshold_breached(double previous_score, double current_score) {
  // Catches large falls inside one tier: 0.64 to 0.42 stays silver but drops 0.22. The loop below
  // catches small falls across a boundary, such as 0.66 to 0.64. A rise meets neither test.
  if (previous_score - current_score >= 0.20) return true;
  for (double boundary : {0.85, 0.65, 0.40}) {
    if (previous_score >= boundary && current_score < boundary) return true;
  }
  return false;
}

}  // namespace halvane
