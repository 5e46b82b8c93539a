/*
 * Selects which recalled memories fit into one query's context, and records that selection as a
 * receipt. assemble_executive_context checks the request, asks recall for more candidates than the
 * policy admits, and passes them to build_executive_context, which reads the envelopes, sorts,
 * then admits or excludes in a single greedy pass. That pass takes no engine, so its result
 * follows from its arguments alone. record_executive_context begins from a bundle supplied by the
 * caller, so it looks up the goal and the selected records again before it writes.
 */
#include "working_context/executive_context.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "engine/engine.h"
#include "typed_records/typed_records.h"
#include "core/text_util.h"

namespace halvane {

namespace {

// Tests against max - a because a + b could itself wrap. With a = max - 1, b = 1 gives max exactly
// and b = 2 is clamped to max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Policy limits can be as large as a 64-bit number allows; times the recall factor of 8 they
// overflow from 2^61 upward, and a wrapped product would ask recall for almost nothing.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// A threshold with exactly three digits after the decimal point.
std::string three_decimals(double v) {
  char buf[64];
  // 0.5 becomes "0.500". A value too long for the buffer is cut by snprintf, not written past its
  // end.
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// The total order of 32-bit floats as a signed key: -NaN < -inf < ... < +inf
// < +NaN.
std::int32_t total_order_key(float f) {
  const auto bits = std::bit_cast<std::int32_t>(f);
  // For a negative float the arithmetic shift gives all ones, and the unsigned shift clears the
  // top bit, so the XOR flips the 31 low bits and keeps the sign. -0.0 (0x80000000) becomes -1,
  // just below +0.0 at 0; a larger magnitude gets a smaller key, so -2 sorts below -1. Positive
  // floats pass unchanged.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Holds the envelope read once, before sorting, so neither the comparator nor the admission loop
// has to read it again. directive stays false for a record without an envelope.
struct Candidate {
  RankedMemory memory;
  std::optional<EpistemicEnvelope> envelope;
  bool directive = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// Policy and estimate

Result<void> ExecutiveContextPolicy::validate() const {
  // The admission loop relies on these being nonzero. The subject check there lets the first
  // memory of a subject through without looking at max_per_subject, so a limit of 0 would act like
  // 1.
  if (budget_tokens == 0 || max_items == 0 || max_per_subject == 0) {
    return unexpected(
        OrviError::input_validation("context budgets and limits must be greater than zero"));
  }
  // isfinite is needed beside the range test: comparisons with NaN are false, so NaN would pass
  // both bounds.
  if (!std::isfinite(min_relevance_score) || min_relevance_score < 0.0f ||
      min_relevance_score > 1.0f) {
    return unexpected(
        OrviError::input_validation("min_relevance_score must be finite and in [0, 1]"));
  }
  if (!std::isfinite(min_confidence) || min_confidence < 0.0 || min_confidence > 1.0) {
    return unexpected(OrviError::input_validation("min_confidence must be finite and in [0, 1]"));
  }
  return {};
}

std::uint64_t estimate_tokens(const CausalRecord& record) {
  const std::uint64_t n = to_json_string(record.payload).size();
  // 8 bytes give 2 tokens; 9 bytes give 2 plus 1 for the remainder, 3. Dividing first avoids the
  // overflow that n + 3 could have.
  return std::max<std::uint64_t>(1, n / 4 + (n % 4 != 0 ? 1 : 0));
}

// ---------------------------------------------------------------------------
// Assembly

Result<ExecutiveContextBundle> build_executive_context(TenantId tenant_id, std::string query,
                                                       std::optional<EventId> goal_event_id,
                                                       const ExecutiveContextPolicy& policy,
                                                       std::vector<RankedMemory> recalled) {
  std::vector<Candidate> candidates;
  candidates.reserve(recalled.size());
  for (RankedMemory& m : recalled) {
    // Must run before m is moved into the candidate below.
    HV_TRY_ASSIGN(std::optional<EpistemicEnvelope> envelope, m.record.epistemic_envelope());
    const bool directive = envelope && envelope->kind == MemoryKind::Directive;
    candidates.push_back(Candidate{std::move(m), std::move(envelope), directive});
  }

  // Admission is greedy, so this order decides who gets the limited places. Event id breaks score
  // ties, which makes the result independent of recall's order unless two entries share an id as
  // well.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const Candidate& a, const Candidate& b) {
                     // With the flag off, directives compete by score here, yet they still skip
                     // the confidence and relevance checks further down.
                     if (policy.prioritize_directives && a.directive != b.directive) {
                       return a.directive;
                     }
                     // Integer keys keep the comparator a strict weak ordering even if a score is
                     // NaN, which std::stable_sort requires; a positive NaN sorts first.
                     const std::int32_t ka = total_order_key(a.memory.score);
                     const std::int32_t kb = total_order_key(b.memory.score);
                     if (ka != kb) return ka > kb;
                     return a.memory.record.event_id < b.memory.record.event_id;
                   });

  ExecutiveContextBundle bundle;
  bundle.tenant_id = std::move(tenant_id);
  bundle.query = std::move(query);
  bundle.goal_event_id = goal_event_id;
  bundle.budget_tokens = policy.budget_tokens;

  std::unordered_map<std::string, std::uint64_t> per_subject;
  // The first check that fails supplies the reason, so the order of checks is visible in the
  // output: an invalidated memory is reported as such even when the item limit is already reached.
  // Each candidate ends in exactly one of the two lists.
  for (Candidate& c : candidates) {
    const EventId id = c.memory.record.event_id;
    auto exclude = [&](ContextExclusionReason reason, std::string detail) {
      bundle.excluded.push_back(ContextExclusion{id, reason, std::move(detail)});
    };
    // Null for an untyped record, which then skips the status, confidence and subject checks but
    // still faces relevance, item and token limits.
    const EpistemicEnvelope* env = c.envelope ? &*c.envelope : nullptr;
    if (env && env->status == EpistemicStatus::Invalidated) {
      exclude(ContextExclusionReason::Invalidated, "invalidated epistemic memory");
      continue;
    }
    if (env && env->status == EpistemicStatus::Contested && !policy.allow_contested) {
      exclude(ContextExclusionReason::Contested, "contested memories are disallowed by policy");
      continue;
    }
    if (env && env->status == EpistemicStatus::Provisional && !policy.allow_provisional) {
      exclude(ContextExclusionReason::ProvisionalDisallowed,
              "provisional memories are disallowed by policy");
      continue;
    }
    // Strict comparison: a confidence equal to the minimum is admitted, and the relevance check
    // below treats its bound the same way.
    if (env && !c.directive && policy.min_confidence > env->confidence) {
      exclude(ContextExclusionReason::LowConfidence,
              "confidence below " + three_decimals(policy.min_confidence));
      continue;
    }
    if (!c.directive && policy.min_relevance_score > c.memory.score) {
      exclude(ContextExclusionReason::LowRelevance,
              "relevance below " + three_decimals(static_cast<double>(policy.min_relevance_score)));
      continue;
    }
    // Uses find so that a candidate refused later leaves no entry behind; the count rises only on
    // admission. With a limit of 2, the third memory of a subject is excluded, directive or not.
    if (env) {
      auto it = per_subject.find(env->subject);
      if (it != per_subject.end() && it->second >= policy.max_per_subject) {
        exclude(ContextExclusionReason::SubjectDiversityLimit,
                "subject limit " + std::to_string(policy.max_per_subject) + " reached");
        continue;
      }
    }
    if (bundle.selected.size() >= policy.max_items) {
      exclude(ContextExclusionReason::ItemLimit,
              "item limit " + std::to_string(policy.max_items) + " reached");
      continue;
    }
    // Serializes the payload, so it comes after the cheaper checks.
    const std::uint64_t tokens = estimate_tokens(c.memory.record);
    // A candidate that does not fit is skipped, not the end of the pass. With a budget of 100 and
    // 90 used, an estimate of 20 is excluded while a later one of 10 still fits, since 100 is not
    // above 100.
    if (saturating_add(bundle.used_tokens, tokens) > policy.budget_tokens) {
      exclude(ContextExclusionReason::TokenBudget,
              "admission would exceed " + std::to_string(policy.budget_tokens) + " tokens");
      continue;
    }
    bundle.used_tokens = saturating_add(bundle.used_tokens, tokens);
    WorkingContextItem item;
    item.relevance_score = c.memory.score;
    item.estimated_tokens = tokens;
    item.directive_priority = policy.prioritize_directives && c.directive;
    if (env) {
      ++per_subject[env->subject];
      item.kind = env->kind;
      item.status = env->status;
      item.confidence = env->confidence;
      item.subject = env->subject;
    }
    // Moved last, after the score and the estimate were taken from it. env points into c.envelope,
    // not into the record.
    item.record = std::move(c.memory.record);
    bundle.selected.push_back(std::move(item));
  }
  // True after any exclusion, including one for status or relevance, not just for a full budget.
  bundle.truncated = !bundle.excluded.empty();
  return bundle;
}

Result<ExecutiveContextBundle> assemble_executive_context(StorageEngine& engine,
                                                          const ExecutiveContextRequest& req) {
  HV_TRY(req.policy.validate());
  // The trimmed copy serves this test alone; recall and the bundle get the query as given.
  if (trim_unicode_whitespace(req.query).empty()) {
    return unexpected(OrviError::input_validation("executive context query must not be empty"));
  }
  if (req.goal_event_id) HV_TRY(get_live_record(engine, *req.goal_event_id, req.tenant_id.view()));

  // The surplus leaves replacements for candidates the policy turns away. max_items 32 asks for
  // 256; max_items 4 gives 32 and is raised to 64.
  const std::uint64_t top_k =
      std::max(kExecutiveContextMinRecallTopK,
               saturating_mul(kExecutiveContextRecallFactor, req.policy.max_items));
  const std::uint64_t recall_budget =
      saturating_mul(kExecutiveContextRecallFactor, req.policy.budget_tokens);
  const std::optional<std::vector<std::string>> tag_filter(
      std::vector<std::string>{std::string(kExecutiveContextRecallTag)});
  std::vector<RankedMemory> recalled =
      engine.recall(req.query, req.tenant_id, top_k, recall_budget, tag_filter,
                    /*include_pinned=*/true, req.trace_id, std::nullopt, req.completion_scan_cap);
  return build_executive_context(req.tenant_id, req.query, req.goal_event_id, req.policy,
                                 std::move(recalled));
}

// ---------------------------------------------------------------------------
// Receipts

Result<ExecutiveContextReceipt> record_executive_context(
    StorageEngine& engine, const ExecutiveContextBundle& bundle, std::string actor,
    std::optional<std::string> idempotency_key) {
  // A bundle may come from JSON, whose reader checks form only, so the tenant id is validated
  // before it is used for lookups.
  if (auto ok = TenantId::validate(bundle.tenant_id.value); !ok) {
    return unexpected(OrviError::invalid_tenant_id(ok.error()));
  }
  const std::string_view tenant = bundle.tenant_id.view();
  if (bundle.goal_event_id) HV_TRY(get_live_record(engine, *bundle.goal_event_id, tenant));
  std::vector<EventId> selected;
  selected.reserve(bundle.selected.size());
  for (const WorkingContextItem& item : bundle.selected) {
    const EventId& id = item.record.event_id;
    // Fails on the first record that is not live, before anything is written.
    HV_TRY(get_live_record(engine, id, tenant));
    selected.push_back(id);
  }
  // A context of more admitted records than a record may name as parents
  // (a policy's max_items may exceed the limit) names the first of them in
  // admission order; the payload's "selected" lists them all.
  const std::vector<EventId> parents = receipt_parents(engine, bundle.goal_event_id, selected);

  // One clock reading, shared by the envelope and its relationships.
  const HybridTimestamp now = engine.clock()->now();
  const std::string subject =
      "executive-context:" +
      (bundle.goal_event_id ? bundle.goal_event_id->to_string() : std::string("unanchored"));
  JsonObject provenance;
  provenance.insert_or_assign("deterministic_gate", JsonValue(true));
  provenance.insert_or_assign("side_effect_free", JsonValue(true));
  provenance.insert_or_assign("biological_equivalence_claimed", JsonValue(false));
  const EpistemicEnvelope envelope = typed_record_envelope(
      MemoryKind::ContextMap, EpistemicStatus::Asserted, kExecutiveContextSource, subject, now,
      1.0, JsonValue(std::move(provenance)),
      role_relationships(parents, bundle.goal_event_id, "goal_anchor", "admitted_context", now));

  JsonArray excluded;
  excluded.reserve(bundle.excluded.size());
  for (const ContextExclusion& e : bundle.excluded) {
    JsonObject o;
    o.insert_or_assign("detail", JsonValue(e.detail));
    o.insert_or_assign("event_id", e.event_id.to_json_value());
    o.insert_or_assign("reason", JsonValue(text_name(e.reason)));
    excluded.push_back(JsonValue(std::move(o)));
  }
  JsonArray selected_json;
  selected_json.reserve(selected.size());
  for (const EventId& id : selected) selected_json.push_back(id.to_json_value());
  JsonObject payload;
  payload.insert_or_assign("budget_tokens", JsonValue(bundle.budget_tokens));
  payload.insert_or_assign("excluded", JsonValue(std::move(excluded)));
  payload.insert_or_assign("goal_event_id", bundle.goal_event_id
                                                ? bundle.goal_event_id->to_json_value()
                                                : JsonValue());
  payload.insert_or_assign("query", JsonValue(bundle.query));
  payload.insert_or_assign("selected", JsonValue(std::move(selected_json)));
  // A constant; the bundle's flag of the same name is not consulted.
  payload.insert_or_assign("side_effect_executed", JsonValue(false));
  payload.insert_or_assign("used_tokens", JsonValue(bundle.used_tokens));

  HV_TRY_ASSIGN(EventId receipt,
                engine.write_epistemic(bundle.tenant_id, MemoryScope::Workspace,
                                       JsonValue(std::move(payload)), envelope, std::move(actor),
                                       parents, std::move(idempotency_key)));
  // selected can be moved because parents and the payload were built from it earlier; excluded is
  // copied since the bundle is const.
  return ExecutiveContextReceipt{receipt,   bundle.goal_event_id, std::move(selected),
                                 bundle.excluded, bundle.used_tokens, bundle.budget_tokens};
}

}  // namespace halvane
