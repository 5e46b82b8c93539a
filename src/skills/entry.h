// The records of the skill registry: one entry per skill with its earlier
// versions, and the side record of a supersession. The registry itself is
// held by the caller; these are plain values read from and written to JSON.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "skills/types.h"

namespace halvane {

// One earlier version of a skill, appended when the skill is deprecated.
struct PreviousVersion {
  std::string event_id;
  double version = 0.0;
  DateTime deprecated_at;
  std::optional<std::string> deprecation_reason;
  std::optional<std::string> superseded_by;
};

// One skill of the registry. A dict without "tier", "cognitive_layer" or
// "state" reads as hypothesis, expert_skills and active.
struct SkillRegistryEntry {
  std::string skill_id;
  std::optional<std::string> active_event_id;
  std::optional<double> active_version;
  SkillTier tier = SkillTier::Hypothesis;
  CognitiveLayer cognitive_layer = CognitiveLayer::ExpertSkills;
  std::vector<std::string> parent_layer_skills;
  std::optional<std::string> rule_id;
  std::optional<std::string> category;
  std::optional<DateTime> graduated_at;
  DateTime last_modified;
  LifecycleState state = LifecycleState::Active;
  std::vector<PreviousVersion> previous_versions;
  std::map<std::string, std::string> research_references;
  std::optional<double> maturity_score;
  std::optional<std::string> description;
  std::optional<std::string> cohort_id;
};

// The side record of a supersede transition (written only).
struct SupersedeRecord {
  std::string superseded_event_id;
  DateTime superseded_at;
  std::optional<std::string> superseded_by;
  std::string reason;
};

// Readers: an object by key (unknown keys ignored, absent optional fields
// none, absent defaulted fields their default, null only for optional
// fields) or an array by position in declaration order. The error is the
// reader's message ("missing field `skill_id`", "invalid length 2, expected
// struct PreviousVersion with 5 elements", ...).
JsonResult<PreviousVersion> read_previous_version(const JsonValue& v);
JsonResult<SkillRegistryEntry> read_skill_registry_entry(const JsonValue& v);

// Writers: key-sorted objects; optional fields holding nothing are left out.
JsonValue to_json_value(const PreviousVersion& p);
JsonValue to_json_value(const SkillRegistryEntry& e);
JsonValue to_json_value(const SupersedeRecord& s);

}  // namespace halvane
