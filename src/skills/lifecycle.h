// The lifecycle of a registry skill: a fixed state machine of transitions,
// the record that documents each applied transition, and the tags under
// which a caller files that record as an event.
//
//   proposed         --submit-->    pending_approval
//   pending_approval --approve-->   approved
//   pending_approval --reject-->    rejected
//   approved         --activate-->  active
//   active           --deprecate--> deprecated   (earlier version kept)
//   deprecated       --retire-->    retired
//   proposed, pending_approval, approved --supersede--> superseded
//
// retired, rejected and superseded are terminal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "skills/entry.h"
#include "skills/types.h"

namespace halvane {

enum class TransitionAction : std::uint8_t {
  Submit,
  Approve,
  Reject,
  Activate,
  Deprecate,
  Retire,
  Supersede
};

template <>
struct EnumTraits<TransitionAction> {
  static constexpr std::array<std::string_view, 7> names{
      "submit", "approve", "reject", "activate", "deprecate", "retire", "supersede"};
};

// The event step names of the registry.
inline constexpr std::string_view kSkillRegistryStep = "skill_registry";
inline constexpr std::string_view kLifecycleTransitionStep = "lifecycle_transition";

// The record of one applied transition.
struct TransitionRecord {
  std::string skill_id;
  LifecycleState from_state = LifecycleState::Proposed;
  LifecycleState to_state = LifecycleState::Proposed;
  TransitionAction action = TransitionAction::Submit;
  std::string actor;
  DateTime ts;
  std::optional<std::string> reason;
  std::optional<std::string> proposal_eid;
  std::optional<std::string> superseded_by_eid;
};

JsonResult<TransitionRecord> read_transition_record(const JsonValue& v);
JsonValue to_json_value(const TransitionRecord& r);

// A refused transition: no (state, action) pair in the table.
struct LifecycleError {
  TransitionAction action;
  std::string skill_id;
  LifecycleState from_state;

  // "cannot activate skill \"s-1\" from state proposed: no transition defined"
  std::string message() const;
};

// Exact, case-sensitive names; the error is the message
// "unknown TransitionAction \"x\" — valid: submit/approve/..." /
// "unknown LifecycleState \"x\"" (the text debug-quoted).
Expected<TransitionAction, std::string> parse_transition_action(std::string_view text);
Expected<LifecycleState, std::string> parse_lifecycle_state(std::string_view text);

// The target state of (state, action), or nothing when the pair is refused.
std::optional<LifecycleState> transition_target(LifecycleState from, TransitionAction action);
// The actions allowed from a state, in table order (empty for terminal states).
std::span<const TransitionAction> available_actions(LifecycleState state);

// The optional texts a caller attaches to a transition.
struct TransitionArgs {
  std::string actor;
  std::optional<std::string> reason;
  std::optional<std::string> proposal_eid;
  std::optional<std::string> superseded_by_eid;
};

struct TransitionOutcome {
  SkillRegistryEntry entry;                 // state and last_modified changed
  TransitionRecord record;
  std::optional<SupersedeRecord> supersede;  // for a supersede transition only
};

// Applies one transition at the instant `now` (used for every time written):
// deprecate keeps the active version among the previous versions (when the
// entry has an active event id); supersede builds the side record. Nothing
// else of the entry changes.
Expected<TransitionOutcome, LifecycleError> apply_transition(const SkillRegistryEntry& entry,
                                                             TransitionAction action,
                                                             const TransitionArgs& args,
                                                             const DateTime& now);

// The six tags of a transition record: "lifecycle_transition", "v1.5-REG6",
// "skill:<id>", "action:<action>", "to_state:<state>", "actor:<actor>".
std::vector<std::string> transition_tags(const TransitionRecord& r);

}  // namespace halvane
