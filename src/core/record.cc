/*
 * Turns JSON text into causal records and decides whether a record may be stored. json_read_struct
 * maps each key to an index, and a callback switches on that index, reads the value from the
 * shared JsonReader and stores it. A 64-bit mask of the indexes seen then shows which required
 * fields were missing. One callback fills a whole CausalRecord, for single records and arrays
 * alike; another fills a RecordSeed and skips what the seed does not need. The first error ends
 * the read, so a caller gets either a complete result or the error.
 */
#include "core/record.h"

#include <algorithm>
#include <cmath>

namespace halvane {

// The order must match enum Field below: a name's position here is the index the read callbacks
// switch on and the bit tested in the seen mask. Adding or moving a name means making the same
// change there.
const std::array<std::string_view, CausalRecord::kFieldCount> CausalRecord::kFieldNames = {
    "event_id",        "tenant_id",    "run_id",         "trace_id",      "timestamp",
    "write_ts",        "commit_ts",    "scope",          "mem_type",      "pack_id",
    "payload",         "tags",         "actor",          "caused_by",     "lineage",
    "risk_score",      "decision",     "capabilities",   "est_cost_cents", "consent",
    "federable",       "importance_hint", "importance",  "access_count",  "last_accessed",
    "expires_at",      "embedding",    "blob_ref",       "idempotency_key", "deleted_at",
    "chain_hash",      "prev_chain_hash", "hypothesis",  "superseded_by", "schema_version"};

namespace {

// Each value is both an index into kFieldNames and a bit number in the seen mask. kPayload is 10,
// so kFieldNames[10] is "payload" and its presence is bit 10. The last value is 34, so the mask
// has to be 64 bits wide.
enum Field : std::size_t {
  kEventId,
  kTenantId,
  kRunId,
  kTraceId,
  kTimestamp,
  kWriteTs,
  kCommitTs,
  kScope,
  kMemType,
  kPackId,
  kPayload,
  kTags,
  kActor,
  kCausedBy,
  kLineage,
  kRiskScore,
  kDecision,
  kCapabilities,
  kEstCostCents,
  kConsent,
  kFederable,
  kImportanceHint,
  kImportance,
  kAccessCount,
  kLastAccessed,
  kExpiresAt,
  kEmbedding,
  kBlobRef,
  kIdempotencyKey,
  kDeletedAt,
  kChainHash,
  kPrevChainHash,
  kHypothesis,
  kSupersededBy,
  kSchemaVersionField,
};

// Fields that must be present when reading, in declaration order.
constexpr Field kRequired[] = {kEventId,  kTenantId, kTimestamp, kWriteTs,     kCommitTs,
                               kScope,    kMemType,  kPayload,   kTags,        kActor,
                               kCausedBy, kLineage,  kCapabilities, kConsent,  kFederable,
                               kImportance, kAccessCount, kLastAccessed};

// Shared by the full reader and the seed reader, so both give a key the same index and can both
// check kRequired against their mask.
constexpr JsonStructSpec kRecordSpec{"struct CausalRecord", "struct CausalRecord with 35 elements",
                                     CausalRecord::kFieldNames, 34};

// The positions here are the case numbers in HypothesisData::deserialize and the bits it tests
// afterwards.
constexpr std::string_view kHypFields[] = {"prediction", "expected_outcome",
                                           "resolution_deadline", "confidence"};
constexpr JsonStructSpec kHypSpec{"struct HypothesisData", "struct HypothesisData with 4 elements",
                                  kHypFields, 4};

// Null gives an empty optional, while an empty JSON string gives an optional that holds an empty
// string, so the two stay distinct.
JsonResult<std::optional<std::string>> read_opt_string(JsonReader& r) {
  HV_TRY_ASSIGN(bool is_null, r.read_null());
  if (is_null) return std::optional<std::string>();
  std::string s;
  HV_TRY(r.read_string(s));
  return std::optional<std::string>(std::move(s));
}

JsonResult<std::optional<double>> read_opt_f64(JsonReader& r) {
  HV_TRY_ASSIGN(bool is_null, r.read_null());
  if (is_null) return std::optional<double>();
  HV_TRY_ASSIGN(double d, r.read_f64());
  return std::optional<double>(d);
}

// Null gives an empty optional; otherwise the value must be an array of exactly 32 bytes. The loop
// checks the separators by hand so that each malformed shape gets its own message. With [1,2] two
// elements are read, then the bracket is met at i = 2 and the error reports length 2.
JsonResult<std::optional<ChainHash>> read_chain_hash(JsonReader& r) {
  HV_TRY_ASSIGN(bool is_null, r.read_null());
  if (is_null) return std::optional<ChainHash>();
  // The compact text every writer of the format produces; anything else
  // (and every error) takes the general path below.
  if (ChainHash fast; r.try_read_byte_array(fast)) return std::optional<ChainHash>(fast);
  constexpr std::string_view kExpect = "an array of length 32";
  if (r.peek_nonws() != '[') return unexpected(r.invalid_type(kExpect));
  // Paired with the leave() that follows the closing bracket. The error returns in between skip
  // leave(), as the read ends there.
  HV_TRY(r.enter());
  r.advance();
  ChainHash h{};
  for (std::size_t i = 0; i < 32; ++i) {
    int c = r.peek_nonws();
    // The array closed early: i elements have been read, so i is the length to report.
    if (c == ']') {
      r.advance();
      return unexpected(r.error(json_msg_invalid_length(i, kExpect)));
    }
    if (i > 0) {
      if (c != ',') {
        return unexpected(c < 0 ? r.peek_error("EOF while parsing a list")
                                : r.peek_error("expected `,` or `]`"));
      }
      r.advance();
      // Looked at after the comma is consumed, so that [1,] is reported as a trailing comma and
      // not as a bad number.
      if (r.peek_nonws() == ']') return unexpected(r.peek_error("trailing comma"));
    } else if (c < 0) {
      return unexpected(r.peek_error("EOF while parsing a list"));
    }
    HV_TRY_ASSIGN(h[i], r.read_u8());
  }
  // All 32 elements are in, so only the closing bracket is accepted from here on; the branches
  // below just choose the message.
  int c = r.peek_nonws();
  if (c == ']') {
    r.advance();
    r.leave();
    return std::optional<ChainHash>(h);
  }
  // A comma here is either a trailing one or the start of a 33rd element. The second case is
  // reported as trailing characters, not as a wrong length.
  if (c == ',') {
    r.advance();
    if (r.peek_nonws() == ']') return unexpected(r.peek_error("trailing comma"));
    return unexpected(r.peek_error("trailing characters"));
  }
  if (c < 0) return unexpected(r.peek_error("EOF while parsing a list"));
  return unexpected(r.peek_error("trailing characters"));
}

// Null gives an empty optional, but [] gives an optional holding an empty vector, which still
// counts as having an embedding. No dimension is checked here.
JsonResult<std::optional<std::vector<float>>> read_embedding(JsonReader& r) {
  HV_TRY_ASSIGN(bool is_null, r.read_null());
  if (is_null) return std::optional<std::vector<float>>();
  std::vector<float> v;
  HV_TRY(r.read_array("a sequence", [&](JsonReader& rr) -> JsonResult<void> {
    HV_TRY_ASSIGN(float f, rr.read_f32());
    v.push_back(f);
    return {};
  }));
  return std::optional<std::vector<float>>(std::move(v));
}

}  // namespace

// ---------------------------------------------------------------------------
// HypothesisData
// ---------------------------------------------------------------------------

JsonResult<HypothesisData> HypothesisData::deserialize(JsonReader& r) {
  HypothesisData h;
  std::uint64_t seen = 0;
  HV_TRY(json_read_struct(r, kHypSpec, seen, [&](std::size_t i, JsonReader& rr) -> JsonResult<void> {
    switch (i) {
      case 0:
        return rr.read_string(h.prediction);
      case 1: {
        HV_TRY_ASSIGN(h.expected_outcome, rr.read_value());
        return {};
      }
      case 2: {
        HV_TRY_ASSIGN(h.resolution_deadline, read_optional_timestamp(rr));
        return {};
      }
      // Index 3, confidence, the last name in kHypFields.
      default: {
        HV_TRY_ASSIGN(h.confidence, read_opt_f64(rr));
        return {};
      }
    }
  }));
  // Bit 0 is prediction and bit 1 is expected_outcome. The deadline and the confidence may be
  // absent and then keep their defaults.
  if (!(seen & 1u)) return unexpected(r.error(json_msg_missing_field("prediction")));
  if (!(seen & 2u)) return unexpected(r.error(json_msg_missing_field("expected_outcome")));
  return h;
}

JsonResult<std::optional<HypothesisData>> HypothesisData::deserialize_optional(JsonReader& r) {
  HV_TRY_ASSIGN(bool is_null, r.read_null());
  if (is_null) return std::optional<HypothesisData>();
  HV_TRY_ASSIGN(HypothesisData h, deserialize(r));
  return std::optional<HypothesisData>(std::move(h));
}

// ---------------------------------------------------------------------------
// CausalRecord
// ---------------------------------------------------------------------------

CausalRecord CausalRecord::make_new(TenantId tenant_id, MemoryScope scope, MemoryType mem_type,
                                    JsonValue payload) {
  CausalRecord r;
  // Read once, so that timestamp, write_ts and last_accessed of a new record are exactly equal.
  const HybridTimestamp now = HybridTimestamp::now();
  r.event_id = EventId::generate_v7();
  r.tenant_id = std::move(tenant_id);
  r.timestamp = now;
  r.write_ts = now;
  // A new record carries this marker in place of a commit time, unlike the other timestamps, which
  // are set to now.
  r.commit_ts = UNCOMMITTED_COMMIT_TS;
  r.scope = scope;
  r.mem_type = mem_type;
  r.payload = std::move(payload);
  r.actor = "system";
  r.lineage = JsonValue::object();
  r.consent = JsonValue::object();
  r.federable = false;
  r.importance = 0.5;
  r.access_count = 0;
  r.last_accessed = now;
  r.schema_version = kSchemaVersion;
  return r;
}

namespace {

// Reads one record value into `rec`, a default-constructed record (the
// list reader fills its records in place).
JsonResult<void> read_record_into(JsonReader& r, CausalRecord& rec) {
  // importance is a required field, so a successful read replaces this value with the one in the
  // text.
  rec.importance = 0.0;
  std::uint64_t seen = 0;
  auto read_field = [&rec](std::size_t i, JsonReader& rr) -> JsonResult<void> {
    switch (static_cast<Field>(i)) {
      case kEventId: {
        HV_TRY_ASSIGN(rec.event_id, EventId::deserialize(rr));
        return {};
      }
      case kTenantId:
        return rr.read_string(rec.tenant_id.value);
      // The string is read first and then wrapped in a RunId; null clears the field instead of
      // making a RunId from an empty string.
      case kRunId: {
        HV_TRY_ASSIGN(auto s, read_opt_string(rr));
        if (s)
          rec.run_id = RunId(std::move(*s));
        else
          rec.run_id.reset();
        return {};
      }
      case kTraceId: {
        HV_TRY_ASSIGN(rec.trace_id, read_opt_string(rr));
        return {};
      }
      case kTimestamp: {
        HV_TRY_ASSIGN(rec.timestamp, HybridTimestamp::deserialize(rr));
        return {};
      }
      case kWriteTs: {
        HV_TRY_ASSIGN(rec.write_ts, HybridTimestamp::deserialize(rr));
        return {};
      }
      case kCommitTs: {
        HV_TRY_ASSIGN(rec.commit_ts, HybridTimestamp::deserialize(rr));
        return {};
      }
      case kScope: {
        HV_TRY_ASSIGN(rec.scope, read_enum<MemoryScope>(rr));
        return {};
      }
      case kMemType: {
        HV_TRY_ASSIGN(rec.mem_type, read_enum<MemoryType>(rr));
        return {};
      }
      case kPackId: {
        HV_TRY_ASSIGN(rec.pack_id, read_opt_string(rr));
        return {};
      }
      case kPayload: {
        HV_TRY_ASSIGN(rec.payload, rr.read_value());
        return {};
      }
      case kTags:
        return rr.read_string_list(rec.tags);
      case kActor:
        return rr.read_string(rec.actor);
      case kCausedBy:
        return read_event_id_list(rr, rec.caused_by);
      case kLineage: {
        HV_TRY_ASSIGN(rec.lineage, rr.read_value());
        return {};
      }
      case kRiskScore: {
        HV_TRY_ASSIGN(rec.risk_score, read_opt_f64(rr));
        return {};
      }
      case kDecision: {
        HV_TRY_ASSIGN(rec.decision, read_optional_enum<DecisionLabel>(rr));
        return {};
      }
      case kCapabilities:
        return rr.read_string_list(rec.capabilities);
      case kEstCostCents: {
        HV_TRY_ASSIGN(bool is_null, rr.read_null());
        if (is_null) {
          rec.est_cost_cents.reset();
          return {};
        }
        HV_TRY_ASSIGN(rec.est_cost_cents, rr.read_u32());
        return {};
      }
      case kConsent: {
        HV_TRY_ASSIGN(rec.consent, rr.read_value());
        return {};
      }
      case kFederable: {
        HV_TRY_ASSIGN(rec.federable, rr.read_bool());
        return {};
      }
      case kImportanceHint: {
        HV_TRY_ASSIGN(rec.importance_hint, read_opt_f64(rr));
        return {};
      }
      case kImportance: {
        HV_TRY_ASSIGN(rec.importance, rr.read_f64());
        return {};
      }
      case kAccessCount: {
        HV_TRY_ASSIGN(rec.access_count, rr.read_u64());
        return {};
      }
      case kLastAccessed: {
        HV_TRY_ASSIGN(rec.last_accessed, HybridTimestamp::deserialize(rr));
        return {};
      }
      case kExpiresAt: {
        HV_TRY_ASSIGN(rec.expires_at, read_optional_timestamp(rr));
        return {};
      }
      case kEmbedding: {
        HV_TRY_ASSIGN(rec.embedding, read_embedding(rr));
        return {};
      }
      case kBlobRef: {
        HV_TRY_ASSIGN(rec.blob_ref, read_opt_string(rr));
        return {};
      }
      case kIdempotencyKey: {
        HV_TRY_ASSIGN(rec.idempotency_key, read_opt_string(rr));
        return {};
      }
      case kDeletedAt: {
        HV_TRY_ASSIGN(rec.deleted_at, read_optional_timestamp(rr));
        return {};
      }
      case kChainHash: {
        HV_TRY_ASSIGN(rec.chain_hash, read_chain_hash(rr));
        return {};
      }
      case kPrevChainHash: {
        HV_TRY_ASSIGN(rec.prev_chain_hash, read_chain_hash(rr));
        return {};
      }
      case kHypothesis: {
        HV_TRY_ASSIGN(rec.hypothesis, HypothesisData::deserialize_optional(rr));
        return {};
      }
      case kSupersededBy: {
        HV_TRY_ASSIGN(bool is_null, rr.read_null());
        if (is_null) {
          rec.superseded_by.reset();
          return {};
        }
        HV_TRY_ASSIGN(rec.superseded_by, EventId::deserialize(rr));
        return {};
      }
      case kSchemaVersionField: {
        HV_TRY_ASSIGN(rec.schema_version, rr.read_u16());
        return {};
      }
    }
    // Each enumerator has a case above that returns, so a known field does not get here. A new
    // enumerator needs its own case, because this return leaves the field's value unread.
    return {};
  };
  HV_TRY(json_read_struct(r, kRecordSpec, seen, read_field));
  // Checked only after the whole object is read, since keys may come in any order. The first gap
  // in kRequired order is the one reported: {} fails on event_id whatever else is missing.
  // Optional fields that are absent simply keep their defaults.
  for (Field f : kRequired) {
    if (!((seen >> f) & 1u))
      return unexpected(r.error(json_msg_missing_field(CausalRecord::kFieldNames[f])));
  }
  // schema_version is not in kRequired: a record without it is taken as version 1, not as the
  // current kSchemaVersion that make_new writes.
  if (!((seen >> kSchemaVersionField) & 1u)) rec.schema_version = 1;
  return {};
}

// Skips an optional value, telling whether it was present (not null).
JsonResult<bool> skip_optional(JsonReader& r) {
  HV_TRY_ASSIGN(bool is_null, r.read_null());
  if (is_null) return false;
  HV_TRY(r.skip_value());
  return true;
}

}  // namespace

// Reads only the parts of a record that a RecordSeed keeps. want, called with want_ctx and the
// event id, decides whether the embedding is kept, which saves parsing the floats of unwanted
// ones. The same fields are required as in the full reader, but those the seed does not keep are
// skipped without being converted to their types.
JsonResult<void> read_record_seed_impl(JsonReader& r, RecordSeed& out,
                                       bool (*want)(const void*, const EventId&),
                                       const void* want_ctx) {
  // Clears whatever an earlier record left, so that a caller can reuse one seed and absent fields
  // read as defaults.
  out = RecordSeed{};
  std::uint64_t seen = 0;
  // want needs a real event id, and the embedding may come before the id in the text; this tells
  // whether the id has been read yet.
  bool have_id = false;
  auto read_field = [&](std::size_t i, JsonReader& rr) -> JsonResult<void> {
    switch (static_cast<Field>(i)) {
      case kEventId: {
        HV_TRY_ASSIGN(out.event_id, EventId::deserialize(rr));
        have_id = true;
        return {};
      }
      case kTenantId:
        return rr.read_string(out.tenant_id.value);
      case kTimestamp: {
        HV_TRY_ASSIGN(out.timestamp, HybridTimestamp::deserialize(rr));
        return {};
      }
      case kWriteTs: {
        HV_TRY_ASSIGN(out.write_ts, HybridTimestamp::deserialize(rr));
        return {};
      }
      // The payload is skipped first and parsed only if its raw text could contain the key
      // observed_at. So {"a":1} leaves out.payload reset, while {"observed_at":5} is parsed in
      // full. The search may also match inside a string value, which costs a parse but loses
      // nothing.
      case kPayload: {
        // Moves to the first character of the value, so that the slice taken below starts there
        // and not at leading blanks.
        rr.skip_ws();
        const std::size_t begin = rr.index();
        HV_TRY(rr.skip_value());
        const std::string_view text = rr.text().substr(begin, rr.index() - begin);
        if (text.find("observed_at") != std::string_view::npos ||
            text.find('\\') != std::string_view::npos) {
          // A second reader goes over the slice alone, as the main reader has already moved past
          // the payload. It needs no finish(), because the slice ends where skip_value stopped.
          JsonReader sub(text);
          HV_TRY_ASSIGN(out.payload, sub.read_value());
        } else {
          out.payload.reset();
        }
        return {};
      }
      case kTags:
        out.tags.clear();
        return rr.read_string_list(out.tags);
      case kCausedBy:
        out.caused_by.clear();
        return read_event_id_list(rr, out.caused_by);
      case kImportanceHint: {
        HV_TRY_ASSIGN(out.importance_hint, read_opt_f64(rr));
        return {};
      }
      case kEmbedding: {
        out.embedding.reset();
        // With the id known and the embedding unwanted, only its presence is recorded. If the id
        // has not come yet, the embedding is parsed now and the check after the loop drops it if
        // need be.
        if (have_id && !want(want_ctx, out.event_id)) {
          HV_TRY_ASSIGN(out.has_embedding, skip_optional(rr));
          return {};
        }
        HV_TRY_ASSIGN(out.embedding, read_embedding(rr));
        out.has_embedding = out.embedding.has_value();
        return {};
      }
      case kIdempotencyKey: {
        HV_TRY_ASSIGN(out.idempotency_key, read_opt_string(rr));
        return {};
      }
      // Only whether a value is present matters to the seed, so the timestamp itself is not
      // parsed; null means not deleted.
      case kDeletedAt: {
        HV_TRY_ASSIGN(out.deleted, skip_optional(rr));
        return {};
      }
      case kChainHash: {
        HV_TRY_ASSIGN(out.chain_hash, read_chain_hash(rr));
        return {};
      }
      case kSupersededBy: {
        HV_TRY_ASSIGN(out.superseded, skip_optional(rr));
        return {};
      }
      case kPrevChainHash: {
        // Only checked: the compact form every writer produces at once,
        // anything else as any value.
        if (ChainHash skipped; rr.try_read_byte_array(skipped)) return {};
        return rr.skip_value();
      }
      // Skipped fields still count as present, since json_read_struct and not this callback sets
      // the bits in seen. That is why scope, which has no case here, can be checked as required
      // below.
      default:
        return rr.skip_value();
    }
  };
  HV_TRY(json_read_struct(r, kRecordSpec, seen, read_field));
  for (Field f : kRequired) {
    if (!((seen >> f) & 1u))
      return unexpected(r.error(json_msg_missing_field(CausalRecord::kFieldNames[f])));
  }
  // An embedding read before its event id that turned out unwanted.
  if (out.embedding && !want(want_ctx, out.event_id)) out.embedding.reset();
  return {};
}

// Reads one record from the reader's current position and leaves whatever follows it to the
// caller.
JsonResult<CausalRecord> CausalRecord::deserialize(JsonReader& r) {
  CausalRecord rec;
  HV_TRY(read_record_into(r, rec));
  return rec;
}

// For a text that is meant to hold a single record, so finish() is called once the record has been
// read.
JsonResult<CausalRecord> CausalRecord::deserialize(std::string_view text) {
  JsonReader r(text);
  HV_TRY_ASSIGN(CausalRecord rec, deserialize(r));
  HV_TRY(r.finish());
  return rec;
}

// Parses a JSON array of records. expected_count only sizes the first allocation: it is never
// compared with the number of records found, so a caller that depends on the count must check the
// size of the result.
JsonResult<std::vector<CausalRecord>> parse_record_array(std::string_view text,
                                                          std::size_t expected_count) {
  JsonReader r(text);
  std::vector<CausalRecord> out;
  // Trusted only as far as the text could hold that many records.
  out.reserve(std::min(expected_count, text.size() / kMinRecordTextBytes));
  // Text that is empty or only blanks is reported as a missing value here, before read_array looks
  // for its bracket.
  int c = r.peek_nonws();
  if (c < 0) return unexpected(r.peek_error("EOF while parsing a value"));
  // Each record is built in its final place in the vector, which avoids moving it in afterwards.
  // If one fails, the partly filled record is discarded together with the whole vector.
  HV_TRY(r.read_array("a sequence", [&](JsonReader& rr) -> JsonResult<void> {
    return read_record_into(rr, out.emplace_back());
  }));
  HV_TRY(r.finish());
  return out;
}

// Checks a record before it is stored and reports the first problem found. JSON has no way to
// write NaN or infinity, so importance and the embedding elements must be finite. The free-form
// values must also stay within a nesting limit.
Result<void> CausalRecord::check_storable() const {
  if (!std::isfinite(importance)) {
    return unexpected(OrviError::input_validation("importance must be a finite number"));
  }
  if (embedding) {
    for (std::size_t i = 0; i < embedding->size(); ++i) {
      if (!std::isfinite((*embedding)[i])) {
        return unexpected(OrviError::input_validation(
            "embedding element " + std::to_string(i) + " is not a finite number"));
      }
    }
  }
  // value may be null, which means there is nothing to check for that entry.
  struct Check {
    const JsonValue* value;
    std::string_view name;
    std::size_t limit;
  };
  // expected_outcome sits inside the hypothesis object, one level further down than the payload,
  // so its limit is one less. A payload of depth kMaxFreeFormDepth passes, but an expected_outcome
  // of that depth does not.
  const Check checks[] = {
      {&payload, "payload", kMaxFreeFormDepth},
      {&lineage, "lineage", kMaxFreeFormDepth},
      {&consent, "consent", kMaxFreeFormDepth},
      {hypothesis ? &hypothesis->expected_outcome : nullptr, "hypothesis expected_outcome",
       kMaxFreeFormDepth - 1},
  };
  for (const Check& c : checks) {
    if (c.value && c.value->depth(c.limit) > c.limit) {
      return unexpected(OrviError::input_validation(
          std::string(c.name) + " is nested deeper than " + std::to_string(c.limit) +
          " levels"));
    }
  }
  return {};
}

}  // namespace halvane
