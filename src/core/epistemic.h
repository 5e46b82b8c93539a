// The epistemic envelope: typed metadata of a record, kept inside its payload
// under the key "_orvi_epistemic".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/types.h"

namespace halvane {

// The payload key that holds a record's envelope.
inline constexpr std::string_view kEpistemicPayloadKey = "_orvi_epistemic";

struct ValidityWindow {
  HybridTimestamp valid_from;
  std::optional<HybridTimestamp> valid_until;

  // Object {"valid_from","valid_until"} or array of 1 or 2 elements.
  static JsonResult<ValidityWindow> deserialize(JsonReader& r);
  static JsonResult<ValidityWindow> from_json_value(const JsonValue& v);
  JsonValue to_json_value() const;  // both keys, valid_until null when none
  void serialize(JsonWriter& w) const;

  bool operator==(const ValidityWindow&) const = default;
};

struct MemoryRelationship {
  RelationshipKind kind = RelationshipKind::Supersedes;
  EventId target;
  HybridTimestamp asserted_at;
  JsonValue metadata;  // null or an object when valid

  // Object form or array of 3 or 4 elements.
  static JsonResult<MemoryRelationship> deserialize(JsonReader& r);
  static JsonResult<MemoryRelationship> from_json_value(const JsonValue& v);
  JsonValue to_json_value() const;  // all four keys
  void serialize(JsonWriter& w) const;

  bool operator==(const MemoryRelationship&) const = default;
};

struct EpistemicEnvelope {
  MemoryKind kind = MemoryKind::Observation;
  EpistemicStatus status = EpistemicStatus::Observed;
  std::string source;
  std::string subject;
  HybridTimestamp observed_at;
  double confidence = 0.0;
  ValidityWindow validity;
  JsonValue provenance;                          // null when absent
  std::vector<MemoryRelationship> relationships;  // empty when absent

  // Checks, in order, stopping at the first failure (InputValidation):
  // blank source, blank subject, confidence not finite or outside [0, 1],
  // valid_until before valid_from, then per relationship: targets `own_id`
  // (only when given), metadata neither object nor null.
  Result<void> validate(const std::optional<EventId>& own_id) const;

  // Reads one envelope (object form or array of 7..9 elements) from a whole
  // text; does not validate.
  static JsonResult<EpistemicEnvelope> from_json_text(std::string_view text);
  static JsonResult<EpistemicEnvelope> deserialize(JsonReader& r);
  // Reads from a parsed value (no positions).
  static JsonResult<EpistemicEnvelope> from_json_value(const JsonValue& v);

  // The stored form: an object with all nine keys (key-sorted, as every
  // in-memory object).
  JsonValue to_json_value() const;
  // The nine keys in declaration order (for reports written as text).
  void serialize(JsonWriter& w) const;

  // The typed write's step: validates (no own id), requires `payload` to be
  // an object ("epistemic payload must be a JSON object") and stores the
  // envelope under "_orvi_epistemic", replacing any previous value.
  Result<void> store_in_payload(JsonValue& payload) const;

  bool operator==(const EpistemicEnvelope&) const = default;
};

// True for characters with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
// True when the UTF-8 text is empty or only white space.
bool is_blank(std::string_view utf8);

}  // namespace halvane
