/*
 * Implements the registry's date-time and the readers and writers that move field values in and
 * out of JSON. Parsing walks the text with a cursor, checks its shape before most ranges, and
 * reduces the result to UTC seconds plus nanoseconds; formatting reverses this. The JSON readers
 * build on one another, with optional and list forms delegating to the single-value ones, and pass
 * errors up as results.
 */
#include "skills/types.h"

#include <chrono>
#include <cstdio>

namespace halvane {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Rounds toward negative infinity, where plain division truncates toward zero. Instants before
// 1970 need this: second -1 falls on day -1 at second 86399 of the day, which is
// 1969-12-31T23:59:59, and not on day 0 with a negative time.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a calendar date, or nothing when the date does not
// exist.
std::optional<std::int64_t> days_from_civil(int y, unsigned m, unsigned d) {
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m},
                                        std::chrono::day{d}};
  // Covers month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not. The parser relies
  // on this for the day, which it does not range-check itself.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd}.time_since_epoch().count();
}

// A cursor over date-time text.
class TextCursor {
 public:
  explicit TextCursor(std::string_view s) : s_(s) {}

  bool at_end() const { return i_ >= s_.size(); }
  // Must not be called at the end of the text; callers test at_end first.
  char peek() const { return s_[i_]; }
  void advance() { ++i_; }
  std::string_view rest() const { return s_.substr(i_); }

  // Exactly `n` decimal digits.
  Expected<int, std::string> digits(std::size_t n) {
    // No overflow check is made, so n must stay small enough for an int; the parser asks for 2 or
    // 4. On failure the cursor stops at the offending position.
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (at_end()) return unexpected(std::string("premature end of input"));
      const char c = s_[i_];
      if (c < '0' || c > '9') return unexpected(std::string("input contains invalid characters"));
      v = v * 10 + (c - '0');
      ++i_;
    }
    return v;
  }

  Expected<void, std::string> expect(char c) {
    if (at_end()) return unexpected(std::string("premature end of input"));
    if (s_[i_] != c) return unexpected(std::string("input contains invalid characters"));
    ++i_;
    return {};
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

const std::string kOutOfRange = "input is out of range";

}  // namespace

// ---------------------------------------------------------------------------
// DateTime

DateTime DateTime::now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Flooring keeps the remainder within 0 to 999,999,999 even for a clock before the epoch, as the
  // unsigned nanosecond field requires.
  const std::int64_t secs = floor_div(ns, kNanosPerSecond);
  return DateTime{secs, static_cast<std::uint32_t>(ns - secs * kNanosPerSecond)};
}

std::string DateTime::to_string() const {
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const std::int64_t sod = seconds - days * kSecondsPerDay;
  const std::chrono::year_month_day ymd{
      std::chrono::sys_days{std::chrono::days{static_cast<std::int32_t>(days)}}};
  const int year = static_cast<int>(ymd.year());
  const unsigned month = static_cast<unsigned>(ymd.month());
  const unsigned day = static_cast<unsigned>(ymd.day());
  // Nanoseconds of a full second or more mark a leap second. Second 59 with 1,500,000,000
  // nanoseconds prints as :60.500, because the extra second moves from the fraction into the
  // seconds.
  const bool leap = nanos >= kNanosPerSecond;  // second 59 shown as :60
  const std::uint32_t frac = leap ? nanos - kNanosPerSecond : nanos;
  const int hour = static_cast<int>(sod / 3600);
  const int minute = static_cast<int>(sod / 60 % 60);
  const int second = static_cast<int>(sod % 60) + (leap ? 1 : 0);
  char buf[64];
  int n = 0;
  // Years outside four digits carry a sign, such as +10000 or -0005. The parser takes exactly four
  // unsigned digits, so it does not read that form back.
  if (year >= 0 && year <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04d", year);
  } else {
    n = std::snprintf(buf, sizeof buf, "%+05d", year);
  }
  std::string out(buf, static_cast<std::size_t>(n));
  n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02d:%02d:%02d", month, day, hour, minute,
                    second);
  out.append(buf, static_cast<std::size_t>(n));
  if (frac != 0) {
    // Picks the shortest of the three widths that loses nothing: 120,000,000 gives .120,
    // 123,456,000 gives .123456, and 1,500 gives .000001500.
    if (frac % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", frac / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", frac);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += 'Z';
  return out;
}

