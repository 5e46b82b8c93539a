// The held-out promotion gate and skill promotion.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <unordered_set>

#include "core/epistemic.h"
#include "skills/consolidation.h"
#include "engine/engine.h"

namespace halvane {

namespace {

// Decides whether a frozen proposal has earned promotion and, if so, writes the skill.
// evaluate_skill_promotion checks the policy, the receipt and the proposal, sorts the proposal's
// effects into promoted skills, successes, failures and malformed records, then turns the counts
// into rejection reasons; no reasons means eligible. promote_consolidated_skill runs it under the
// lifecycle lock, writes the skill from that first report, and runs it again so that the returned
// report reflects the write. Evaluation takes no lock, so a report obtained outside promotion is
// only a snapshot. The stored records are the only shared state.
constexpr std::uint64_t kMaxValidationEvents = 10'000;

Result<void> check_policy(const PromotionPolicy& p) {
  if (p.min_validation_events < 1 || p.min_validation_events > kMaxValidationEvents) {
    return unexpected(OrviError::input_validation("min_validation_events must be in 1..=10000"));
  }
  // Relies on the check above: with min_validation_events at least 1, the range
  // 1..=min_validation_events is never empty. Each counted event adds at most one source, so the
  // source minimum may not exceed the event minimum.
  if (p.min_independent_sources < 1 || p.min_independent_sources > p.min_validation_events) {
    return unexpected(OrviError::input_validation(
        "min_independent_sources must be in 1..=min_validation_events"));
  }
  const std::pair<std::string_view, float> rates[] = {
      {"min_success_rate", p.min_success_rate},
      {"min_wilson_lower_bound", p.min_wilson_lower_bound}};
  for (const auto& [name, value] : rates) {
    // The finiteness test matters for NaN, which passes both range comparisons because they are
    // false for it. Later, "rate < NaN" would also be false and the threshold would silently stop
    // rejecting anything.
    if (!std::isfinite(value) || value < 0.0f || value > 1.0f) {
      return unexpected(
          OrviError::input_validation(std::string(name) + " must be finite and in [0, 1]"));
    }
  }
  return {};
}

// Compares kind and target only; metadata on the relationship is ignored.
bool has_relationship(const EpistemicEnvelope& env, RelationshipKind kind, const EventId& target) {
  return std::any_of(env.relationships.begin(), env.relationships.end(),
                     [&](const MemoryRelationship& r) { return r.kind == kind && r.target == target; });
}

// The skill's status and validity are not examined, so a skill that was later invalidated still
// counts as this proposal's promotion as long as the engine returns it.
bool is_promoted_skill_of(const EpistemicEnvelope& env, const EventId& proposal_id) {
  return env.kind == MemoryKind::Skill && env.source == kHeldOutPromotionSource &&
         has_relationship(env, RelationshipKind::DerivedFrom, proposal_id);
}

// Strict on purpose of the flag: metadata that is not an object, a missing key and a value of
// false all leave the relationship unmarked.
bool marked_held_out(const JsonValue& metadata) {
  const JsonValue* v = metadata.is_object() ? metadata.find("held_out") : nullptr;
  return v != nullptr && v->as_bool() == std::optional<bool>(true);
}

// NotEvidence is skipped without effect, Success and Failure are counted, and a single Malformed
// record makes the whole proposal ineligible.
enum class Verdict { NotEvidence, Success, Failure, Malformed };

// How one effect of the proposal counts as held-out evidence.
Verdict classify_evidence(const CausalRecord& record, const EpistemicEnvelope& env,
                          const CausalRecord& proposal,
                          const std::unordered_set<EventId>& replayed) {
  if (env.kind != MemoryKind::Evidence && env.kind != MemoryKind::Outcome) {
    return Verdict::NotEvidence;
  }
  // Strictly later: a record with the same timestamp as the proposal does not count, since it
  // cannot be shown to come after the freeze.
  if (!(record.timestamp > proposal.timestamp)) return Verdict::NotEvidence;
  // A memory the receipt replayed helped to produce the proposal, so it cannot also serve as
  // independent evidence for it.
  if (replayed.contains(record.event_id)) return Verdict::NotEvidence;
  bool validates = false;
  bool invalidates = false;
  for (const MemoryRelationship& rel : env.relationships) {
    // A relationship to another record, or one without the held-out mark, is passed over. An
    // unmarked Validates is therefore ignored and not treated as malformed.
    if (rel.target != proposal.event_id || !marked_held_out(rel.metadata)) continue;
    if (rel.kind == RelationshipKind::Validates) validates = true;
    if (rel.kind == RelationshipKind::Invalidates) invalidates = true;
  }
  if (!validates && !invalidates) return Verdict::NotEvidence;
  // The claim must be one-sided and agree with the record's status. Validates with status
  // Validated is a success, Invalidates with Invalidated is a failure; Validates with status
  // Provisional, or both kinds at once, is malformed.
  if (validates && invalidates) return Verdict::Malformed;
  if (validates) return env.status == EpistemicStatus::Validated ? Verdict::Success : Verdict::Malformed;
  return env.status == EpistemicStatus::Invalidated ? Verdict::Failure : Verdict::Malformed;
}

// The same keys are listed again in to_json_value, which builds the form stored in a skill; a
// change to one needs the same change in the other.
void write_stats(JsonWriter& w, const PromotionStats& s) {
  w.begin_object();
  w.key("validation_events").u64(s.validation_events);
  w.key("successful").u64(s.successful);
  w.key("failed").u64(s.failed);
  w.key("independent_sources").u64(s.independent_sources);
  w.key("success_rate").f32(s.success_rate);
  w.key("wilson_lower_bound_95").f32(s.wilson_lower_bound_95);
  w.end_object();
}

JsonValue id_list_value(const std::vector<EventId>& ids) {
  JsonArray a;
  a.reserve(ids.size());
  for (const EventId& id : ids) a.push_back(id.to_json_value());
  return JsonValue(std::move(a));
}

// Tells apart the DerivedFrom links of a promoted skill, which otherwise share one kind for
// proposal, receipt and validation events.
JsonValue role(std::string_view name) { return JsonValue(JsonObject{{"role", JsonValue(name)}}); }

}  // namespace

// ---------------------------------------------------------------------------
// Reports

void PromotionEvaluationReport::serialize(JsonWriter& w) const {
  w.begin_object();
  w.key("tenant_id").string(tenant_id);
  w.key("replay_receipt_id");
  replay_receipt_id.serialize(w);
  w.key("proposal_id");
  proposal_id.serialize(w);
  w.key("proposal_subject").string(proposal_subject);
  w.key("validation_event_ids");
  write_event_id_list(w, validation_event_ids);
  w.key("stats");
  write_stats(w, stats);
  w.key("eligible").boolean(eligible);
  w.key("rejection_reasons").begin_array();
  for (const std::string& reason : rejection_reasons) w.string(reason);
  w.end_array();
  w.key("already_promoted_skill");
  // The key is written in either case, with null for no skill, so readers can count on its
  // presence.
  if (already_promoted_skill) {
    already_promoted_skill->serialize(w);
  } else {
    w.null();
  }
  w.key("biological_equivalence_claimed").boolean(biological_equivalence_claimed);
  w.end_object();
}

std::string PromotionEvaluationReport::to_json() const {
  std::string out;
  JsonWriter w(out);
  serialize(w);
  return out;
}

JsonValue PromotionEvaluationReport::to_json_value() const {
  JsonArray reasons(rejection_reasons.begin(), rejection_reasons.end());
  return JsonValue(JsonObject{
      {"tenant_id", JsonValue(tenant_id)},
      {"replay_receipt_id", replay_receipt_id.to_json_value()},
      {"proposal_id", proposal_id.to_json_value()},
      {"proposal_subject", JsonValue(proposal_subject)},
      {"validation_event_ids", id_list_value(validation_event_ids)},
      {"stats", JsonValue(JsonObject{
                    {"validation_events", JsonValue(stats.validation_events)},
                    {"successful", JsonValue(stats.successful)},
                    {"failed", JsonValue(stats.failed)},
                    {"independent_sources", JsonValue(stats.independent_sources)},
                    {"success_rate", JsonValue(stats.success_rate)},
                    {"wilson_lower_bound_95", JsonValue(stats.wilson_lower_bound_95)},
                })},
      {"eligible", JsonValue(eligible)},
      {"rejection_reasons", JsonValue(std::move(reasons))},
      {"already_promoted_skill",
       already_promoted_skill ? already_promoted_skill->to_json_value() : JsonValue()},
      {"biological_equivalence_claimed", JsonValue(biological_equivalence_claimed)},
  });
}

std::string PromotionResult::to_json() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("skill_event_id");
  skill_event_id.serialize(w);
  w.key("evaluation");
  evaluation.serialize(w);
  w.end_object();
  return out;
}

