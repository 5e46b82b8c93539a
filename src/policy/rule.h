// Rule conditions of a write policy: what a rule tests, the request context
// it tests against, and the test itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "core/types.h"

namespace halvane {

// Operator of a field predicate. Text names: "eq", "ne", "lt", "lte", "gt",
// "gte", "contains", "not_contains".
enum class PredicateOp : std::uint8_t { Eq, Ne, Lt, Lte, Gt, Gte, Contains, NotContains };

template <>
struct EnumTraits<PredicateOp> {
  static constexpr std::array<std::string_view, 8> names{"eq",  "ne",  "lt",       "lte",
                                                         "gt",  "gte", "contains", "not_contains"};
};

// What the caller knows about a request beyond the record. A default-built
// context is the one every write is judged with: no regime, no signals,
// nothing spent, rate 0, no open positions, mode manual.
struct PolicyContext {
  std::optional<std::string> current_regime;
  std::unordered_map<std::string, double> kill_switch_signals;
  std::uint64_t cumulative_spend_cents = 0;
  std::uint64_t current_rate = 0;
  std::uint32_t open_position_count = 0;
  // Read by the evaluator's rule filter, not by any condition.
  AutonomyMode mode = AutonomyMode::Manual;
};

// One rule condition: a tagged union of twelve kinds whose index is the
// kind's code. The kinds have no member initializers (they are nested in the
// class they are part of); build them with `{}` or with every member. Any_of and all_of own their nested conditions, so copying a
// condition copies the whole tree.
struct PolicyCheck {
  // max_risk < the record's risk_score (absent: 0.0).
  struct RiskCap {
    double max_risk;
  };
  // max_cents < est_cost_cents (absent: 0) + cumulative spend, summed exactly.
  struct BudgetCap {
    std::uint64_t max_cents;
  };
  struct BlockCapability {
    std::string capability;
  };
  struct NoSideEffects {};
  struct RateLimit {
    std::uint64_t max_per_second;
  };
  // Compared with the scope's text name.
  struct BlockScope {
    std::string scope;
  };
  // `op` is the TOML key `operator`.
  struct FieldPredicate {
    std::string field;
    PredicateOp op;
    JsonValue value;
  };
  struct KillSwitch {
    std::string signal;
    double max_value;
  };
  struct RegimeGate {
    std::vector<std::string> allowed_regimes;
  };
  struct PositionLimit {
    std::uint32_t max_open;
  };
  struct AnyOf {
    std::vector<PolicyCheck> rules;
  };
  struct AllOf {
    std::vector<PolicyCheck> rules;
  };

  using Kind = std::variant<RiskCap, BudgetCap, BlockCapability, NoSideEffects, RateLimit,
                            BlockScope, FieldPredicate, KillSwitch, RegimeGate, PositionLimit,
                            AnyOf, AllOf>;

  // The `type` texts in code order.
  static constexpr std::array<std::string_view, 12> kTypeNames{
      "risk_cap",    "budget_cap",     "block_capability", "no_side_effects",
      "rate_limit",  "block_scope",    "field_predicate",  "kill_switch",
      "regime_gate", "position_limit", "any_of",           "all_of"};

  PolicyCheck() = default;  // a risk_cap of 0.0
  template <class K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::decay_t<K>, PolicyCheck>)
  PolicyCheck(K&& k) : kind(std::forward<K>(k)) {}  // NOLINT

  std::size_t code() const { return kind.index(); }
  std::string_view type_name() const { return kTypeNames[kind.index()]; }

  Kind kind;
};

// Whether the condition is violated by the record in this context. Pure,
// thread-safe, never fails and allocates nothing.
bool is_violated(const PolicyCheck& check, const CausalRecord& record, const PolicyContext& ctx);

// The field-predicate operator between the payload value x and the
// configured value v.
bool predicate_holds(PredicateOp op, const JsonValue& x, const JsonValue& v);

}  // namespace halvane
