// Identifiers, hybrid timestamps and the closed vocabularies of the record
// model, with their text and JSON forms.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace halvane {

// Rust-style debug quoting: the text in double quotes, '"' and '\\' escaped,
// \t \r \n \0 for those characters, \u{hex} for other control or
// non-printable characters; printable non-ASCII characters unchanged.
std::string debug_quote(std::string_view s);

// ---------------------------------------------------------------------------
// EventId
// ---------------------------------------------------------------------------

// A 16-byte UUID naming one record. Ordered by its bytes (the big-endian
// 128-bit value); ids made by the system are version 7, strictly increasing
// within the process.
struct EventId {
  std::array<std::uint8_t, 16> bytes{};

  // A fresh version-7 id from the process-wide monotonic generator.
  static EventId generate_v7();
  // A random version-4 UUID (for snapshot names).
  static EventId random_v4();
  static EventId nil() { return EventId{}; }
  static EventId from_bytes(const std::uint8_t* p16);

  // Parses the 32-digit, hyphenated, braced or "urn:uuid:" form (hex digits in
  // either case). On failure returns the parser's description of the first
  // problem, e.g. "invalid group count: expected 5, found 3".
  static Expected<EventId, std::string> parse(std::string_view text);

  // The 36-character lower-case hyphenated form.
  std::string to_string() const;
  void append_to(std::string& out) const;
  // The same 36 characters written at `dst`; returns their end.
  char* write_to(char* dst) const;
  // "EventId(0190a3c2-...)".
  std::string debug_string() const;

  bool is_nil() const;

  // JSON: a string holding the text form.
  void serialize(JsonWriter& w) const;
  JsonValue to_json_value() const { return JsonValue(to_string()); }
  // A JSON string parsed as above; failures read
  // "UUID parsing failed: <description>", a non-string
  // "invalid type: ..., expected a formatted UUID string".
  static JsonResult<EventId> deserialize(JsonReader& r);
  static JsonResult<EventId> from_json_value(const JsonValue& v);

  friend bool operator==(const EventId&, const EventId&) = default;
  friend auto operator<=>(const EventId&, const EventId&) = default;
};

// "Some(EventId(...))" or "None".
std::string debug_optional_event_id(const std::optional<EventId>& id);

// Reads a JSON array of ids ("a sequence" when not an array; null refused).
JsonResult<void> read_event_id_list(JsonReader& r, std::vector<EventId>& out);
void write_event_id_list(JsonWriter& w, const std::vector<EventId>& ids);

// ---------------------------------------------------------------------------
// TenantId, RunId
// ---------------------------------------------------------------------------

// A tenant name. The type itself does not enforce the naming rules: callers
// that accept a tenant from outside run TenantId::validate first.
struct TenantId {
  std::string value;

  TenantId() = default;
  explicit TenantId(std::string v) : value(std::move(v)) {}

  // Checks, in order: emptiness, at most 128 bytes, only [A-Za-z0-9_-].
  // Returns the message of the first failed rule.
  static Expected<void, std::string> validate(std::string_view text);
  // Validates and builds; refuses with "Invalid TenantId: <message>".
  static Expected<TenantId, std::string> make_new(std::string_view text);

  const std::string& str() const { return value; }
  std::string_view view() const { return value; }
  // "TenantId(\"acme\")".
  std::string debug_string() const;

  void serialize(JsonWriter& w) const { w.string(value); }
  static JsonResult<TenantId> deserialize(JsonReader& r);  // any string
  static JsonResult<TenantId> from_json_value(const JsonValue& v);

  friend bool operator==(const TenantId&, const TenantId&) = default;
  friend auto operator<=>(const TenantId&, const TenantId&) = default;
};

// The workflow run that wrote a record: opaque text, any value is valid.
struct RunId {
  std::string value;

  RunId() = default;
  explicit RunId(std::string v) : value(std::move(v)) {}

  const std::string& str() const { return value; }

  friend bool operator==(const RunId&, const RunId&) = default;
  friend auto operator<=>(const RunId&, const RunId&) = default;
};

// ---------------------------------------------------------------------------
// HybridTimestamp
// ---------------------------------------------------------------------------

struct HybridTimestamp {
  std::uint64_t wall_ms = 0;
  std::uint16_t logical = 0;

  // Wall clock now (ms since the epoch, truncated) with logical 0.
  static HybridTimestamp now();
  // The wall clock in milliseconds since the epoch.
  static std::uint64_t wall_clock_ms();

  // Builds (wall_ms, logical) where logical may exceed 65535: the excess
  // carries into wall_ms + 1 with logical 0, so values stay strictly
  // increasing. Use it wherever a counter is incremented.
  static constexpr HybridTimestamp normalized(std::uint64_t wall_ms, std::uint32_t logical) {
    if (logical > 0xFFFF) return HybridTimestamp{wall_ms + 1, 0};
    return HybridTimestamp{wall_ms, static_cast<std::uint16_t>(logical)};
  }
  // The least timestamp greater than this one: logical + 1, or on overflow
  // (wall_ms + 1, 0).
  constexpr HybridTimestamp next() const {
    return normalized(wall_ms, static_cast<std::uint32_t>(logical) + 1);
  }

