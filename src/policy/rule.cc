/*
 * Decides whether one rule condition is violated by a record in its request context. is_violated
 * finds which kind the condition holds and runs that kind's test, handing a payload comparison to
 * predicate_holds. Nested any_of and all_of lists go through two helpers that call is_violated
 * again for each child, so a tree is walked depth first and stops as soon as the answer is known.
 * Nothing is stored between calls, and missing input mostly counts as not violated.
 */
#include "policy/rule.h"

namespace halvane {
namespace {

// Capability prefixes that mark a side effect.
constexpr std::array<std::string_view, 3> kSideEffectPrefixes{"writes:", "spend:",
                                                              "network:external:send"};

bool any_violated(const std::vector<PolicyCheck>& checks, const CausalRecord& record,
                  const PolicyContext& ctx) {
  for (const PolicyCheck& c : checks)
    if (is_violated(c, record, ctx)) return true;
  return false;
}

bool all_violated(const std::vector<PolicyCheck>& checks, const CausalRecord& record,
                  const PolicyContext& ctx) {
  // Without this test an empty list would fall through the loop to true, and an empty all_of would
  // be violated by every record.
  if (checks.empty()) return false;
  for (const PolicyCheck& c : checks)
    if (!is_violated(c, record, ctx)) return false;
  return true;
}

}  // namespace

bool predicate_holds(PredicateOp op, const JsonValue& x, const JsonValue& v) {
  switch (op) {
    case PredicateOp::Eq:
      return x == v;
    case PredicateOp::Ne:
      return !(x == v);
    case PredicateOp::Lt:
    case PredicateOp::Lte:
    case PredicateOp::Gt:
    case PredicateOp::Gte: {
      // A non-number on either side makes all four orderings false, so a false `lt` does not imply
      // a true `gte`.
      if (!x.is_number() || !v.is_number()) return false;
      const double a = *x.as_f64();
      const double b = *v.as_f64();
      switch (op) {
        case PredicateOp::Lt: return a < b;
        case PredicateOp::Lte: return a <= b;
        case PredicateOp::Gt: return a > b;
        default: return a >= b;
      }
    }
    case PredicateOp::Contains:
    case PredicateOp::NotContains: {
      const std::string* xs = x.as_string();
      const std::string* vs = v.as_string();
      // Both sides must be strings. For x = 5 and v = "a" contains is false, so `not_contains`
      // holds.
      const bool contains = xs != nullptr && vs != nullptr && xs->find(*vs) != std::string::npos;
      return op == PredicateOp::Contains ? contains : !contains;
    }
  }
  return false;
}

bool is_violated(const PolicyCheck& check, const CausalRecord& record, const PolicyContext& ctx) {
  const PolicyCheck::Kind& k = check.kind;
  if (const auto* c = std::get_if<PolicyCheck::RiskCap>(&k)) {
    // A NaN on either side compares false: not violated.
    return record.risk_score.value_or(0.0) > c->max_risk;
  }
  if (const auto* c = std::get_if<PolicyCheck::BudgetCap>(&k)) {
    // cost + spend > max, without wrapping the sum at 64 bits.
    const std::uint64_t cost = record.est_cost_cents.value_or(0);
    const std::uint64_t spend = ctx.cumulative_spend_cents;
    // The first test keeps the subtraction from wrapping below zero. With max 100 and spend 70, a
    // cost of 30 passes and 31 is violated.
    return spend > c->max_cents || cost > c->max_cents - spend;
  }
  if (const auto* c = std::get_if<PolicyCheck::BlockCapability>(&k)) {
    for (const std::string& cap : record.capabilities)
      if (cap == c->capability) return true;
    return false;
  }
  if (std::holds_alternative<PolicyCheck::NoSideEffects>(k)) {
    for (const std::string& cap : record.capabilities)
      for (std::string_view prefix : kSideEffectPrefixes)
        if (std::string_view(cap).starts_with(prefix)) return true;
    return false;
  }
  if (const auto* c = std::get_if<PolicyCheck::RateLimit>(&k)) {
    return ctx.current_rate > c->max_per_second;
  }
  if (const auto* c = std::get_if<PolicyCheck::BlockScope>(&k)) {
    return text_name(record.scope) == c->scope;
  }
  if (const auto* c = std::get_if<PolicyCheck::FieldPredicate>(&k)) {
    const JsonObject* payload = record.payload.as_object();
    // A payload that is no object, or lacks the field, is never violated, even under `ne` or
    // `not_contains`.
    if (payload == nullptr) return false;
    const JsonValue* x = payload->find(c->field);
    return x != nullptr && predicate_holds(c->op, *x, c->value);
  }
  if (const auto* c = std::get_if<PolicyCheck::KillSwitch>(&k)) {
    auto it = ctx.kill_switch_signals.find(c->signal);
    return it != ctx.kill_switch_signals.end() && it->second > c->max_value;
  }
  if (const auto* c = std::get_if<PolicyCheck::RegimeGate>(&k)) {
    // An unknown regime passes, while a known one is violated by an empty allowed list.
    if (!ctx.current_regime) return false;
    for (const std::string& allowed : c->allowed_regimes)
      if (allowed == *ctx.current_regime) return false;
    return true;
  }
  if (const auto* c = std::get_if<PolicyCheck::PositionLimit>(&k)) {
    // Reaching the limit already violates, unlike the caps above: with max_open 3, a third open
    // position is enough.
    return ctx.open_position_count >= c->max_open;
  }
  if (const auto* c = std::get_if<PolicyCheck::AnyOf>(&k)) {
    return any_violated(c->rules, record, ctx);
  }
  if (const auto* c = std::get_if<PolicyCheck::AllOf>(&k)) {
    return all_violated(c->rules, record, ctx);
  }
  return false;
}

}  // namespace halvane
