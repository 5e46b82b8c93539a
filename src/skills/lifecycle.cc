/*
 * Runs the life cycle of a skill from one constant table of permitted moves. Lookup, the list of
 * available actions and apply_transition all rest on that table, so a rule is changed there and
 * not in the functions. apply_transition changes nothing it is given: it returns an updated copy
 * of the entry, a record of the move and, for a supersession, a side record, and keeping them is
 * up to the caller. The rest reads and writes transition records, parses names and builds tags.
 */
#include "skills/lifecycle.h"

namespace halvane {

namespace {

using namespace skill_json;
using A = TransitionAction;
using S = LifecycleState;

// No two rows may share `from` and `action`: transition_target returns the first match, so a
// second row would never be reached.
struct Transition {
  S from;
  A action;
  S to;
};

// The complete table; every pair not listed is refused. Grouped by source
// state so that each state's allowed actions are a contiguous run.
constexpr std::array<Transition, 9> kTable{{
    {S::Proposed, A::Submit, S::PendingApproval},
    {S::Proposed, A::Supersede, S::Superseded},
    {S::PendingApproval, A::Approve, S::Approved},
    {S::PendingApproval, A::Reject, S::Rejected},
    {S::PendingApproval, A::Supersede, S::Superseded},
    {S::Approved, A::Activate, S::Active},
    {S::Approved, A::Supersede, S::Superseded},
    {S::Active, A::Deprecate, S::Deprecated},
    {S::Deprecated, A::Retire, S::Retired},
}};

// Repeats the action column of kTable, because available_actions returns a span, and a span needs
// actions lying side by side rather than spread over Transition rows.
constexpr std::array<A, 9> kActionsByState{A::Submit,   A::Supersede, A::Approve,
                                           A::Reject,   A::Supersede, A::Activate,
                                           A::Supersede, A::Deprecate, A::Retire};
// Compares the two lists position by position at compile time, so a row added or moved in only one
// of them stops the build. The grouping by source state is a separate rule that this does not
// test.
static_assert(
    [] {
      for (std::size_t i = 0; i < kTable.size(); ++i)
        if (kTable[i].action != kActionsByState[i]) return false;
      return true;
    }(),
    "kActionsByState must list the table's actions in table order");

constexpr std::array<std::string_view, 9> kRecordFields{
    "skill_id", "from_state", "to_state", "action", "actor",
    "ts",       "reason",     "proposal_eid", "superseded_by_eid"};
constexpr JsonStructSpec kRecordSpec{"struct TransitionRecord",
                                     "struct TransitionRecord with 9 elements", kRecordFields, 6};
// Covers skill_id through ts; reason, proposal_eid and superseded_by_eid may be absent.
constexpr std::array<std::size_t, 6> kRecordRequired{0, 1, 2, 3, 4, 5};

}  // namespace

JsonResult<TransitionRecord> read_transition_record(const JsonValue& v) {
  TransitionRecord r;
  std::vector<bool> seen;
  // Both states and the action are taken as stored; the transition table is not consulted when a
  // record is read.
  auto field = [&](std::size_t i, const JsonValue& f) -> JsonResult<void> {
    switch (i) {
      case 0: { HV_TRY_ASSIGN(r.skill_id, text(f)); break; }
      case 1: { HV_TRY_ASSIGN(r.from_state, member<LifecycleState>(f)); break; }
      case 2: { HV_TRY_ASSIGN(r.to_state, member<LifecycleState>(f)); break; }
      case 3: { HV_TRY_ASSIGN(r.action, member<TransitionAction>(f)); break; }
      case 4: { HV_TRY_ASSIGN(r.actor, text(f)); break; }
      case 5: { HV_TRY_ASSIGN(r.ts, date_time(f)); break; }
      case 6: { HV_TRY_ASSIGN(r.reason, opt_text(f)); break; }
      case 7: { HV_TRY_ASSIGN(r.proposal_eid, opt_text(f)); break; }
      case 8: { HV_TRY_ASSIGN(r.superseded_by_eid, opt_text(f)); break; }
    }
    return {};
  };
  HV_TRY(json_read_struct_value(v, kRecordSpec, seen, field));
  HV_TRY(check_required(kRecordSpec, seen, kRecordRequired));
  return r;
}

JsonValue to_json_value(const TransitionRecord& r) {
  JsonObject o;
  o.insert_or_assign("skill_id", JsonValue(r.skill_id));
  o.insert_or_assign("from_state", member_value(r.from_state));
  o.insert_or_assign("to_state", member_value(r.to_state));
  o.insert_or_assign("action", member_value(r.action));
  o.insert_or_assign("actor", JsonValue(r.actor));
  o.insert_or_assign("ts", date_time_value(r.ts));
  // An empty optional leaves no key, which the reader turns back into none.
  if (r.reason) o.insert_or_assign("reason", JsonValue(*r.reason));
  if (r.proposal_eid) o.insert_or_assign("proposal_eid", JsonValue(*r.proposal_eid));
  if (r.superseded_by_eid) o.insert_or_assign("superseded_by_eid", JsonValue(*r.superseded_by_eid));
  return JsonValue(std::move(o));
}

std::string LifecycleError::message() const {
  std::string m = "cannot ";
  m += text_name(action);
  m += " skill ";
  m += debug_quote(skill_id);
  m += " from state ";
  m += text_name(from_state);
  m += ": no transition defined";
  return m;
}

Expected<TransitionAction, std::string> parse_transition_action(std::string_view text) {
  if (auto a = enum_from_name<TransitionAction>(text)) return *a;
  // The valid names are spelled out by hand, so a new action has to be added to this text as well.
  return unexpected("unknown TransitionAction " + debug_quote(text) +
                    " \u2014 valid: submit/approve/reject/activate/deprecate/retire/supersede");
}

Expected<LifecycleState, std::string> parse_lifecycle_state(std::string_view text) {
  if (auto s = enum_from_name<LifecycleState>(text)) return *s;
  return unexpected("unknown LifecycleState " + debug_quote(text));
}

std::optional<LifecycleState> transition_target(LifecycleState from, TransitionAction action) {
  for (const Transition& t : kTable) {
    if (t.from == from && t.action == action) return t.to;
  }
  return std::nullopt;
}

std::span<const TransitionAction> available_actions(LifecycleState state) {
  // The table size stands for "no row found yet". For PendingApproval the matching rows are 2, 3
  // and 4, so begin is 2 and end is 5, and the result is the three actions approve, reject and
  // supersede. If a state's rows were not adjacent, the span would also take in the actions
  // between them.
  std::size_t begin = kTable.size();
  std::size_t end = kTable.size();
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i].from != state) continue;
    if (begin == kTable.size()) begin = i;
    end = i + 1;
  }
  // Rejected, Superseded and Retired have no rows, so they are final and yield an empty span.
  // Other results point into a constant with static storage and stay valid for the whole run.
  if (begin == kTable.size()) return {};
  return std::span<const TransitionAction>(kActionsByState).subspan(begin, end - begin);
}