float wilson_lower_bound_95(std::uint64_t successes, std::uint64_t total) {
  // Avoids a division by zero and gives no evidence the lowest possible bound.
  if (total == 0) return 0.0f;
  constexpr double z = 1.959963984540054;
  constexpr double z2 = 3.8414588206941254;
  const double n = static_cast<double>(total);
  const double p = static_cast<double>(successes) / n;
  // The bound is (centre - margin) / denominator. For 5 of 5, centre is about 1.384, margin 0.384
  // and denominator 1.768, giving about 0.566. For 4 of 5 it is about 0.376, so small samples are
  // held well below their raw rate.
  const double centre = p + z2 / (2.0 * n);
  const double margin = z * std::sqrt((p * (1.0 - p) + z2 / (4.0 * n)) / n);
  const double denominator = 1.0 + z2 / n;
  // With 0 successes centre and margin are equal in exact arithmetic, so rounding could leave a
  // tiny negative value; the clamp keeps the result in range.
  return static_cast<float>(std::clamp((centre - margin) / denominator, 0.0, 1.0));
}

// ---------------------------------------------------------------------------
// The gate

Result<PromotionEvaluationReport> evaluate_skill_promotion(StorageEngine& engine,
                                                           const TenantId& tenant_id,
                                                           const EventId& replay_receipt_id,
                                                           const EventId& proposal_id,
                                                           const PromotionPolicy& policy) {
  // Comes first, so a bad policy is reported before any record is read.
  HV_TRY(check_policy(policy));

  const std::optional<CausalRecord> receipt = engine.get(replay_receipt_id);
  // This read is by id alone, so tenant and deletion are tested here. A receipt of another tenant
  // gives the same error as one that does not exist.
  if (!receipt || receipt->tenant_id != tenant_id || receipt->deleted_at) {
    return unexpected(OrviError::event_not_found(replay_receipt_id));
  }
  HV_TRY_ASSIGN(std::optional<EpistemicEnvelope> receipt_env, receipt->epistemic_envelope());
  if (!receipt_env) {
    return unexpected(OrviError::input_validation("promotion requires a typed replay receipt"));
  }
  if (receipt_env->kind != MemoryKind::ContextMap || receipt_env->source != kReplaySelectorSource) {
    return unexpected(OrviError::input_validation("promotion requires a replay-selector receipt"));
  }
  const JsonValue* selection_value = receipt->payload.find("selection");
  if (selection_value == nullptr) {
    return unexpected(OrviError::input_validation("replay receipt is missing selection evidence"));
  }
  auto selection = ReplaySelectionReport::from_json_value(*selection_value);
  if (!selection) return unexpected(OrviError::serialization(std::move(selection).error()));
  // Built from the stored selection and not from the receipt's relationships; classify_evidence
  // uses it to exclude replayed memories.
  std::unordered_set<EventId> replayed;
  for (const ReplayCandidate& c : selection->candidates) replayed.insert(c.event_id);

  const std::optional<CausalRecord> proposal = engine.get_scoped(proposal_id, tenant_id.view());
  if (!proposal) return unexpected(OrviError::event_not_found(proposal_id));
  const HybridTimestamp now = engine.clock()->now();
  // Applies to promoted proposals too: once a proposal is no longer current, promotion fails here
  // and does not get as far as returning its existing skill.
  if (!engine.tv_visible(*proposal, now, false)) {
    return unexpected(OrviError::input_validation("promotion proposal is not current"));
  }
  HV_TRY_ASSIGN(std::optional<EpistemicEnvelope> proposal_env, proposal->epistemic_envelope());
  if (!proposal_env) {
    return unexpected(OrviError::input_validation("promotion proposal must be typed"));
  }
  // The link must be to the receipt the caller supplied, so a genuine proposal paired with a
  // different receipt is refused.
  if (proposal_env->kind != MemoryKind::Hypothesis ||
      proposal_env->source != kConsolidationProposalSource ||
      !has_relationship(*proposal_env, RelationshipKind::DerivedFrom, replay_receipt_id)) {
    return unexpected(
        OrviError::input_validation("proposal is not frozen from the supplied replay receipt"));
  }
  // Equal timestamps are accepted here, unlike for evidence, which must be strictly later than the
  // proposal.
  if (proposal->timestamp < receipt->timestamp) {
    return unexpected(OrviError::input_validation("proposal predates its replay receipt"));
  }

  PromotionEvaluationReport report;
  report.tenant_id = tenant_id.value;
  report.replay_receipt_id = replay_receipt_id;
  report.proposal_id = proposal_id;
  report.proposal_subject = proposal_env->subject;
  std::vector<EventId> promoted;
  std::set<std::string> sources;
  bool malformed = false;
  // Evidence and skills are found through causality: whatever names the proposal as a relationship
  // target is among its effects.
  for (const EventId& effect_id : engine.effects_of_scoped(proposal_id, tenant_id.view())) {
    const std::optional<CausalRecord> effect = engine.get_scoped(effect_id, tenant_id.view());
    // Effects that the scoped read does not return, and untyped ones below, are skipped, but an
    // envelope that cannot be read fails the whole evaluation.
    if (!effect) continue;
    HV_TRY_ASSIGN(std::optional<EpistemicEnvelope> env, effect->epistemic_envelope());
    if (!env) continue;
    // Sorted out before classification, because a promoted skill is itself an effect of the
    // proposal and must not be weighed as evidence.
    if (is_promoted_skill_of(*env, proposal_id)) {
      promoted.push_back(effect_id);
      continue;
    }
    const Verdict verdict = classify_evidence(*effect, *env, *proposal, replayed);
    if (verdict == Verdict::Malformed) {
      malformed = true;
    } else if (verdict != Verdict::NotEvidence) {
      // The conditional picks which counter to increment; Malformed and NotEvidence have already
      // been ruled out.
      ++(verdict == Verdict::Success ? report.stats.successful : report.stats.failed);
      report.validation_event_ids.push_back(effect_id);
      // Independence is judged by the envelope's source string. Five events from one source count
      // as 5 events but 1 source, which fails the default minimum of 2.
      sources.insert(env->source);
    }
  }
  // Sorting makes the report independent of the order in which effects arrive, and the first id in
  // promoted becomes the lowest.
  std::sort(report.validation_event_ids.begin(), report.validation_event_ids.end());
  std::sort(promoted.begin(), promoted.end());

  PromotionStats& stats = report.stats;
  stats.validation_events = stats.successful + stats.failed;
  stats.independent_sources = sources.size();
  // Without events both rates keep their initial 0. Such a proposal is rejected anyway, since the
  // policy demands at least one event.
  if (stats.validation_events > 0) {
    stats.success_rate =
        static_cast<float>(stats.successful) / static_cast<float>(stats.validation_events);
    stats.wilson_lower_bound_95 = wilson_lower_bound_95(stats.successful, stats.validation_events);
  }

  // Every failed test is collected instead of stopping at the first. Under the default policy, 4
  // successes out of 5 from two sources meet the 0.80 rate, but the bound of about 0.376 is under
  // 0.50, so only the Wilson reason is given.
  std::vector<std::string>& reasons = report.rejection_reasons;
  if (malformed) reasons.emplace_back(kReasonMalformedHeldOut);
  // One promoted skill is the normal state after promotion and adds no reason; two or more do.
  if (promoted.size() >= 2) reasons.emplace_back(kReasonMultiplePromotedSkills);
  if (stats.validation_events < policy.min_validation_events) {
    reasons.emplace_back(kReasonInsufficientValidationEvents);
  }
  if (stats.independent_sources < policy.min_independent_sources) {
    reasons.emplace_back(kReasonInsufficientIndependentSources);
  }
  if (stats.success_rate < policy.min_success_rate) {
    reasons.emplace_back(kReasonSuccessRateBelowThreshold);
  }
  if (stats.wilson_lower_bound_95 < policy.min_wilson_lower_bound) {
    reasons.emplace_back(kReasonWilsonBelowThreshold);
  }
  std::sort(reasons.begin(), reasons.end());
  reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
  // Eligibility covers the tests above only. A proposal with one promoted skill can still be
  // eligible, so callers must look at already_promoted_skill too.
  report.eligible = reasons.empty();
  if (!promoted.empty()) report.already_promoted_skill = promoted.front();
  return report;
}

