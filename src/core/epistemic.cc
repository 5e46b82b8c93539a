/*
 * Converts the epistemic metadata of a record between JSON and typed structs, and checks its
 * meaning. Reading takes two parallel routes, one from a JsonReader over text and one from a
 * parsed JsonValue; both pass a field index to a callback that fills the struct, then test for
 * missing required fields. Writing likewise goes either to a JsonValue or straight to a
 * JsonWriter. Parsing checks shape and leaves the rules on content to validate, so a parsed
 * envelope may still be invalid. The payload functions join the two steps: storing validates
 * before it writes, and loading from a record parses and then validates.
 */
#include "core/epistemic.h"

#include <cmath>

#include "core/record.h"

namespace halvane {

namespace {

// The position of a name in this array is the index the read callbacks receive, so reordering
// names means changing the branches in both readers too. Required names come first, because
// check_required tests a prefix of the list. The last number in the spec matches the count passed
// to check_required: 1 here, so valid_from is required and valid_until may be left out.
constexpr std::string_view kValidityFields[] = {"valid_from", "valid_until"};
constexpr JsonStructSpec kValiditySpec{"struct ValidityWindow", "struct ValidityWindow with 2 elements",
                                       kValidityFields, 1};

// Indices 0 to 2 are required; metadata, at index 3, falls to the default branch of both readers.
constexpr std::string_view kRelFields[] = {"kind", "target", "asserted_at", "metadata"};
constexpr JsonStructSpec kRelSpec{"struct MemoryRelationship",
                                  "struct MemoryRelationship with 4 elements", kRelFields, 3};

// Indices 0 to 6 are required, while provenance (7) and relationships (8) may be absent. A new
// required field has to go before provenance, which shifts the later indices in both switch
// statements and raises the count of 7 used in the spec and in both check_required calls.
constexpr std::string_view kEnvFields[] = {"kind",       "status",   "source",
                                           "subject",    "observed_at", "confidence",
                                           "validity",   "provenance", "relationships"};
constexpr JsonStructSpec kEnvSpec{"struct EpistemicEnvelope",
                                  "struct EpistemicEnvelope with 9 elements", kEnvFields, 7};

// Reports the first required field (indices 0..n-1) that was not seen.
template <class MakeErr>
JsonResult<void> check_required(const std::vector<bool>& seen, std::span<const std::string_view> fields,
                                std::size_t n_required, MakeErr&& make_err) {
  // Needs at least n_required entries in seen, which the struct reader fills before this runs.
  // Fields are tested in list order, so when several are missing the error names the earliest in
  // the array, whatever their order in the input. make_err lets the text route build its error
  // through the reader and the value route build a plain JsonError.
  for (std::size_t i = 0; i < n_required; ++i) {
    if (!seen[i]) return unexpected(make_err(json_msg_missing_field(fields[i])));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// White space
// ---------------------------------------------------------------------------

bool is_unicode_whitespace(char32_t c) {
  // Takes a decoded code point, not a byte. The largest value accepted is 0x3000, which is why
  // is_blank can stop at three-byte sequences.
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Covers the run of typographic spaces; 0x200B, the zero width space, lies just past the end
      // and does not count as white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one UTF-8 character per pass and stops at the first that is not white space. Empty text
// skips the loop and counts as blank. A sequence cut off by the end of the text fails the length
// test of its branch and falls to the last one, so the text counts as not blank and no byte past
// the end is read.
bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if (c >= 0xC0 && c < 0xE0 && i + 1 < s.size()) {
      // Joins five bits of the lead byte with six of the next. The bytes C2 A0 give (0x02 << 6) |
      // 0x20 = 0xA0, the no-break space.
      cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      n = 2;
    } else if (c >= 0xE0 && c < 0xF0 && i + 2 < s.size()) {
      // Joins four, six and six bits. The bytes E3 80 80 give 0x3 << 12 = 0x3000, the ideographic
      // space.
      cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      n = 3;
    } else {
      return false;  // four-byte characters (and stray bytes) are not white space
    }
    if (!is_unicode_whitespace(cp)) return false;
    i += n;
  }
  return true;
}

// ---------------------------------------------------------------------------
// ValidityWindow
// ---------------------------------------------------------------------------

JsonResult<ValidityWindow> ValidityWindow::deserialize(JsonReader& r) {
  ValidityWindow w;
  std::vector<bool> seen;
  // The callback fills a local window, so a failure part way returns the error and no half-read
  // window. If valid_until does not appear in the input, it stays empty from its default, which
  // means the window has no end.
  HV_TRY(json_read_struct(r, kValiditySpec, seen, [&](std::size_t i, JsonReader& rr) -> JsonResult<void> {
    if (i == 0) {
      HV_TRY_ASSIGN(w.valid_from, HybridTimestamp::deserialize(rr));
    } else {
      HV_TRY_ASSIGN(w.valid_until, read_optional_timestamp(rr));
    }
    return {};
  }));
  // Runs after the whole struct is read, since keys of an object may come in any order and a field
  // is known to be missing only at the end.
  HV_TRY(check_required(seen, kValidityFields, 1, [&](std::string m) { return r.error(std::move(m)); }));
  return w;
}

// Mirrors deserialize field by field; a change to one must be made in the other, or the same JSON
// would be accepted by one route and refused by the other.
JsonResult<ValidityWindow> ValidityWindow::from_json_value(const JsonValue& v) {
  ValidityWindow w;
  std::vector<bool> seen;
  HV_TRY(json_read_struct_value(v, kValiditySpec, seen,
                                [&](std::size_t i, const JsonValue& fv) -> JsonResult<void> {
                                  if (i == 0) {
                                    HV_TRY_ASSIGN(w.valid_from, HybridTimestamp::from_json_value(fv));
                                  } else {
                                    HV_TRY_ASSIGN(w.valid_until, optional_timestamp_from_value(fv));
                                  }
                                  return {};
                                }));
  HV_TRY(check_required(seen, kValidityFields, 1, [](std::string m) { return JsonError{std::move(m)}; }));
  return w;
}

// Writes valid_until even when it is empty, so the stored form has the same two keys whether or
// not the window has an end.
JsonValue ValidityWindow::to_json_value() const {
  JsonObject o;
  o.insert_or_assign("valid_from", valid_from.to_json_value());
  o.insert_or_assign("valid_until", optional_timestamp_to_value(valid_until));
  return JsonValue(std::move(o));
}

void ValidityWindow::serialize(JsonWriter& w) const {
  w.begin_object();
  w.key("valid_from");
  valid_from.serialize(w);
  w.key("valid_until");
  write_optional_timestamp(w, valid_until);
  w.end_object();
}

// ---------------------------------------------------------------------------
// MemoryRelationship
// ---------------------------------------------------------------------------

JsonResult<MemoryRelationship> MemoryRelationship::deserialize(JsonReader& r) {
  MemoryRelationship m;
  std::vector<bool> seen;
  HV_TRY(json_read_struct(r, kRelSpec, seen, [&](std::size_t i, JsonReader& rr) -> JsonResult<void> {
    switch (i) {
      case 0: {
        HV_TRY_ASSIGN(m.kind, read_enum<RelationshipKind>(rr));
        return {};
      }
      case 1: {
        HV_TRY_ASSIGN(m.target, EventId::deserialize(rr));
        return {};
      }
      case 2: {
        HV_TRY_ASSIGN(m.asserted_at, HybridTimestamp::deserialize(rr));
        return {};
      }
      // Any JSON value is accepted for metadata at this point. That it must be an object or null
      // is enforced later, in EpistemicEnvelope::validate.
      default: {
        HV_TRY_ASSIGN(m.metadata, rr.read_value());
        return {};
      }
    }
  }));
  HV_TRY(check_required(seen, kRelFields, 3, [&](std::string msg) { return r.error(std::move(msg)); }));
  return m;
}

// Same index mapping as deserialize, with the value-based converter for each typed field; metadata
// is taken over as it is.
JsonResult<MemoryRelationship> MemoryRelationship::from_json_value(const JsonValue& v) {
  MemoryRelationship m;
  std::vector<bool> seen;
  HV_TRY(json_read_struct_value(v, kRelSpec, seen,
                                [&](std::size_t i, const JsonValue& fv) -> JsonResult<void> {
                                  switch (i) {
                                    case 0: {
                                      HV_TRY_ASSIGN(m.kind, enum_from_json_value<RelationshipKind>(fv));
                                      return {};
                                    }
                                    case 1: {
                                      HV_TRY_ASSIGN(m.target, EventId::from_json_value(fv));
                                      return {};
                                    }
                                    case 2: {
                                      HV_TRY_ASSIGN(m.asserted_at, HybridTimestamp::from_json_value(fv));
                                      return {};
                                    }
                                    default:
                                      m.metadata = fv;
                                      return {};
                                  }
                                }));
  HV_TRY(check_required(seen, kRelFields, 3, [](std::string msg) { return JsonError{std::move(msg)}; }));
  return m;
}

// Inserts the keys in alphabetical order, whereas serialize writes them in declaration order. The
// two outputs hold the same data but differ as text, so they should not be compared byte by byte.
JsonValue MemoryRelationship::to_json_value() const {
  JsonObject o;
  o.insert_or_assign("asserted_at", asserted_at.to_json_value());
  o.insert_or_assign("kind", JsonValue(text_name(kind)));
  o.insert_or_assign("metadata", metadata);
  o.insert_or_assign("target", target.to_json_value());
  return JsonValue(std::move(o));
}

void MemoryRelationship::serialize(JsonWriter& w) const {
  w.begin_object();
  w.key("kind").string(text_name(kind));
  w.key("target");
  target.serialize(w);
  w.key("asserted_at");
  asserted_at.serialize(w);
  w.key("metadata").value(metadata);
  w.end_object();
}

// ---------------------------------------------------------------------------
// EpistemicEnvelope
// ---------------------------------------------------------------------------

JsonResult<EpistemicEnvelope> EpistemicEnvelope::deserialize(JsonReader& r) {
  EpistemicEnvelope e;
  std::vector<bool> seen;
  // Nested types read themselves: validity and the relationships call their own deserialize on the
  // same reader, and an error inside them ends the whole read.
  HV_TRY(json_read_struct(r, kEnvSpec, seen, [&](std::size_t i, JsonReader& rr) -> JsonResult<void> {
    switch (i) {
      case 0: {
        HV_TRY_ASSIGN(e.kind, read_enum<MemoryKind>(rr));
        return {};
      }
      case 1: {
        HV_TRY_ASSIGN(e.status, read_enum<EpistemicStatus>(rr));
        return {};
      }
      case 2:
        return rr.read_string(e.source);
      case 3:
        return rr.read_string(e.subject);
      case 4: {
        HV_TRY_ASSIGN(e.observed_at, HybridTimestamp::deserialize(rr));
        return {};
      }
      case 5: {
        HV_TRY_ASSIGN(e.confidence, rr.read_f64());
        return {};
      }
      case 6: {
        HV_TRY_ASSIGN(e.validity, ValidityWindow::deserialize(rr));
        return {};
      }
      case 7: {
        HV_TRY_ASSIGN(e.provenance, rr.read_value());
        return {};
      }
      default:
        // Clearing first makes this branch replace the list instead of adding to it. The text "a
        // sequence" names the expected type for the error.
        e.relationships.clear();
        return rr.read_array("a sequence", [&](JsonReader& r2) -> JsonResult<void> {
          HV_TRY_ASSIGN(MemoryRelationship m, MemoryRelationship::deserialize(r2));
          e.relationships.push_back(std::move(m));
          return {};
        });
    }
  }));
  HV_TRY(check_required(seen, kEnvFields, 7, [&](std::string msg) { return r.error(std::move(msg)); }));
  return e;
}

JsonResult<EpistemicEnvelope> EpistemicEnvelope::from_json_text(std::string_view text) {
  JsonReader r(text);
  HV_TRY_ASSIGN(EpistemicEnvelope e, deserialize(r));
  // Runs after the envelope is read, so that the text as a whole is checked and not just its first
  // value.
  HV_TRY(r.finish());
  return e;
}

JsonResult<EpistemicEnvelope> EpistemicEnvelope::from_json_value(const JsonValue& v) {
  EpistemicEnvelope e;
  std::vector<bool> seen;
  HV_TRY(json_read_struct_value(
      v, kEnvSpec, seen, [&](std::size_t i, const JsonValue& fv) -> JsonResult<void> {
        switch (i) {
          case 0: {
            HV_TRY_ASSIGN(e.kind, enum_from_json_value<MemoryKind>(fv));
            return {};
          }
          case 1: {
            HV_TRY_ASSIGN(e.status, enum_from_json_value<EpistemicStatus>(fv));
            return {};
          }
          case 2: {
            HV_TRY_ASSIGN(e.source, json_value_to_string(fv));
            return {};
          }
          case 3: {
            HV_TRY_ASSIGN(e.subject, json_value_to_string(fv));
            return {};
          }
          case 4: {
            HV_TRY_ASSIGN(e.observed_at, HybridTimestamp::from_json_value(fv));
            return {};
          }
          case 5: {
            HV_TRY_ASSIGN(e.confidence, json_value_to_f64(fv));
            return {};
          }
          case 6: {
            HV_TRY_ASSIGN(e.validity, ValidityWindow::from_json_value(fv));
            return {};
          }
          case 7:
            e.provenance = fv;
            return {};
          default: {
            // A value that is not an array, null included, is a type error here. An envelope
            // without relationships must leave the key out or give an empty array.
            const JsonArray* a = fv.as_array();
            if (!a) {
              return unexpected(JsonError{json_msg_invalid_type(json_describe(fv), "a sequence")});
            }
            e.relationships.clear();
            e.relationships.reserve(a->size());
            for (const JsonValue& item : *a) {
              HV_TRY_ASSIGN(MemoryRelationship m, MemoryRelationship::from_json_value(item));
              e.relationships.push_back(std::move(m));
            }
            return {};
          }
        }
      }));
  HV_TRY(check_required(seen, kEnvFields, 7, [](std::string msg) { return JsonError{std::move(msg)}; }));
  return e;
}

JsonValue EpistemicEnvelope::to_json_value() const {
  JsonArray rels;
  rels.reserve(relationships.size());
  for (const MemoryRelationship& m : relationships) rels.push_back(m.to_json_value());
  // Members are pushed in ascending key order, with source, status and subject near the end, to
  // match the key-sorted form of objects in memory. A new key belongs at its sorted place.
  std::vector<JsonMember> m;
  m.reserve(9);
  m.push_back({"confidence", JsonValue(confidence)});
  m.push_back({"kind", JsonValue(text_name(kind))});
  m.push_back({"observed_at", observed_at.to_json_value()});
  m.push_back({"provenance", provenance});
  m.push_back({"relationships", JsonValue(std::move(rels))});
  m.push_back({"source", JsonValue(source)});
  m.push_back({"status", JsonValue(text_name(status))});
  m.push_back({"subject", JsonValue(subject)});
  m.push_back({"validity", validity.to_json_value()});
  return JsonValue(JsonObject::from_members(std::move(m)));
}

// Streams without building a JsonValue first. The keys follow declaration order, so this text
// starts with kind, while the stored form starts with confidence.
void EpistemicEnvelope::serialize(JsonWriter& w) const {
  w.begin_object();
  w.key("kind").string(text_name(kind));
  w.key("status").string(text_name(status));
  w.key("source").string(source);
  w.key("subject").string(subject);
  w.key("observed_at");
  observed_at.serialize(w);
  w.key("confidence").f64(confidence);
  w.key("validity");
  validity.serialize(w);
  w.key("provenance").value(provenance);
  w.key("relationships");
  w.begin_array();
  for (const MemoryRelationship& m : relationships) m.serialize(w);
  w.end_array();
  w.end_object();
}

// Reports the first failure alone, so the order of the checks decides which message a caller sees.
// Passing no own_id skips the self-reference test and keeps the others.
Result<void> EpistemicEnvelope::validate(const std::optional<EventId>& own_id) const {
  if (is_blank(source)) {
    return unexpected(OrviError::input_validation("epistemic source must not be empty"));
  }
  if (is_blank(subject)) {
    return unexpected(OrviError::input_validation("epistemic subject must not be empty"));
  }
  // The finite test is needed for NaN, because both range comparisons are false for it and it
  // would otherwise pass. The bounds belong to the range: 0.0 and 1.0 pass, 1.01 fails.
  if (!std::isfinite(confidence) || confidence < 0.0 || confidence > 1.0) {
    return unexpected(
        OrviError::input_validation("epistemic confidence must be finite and in [0, 1]"));
  }
  // A window without an end passes, and so does one whose end equals its start.
  if (validity.valid_until && *validity.valid_until < validity.valid_from) {
    return unexpected(OrviError::input_validation("valid_until must not precede valid_from"));
  }
  // Both tests run on one relationship before the next is looked at, so bad metadata in the first
  // is reported ahead of a self-reference in the second.
  for (const MemoryRelationship& m : relationships) {
    if (own_id && m.target == *own_id) {
      return unexpected(
          OrviError::input_validation("epistemic relationship cannot target its own record"));
    }
    if (!m.metadata.is_null() && !m.metadata.is_object()) {
      return unexpected(
          OrviError::input_validation("relationship metadata must be an object or null"));
    }
  }
  return {};
}

// Both checks come before the write, so payload is unchanged on failure. An invalid envelope is
// reported first, even if payload is not an object either. No own id is given here, so a
// relationship that targets its own record gets through this step and is refused by
// epistemic_envelope on reading.
Result<void> EpistemicEnvelope::store_in_payload(JsonValue& payload) const {
  HV_TRY(validate(std::nullopt));
  JsonObject* o = payload.as_object();
  if (!o) return unexpected(OrviError::input_validation("epistemic payload must be a JSON object"));
  o->insert_or_assign(std::string(kEpistemicPayloadKey), to_json_value());
  return {};
}

// ---------------------------------------------------------------------------
// CausalRecord::epistemic_envelope
// ---------------------------------------------------------------------------

Result<std::optional<EpistemicEnvelope>> CausalRecord::epistemic_envelope() const {
  // A payload that is not an object, or lacks the key, gives an empty optional and no error.
  // Callers must therefore tell three results apart: an error, no envelope, and an envelope.
  const JsonObject* o = payload.as_object();
  if (!o) return std::optional<EpistemicEnvelope>();
  const JsonValue* v = o->find(kEpistemicPayloadKey);
  if (!v) return std::optional<EpistemicEnvelope>();
  auto env = EpistemicEnvelope::from_json_value(*v);
  // The parser fails with a JsonError, which has to be wrapped to fit this return type. Malformed
  // envelopes thus surface as Serialization, broken content rules as InputValidation.
  if (!env) return unexpected(OrviError::serialization(std::move(env).error()));
  // Here the record's own id is known, so the self-reference test that store_in_payload leaves out
  // takes place.
  HV_TRY(env->validate(event_id));
  return std::optional<EpistemicEnvelope>(std::move(*env));
}

}  // namespace halvane
