/*
 * Answers questions about a record's lifecycle from stored records and the causal graph: its
 * retention state, its successors, the head of its chain, the dissent against that chain and its
 * visibility at a time. Graph effects enter through effects_of_scoped, which keeps those live for
 * the tenant; the callers read each effect again and let its epistemic envelope decide what it
 * means. authoritative_successors feeds both the head walk and the visibility test, and the
 * finished chain then goes to dissent_for_chain. Records may be deleted between two reads, so
 * liveness is tested again after each lookup.
 */
#include "engine/lifecycle.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <unordered_set>

#include "engine/engine_internal.h"

namespace halvane {

namespace {

// Indexed by the numeric value of RetentionState, so the order must match the enum: a new state
// needs its name at the same position, and the array size raised.
constexpr std::array<std::string_view, 4> kRetentionNames{"active", "suppressed", "quarantined",
                                                          "retired"};

// A missing record, another tenant's record and a tombstoned one all give the same false, so
// callers cannot tell them apart.
bool live_for(const std::optional<CausalRecord>& r, std::string_view tenant_id) {
  return r && r->tenant_id.view() == tenant_id && !r->deleted_at;
}

// std::unique drops only adjacent repeats, so the sort has to come first.
void sort_unique(std::vector<EventId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

std::string_view retention_state_name(RetentionState s) {
  // No range check: the value must be one of the four enumerators, or the index runs past the
  // array.
  return kRetentionNames[static_cast<std::size_t>(s)];
}

std::optional<RetentionState> parse_retention_state(std::string_view name) {
  for (std::size_t i = 0; i < kRetentionNames.size(); ++i) {
    // The position found is the enum value: "quarantined" matches at index 2 and gives
    // Quarantined, while "Quarantined" matches nothing.
    if (kRetentionNames[i] == name) return static_cast<RetentionState>(i);
  }
  return std::nullopt;
}

bool is_authoritative_relationship(RelationshipKind kind) {
  return kind == RelationshipKind::Supersedes || kind == RelationshipKind::Corrects ||
         kind == RelationshipKind::CurrentHead;
}

int compare_copy_marks(const CausalRecord& a, const CausalRecord& b) {
  return compare_copy_marks(a.deleted_at, a.superseded_by.has_value(), b.deleted_at,
                            b.superseded_by.has_value());
}

int compare_copy_marks(const std::optional<HybridTimestamp>& a_deleted_at, bool a_superseded,
                       const std::optional<HybridTimestamp>& b_deleted_at, bool b_superseded) {
  // Deletion is compared before supersession: a tombstoned copy without a successor is newer than
  // an undeleted copy that has one.
  if (a_deleted_at.has_value() != b_deleted_at.has_value()) return a_deleted_at ? 1 : -1;
  // The earlier tombstone wins: deleted at 100 against deleted at 200 returns 1, so `a` is the
  // newer copy.
  if (a_deleted_at && *a_deleted_at != *b_deleted_at) return *a_deleted_at < *b_deleted_at ? 1 : -1;
  if (a_superseded != b_superseded) return a_superseded ? 1 : -1;
  return 0;
}

// ---------------------------------------------------------------------------
// Scoped effects and retention state

std::vector<EventId> StorageEngine::effects_of_scoped(const EventId& id, std::string_view tenant_id) {
  // The starting record must itself be live for the tenant; otherwise the result is empty, just as
  // for a record without effects.
  if (!live_for(get(id), tenant_id)) return {};
  std::vector<EventId> out;
  for (const EventId& effect : dag_->effects_of(id)) {
    if (live_for(get(effect), tenant_id)) out.push_back(effect);
  }
  return out;
}

bool retention_payload_targets(const JsonValue& payload, const EventId& id) {
  const JsonValue* target = payload.find(kRetentionTargetMember);
  if (target == nullptr || !target->is_string()) return true;
  // Parsed ids are compared, not text, so different spellings of one id match. A string that does
  // not parse gives false, unlike a missing or non-string target, which gives true.
  auto parsed = EventId::parse(*target->as_string());
  return parsed && *parsed == id;
}

Result<RetentionState> StorageEngine::retention_state(const EventId& id, std::string_view tenant_id) {
  if (!live_for(get(id), tenant_id)) return unexpected(OrviError::event_not_found(id));
  struct Candidate {
    HybridTimestamp timestamp;
    EventId event_id;
    RetentionState state;
  };
  std::optional<Candidate> newest;
  for (const EventId& effect_id : effects_of_scoped(id, tenant_id)) {
    std::optional<CausalRecord> effect = get(effect_id);
    if (!live_for(effect, tenant_id)) continue;
    // An envelope that cannot be read ends the call with its error, whereas a record without one
    // is merely skipped.
    HV_TRY_ASSIGN(std::optional<EpistemicEnvelope> envelope, effect->epistemic_envelope());
    if (!envelope || envelope->source != kRetentionLifecycleSource) continue;
    const JsonValue* member = effect->payload.find(kRetentionStateMember);
    if (member == nullptr || !member->is_string()) continue;
    // A transition is also an effect of its evidence records; it decides only
    // the state of the record it names as its target.
    if (!retention_payload_targets(effect->payload, id)) continue;
    const std::optional<RetentionState> state = parse_retention_state(*member->as_string());
    // An unknown state name is passed over, so an older transition with a known name can still
    // decide.
    if (!state) continue;
    const Candidate c{effect->timestamp, effect->event_id, *state};
    // The latest timestamp wins and the larger event id breaks a tie, so the answer does not
    // depend on the order of the effects. With suppressed at 10 and active at 20, the state is
    // Active.
    if (!newest || std::tie(c.timestamp, c.event_id) > std::tie(newest->timestamp, newest->event_id)) {
      newest = c;
    }
  }
  return newest ? newest->state : RetentionState::Active;
}

// ---------------------------------------------------------------------------
// Supersession

Result<std::vector<EventId>> StorageEngine::authoritative_successors(const CausalRecord& record,
                                                                     std::string_view tenant_id) {
  std::vector<EventId> successors;
  for (const EventId& effect_id : effects_of_scoped(record.event_id, tenant_id)) {
    std::optional<CausalRecord> effect = get(effect_id);
    // Deleted since the lookup: left out, as a later lookup leaves it out.
    if (!live_for(effect, tenant_id)) continue;
    HV_TRY_ASSIGN(std::optional<EpistemicEnvelope> envelope, effect->epistemic_envelope());
    if (!envelope) continue;
    // Being a causal effect is not enough: the envelope must name this very record as target, with
    // an authoritative kind.
    const bool succeeds =
        std::any_of(envelope->relationships.begin(), envelope->relationships.end(),
                    [&](const MemoryRelationship& rel) {
                      return rel.target == record.event_id && is_authoritative_relationship(rel.kind);
                    });
    if (succeeds &&
        std::find(successors.begin(), successors.end(), effect_id) == successors.end()) {
      successors.push_back(effect_id);
    }
  }
  return successors;
}

Result<std::vector<EventId>> StorageEngine::dissent_for_chain(const std::vector<EventId>& chain,
                                                              std::string_view tenant_id) {
  std::vector<EventId> dissent;
  for (const EventId& member : chain) {
    for (const EventId& effect_id : effects_of_scoped(member, tenant_id)) {
      std::optional<CausalRecord> effect = get(effect_id);
      if (!live_for(effect, tenant_id)) continue;  // deleted since the lookup
      HV_TRY_ASSIGN(std::optional<EpistemicEnvelope> envelope, effect->epistemic_envelope());
      if (!envelope) continue;
      const bool contradicts =
          std::any_of(envelope->relationships.begin(), envelope->relationships.end(),
                      [&](const MemoryRelationship& rel) {
                        return rel.target == member && rel.kind == RelationshipKind::Contradicts;
                      });
      if (contradicts) dissent.push_back(effect_id);
    }
  }
  // One record can contradict several chain members and is then collected once for each.
  sort_unique(dissent);
  return dissent;
}

Result<CurrentHeadResolution> StorageEngine::resolve_current_head(const EventId& event_id,
                                                                  const TenantId& tenant_id) {
  CurrentHeadResolution res;
  res.tenant_id = tenant_id;
  res.requested = event_id;
  std::unordered_set<EventId> visited;
  EventId current = event_id;
  std::optional<CausalRecord> head;
  // The chain member whose live effects named `current` as its successor,
  // when they did.
  std::optional<EventId> named_by_effect_of;
  for (;;) {
    // Coming back to an id still in the set means the links loop, so the walk fails instead of
    // running on.
    if (!visited.insert(current).second) {
      return unexpected(
          OrviError::input_validation("authority cycle detected at " + current.to_string()));
    }
    std::optional<CausalRecord> rec = get(current);
    if (!live_for(rec, tenant_id.view())) {
      // Reached when the requested record is not live, or when only superseded_by led here. That
      // link is stored in the predecessor, so walking again would arrive at the same id.
      if (!named_by_effect_of) return unexpected(OrviError::event_not_found(current));
      // Deleted since its predecessor's effects listed it: walk on from the
      // predecessor again, whose effects now leave it out.
      visited.erase(current);
      // The predecessor is about to be visited again: left in `visited` it would be reported as a
      // cycle, and left in the chain it would appear twice. With chain [A, B] and C deleted, the
      // chain returns to [A] and the walk resumes at B.
      visited.erase(*named_by_effect_of);
      res.chain.pop_back();
      current = *named_by_effect_of;
      // If the predecessor has been deleted too, the walk ends with event_not_found rather than
      // stepping back further.
      named_by_effect_of.reset();
      continue;
    }
    res.chain.push_back(current);

    HV_TRY_ASSIGN(std::vector<EventId> successors, authoritative_successors(*rec, tenant_id.view()));
    // Copied before superseded_by is added, so that the end of the loop can tell which source
    // named the next record.
    const std::vector<EventId> listed_by_effects = successors;
    // A successor named by both sources is added once; twice would look like a conflict.
    if (rec->superseded_by &&
        std::find(successors.begin(), successors.end(), *rec->superseded_by) == successors.end()) {
      successors.push_back(*rec->superseded_by);
    }
    if (successors.size() >= 2) sort_unique(successors);

    if (successors.empty()) {
      head = std::move(rec);
      break;
    }
    if (successors.size() >= 2) return unexpected(OrviError::WriteConflict{current});
    // The chain holds one record more than the links followed: 1025 records are 1024 links and
    // pass if the last is the head, but one further successor fails.
    if (res.chain.size() > kMaxSuccessorLinks) {
      return unexpected(OrviError::CausalDepthExceeded{kMaxSuccessorLinks + 1, kMaxSuccessorLinks});
    }
    current = successors.front();
    named_by_effect_of.reset();
    if (std::find(listed_by_effects.begin(), listed_by_effects.end(), current) !=
        listed_by_effects.end()) {
      named_by_effect_of = rec->event_id;
    }
  }
  res.current_head = current;

  // The predecessor is often a causal parent of the head as well; being on the chain, it is not
  // listed as evidence.
  for (const EventId& parent : head->caused_by) {
    if (std::find(res.chain.begin(), res.chain.end(), parent) == res.chain.end()) {
      res.supporting_evidence.push_back(parent);
    }
  }
  HV_TRY_ASSIGN(res.dissent, dissent_for_chain(res.chain, tenant_id.view()));
  return res;
}

// ---------------------------------------------------------------------------
// Visibility at a time

bool StorageEngine::tv_visible(const CausalRecord& record, HybridTimestamp at, bool event_time_test) {
  if (event_time_test && record.timestamp > at) return false;
  if (record.superseded_by) {
    std::optional<CausalRecord> successor = get(*record.superseded_by);
    // A successor that takes effect exactly at `at` already hides the record: with a successor at
    // 20, it shows at 19 but not at 20. A superseded_by whose record cannot be found hides it too.
    if (!successor || !(successor->timestamp > at)) return false;
  }
  auto successors = authoritative_successors(record, record.tenant_id.view());
  // When the successors cannot be determined, the record counts as not visible.
  if (!successors) return false;
  for (const EventId& id : *successors) {
    std::optional<CausalRecord> s = get(id);
    // Unlike a missing superseded_by record, an effect that has gone or been deleted since the
    // lookup does not hide the record.
    if (!s || s->tenant_id != record.tenant_id || s->deleted_at) continue;
    if (!(s->timestamp > at)) return false;
  }
  return true;
}

}  // namespace halvane