  constexpr std::uint64_t to_packed() const { return (wall_ms << 16) | logical; }
  static constexpr HybridTimestamp from_packed(std::uint64_t packed) {
    return HybridTimestamp{packed >> 16, static_cast<std::uint16_t>(packed & 0xFFFF)};
  }

  // {"wall_ms":N,"logical":N} in that order.
  void serialize(JsonWriter& w) const;
  void append_json(std::string& out) const;
  // The same text written at `dst` (at most kJsonTextBound bytes); returns
  // its end.
  static constexpr std::size_t kJsonTextBound = 63;
  char* write_json(char* dst) const;
  // In-memory value: a key-sorted object (prints "logical" first).
  JsonValue to_json_value() const;
  // Object (members in any order, unknown ones skipped) or [wall_ms, logical].
  static JsonResult<HybridTimestamp> deserialize(JsonReader& r);
  static JsonResult<HybridTimestamp> from_json_value(const JsonValue& v);
  static JsonResult<HybridTimestamp> from_json_text(std::string_view text);

  friend constexpr bool operator==(const HybridTimestamp&, const HybridTimestamp&) = default;
  friend constexpr auto operator<=>(const HybridTimestamp&, const HybridTimestamp&) = default;
};

// The commit_ts of a record whose transaction has not committed; packs to
// all 64 bits set.
inline constexpr HybridTimestamp UNCOMMITTED_COMMIT_TS{0xFFFFFFFFFFFFull, 0xFFFF};

// Optional timestamp: null or the value.
JsonResult<std::optional<HybridTimestamp>> read_optional_timestamp(JsonReader& r);
JsonResult<std::optional<HybridTimestamp>> optional_timestamp_from_value(const JsonValue& v);
void write_optional_timestamp(JsonWriter& w, const std::optional<HybridTimestamp>& ts);
JsonValue optional_timestamp_to_value(const std::optional<HybridTimestamp>& ts);

// ---------------------------------------------------------------------------
// Enumerations. Declaration order is the numeric code; records and files hold
// the text names.
// ---------------------------------------------------------------------------

enum class MemoryScope : std::uint8_t { User, Workspace, Org, PublicTemplate };
enum class MemoryType : std::uint8_t { Ephemeral, Session, LongTerm, Artifact, Summary, Hypothesis };
enum class DecisionLabel : std::uint8_t { Allow, Challenge, Degrade, Sandbox, Block };
enum class AutonomyMode : std::uint8_t { Manual, SemiAuto, Auto };
enum class MemoryKind : std::uint8_t {
  Directive,
  Observation,
  Experiment,
  Evidence,
  Hypothesis,
  Decision,
  Plan,
  Task,
  Correction,
  Outcome,
  Skill,
  ContextMap
};
enum class EpistemicStatus : std::uint8_t {
  Observed,
  Asserted,
  Provisional,
  Validated,
  Invalidated,
  Contested
};
enum class RelationshipKind : std::uint8_t {
  Supersedes,
  Corrects,
  Contradicts,
  Validates,
  Invalidates,
  CurrentHead,
  DerivedFrom,
  ReplayedFrom,
  TriggerWhen
};

template <class E>
struct EnumTraits;

template <>
struct EnumTraits<MemoryScope> {
  static constexpr std::array<std::string_view, 4> names{"user", "workspace", "org",
                                                         "public_template"};
};
template <>
struct EnumTraits<MemoryType> {
  static constexpr std::array<std::string_view, 6> names{"ephemeral", "session",  "long_term",
                                                         "artifact",  "summary", "hypothesis"};
  static constexpr std::array<std::string_view, 6> debug_names{
      "Ephemeral", "Session", "LongTerm", "Artifact", "Summary", "Hypothesis"};
};
template <>
struct EnumTraits<DecisionLabel> {
  static constexpr std::array<std::string_view, 5> names{"ALLOW", "CHALLENGE", "DEGRADE",
                                                         "SANDBOX", "BLOCK"};
  static constexpr std::array<std::string_view, 5> debug_names{"Allow", "Challenge", "Degrade",
                                                               "Sandbox", "Block"};
  static constexpr std::array<std::string_view, 5> report_names{"allow", "challenge", "degrade",
                                                                "sandbox", "block"};
};
template <>
struct EnumTraits<AutonomyMode> {
  static constexpr std::array<std::string_view, 3> names{"manual", "semi_auto", "auto"};
};
template <>
struct EnumTraits<MemoryKind> {
  static constexpr std::array<std::string_view, 12> names{
      "directive", "observation", "experiment", "evidence", "hypothesis", "decision",
      "plan",      "task",        "correction", "outcome",  "skill",      "context_map"};
  static constexpr std::array<std::string_view, 12> debug_names{
      "Directive", "Observation", "Experiment", "Evidence", "Hypothesis", "Decision",
      "Plan",      "Task",        "Correction", "Outcome",  "Skill",      "ContextMap"};
};
template <>
struct EnumTraits<EpistemicStatus> {
  static constexpr std::array<std::string_view, 6> names{
      "observed", "asserted", "provisional", "validated", "invalidated", "contested"};
};
template <>
struct EnumTraits<RelationshipKind> {
  static constexpr std::array<std::string_view, 9> names{
      "supersedes",   "corrects",     "contradicts",   "validates",   "invalidates",
      "current_head", "derived_from", "replayed_from", "trigger_when"};
};

