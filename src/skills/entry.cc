/*
 * Converts registry records between JSON and plain structs. Each reader hands a field table and a
 * callback to json_read_struct_value; the callback receives a field's index and value and stores
 * the value in the matching member, and check_required then tests which fields were seen. The
 * writers go the other way and leave out empty optionals, which the readers take as none. Names,
 * switch cases and required indexes all depend on the same field order.
 */
#include "skills/entry.h"

#include <array>
#include <string_view>

namespace halvane {

namespace {

using namespace skill_json;

// Positions in this list are the case labels in read_previous_version and the numbers in
// kPreviousVersionRequired, so a name inserted in the middle shifts both.
constexpr std::array<std::string_view, 5> kPreviousVersionFields{
    "event_id", "version", "deprecated_at", "deprecation_reason", "superseded_by"};
constexpr JsonStructSpec kPreviousVersionSpec{
    "struct PreviousVersion", "struct PreviousVersion with 5 elements", kPreviousVersionFields, 3};
// These are event_id, version and deprecated_at; the two remaining fields are optional in the
// struct as well.
constexpr std::array<std::size_t, 3> kPreviousVersionRequired{0, 1, 2};

constexpr std::array<std::string_view, 16> kEntryFields{
    "skill_id",        "active_event_id",     "active_version", "tier",
    "cognitive_layer", "parent_layer_skills", "rule_id",        "category",
    "graduated_at",    "last_modified",       "state",          "previous_versions",
    "research_references", "maturity_score",  "description",    "cohort_id"};
constexpr JsonStructSpec kEntrySpec{"struct SkillRegistryEntry",
                                    "struct SkillRegistryEntry with 16 elements", kEntryFields, 10};
// Only skill_id (0) and last_modified (9) must be present. The other members keep their
// initializers from SkillRegistryEntry when the key is absent.
constexpr std::array<std::size_t, 2> kEntryRequired{0, 9};

// Stores the optional value under `key` when it holds one.
template <class T, class F>
void put_opt(JsonObject& o, const char* key, const std::optional<T>& v, F&& to_value) {
  // The test is whether a value is held, not what it is: a held 0.0 or empty string is written,
  // while an empty optional leaves no key.
  if (v) o.insert_or_assign(key, to_value(*v));
}
// Gives put_opt something to call for strings, since a constructor cannot be passed as a function.
JsonValue text_value(const std::string& s) { return JsonValue(s); }

}  // namespace

JsonResult<PreviousVersion> read_previous_version(const JsonValue& v) {
  PreviousVersion p;
  std::vector<bool> seen;
  // The callback writes into `p` through its captured reference. A value that cannot be converted
  // ends the read with an error, so a half-filled record is not returned.
  HV_TRY(json_read_struct_value(v, kPreviousVersionSpec, seen,
                                [&](std::size_t i, const JsonValue& f) -> JsonResult<void> {
                                  switch (i) {
                                    case 0: { HV_TRY_ASSIGN(p.event_id, text(f)); break; }
                                    case 1: { HV_TRY_ASSIGN(p.version, number(f)); break; }
                                    case 2: { HV_TRY_ASSIGN(p.deprecated_at, date_time(f)); break; }
                                    case 3: { HV_TRY_ASSIGN(p.deprecation_reason, opt_text(f)); break; }
                                    case 4: { HV_TRY_ASSIGN(p.superseded_by, opt_text(f)); break; }
                                  }
                                  return {};
                                }));
  // Has to follow the read, which is what fills `seen`.
  HV_TRY(check_required(kPreviousVersionSpec, seen, kPreviousVersionRequired));
  return p;
}

JsonResult<SkillRegistryEntry> read_skill_registry_entry(const JsonValue& v) {
  SkillRegistryEntry e;
  std::vector<bool> seen;
  // The case numbers are positions in kEntryFields, for example 3 for "tier" and 11 for
  // "previous_versions". A new field needs its name there, a case here and a line in the writer;
  // without the case its value would be accepted and dropped.
  auto field = [&](std::size_t i, const JsonValue& f) -> JsonResult<void> {
    switch (i) {
      case 0: { HV_TRY_ASSIGN(e.skill_id, text(f)); break; }
      case 1: { HV_TRY_ASSIGN(e.active_event_id, opt_text(f)); break; }
      case 2: { HV_TRY_ASSIGN(e.active_version, opt_number(f)); break; }
      case 3: { HV_TRY_ASSIGN(e.tier, member<SkillTier>(f)); break; }
      case 4: { HV_TRY_ASSIGN(e.cognitive_layer, member<CognitiveLayer>(f)); break; }
      case 5: { HV_TRY_ASSIGN(e.parent_layer_skills, text_list(f)); break; }
      case 6: { HV_TRY_ASSIGN(e.rule_id, opt_text(f)); break; }
      case 7: { HV_TRY_ASSIGN(e.category, opt_text(f)); break; }
      case 8: { HV_TRY_ASSIGN(e.graduated_at, opt_date_time(f)); break; }
      case 9: { HV_TRY_ASSIGN(e.last_modified, date_time(f)); break; }
      case 10: { HV_TRY_ASSIGN(e.state, member<LifecycleState>(f)); break; }
      case 11: {
        const JsonArray* a = f.as_array();
        // A value that is not an array is refused here, before the loop dereferences the pointer.
        if (a == nullptr) {
          return unexpected(JsonError{json_msg_invalid_type(json_describe(f), "a sequence")});
        }
        e.previous_versions.clear();
        e.previous_versions.reserve(a->size());
        for (const JsonValue& item : *a) {
          // Each element passes through the full reader with its own required fields, so one bad
          // version fails the whole entry. The order of the array is kept.
          HV_TRY_ASSIGN(PreviousVersion p, read_previous_version(item));
          e.previous_versions.push_back(std::move(p));
        }
        break;
      }
      case 12: { HV_TRY_ASSIGN(e.research_references, text_map(f)); break; }
      case 13: { HV_TRY_ASSIGN(e.maturity_score, opt_number(f)); break; }
      case 14: { HV_TRY_ASSIGN(e.description, opt_text(f)); break; }
      case 15: { HV_TRY_ASSIGN(e.cohort_id, opt_text(f)); break; }
    }
    return {};
  };
  HV_TRY(json_read_struct_value(v, kEntrySpec, seen, field));
  HV_TRY(check_required(kEntrySpec, seen, kEntryRequired));
  return e;
}

JsonValue to_json_value(const PreviousVersion& p) {
  JsonObject o;
  o.insert_or_assign("event_id", JsonValue(p.event_id));
  o.insert_or_assign("version", number_value(p.version));
  o.insert_or_assign("deprecated_at", date_time_value(p.deprecated_at));
  put_opt(o, "deprecation_reason", p.deprecation_reason, text_value);
  put_opt(o, "superseded_by", p.superseded_by, text_value);
  return JsonValue(std::move(o));
}

JsonValue to_json_value(const SkillRegistryEntry& e) {
  JsonObject o;
  // The sequence of these calls does not shape the output, because the object is sorted by key.
  // The names must equal those in kEntryFields, or the reader would not find the values again.
  o.insert_or_assign("skill_id", JsonValue(e.skill_id));
  put_opt(o, "active_event_id", e.active_event_id, text_value);
  put_opt(o, "active_version", e.active_version, number_value);
  o.insert_or_assign("tier", member_value(e.tier));
  o.insert_or_assign("cognitive_layer", member_value(e.cognitive_layer));
  o.insert_or_assign("parent_layer_skills", text_list_value(e.parent_layer_skills));
  put_opt(o, "rule_id", e.rule_id, text_value);
  put_opt(o, "category", e.category, text_value);
  put_opt(o, "graduated_at", e.graduated_at, date_time_value);
  o.insert_or_assign("last_modified", date_time_value(e.last_modified));
  o.insert_or_assign("state", member_value(e.state));
  // Built even when there are no earlier versions, so the key is then written with an empty array,
  // unlike the optional fields, which disappear.
  JsonArray versions;
  versions.reserve(e.previous_versions.size());
  for (const PreviousVersion& p : e.previous_versions) versions.push_back(to_json_value(p));
  o.insert_or_assign("previous_versions", JsonValue(std::move(versions)));
  o.insert_or_assign("research_references", text_map_value(e.research_references));
  put_opt(o, "maturity_score", e.maturity_score, number_value);
  put_opt(o, "description", e.description, text_value);
  put_opt(o, "cohort_id", e.cohort_id, text_value);
  return JsonValue(std::move(o));
}

JsonValue to_json_value(const SupersedeRecord& s) {
  JsonObject o;
  // Written even when empty: apply_transition stores an empty string here for an entry that has no
  // active event.
  o.insert_or_assign("superseded_event_id", JsonValue(s.superseded_event_id));
  o.insert_or_assign("superseded_at", date_time_value(s.superseded_at));
  put_opt(o, "superseded_by", s.superseded_by, text_value);
  o.insert_or_assign("reason", JsonValue(s.reason));
  return JsonValue(std::move(o));
}

}  // namespace halvane
