// Evaluation of intentions against a time and a context event, and the
// listing of a tenant's eligible intentions. Reads only.
#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "core/record.h"
#include "engine/engine.h"
#include "intentions/prospective.h"
#include "typed_records/typed_records.h"

namespace halvane {

namespace {

bool has_tag(const std::vector<std::string>& tags, const std::string& tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// Exact byte matches; empty cue lists are always met.
bool context_cue_met(const ProspectiveCue& cue, const std::vector<std::string>& context_tags) {
  // An empty required list passes at once, because all_of over nothing is true. A cue that lists
  // only alternatives is then decided by the second test.
  const bool all_met = std::all_of(cue.all_context_tags.begin(), cue.all_context_tags.end(),
                                   [&](const std::string& t) { return has_tag(context_tags, t); });
  // The emptiness test has to come first: any_of over an empty list is false, so a cue with only
  // required tags could not be met without it. With alternatives "home" and "work", a context
  // tagged "work" passes and a context without tags fails.
  const bool any_met =
      cue.any_context_tags.empty() ||
      std::any_of(cue.any_context_tags.begin(), cue.any_context_tags.end(),
                  [&](const std::string& t) { return has_tag(context_tags, t); });
  return all_met && any_met;
}

}  // namespace

// Writes into the caller's writer instead of returning text, so one object can stand alone in
// to_json or be an element of the array in evaluations_to_json.
void ProspectiveEvaluation::serialize(JsonWriter& w) const {
  w.begin_object();
  w.key("intention_event_id");
  intention_event_id.serialize(w);
  w.key("tenant_id").string(tenant_id);
  w.key("state").string(prospective_state_name(state));
  w.key("eligible").boolean(eligible);
  w.key("temporal_cue_satisfied").boolean(temporal_cue_satisfied);
  w.key("contextual_cue_satisfied").boolean(contextual_cue_satisfied);
  w.key("expired").boolean(expired);
  w.key("context_event_id");
  // The key is already written, so the branch without a context event must still write a value;
  // null keeps the object well formed.
  if (context_event_id) {
    context_event_id->serialize(w);
  } else {
    w.null();
  }
  w.key("reasons").begin_array();
  for (const std::string& r : reasons) w.string(r);
  w.end_array();
  w.key("side_effect_executed").boolean(side_effect_executed);
  w.key("biological_equivalence_claimed").boolean(biological_equivalence_claimed);
  w.end_object();
}

std::string ProspectiveEvaluation::to_json() const {
  std::string out;
  JsonWriter w(out);
  serialize(w);
  return out;
}

std::string evaluations_to_json(const std::vector<ProspectiveEvaluation>& evaluations) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  for (const ProspectiveEvaluation& e : evaluations) e.serialize(w);
  w.end_array();
  return out;
}

Result<ProspectiveEvaluation> evaluate_prospective_at(StorageEngine& engine,
                                                      const EventId& intention_id,
                                                      std::string_view tenant_id,
                                                      HybridTimestamp now,
                                                      const std::optional<EventId>& context_event_id) {
  // The intention is read before the context event and the state, which fixes the error a caller
  // sees when more than one of them is bad.
  HV_TRY_ASSIGN(const ProspectiveIntention intention,
                prospective_intention(engine, intention_id, tenant_id));
  // Stays empty when no context event is given. A cue that names tags is then unmet, while a cue
  // without tags is still met.
  std::vector<std::string> context_tags;
  if (context_event_id) {
    std::optional<CausalRecord> context = engine.get_scoped(*context_event_id, tenant_id);
    if (!context) return unexpected(OrviError::event_not_found(*context_event_id));
    context_tags = std::move(context->tags);
  }
  // No lock is taken here. transition_locked reaches this function with the lifecycle mutex
  // already held, and std::mutex must not be locked twice by one thread.
  HV_TRY_ASSIGN(const ProspectiveState state, prospective_state(engine, intention_id, tenant_id));

  const ProspectiveCue& cue = intention.cue;
  ProspectiveEvaluation e;
  e.intention_event_id = intention_id;
  e.tenant_id = std::string(tenant_id);
  e.state = state;
  // Looks at the start of the window only, so it stays true after expiry. Both bounds are
  // inclusive: with a window of 100 to 200, times 100 and 200 are inside, 99 is too early and 201
  // is expired.
  e.temporal_cue_satisfied = !cue.not_before || now >= *cue.not_before;
  e.contextual_cue_satisfied = context_cue_met(cue, context_tags);
  e.expired = cue.expires_at && now > *cue.expires_at;
  e.context_event_id = context_event_id;
  const bool pending = state == ProspectiveState::Pending;
  // Each of the four conditions has its own reason below. A further condition needs one too, or an
  // ineligible evaluation could carry no reason. A claimed intention past its window gets
  // cue_window_expired, then intention_not_pending.
  e.eligible = e.temporal_cue_satisfied && e.contextual_cue_satisfied && !e.expired && pending;
  if (!e.temporal_cue_satisfied) e.reasons.emplace_back(kReasonNotBeforeNotReached);
  if (!e.contextual_cue_satisfied) e.reasons.emplace_back(kReasonContextCueNotSatisfied);
  if (e.expired) e.reasons.emplace_back(kReasonCueWindowExpired);
  if (!pending) e.reasons.emplace_back(kReasonIntentionNotPending);
  return e;
}

Result<ProspectiveEvaluation> evaluate_prospective(StorageEngine& engine,
                                                   const EventId& intention_id,
                                                   std::string_view tenant_id,
                                                   const std::optional<EventId>& context_event_id) {
  const HybridTimestamp now = engine.clock()->now();
  return evaluate_prospective_at(engine, intention_id, tenant_id, now, context_event_id);
}

Result<std::vector<ProspectiveEvaluation>> list_eligible_prospective(
    StorageEngine& engine, std::string_view tenant_id, HybridTimestamp now,
    const std::optional<EventId>& context_event_id, std::uint64_t limit) {
  struct Kept {
    HybridTimestamp timestamp;
    ProspectiveEvaluation evaluation;
  };
  std::vector<Kept> kept;
  // The scan is not bounded by the caller's limit, because that limit counts eligible intentions,
  // and these are known only after evaluation and sorting.
  const std::vector<CausalRecord> records =
      engine.scan(tenant_id, std::nullopt, std::nullopt, std::numeric_limits<std::size_t>::max());
  for (const CausalRecord& record : records) {
    HV_TRY_ASSIGN(const std::optional<EpistemicEnvelope> envelope, record.epistemic_envelope());
    // Transition records carry the same source, so the kind is what separates an intention from
    // the records of its moves.
    if (!envelope || envelope->source != kProspectiveSource || envelope->kind != MemoryKind::Task) {
      continue;
    }
    // An intention deleted since the scan is left out, as a later scan
    // would leave it out.
    HV_TRY_ASSIGN(std::optional<ProspectiveEvaluation> evaluation,
                  unless_deleted_since_listed(
                      engine, record.event_id, tenant_id,
                      evaluate_prospective_at(engine, record.event_id, tenant_id, now,
                                              context_event_id)));
    if (evaluation && evaluation->eligible) {
      // The record's timestamp is kept beside the evaluation, which has no such field, because the
      // sort below needs it.
      kept.push_back(Kept{record.timestamp, std::move(*evaluation)});
    }
  }
  // The event id breaks ties between equal timestamps, so the order, and with it the cut at the
  // limit, does not depend on scan order.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return std::tie(a.timestamp, a.evaluation.intention_event_id) <
           std::tie(b.timestamp, b.evaluation.intention_event_id);
  });
  std::vector<ProspectiveEvaluation> out;
  // The minimum is taken in 64 bits before the cast, so a huge limit is not truncated. A limit of
  // 10 with 3 kept gives 3; a limit of 0 gives an empty list, though the evaluations have run and
  // their errors still count.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit, kept.size()));
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(kept[i].evaluation));
  return out;
}

}  // namespace halvane