template <class E>
constexpr std::uint8_t enum_code(E e) {
  return static_cast<std::uint8_t>(e);
}
// The text name (JSON and Python spelling).
template <class E>
constexpr std::string_view text_name(E e) {
  return EnumTraits<E>::names[static_cast<std::size_t>(e)];
}
// All text names in code order.
template <class E>
constexpr std::span<const std::string_view> enum_names() {
  return std::span<const std::string_view>(EnumTraits<E>::names);
}
template <class E>
constexpr std::size_t enum_count() {
  return EnumTraits<E>::names.size();
}
// Exact, case-sensitive match of a text name.
template <class E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumTraits<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}
template <class E>
constexpr std::optional<E> enum_from_code(std::uint8_t code) {
  if (code < EnumTraits<E>::names.size()) return static_cast<E>(code);
  return std::nullopt;
}

// CamelCase debug names ("LongTerm", "Block", "ContextMap").
constexpr std::string_view debug_name(MemoryType e) {
  return EnumTraits<MemoryType>::debug_names[static_cast<std::size_t>(e)];
}
constexpr std::string_view debug_name(DecisionLabel e) {
  return EnumTraits<DecisionLabel>::debug_names[static_cast<std::size_t>(e)];
}
constexpr std::string_view debug_name(MemoryKind e) {
  return EnumTraits<MemoryKind>::debug_names[static_cast<std::size_t>(e)];
}
// Lower-case name the policy dry run reports ("allow").
constexpr std::string_view report_name(DecisionLabel e) {
  return EnumTraits<DecisionLabel>::report_names[static_cast<std::size_t>(e)];
}
// The typed write's tag: "kind:" + lower-cased debug name ("kind:contextmap").
std::string memory_kind_tag(MemoryKind k);

// Name matching shared by the enum readers: the index of the matching name.
// Text rules: a string, or an object whose single member is named after the
// value and holds null. Errors carry the reader's position.
JsonResult<std::size_t> json_read_variant_index(JsonReader& r,
                                                std::span<const std::string_view> names);
// Value rules: a string, or a one-member object holding null.
JsonResult<std::size_t> json_variant_index_from_value(const JsonValue& v,
                                                      std::span<const std::string_view> names);

template <class E>
JsonResult<E> read_enum(JsonReader& r) {
  HV_TRY_ASSIGN(std::size_t i, json_read_variant_index(r, enum_names<E>()));
  return static_cast<E>(i);
}
// null reads as absent.
template <class E>
JsonResult<std::optional<E>> read_optional_enum(JsonReader& r) {
  HV_TRY_ASSIGN(bool is_null, r.read_null());
  if (is_null) return std::optional<E>();
  HV_TRY_ASSIGN(E e, read_enum<E>(r));
  return std::optional<E>(e);
}
template <class E>
JsonResult<E> enum_from_json_value(const JsonValue& v) {
  HV_TRY_ASSIGN(std::size_t i, json_variant_index_from_value(v, enum_names<E>()));
  return static_cast<E>(i);
}
template <class E>
JsonResult<std::optional<E>> optional_enum_from_json_value(const JsonValue& v) {
  if (v.is_null()) return std::optional<E>();
  HV_TRY_ASSIGN(E e, enum_from_json_value<E>(v));
  return std::optional<E>(e);
}
// Full text holding one enum value.
template <class E>
JsonResult<E> enum_from_json_text(std::string_view text) {
  JsonReader r(text);
  HV_TRY_ASSIGN(E e, read_enum<E>(r));
  HV_TRY(r.finish());
  return e;
}
template <class E>
void write_enum(JsonWriter& w, E e) {
  w.string(text_name(e));
}
template <class E>
void write_optional_enum(JsonWriter& w, const std::optional<E>& e) {
  if (e)
    w.string(text_name(*e));
  else
    w.null();
}

}  // namespace halvane

template <>
struct std::hash<halvane::EventId> {
  std::size_t operator()(const halvane::EventId& id) const noexcept {
    std::uint64_t a, b;
    __builtin_memcpy(&a, id.bytes.data(), 8);
    __builtin_memcpy(&b, id.bytes.data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
template <>
struct std::hash<halvane::TenantId> {
  std::size_t operator()(const halvane::TenantId& t) const noexcept {
    return std::hash<std::string>()(t.value);
  }
};
template <>
struct std::hash<halvane::HybridTimestamp> {
  std::size_t operator()(const halvane::HybridTimestamp& t) const noexcept {
    return std::hash<std::uint64_t>()(t.wall_ms * 0x9E3779B97F4A7C15ull ^ t.logical);
  }
};
