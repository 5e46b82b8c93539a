// A write policy: a named, ordered list of rules read from TOML text.
//
//   [meta]
//   id = "trading-desk"
//   version = "3"
//   description = "caps for the trading agents"
//
//   [[rules]]
//   name = "risk"
//   on_violation = "BLOCK"
//   message = "risk too high"
//   modes = ["auto"]            # optional: the autonomy modes the rule applies in
//   type = "risk_cap"           # the condition kind and its keys, beside the rule's own
//   max_risk = 0.5
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/types.h"
#include "policy/rule.h"

namespace halvane {

struct PolicyMeta {
  std::string id;  // reported as the policy applied
  std::string version;
  std::string description;
};

struct PolicyRule {
  std::string name;
  DecisionLabel on_violation = DecisionLabel::Allow;
  std::string message;
  // Absent: the rule applies in every mode; present: only in the modes listed
  // (an empty list: in none). Order and repeats as written.
  std::optional<std::vector<AutonomyMode>> modes;
  PolicyCheck check;

  bool applies_in(AutonomyMode mode) const {
    if (!modes) return true;
    for (AutonomyMode m : *modes)
      if (m == mode) return true;
    return false;
  }
};

// Why a document was refused: the TOML reader's report, one or more lines,
// each ending with a line feed.
struct PolicyTomlError {
  std::string message;
};

struct Policy {
  PolicyMeta meta;
  std::vector<PolicyRule> rules;  // document order; may be empty

  // Reads a whole document (UTF-8, an optional byte-order mark first). Pure:
  // the same text always gives the same policy or the same error, and a
  // document is taken whole or not at all. Unknown keys are skipped at every
  // level; faults are reported in document order, the first one ends the read.
  // A NaN anywhere in a condition (a limit, a predicate's value) is a fault:
  // it compares false with everything, so the rule could never be violated.
  static Expected<Policy, PolicyTomlError> from_toml(std::string_view text);
};

}  // namespace halvane
