// Skill registry records: the UTC date-time text, the entry and its earlier
// versions read from JSON values (object and array forms, defaults, nulls,
// enum forms) and written back as key-sorted objects.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/json.h"
#include "skills/entry.h"
#include "skills/types.h"
#include "support/json_text.h"

using namespace halvane;

namespace {

using halvane::testing::parse;

// Reads an entry from text and writes it back as compact text.
std::string round_trip(std::string_view text) {
  auto e = read_skill_registry_entry(parse(text));
  // Returned as text rather than asserted, so a failed comparison prints the reader's own message
  // beside the expected JSON.
  if (!e) return "ERROR " + e.error().message;
  return to_json_string(to_json_value(*e));
}

// Gives "ok" on success, so a case that should be refused but is accepted fails with a readable
// difference, and the same helper can check an accepted form.
std::string read_error(std::string_view text) {
  auto e = read_skill_registry_entry(parse(text));
  return e ? std::string("ok") : e.error().message;
}

}  // namespace

// The written form is normalised: UTC with a capital Z, and a fraction of 0, 3, 6 or 9 digits,
// whichever is the shortest that loses nothing.
TEST(SkillDateTime, TextRoundTrips) {
  struct Case {
    const char* in;
    const char* out;
  };
  // An offset is subtracted: 05:04:05+02:00 becomes 03:04:05Z. A fraction of .12 is 120 ms and is
  // padded to .120, one of .000 disappears, and a tenth digit is accepted but not kept. The 1969
  // case lies before the epoch, where the fraction must still count forward from the whole second.
  // Second 60, a leap second, is kept and does not roll over into the next minute.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02T05:04:05+02:00", "2026-01-02T03:04:05Z"},
      {"2026-01-01T23:30:00-01:00", "2026-01-02T00:30:00Z"},  // crosses midnight
      {"2026-01-02T03:04:05.500000Z", "2026-01-02T03:04:05.500Z"},
      {"2026-01-02T03:04:05.12Z", "2026-01-02T03:04:05.120Z"},
      {"2026-01-02T03:04:05.123456Z", "2026-01-02T03:04:05.123456Z"},
      {"2026-01-02T03:04:05.123456789Z", "2026-01-02T03:04:05.123456789Z"},
      {"2026-01-02T03:04:05.1234567891Z", "2026-01-02T03:04:05.123456789Z"},
      {"2026-01-02T03:04:05.000Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02t03:04:05z", "2026-01-02T03:04:05Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
      {"2016-12-31T23:59:60.5Z", "2016-12-31T23:59:60.500Z"},
  };
  for (const Case& c : cases) {
    auto t = DateTime::parse(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error();
    EXPECT_EQ(t->to_string(), c.out) << c.in;
  }
}

TEST(SkillDateTime, RefusesMalformedText) {
  // Most entries differ from a valid text in one detail, so each guards its own check. Hour 24 and
  // minute 60 are refused although second 60 is accepted above, and 29 February fails for 2025 but
  // passes for 2024. A dot needs at least one digit after it.
  const char* bad[] = {
      "",
      "2026-01-02",
      "2026-01-02T03:04:05",          // no offset
      "2026-01-02T03:04:05Z trailing",
      "2026-01-02T03:04:05+0200",
      "2026-13-02T03:04:05Z",
      "2026-02-30T03:04:05Z",
      "2025-02-29T03:04:05Z",
      "2026-01-02T24:00:00Z",
      "2026-01-02T03:60:00Z",
      "2026-01-02T03:04:05.Z",
      "2026-1-02T03:04:05Z",
      "2026-01-02X03:04:05Z",
  };
  for (const char* text : bad) EXPECT_FALSE(DateTime::parse(text).has_value()) << text;
}

TEST(SkillDateTime, WholeSecondsTruncateTowardZero) {
  // The half second in the base forces a borrow between seconds and nanoseconds, which
  // whole-second values would never exercise.
  const DateTime base{1'000, 500'000'000};
  struct Case {
    DateTime later;
    std::int64_t secs;
  };
  // In the first case the seconds differ by 1 but the nanoseconds by -0.1 s, so plain subtraction
  // of the seconds would wrongly give 1. The negative cases tell truncation from rounding down,
  // which would give -1 for -0.9 s and -3 for -2.5 s.
  const Case cases[] = {
      {{1'001, 400'000'000}, 0},   // 0.9 s
      {{1'001, 500'000'000}, 1},
      {{1'008, 0}, 7},             // 7.5 s
      {{999, 600'000'000}, 0},     // -0.9 s
      {{998, 0}, -2},              // -2.5 s
  };
  for (const Case& c : cases) EXPECT_EQ(c.later.whole_seconds_since(base), c.secs);
}

// Empty lists and maps are still written, as [] and {}, unlike absent optionals. The expected text
// has its keys in sorted order.
TEST(SkillRegistryEntryJson, DefaultsAndOmittedOptionals) {
  // Absent enum fields take hypothesis, expert_skills, active; optional
  // fields given as null and left out both come back left out; unknown keys
  // are dropped; an integer version reads as a float.
  EXPECT_EQ(round_trip(R"({"skill_id":"s-1","last_modified":"2026-01-02T03:04:05Z",
                           "rule_id":null,"extra":[1,2],"active_version":2})"),
            R"({"active_version":2.0,"cognitive_layer":"expert_skills",)"
            R"("last_modified":"2026-01-02T03:04:05Z","parent_layer_skills":[],)"
            R"("previous_versions":[],"research_references":{},"skill_id":"s-1",)"
            R"("state":"active","tier":"hypothesis"})");
}

TEST(SkillRegistryEntryJson, EveryFieldRoundTrips) {
  // All 16 fields appear in the writer's own form: keys sorted, versions with a decimal point,
  // fractions padded to .120. That is what lets the input serve as the expected output; a version
  // written as 1 or a time ending in .12Z would come back changed.
  const std::string full =
      R"({"active_event_id":"e-1","active_version":1.5,"category":"c","cognitive_layer":"life_skills",)"
      R"("cohort_id":"k","description":"d","graduated_at":"2026-01-01T00:00:00Z",)"
      R"("last_modified":"2026-01-02T03:04:05.120Z","maturity_score":0.25,)"
      R"("parent_layer_skills":["a","b"],"previous_versions":[{"deprecated_at":"2025-01-01T00:00:00Z",)"
      R"("deprecation_reason":"old","event_id":"e-0","superseded_by":"e-1","version":1.0}],)"
      R"("research_references":{"p1":"u1","p2":"u2"},"rule_id":"r","skill_id":"s-1",)"
      R"("state":"pending_approval","tier":"re_examined"})";
  EXPECT_EQ(round_trip(full), full);
}

// Array values follow the field order of the struct, not the sorted key order of the output, so
// reordering fields would break these inputs. In the second case the +01:00 offset moves the time
// back across the new year into 2024, and the integer version 3 is written as 3.0.
TEST(SkillRegistryEntryJson, ArrayForms) {
  // Positional entry: fields 1..10 given, the rest take their defaults.
  EXPECT_EQ(round_trip(R"(["s-1",null,null,"gold","life_skills",[],null,null,null,
                           "2026-01-02T03:04:05Z"])"),
            R"({"cognitive_layer":"life_skills","last_modified":"2026-01-02T03:04:05Z",)"
            R"("parent_layer_skills":[],"previous_versions":[],"research_references":{},)"
            R"("skill_id":"s-1","state":"active","tier":"gold"})");
  // A previous version given as an array of its three required values.
  EXPECT_EQ(round_trip(R"({"skill_id":"s","last_modified":"2026-01-02T03:04:05Z",
                           "previous_versions":[["e-0",3,"2025-01-01T00:00:00+01:00"]]})"),
            R"({"cognitive_layer":"expert_skills","last_modified":"2026-01-02T03:04:05Z",)"
            R"("parent_layer_skills":[],"previous_versions":[{"deprecated_at":"2024-12-31T23:00:00Z",)"
            R"("event_id":"e-0","version":3.0}],"research_references":{},"skill_id":"s",)"
            R"("state":"active","tier":"hypothesis"})");
}

TEST(SkillRegistryEntryJson, ReaderErrors) {
  // Holds both required fields without the outer braces, so a case adds its one faulty field and
  // closes the object. The error can then come only from that field.
  const std::string base = R"("skill_id":"s","last_modified":"2026-01-02T03:04:05Z")";
  struct Case {
    std::string text;
    std::string error;
  };
  // Errors give no path: a fault inside a previous version reads just like one in the entry
  // itself, and a bad date passes on the date parser's own text. For a short array the message
  // gives the number of values present and the full field count, so two values report 5 elements
  // although three would be enough.
  const Case cases[] = {
      {R"({"last_modified":"2026-01-02T03:04:05Z"})", "missing field `skill_id`"},
      {R"({"skill_id":"s"})", "missing field `last_modified`"},
      // null is not an absent key for defaulted fields
      {"{" + base + R"(,"tier":null})", "invalid type: null, expected string or map"},
      {"{" + base + R"(,"parent_layer_skills":null})", "invalid type: null, expected a sequence"},
      {"{" + base + R"(,"research_references":null})", "invalid type: null, expected a map"},
      {"{" + base + R"(,"research_references":{"a":1}})",
       "invalid type: integer `1`, expected a string"},
      // enum forms
      {"{" + base + R"(,"state":"Approved"})",
       "unknown variant `Approved`, expected one of `proposed`, `pending_approval`, `approved`, "
       "`active`, `deprecated`, `retired`, `rejected`, `superseded`"},
      {"{" + base + R"(,"state":{}})", "invalid value: map, expected map with a single key"},
      {"{" + base + R"(,"state":{"approved":null,"active":null}})",
       "invalid value: map, expected map with a single key"},
      {"{" + base + R"(,"state":{"approved":1}})", "invalid type: integer `1`, expected unit"},
      {"{" + base + R"(,"state":3})", "invalid type: integer `3`, expected string or map"},
      // numbers and texts
      {"{" + base + R"(,"active_version":"2"})", "invalid type: string \"2\", expected f64"},
      {"{" + base + R"(,"active_version":true})", "invalid type: boolean `true`, expected f64"},
      {R"({"skill_id":5,"last_modified":"2026-01-02T03:04:05Z"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"skill_id":"s","last_modified":"yesterday"})", "input contains invalid characters"},
      // nested previous versions and array lengths
      {"{" + base + R"(,"previous_versions":[["e",1]]})",
       "invalid length 2, expected struct PreviousVersion with 5 elements"},
      {"{" + base + R"(,"previous_versions":[{"event_id":"e","version":1}]})",
       "missing field `deprecated_at`"},
      {R"(["s",null,null])", "invalid length 3, expected struct SkillRegistryEntry with 16 elements"},
      {R"("s")", "invalid type: string \"s\", expected struct SkillRegistryEntry"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
  // The accepted counterpart of the refused state maps above: one known key with a null value is
  // valid, so those fail for their key count or their payload, not for being maps.
  EXPECT_EQ(read_error("{" + base + R"(,"state":{"approved":null}})"), "ok");
}

// JSON has no notation for NaN or infinity. The keys must stay in the object with a null value,
// which differs from an absent optional, whose key is left out.
TEST(SkillRegistryEntryJson, NonFiniteFloatsAreWrittenAsNull) {
  SkillRegistryEntry e;
  e.skill_id = "s";
  e.active_version = std::numeric_limits<double>::quiet_NaN();
  e.maturity_score = std::numeric_limits<double>::infinity();
  const JsonValue v = to_json_value(e);
  // The result of find is dereferenced directly, so this also depends on the key being present.
  EXPECT_TRUE(v.find("active_version")->is_null());
  EXPECT_TRUE(v.find("maturity_score")->is_null());
  // last_modified was not set above, so this pins the default DateTime to the epoch.
  EXPECT_EQ(to_json_string(*v.find("last_modified")), "\"1970-01-01T00:00:00Z\"");
}

TEST(SkillSupersedeRecordJson, OmitsAbsentSuccessor) {
  // The event id is empty but present, so its key is still written; only the missing successor
  // drops out. The 120'000'000 ns print as .120.
  SupersedeRecord s{"", DateTime{0, 120'000'000}, std::nullopt, "no reason provided"};
  EXPECT_EQ(to_json_string(to_json_value(s)),
            R"({"reason":"no reason provided","superseded_at":"1970-01-01T00:00:00.120Z",)"
            R"("superseded_event_id":""})");
  s.superseded_by = "e-9";
  // One side is a std::string, so this compares the characters and not two pointers.
  EXPECT_EQ(to_json_value(s).find("superseded_by")->as_string()->c_str(), std::string("e-9"));
}
