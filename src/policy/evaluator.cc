/*
 * Judges records against the policy in force for their tenant and owns the slots those policies
 * are swapped in and out of. evaluate and judge both check the inputs, resolve the policy through
 * current_policy and hand it to first_violated_rule; dry_run wraps evaluate and turns a violation
 * back into a report. current_policy answers from a thread-local entry when it matches, and
 * otherwise goes through applicable_policy and its slot locks. That entry is only as good as
 * generation_, so code that changes global_ or tenants_ must advance the counter before it lets go
 * of the slot's lock.
 */
#include "policy/evaluator.h"

#include <chrono>
#include <cmath>
#include <mutex>

namespace halvane {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t micros_since(Clock::time_point start) {
  const Clock::duration d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

OrviError violation(const PolicyRule& rule) {
  return OrviError::PolicyViolation{rule.on_violation, rule.name, rule.message};
}

// Ids start at 1 so that the evaluator number 0 in a fresh ChosenPolicy matches no evaluator.
// Unlike an object's address, an id is not taken over by a later evaluator, so an entry left by a
// destroyed one cannot match.
std::atomic<std::uint64_t> g_next_evaluator_id{1};

// The policy this thread chose last, and for which evaluator, generation and
// tenant it chose it.
struct ChosenPolicy {
  std::uint64_t evaluator = 0;
  std::uint64_t generation = 0;
  std::string tenant;
  std::shared_ptr<const Policy> policy;
};
// One entry per thread, shared by all evaluators: a thread that alternates between two tenants
// misses on each call and takes the locks again.
thread_local ChosenPolicy t_chosen;

}  // namespace

PolicyEvaluator::PolicyEvaluator() : id_(g_next_evaluator_id.fetch_add(1)) {}

const Policy* PolicyEvaluator::current_policy(const TenantId& tenant) const {
  // A change bumps the generation while it holds its slot's write lock, so a
  // choice made after reading generation g reflects every change before g;
  // any later change moves the generation past g and this entry no longer
  // matches.
  const std::uint64_t g = generation_.load(std::memory_order_acquire);
  ChosenPolicy& c = t_chosen;
  if (c.evaluator == id_ && c.generation == g && c.tenant == tenant.value) return c.policy.get();
  std::shared_ptr<const Policy> p = applicable_policy(tenant);
  if (c.tenant.capacity() < 128) c.tenant.reserve(128);  // valid tenant ids fit: no reallocation
  c.tenant.assign(tenant.value);
  c.evaluator = id_;
  // The generation stored is the one read before the lookup. If g is 5 and a change moves the
  // counter to 6 meanwhile, the entry is filed under 5 and the next call looks the policy up
  // again.
  c.generation = g;
  c.policy = std::move(p);
  return c.policy.get();
}

Result<void> check_policy_inputs(const CausalRecord& record) {
  if (record.risk_score && !std::isfinite(*record.risk_score))
    return unexpected(OrviError::input_validation("risk_score must be a finite number"));
  return {};
}

const PolicyRule* first_violated_rule(const Policy& policy, const CausalRecord& record,
                                      const PolicyContext& ctx) {
  // The result points into policy.rules, so it is usable only while the caller's policy stays
  // alive.
  for (const PolicyRule& rule : policy.rules)
    if (rule.applies_in(ctx.mode) && is_violated(rule.check, record, ctx)) return &rule;
  return nullptr;
}

Result<PolicyDecision> PolicyEvaluator::evaluate(const CausalRecord& record,
                                                 const PolicyContext& ctx) const {
  const Clock::time_point start = Clock::now();
  HV_TRY(check_policy_inputs(record));
  const Policy* policy = current_policy(record.tenant_id);
  PolicyDecision decision;
  if (policy) {
    if (const PolicyRule* rule = first_violated_rule(*policy, record, ctx))
      return unexpected(violation(*rule));
    decision.policies_applied.push_back(policy->meta.id);
  }
  decision.latency_us = micros_since(start);
  return decision;
}

Result<DecisionLabel> PolicyEvaluator::judge(const CausalRecord& record,
                                             const PolicyContext& ctx) const {
  HV_TRY(check_policy_inputs(record));
  const Policy* policy = current_policy(record.tenant_id);
  if (policy) {
    if (const PolicyRule* rule = first_violated_rule(*policy, record, ctx))
      return unexpected(violation(*rule));
  }
  return DecisionLabel::Allow;
}

Result<PolicyDecision> PolicyEvaluator::dry_run(const CausalRecord& record,
                                                const PolicyContext& ctx) const {
  const Clock::time_point start = Clock::now();
  Result<PolicyDecision> r = evaluate(record, ctx);
  if (r) return r;
  const auto* v = r.error().get_if<OrviError::PolicyViolation>();
  if (v == nullptr) return r;
  PolicyDecision decision;
  decision.decision = v->decision;
  decision.violated_rule = v->rule_name;
  decision.message = v->message;
  decision.latency_us = micros_since(start);
  return decision;
}

std::shared_ptr<const Policy> PolicyEvaluator::applicable_policy(const TenantId& tenant) const {
  {
    // This lock is released before the global one is taken, so the two are never held together. A
    // tenant policy installed in that gap is missed by this call, but it moves the generation, so
    // current_policy does not keep the stale choice.
    std::shared_lock lock(tenants_mu_);
    if (!tenants_.empty()) {
      auto it = tenants_.find(tenant);
      if (it != tenants_.end()) return it->second;
    }
  }
  std::shared_lock lock(global_mu_);
  return global_;
}

void PolicyEvaluator::set_global(Policy policy) {
  auto p = std::make_shared<const Policy>(std::move(policy));
  std::shared_ptr<const Policy> old;
  {
    std::unique_lock lock(global_mu_);
    old = std::exchange(global_, std::move(p));
    generation_.fetch_add(1, std::memory_order_release);
  }
  // `old` is released here, outside the lock.
}

void PolicyEvaluator::clear_global() {
  // Holds the outgoing policy past the unlock, so that if this is the last reference its rules are
  // destroyed without keeping readers waiting.
  std::shared_ptr<const Policy> old;
  std::unique_lock lock(global_mu_);
  old.swap(global_);
  generation_.fetch_add(1, std::memory_order_release);
  lock.unlock();
}

bool PolicyEvaluator::has_global() const {
  std::shared_lock lock(global_mu_);
  return global_ != nullptr;
}

void PolicyEvaluator::set_tenant(const TenantId& tenant, Policy policy) {
  auto p = std::make_shared<const Policy>(std::move(policy));
  std::shared_ptr<const Policy> old;
  std::unique_lock lock(tenants_mu_);
  // An existing entry is left as it is and returned, so one lookup serves both the insertion and
  // the replacement below.
  auto [it, inserted] = tenants_.try_emplace(tenant, p);
  if (!inserted) old = std::exchange(it->second, std::move(p));
  generation_.fetch_add(1, std::memory_order_release);
  lock.unlock();
}

bool PolicyEvaluator::clear_tenant(const TenantId& tenant) {
  std::shared_ptr<const Policy> old;
  std::unique_lock lock(tenants_mu_);
  auto it = tenants_.find(tenant);
  // Nothing changed, so the generation stays put and the threads' remembered choices remain
  // usable.
  if (it == tenants_.end()) return false;
  old = std::move(it->second);
  tenants_.erase(it);
  generation_.fetch_add(1, std::memory_order_release);
  lock.unlock();
  return true;
}

bool PolicyEvaluator::has_tenant(const TenantId& tenant) const {
  std::shared_lock lock(tenants_mu_);
  return tenants_.find(tenant) != tenants_.end();
}

std::uint64_t PolicyEvaluator::tenant_count() const {
  std::shared_lock lock(tenants_mu_);
  return tenants_.size();
}

}  // namespace halvane