// The order of the checks decides which error is reported. Month, day and time ranges are tested
// only after the whole text has the right shape, so a bad month in a truncated text is reported as
// a premature end.
Expected<DateTime, std::string> DateTime::parse(std::string_view text) {
  TextCursor c(text);
  HV_TRY_ASSIGN(int year, c.digits(4));
  HV_TRY(c.expect('-'));
  HV_TRY_ASSIGN(int month, c.digits(2));
  HV_TRY(c.expect('-'));
  HV_TRY_ASSIGN(int day, c.digits(2));
  if (c.at_end()) return unexpected(std::string("premature end of input"));
  if (c.peek() != 'T' && c.peek() != 't' && c.peek() != ' ') {
    return unexpected(std::string("input contains invalid characters"));
  }
  c.advance();
  HV_TRY_ASSIGN(int hour, c.digits(2));
  HV_TRY(c.expect(':'));
  HV_TRY_ASSIGN(int minute, c.digits(2));
  HV_TRY(c.expect(':'));
  HV_TRY_ASSIGN(int second, c.digits(2));
  std::uint32_t frac = 0;
  if (!c.at_end() && c.peek() == '.') {
    c.advance();
    std::size_t count = 0;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
      // Later digits are consumed but not added, which keeps the value below one second and within
      // 32 bits.
      if (count < 9) frac = frac * 10 + static_cast<std::uint32_t>(c.peek() - '0');
      ++count;
      c.advance();
    }
    if (count == 0) {
      return unexpected(std::string(c.at_end() ? "premature end of input"
                                               : "input contains invalid characters"));
    }
    // Scales a short fraction to nanoseconds: .5 is read as 5 with one digit, and eight more
    // factors of ten make it 500,000,000. With nine or more digits the loop does not run.
    for (; count < 9; ++count) frac *= 10;
  }
  if (c.at_end()) return unexpected(std::string("premature end of input"));
  std::int64_t offset = 0;
  const char z = c.peek();
  if (z == 'Z' || z == 'z') {
    c.advance();
  } else if (z == '+' || z == '-') {
    c.advance();
    HV_TRY_ASSIGN(int oh, c.digits(2));
    HV_TRY(c.expect(':'));
    HV_TRY_ASSIGN(int om, c.digits(2));
    if (oh > 23 || om > 59) return unexpected(kOutOfRange);
    // The offset is how far local time runs ahead of UTC, so it is subtracted below:
    // 10:00:00+02:00 gives 7200 and becomes 08:00:00Z.
    offset = (oh * 3600 + om * 60) * (z == '-' ? -1 : 1);
  } else {
    return unexpected(std::string("input contains invalid characters"));
  }
  if (!c.at_end()) return unexpected(std::string("trailing input"));
  // Second 60 is let through as a leap second.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) {
    return unexpected(kOutOfRange);
  }
  auto days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  if (!days) return unexpected(kOutOfRange);
  DateTime t;
  // Second 60 is stored as 59, with the extra second added to the nanoseconds. Thus 23:59:60.5Z
  // stays on its own day, distinct from 00:00:00.5 of the next one.
  t.seconds = *days * kSecondsPerDay + hour * 3600 + minute * 60 + (second == 60 ? 59 : second) -
              offset;
  t.nanos = frac + (second == 60 ? kNanosPerSecond : 0);
  return t;
}

std::int64_t DateTime::whole_seconds_since(const DateTime& earlier) const {
  std::int64_t secs = seconds - earlier.seconds;
  // Widened to signed first, since subtracting the unsigned fields would wrap when the earlier
  // instant has the larger fraction.
  const std::int64_t dn = static_cast<std::int64_t>(nanos) - static_cast<std::int64_t>(earlier.nanos);
  // dn lies in (-2e9, 2e9): carry whole seconds, then truncate toward zero.
  secs += dn / kNanosPerSecond;
  const std::int64_t rem = dn % kNanosPerSecond;
  // A remainder of opposite sign means the count is one too far from zero. From 3.5 s to 5.0 s the
  // seconds differ by 2 with a remainder of -0.5, giving 1; the reverse gives -2 and +0.5, so -1.
  // A count of 0 needs no correction.
  if (secs > 0 && rem < 0) secs -= 1;
  if (secs < 0 && rem > 0) secs += 1;
  return secs;
}