Expected<TransitionOutcome, LifecycleError> apply_transition(const SkillRegistryEntry& entry,
                                                             TransitionAction action,
                                                             const TransitionArgs& args,
                                                             const DateTime& now) {
  const std::optional<LifecycleState> target = transition_target(entry.state, action);
  // Refused before anything is copied, so the caller gets either a complete outcome or an error
  // naming the action, the skill and its present state.
  if (!target) return unexpected(LifecycleError{action, entry.skill_id, entry.state});

  TransitionOutcome out{entry, {}, std::nullopt};
  // Only an entry with an active event has a version to put into the history; without one the
  // skill is still deprecated, but previous_versions stays as it was. The active fields themselves
  // are not cleared.
  if (action == TransitionAction::Deprecate && entry.active_event_id) {
    PreviousVersion p;
    p.event_id = *entry.active_event_id;
    p.version = entry.active_version.value_or(0.0);
    p.deprecated_at = now;
    p.deprecation_reason = args.reason;
    out.entry.previous_versions.push_back(std::move(p));
  }
  if (action == TransitionAction::Supersede) {
    // A skill can be superseded before it has an active event, hence the empty string as fallback.
    // The default reason goes only into this side record; the transition record keeps the reason
    // empty.
    out.supersede = SupersedeRecord{entry.active_event_id.value_or(std::string()), now,
                                    args.superseded_by_eid,
                                    args.reason.value_or("no reason provided")};
  }
  out.entry.state = *target;
  // The same `now` stamps the entry, the record and any history or supersede item, so their times
  // agree exactly.
  out.entry.last_modified = now;

  out.record.skill_id = entry.skill_id;
  // Taken from the input entry, since the copy in `out` already holds the target state.
  out.record.from_state = entry.state;
  out.record.to_state = *target;
  out.record.action = action;
  out.record.actor = args.actor;
  out.record.ts = now;
  out.record.reason = args.reason;
  out.record.proposal_eid = args.proposal_eid;
  out.record.superseded_by_eid = args.superseded_by_eid;
  return out;
}

std::vector<std::string> transition_tags(const TransitionRecord& r) {
  // The first two tags are the same for every record; the others join a fixed prefix to a value of
  // this record. The source state is not among them.
  return {
      "lifecycle_transition",
      "v1.5-REG6",
      "skill:" + r.skill_id,
      "action:" + std::string(text_name(r.action)),
      "to_state:" + std::string(text_name(r.to_state)),
      "actor:" + r.actor,
  };
}

}  // namespace halvane
