// The closed vocabularies of the skill registry (tiers, lifecycle states,
// cognitive layers), its UTC date-time with nanosecond resolution, and the
// field readers shared by the registry's record types.
//
// The registry records cross the module boundary as JSON values: they are
// read from in-memory values (object by key, or array by position) and written
// back as key-sorted objects.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/types.h"

namespace halvane {

enum class SkillTier : std::uint8_t { Hypothesis, Silver, Gold, Crystallized, ReExamined };
enum class LifecycleState : std::uint8_t {
  Proposed,
  PendingApproval,
  Approved,
  Active,
  Deprecated,
  Retired,
  Rejected,
  Superseded
};
enum class CognitiveLayer : std::uint8_t { LifeSkills, ProfessionalSkills, ExpertSkills };

template <>
struct EnumTraits<SkillTier> {
  static constexpr std::array<std::string_view, 5> names{"hypothesis", "silver", "gold",
                                                         "crystallized", "re_examined"};
};
template <>
struct EnumTraits<LifecycleState> {
  static constexpr std::array<std::string_view, 8> names{
      "proposed", "pending_approval", "approved", "active",
      "deprecated", "retired",        "rejected", "superseded"};
};
template <>
struct EnumTraits<CognitiveLayer> {
  static constexpr std::array<std::string_view, 3> names{"life_skills", "professional_skills",
                                                         "expert_skills"};
};

// ---------------------------------------------------------------------------
// Date-time
// ---------------------------------------------------------------------------

// An instant in UTC: whole seconds since the Unix epoch and the nanosecond
// within that second. A leap second (":60" in the text) is held as second 59
// with `nanos` of 1,000,000,000 or more.
struct DateTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  // The wall clock, to the nanosecond.
  static DateTime now();

  // Calendar form, e.g. "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.120Z",
  // "2026-01-02T03:04:05.123456789Z": a fraction only when the nanosecond is
  // not zero, with 3, 6 or 9 digits (whole milliseconds, microseconds,
  // nanoseconds).
  std::string to_string() const;

  // RFC 3339 text with any UTC offset ('T', 't' or a blank between date and
  // time; "Z", "z" or "+hh:mm"/"-hh:mm"), converted to UTC. Digits beyond the
  // ninth of a fraction are dropped. Nothing may follow the offset.
  static Expected<DateTime, std::string> parse(std::string_view text);

  // Whole seconds from `earlier` to this instant, truncated toward zero
  // (negative when `earlier` lies after this instant).
  std::int64_t whole_seconds_since(const DateTime& earlier) const;

  bool operator==(const DateTime&) const = default;
};

// ---------------------------------------------------------------------------
// Field readers of the registry records (in-memory JSON values)
// ---------------------------------------------------------------------------

namespace skill_json {

// Text: a JSON string.
JsonResult<std::string> text(const JsonValue& v);
// Optional text: null reads as absent.
JsonResult<std::optional<std::string>> opt_text(const JsonValue& v);
// 64-bit float: any JSON number (integers converted to the nearest double).
JsonResult<double> number(const JsonValue& v);
JsonResult<std::optional<double>> opt_number(const JsonValue& v);
// Date-time: a string holding RFC 3339 text.
JsonResult<DateTime> date_time(const JsonValue& v);
JsonResult<std::optional<DateTime>> opt_date_time(const JsonValue& v);
// A list of texts: an array of strings.
JsonResult<std::vector<std::string>> text_list(const JsonValue& v);
// A map from text to text: an object whose values are strings.
JsonResult<std::map<std::string, std::string>> text_map(const JsonValue& v);
// An enum: the member text, or a one-key object naming it and holding null.
template <class E>
JsonResult<E> member(const JsonValue& v) {
  return enum_from_json_value<E>(v);
}

// Writers: a 64-bit float (non-finite values come out as null), a date-time
// as its text, an enum as its member text.
inline JsonValue number_value(double d) { return std::isfinite(d) ? JsonValue(d) : JsonValue(); }
inline JsonValue date_time_value(const DateTime& t) { return JsonValue(t.to_string()); }
template <class E>
JsonValue member_value(E e) {
  return JsonValue(text_name(e));
}
JsonValue text_list_value(const std::vector<std::string>& items);
JsonValue text_map_value(const std::map<std::string, std::string>& map);

// The first required field (in declaration order) that was not given, as the
// reader's "missing field `{}`" error; success when all were given.
JsonResult<void> check_required(const JsonStructSpec& spec, const std::vector<bool>& seen,
                                std::span<const std::size_t> required);

}  // namespace skill_json

}  // namespace halvane