// ---------------------------------------------------------------------------
// Field readers

namespace skill_json {

JsonResult<std::string> text(const JsonValue& v) { return json_value_to_string(v); }

JsonResult<std::optional<std::string>> opt_text(const JsonValue& v) {
  // Null is handled before delegating, so only a present value has to pass the text reader.
  if (v.is_null()) return std::optional<std::string>();
  HV_TRY_ASSIGN(std::string s, text(v));
  return std::optional<std::string>(std::move(s));
}

JsonResult<double> number(const JsonValue& v) { return json_value_to_f64(v); }

JsonResult<std::optional<double>> opt_number(const JsonValue& v) {
  if (v.is_null()) return std::optional<double>();
  HV_TRY_ASSIGN(double d, number(v));
  return std::optional<double>(d);
}

JsonResult<DateTime> date_time(const JsonValue& v) {
  const std::string* s = v.as_string();
  if (s == nullptr) {
    return unexpected(JsonError{json_msg_invalid_type(json_describe(v), "an RFC 3339 date-time string")});
  }
  auto t = DateTime::parse(*s);
  // A string of the wrong form reports the parser's own message, while a value that is not a
  // string gets the type error above.
  if (!t) return unexpected(JsonError{t.error()});
  return *t;
}

JsonResult<std::optional<DateTime>> opt_date_time(const JsonValue& v) {
  if (v.is_null()) return std::optional<DateTime>();
  HV_TRY_ASSIGN(DateTime t, date_time(v));
  return std::optional<DateTime>(t);
}

JsonResult<std::vector<std::string>> text_list(const JsonValue& v) {
  const JsonArray* a = v.as_array();
  if (a == nullptr) return unexpected(JsonError{json_msg_invalid_type(json_describe(v), "a sequence")});
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const JsonValue& item : *a) {
    // The first element that is not text fails the whole list; no partial list is returned.
    HV_TRY_ASSIGN(std::string s, text(item));
    out.push_back(std::move(s));
  }
  return out;
}

JsonResult<std::map<std::string, std::string>> text_map(const JsonValue& v) {
  const JsonObject* o = v.as_object();
  if (o == nullptr) return unexpected(JsonError{json_msg_invalid_type(json_describe(v), "a map")});
  std::map<std::string, std::string> out;
  for (const JsonMember& m : *o) {
    HV_TRY_ASSIGN(std::string s, text(m.value));
    // Emplacing leaves an existing entry alone, so if a key repeats, its first value stays.
    out.emplace(m.key, std::move(s));
  }
  return out;
}

JsonValue text_list_value(const std::vector<std::string>& items) {
  JsonArray a;
  a.reserve(items.size());
  for (const std::string& s : items) a.emplace_back(s);
  return JsonValue(std::move(a));
}

JsonValue text_map_value(const std::map<std::string, std::string>& map) {
  JsonObject o;
  o.reserve(map.size());
  // The map iterates in key order, so members are inserted already sorted.
  for (const auto& [k, v] : map) o.insert_or_assign(k, JsonValue(v));
  return JsonValue(std::move(o));
}

// The required indices address both the field names and the seen flags, so seen needs an entry for
// each of them; access is unchecked. The order of the indices decides which missing field is
// named: with required 0, 2 and only field 2 unseen, the error names field 2.
JsonResult<void> check_required(const JsonStructSpec& spec, const std::vector<bool>& seen,
                                std::span<const std::size_t> required) {
  for (std::size_t idx : required) {
    if (!seen[idx]) return unexpected(JsonError{json_msg_missing_field(spec.fields[idx])});
  }
  return {};
}

}  // namespace skill_json

}  // namespace halvane
