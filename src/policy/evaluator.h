// The policy evaluator: the policies in force (one global slot, one slot per
// tenant) and the judgement of records against them.
//
// A tenant's own policy replaces the global one for that tenant's records
// entirely, even when it has no rules. Rules are tested in document order; a
// rule applies when it lists the request's mode or lists no modes; the first
// applicable rule whose condition is violated refuses the record with
// OrviError::PolicyViolation, whatever its `on_violation` label (ALLOW too).
//
// Policies are immutable once installed and are held through shared
// pointers: an evaluation takes a reference to the policy that applies under
// the slot's read lock and tests the rules without any lock, so a load or
// clear during an evaluation neither waits for it nor changes its outcome.
//
// Every change of a slot also advances a generation counter. Each thread
// remembers the policy it last used (evaluator, generation, tenant); while the
// generation has not moved that choice still holds, so the common case takes
// no lock and touches no shared reference count. A thread's memory of a
// replaced policy keeps it alive until that thread evaluates again or exits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "core/types.h"
#include "policy/policy.h"
#include "policy/rule.h"

namespace halvane {

struct PolicyDecision {
  // ALLOW when allowed; in the dry run, the label of the rule that fired.
  DecisionLabel decision = DecisionLabel::Allow;
  // The id of the applied policy; empty when none applies, and in the dry
  // run's report of a violation.
  std::vector<std::string> policies_applied;
  std::optional<std::string> violated_rule;
  std::optional<std::string> message;
  // Monotonic time of the evaluation, whole microseconds.
  std::uint64_t latency_us = 0;
};

// Refuses what no rule can judge soundly: a risk score that is NaN or
// infinite (NaN would pass every risk cap). InputValidation
// "risk_score must be a finite number".
Result<void> check_policy_inputs(const CausalRecord& record);

// The first rule of `policy` that applies in the context's mode and whose
// condition the record violates; nullptr when there is none.
const PolicyRule* first_violated_rule(const Policy& policy, const CausalRecord& record,
                                      const PolicyContext& ctx);

class PolicyEvaluator {
 public:
  PolicyEvaluator();
  PolicyEvaluator(const PolicyEvaluator&) = delete;
  PolicyEvaluator& operator=(const PolicyEvaluator&) = delete;

  // Judges a record: ALLOW with the applied policy's id (none when no policy
  // applies), or the PolicyViolation of the first violated rule. A record
  // failing check_policy_inputs is refused with InputValidation first.
  Result<PolicyDecision> evaluate(const CausalRecord& record, const PolicyContext& ctx) const;

  // The same judgement for the write path, allocating nothing when the record
  // is allowed: the label to store (ALLOW) or the error.
  Result<DecisionLabel> judge(const CausalRecord& record, const PolicyContext& ctx) const;

  // The policy dry run: the judgement as a report. An allowed record gives
  // evaluate's decision; a violation gives its label, rule name and message,
  // no policies applied and the latency since the call began. Only
  // InputValidation (check_policy_inputs) is returned as an error.
  Result<PolicyDecision> dry_run(const CausalRecord& record, const PolicyContext& ctx) const;

  void set_global(Policy policy);
  void clear_global();
  bool has_global() const;

  void set_tenant(const TenantId& tenant, Policy policy);
  // True when the tenant had a policy of its own.
  bool clear_tenant(const TenantId& tenant);
  bool has_tenant(const TenantId& tenant) const;
  std::uint64_t tenant_count() const;

  // The policy that applies to a tenant's records (its own, else the global
  // one), or null.
  std::shared_ptr<const Policy> applicable_policy(const TenantId& tenant) const;

 private:
  // applicable_policy through the calling thread's memory; the result stays
  // valid until this thread's next call.
  const Policy* current_policy(const TenantId& tenant) const;

  const std::uint64_t id_;  // unique per evaluator, never reused
  std::atomic<std::uint64_t> generation_{1};
  mutable std::shared_mutex global_mu_;
  std::shared_ptr<const Policy> global_;
  mutable std::shared_mutex tenants_mu_;
  std::unordered_map<TenantId, std::shared_ptr<const Policy>> tenants_;
};

}  // namespace halvane