// ---------------------------------------------------------------------------
// Promotion

Result<PromotionResult> promote_consolidated_skill(StorageEngine& engine,
                                                   const PromotionRequest& req) {
  // Held across the evaluation and the write, so two calls for one proposal cannot both find it
  // unpromoted and each write a skill.
  std::lock_guard lifecycle(engine.lifecycle_lock());
  HV_TRY_ASSIGN(PromotionEvaluationReport first,
                evaluate_skill_promotion(engine, req.tenant_id, req.replay_receipt_id,
                                         req.proposal_id, req.policy));
  // Must precede the eligibility test: failures recorded after promotion can make the proposal
  // ineligible, yet a repeated call should still answer with the existing skill.
  if (first.already_promoted_skill) {
    const EventId existing = *first.already_promoted_skill;
    return PromotionResult{existing, std::move(first)};
  }
  if (!first.eligible) {
    std::string joined;
    // Joins without spaces, as in
    // "insufficient_validation_events,wilson_lower_bound_below_threshold"; the order is the
    // report's sorted one.
    for (const std::string& reason : first.rejection_reasons) {
      if (!joined.empty()) joined += ',';
      joined += reason;
    }
    return unexpected(OrviError::input_validation("held-out promotion rejected: " + joined));
  }

  // Read again because the report carries the proposal's subject but not its payload, which the
  // skill copies.
  const std::optional<CausalRecord> proposal =
      engine.get_scoped(req.proposal_id, req.tenant_id.view());
  if (!proposal) return unexpected(OrviError::event_not_found(req.proposal_id));
  const HybridTimestamp now = engine.clock()->now();

  EpistemicEnvelope env;
  env.kind = MemoryKind::Skill;
  env.status = EpistemicStatus::Validated;
  env.source = std::string(kHeldOutPromotionSource);
  env.subject = first.proposal_subject;
  env.observed_at = now;
  // The cautious bound serves as confidence instead of the raw rate: 5 successes out of 5 give
  // about 0.57, not 1.
  env.confidence = static_cast<double>(first.stats.wilson_lower_bound_95);
  env.validity.valid_from = now;
  env.provenance = JsonValue(JsonObject{
      {"held_out_validation", JsonValue(true)},
      {"promotion_policy",
       JsonValue(JsonObject{
           {"min_validation_events", JsonValue(req.policy.min_validation_events)},
           {"min_independent_sources", JsonValue(req.policy.min_independent_sources)},
           {"min_success_rate", JsonValue(req.policy.min_success_rate)},
           {"min_wilson_lower_bound", JsonValue(req.policy.min_wilson_lower_bound)},
       })},
      {"biological_equivalence_claimed", JsonValue(false)},
  });
  // These two links go in before the room for events is worked out, so they are kept however many
  // events there are. The first also lets is_promoted_skill_of recognise the skill later.
  env.relationships.push_back(
      MemoryRelationship{RelationshipKind::DerivedFrom, req.proposal_id, now, role("frozen_proposal")});
  env.relationships.push_back(MemoryRelationship{RelationshipKind::DerivedFrom, req.replay_receipt_id,
                                                 now, role("replay_receipt")});
  // As many validation events as the record may name beside the proposal
  // and the receipt; the stored evaluation lists them all.
  const std::uint64_t max_parents = engine.config().max_causal_parents;
  // With a limit of 8 and two links present, at most 6 events are named. The comparison guards the
  // unsigned subtraction: a limit of 1 would otherwise wrap round to a huge number, and instead
  // gives 0.
  const std::size_t named = static_cast<std::size_t>(
      std::min<std::uint64_t>(first.validation_event_ids.size(),
                              max_parents > env.relationships.size()
                                  ? max_parents - env.relationships.size()
                                  : 0));
  // The ids are sorted, so when room is short the lowest ones are named.
  for (std::size_t i = 0; i < named; ++i) {
    env.relationships.push_back(MemoryRelationship{
        RelationshipKind::DerivedFrom, first.validation_event_ids[i], now, role("held_out_validation")});
  }
  // Stores the evaluation made before the write, so its already_promoted_skill is null in the
  // record.
  JsonValue payload(JsonObject{
      {"proposal", proposal->payload},
      {"promotion_evaluation", first.to_json_value()},
  });

  HV_TRY_ASSIGN(EventId skill_id,
                engine.write_epistemic(req.tenant_id, MemoryScope::Workspace, std::move(payload),
                                       env, req.actor, {}, req.idempotency_key));
  // The skill is now among the proposal's effects, so this pass can report it as already promoted,
  // which the first report could not.
  HV_TRY_ASSIGN(PromotionEvaluationReport second,
                evaluate_skill_promotion(engine, req.tenant_id, req.replay_receipt_id,
                                         req.proposal_id, req.policy));
  return PromotionResult{skill_id, std::move(second)};
}

}  // namespace halvane
