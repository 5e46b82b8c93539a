#include "core/record.h"

#include <algorithm>
#include <cmath>

namespace halvane {

const std::array<std::string_view, CausalRecord::kFieldCount> CausalRecord::kFieldNames = {
    "event_id",        "tenant_id",    "run_id",         "trace_id",      "timestamp",
    "write_ts",        "commit_ts",    "scope",          "mem_type",      "pack_id",
    "payload",         "tags",         "actor",          "caused_by",     "lineage",
    "risk_score",      "decision",     "capabilities",   "est_cost_cents", "consent",
    "federable",       "importance_hint", "importance",  "access_count",  "last_accessed",
    "expires_at",      "embedding",    "blob_ref",       "idempotency_key", "deleted_at",
    "chain_hash",      "prev_chain_hash", "hypothesis",  "superseded_by", "schema_version"};

namespace {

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

constexpr JsonStructSpec kRecordSpec{"struct CausalRecord", "struct CausalRecord with 35 elements",
                                     CausalRecord::kFieldNames, 34};

constexpr std::string_view kHypFields[] = {"prediction", "expected_outcome",
                                           "resolution_deadline", "confidence"};
constexpr JsonStructSpec kHypSpec{"struct HypothesisData", "struct HypothesisData with 4 elements",
                                  kHypFields, 4};

void write_opt_string(JsonWriter& w, const std::optional<std::string>& s) {
  if (s)
    w.string(*s);
  else
    w.null();
}

void write_opt_f64(JsonWriter& w, const std::optional<double>& v) {
  if (v)
    w.f64(*v);
  else
    w.null();
}

void write_string_list(JsonWriter& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
}

void write_chain_hash(JsonWriter& w, const std::optional<ChainHash>& h) {
  if (!h) {
    w.null();
    return;
  }
  w.begin_array();
  for (std::uint8_t b : *h) w.u64(b);
  w.end_array();
}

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

JsonResult<std::optional<ChainHash>> read_chain_hash(JsonReader& r) {
  HV_TRY_ASSIGN(bool is_null, r.read_null());
  if (is_null) return std::optional<ChainHash>();
  // The compact text every writer of the format produces; anything else
  // (and every error) takes the general path below.
  if (ChainHash fast; r.try_read_byte_array(fast)) return std::optional<ChainHash>(fast);
  constexpr std::string_view kExpect = "an array of length 32";
  if (r.peek_nonws() != '[') return unexpected(r.invalid_type(kExpect));
  HV_TRY(r.enter());
  r.advance();
  ChainHash h{};
  for (std::size_t i = 0; i < 32; ++i) {
    int c = r.peek_nonws();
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
      if (r.peek_nonws() == ']') return unexpected(r.peek_error("trailing comma"));
    } else if (c < 0) {
      return unexpected(r.peek_error("EOF while parsing a list"));
    }
    HV_TRY_ASSIGN(h[i], r.read_u8());
  }
  int c = r.peek_nonws();
  if (c == ']') {
    r.advance();
    r.leave();
    return std::optional<ChainHash>(h);
  }
  if (c == ',') {
    r.advance();
    if (r.peek_nonws() == ']') return unexpected(r.peek_error("trailing comma"));
    return unexpected(r.peek_error("trailing characters"));
  }
  if (c < 0) return unexpected(r.peek_error("EOF while parsing a list"));
  return unexpected(r.peek_error("trailing characters"));
}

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

JsonValue opt_string_value(const std::optional<std::string>& s) {
  return s ? JsonValue(*s) : JsonValue();
}
JsonValue opt_f64_value(const std::optional<double>& d) {
  if (!d || !std::isfinite(*d)) return JsonValue();
  return JsonValue(*d);
}
JsonValue string_list_value(const std::vector<std::string>& v) {
  JsonArray a;
  a.reserve(v.size());
  for (const auto& s : v) a.emplace_back(s);
  return JsonValue(std::move(a));
}
JsonValue chain_hash_value(const std::optional<ChainHash>& h) {
  if (!h) return JsonValue();
  JsonArray a;
  a.reserve(32);
  for (std::uint8_t b : *h) a.emplace_back(static_cast<std::uint64_t>(b));
  return JsonValue(std::move(a));
}

}  // namespace

// ---------------------------------------------------------------------------
// HypothesisData
// ---------------------------------------------------------------------------

void HypothesisData::serialize(JsonWriter& w) const {
  w.begin_object();
  w.key("prediction").string(prediction);
  w.key("expected_outcome").value(expected_outcome);
  w.key("resolution_deadline");
  write_optional_timestamp(w, resolution_deadline);
  w.key("confidence");
  write_opt_f64(w, confidence);
  w.end_object();
}

JsonValue HypothesisData::to_json_value() const {
  JsonObject o;
  o.insert_or_assign("confidence", opt_f64_value(confidence));
  o.insert_or_assign("expected_outcome", expected_outcome);
  o.insert_or_assign("prediction", JsonValue(prediction));
  o.insert_or_assign("resolution_deadline", optional_timestamp_to_value(resolution_deadline));
  return JsonValue(std::move(o));
}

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
      default: {
        HV_TRY_ASSIGN(h.confidence, read_opt_f64(rr));
        return {};
      }
    }
  }));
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
  const HybridTimestamp now = HybridTimestamp::now();
  r.event_id = EventId::generate_v7();
  r.tenant_id = std::move(tenant_id);
  r.timestamp = now;
  r.write_ts = now;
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

void CausalRecord::serialize(JsonWriter& w) const {
  w.begin_object();
  w.key("event_id");
  event_id.serialize(w);
  w.key("tenant_id").string(tenant_id.value);
  w.key("run_id");
  if (run_id)
    w.string(run_id->value);
  else
    w.null();
  w.key("trace_id");
  write_opt_string(w, trace_id);
  w.key("timestamp");
  timestamp.serialize(w);
  w.key("write_ts");
  write_ts.serialize(w);
  w.key("commit_ts");
  commit_ts.serialize(w);
  w.key("scope").string(text_name(scope));
  w.key("mem_type").string(text_name(mem_type));
  w.key("pack_id");
  write_opt_string(w, pack_id);
  w.key("payload").value(payload);
  w.key("tags");
  write_string_list(w, tags);
  w.key("actor").string(actor);
  w.key("caused_by");
  write_event_id_list(w, caused_by);
  w.key("lineage").value(lineage);
  w.key("risk_score");
  write_opt_f64(w, risk_score);
  w.key("decision");
  write_optional_enum(w, decision);
  w.key("capabilities");
  write_string_list(w, capabilities);
  w.key("est_cost_cents");
  if (est_cost_cents)
    w.u64(*est_cost_cents);
  else
    w.null();
  w.key("consent").value(consent);
  w.key("federable").boolean(federable);
  w.key("importance_hint");
  write_opt_f64(w, importance_hint);
  w.key("importance").f64(importance);
  w.key("access_count").u64(access_count);
  w.key("last_accessed");
  last_accessed.serialize(w);
  w.key("expires_at");
  write_optional_timestamp(w, expires_at);
  w.key("embedding");
  if (embedding) {
    w.begin_array();
    for (float f : *embedding) w.f32(f);
    w.end_array();
  } else {
    w.null();
  }
  w.key("blob_ref");
  write_opt_string(w, blob_ref);
  w.key("idempotency_key");
  write_opt_string(w, idempotency_key);
  w.key("deleted_at");
  write_optional_timestamp(w, deleted_at);
  w.key("chain_hash");
  write_chain_hash(w, chain_hash);
  w.key("prev_chain_hash");
  write_chain_hash(w, prev_chain_hash);
  w.key("hypothesis");
  if (hypothesis)
    hypothesis->serialize(w);
  else
    w.null();
  w.key("superseded_by");
  if (superseded_by)
    superseded_by->serialize(w);
  else
    w.null();
  w.key("schema_version").u64(schema_version);
  w.end_object();
}

// The compact text straight into the buffer, without the general writer's
// bookkeeping: this is the log entry of every write and the body of every
// table file. It must stay byte-identical to serialize(JsonWriter&) on a
// compact writer.
void CausalRecord::serialize(std::string& out) const {
  auto opt_string = [&out](const std::optional<std::string>& v) {
    if (v)
      json_append_string(out, *v);
    else
      out += "null";
  };
  auto opt_f64 = [&out](const std::optional<double>& v) {
    if (v)
      json_append_f64(out, *v);
    else
      out += "null";
  };
  auto opt_ts = [&out](const std::optional<HybridTimestamp>& v) {
    if (v)
      v->append_json(out);
    else
      out += "null";
  };
  auto id = [&out](const EventId& v) {
    out += '"';
    v.append_to(out);
    out += '"';
  };
  auto string_list = [&out](const std::vector<std::string>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      json_append_string(out, v[i]);
    }
    out += ']';
  };
  auto chain = [&out](const std::optional<ChainHash>& h) {
    if (h)
      json_append_byte_array(
          out, std::string_view(reinterpret_cast<const char*>(h->data()), h->size()));
    else
      out += "null";
  };

  out += "{\"event_id\":";
  id(event_id);
  out += ",\"tenant_id\":";
  json_append_string(out, tenant_id.value);
  out += ",\"run_id\":";
  if (run_id)
    json_append_string(out, run_id->value);
  else
    out += "null";
  out += ",\"trace_id\":";
  opt_string(trace_id);
  out += ",\"timestamp\":";
  timestamp.append_json(out);
  out += ",\"write_ts\":";
  write_ts.append_json(out);
  out += ",\"commit_ts\":";
  commit_ts.append_json(out);
  out += ",\"scope\":";
  json_append_string(out, text_name(scope));
  out += ",\"mem_type\":";
  json_append_string(out, text_name(mem_type));
  out += ",\"pack_id\":";
  opt_string(pack_id);
  out += ",\"payload\":";
  json_append_value(out, payload);
  out += ",\"tags\":";
  string_list(tags);
  out += ",\"actor\":";
  json_append_string(out, actor);
  out += ",\"caused_by\":[";
  for (std::size_t i = 0; i < caused_by.size(); ++i) {
    if (i) out += ',';
    id(caused_by[i]);
  }
  out += "],\"lineage\":";
  json_append_value(out, lineage);
  out += ",\"risk_score\":";
  opt_f64(risk_score);
  out += ",\"decision\":";
  if (decision)
    json_append_string(out, text_name(*decision));
  else
    out += "null";
  out += ",\"capabilities\":";
  string_list(capabilities);
  out += ",\"est_cost_cents\":";
  if (est_cost_cents)
    json_append_u64(out, *est_cost_cents);
  else
    out += "null";
  out += ",\"consent\":";
  json_append_value(out, consent);
  out += federable ? ",\"federable\":true" : ",\"federable\":false";
  out += ",\"importance_hint\":";
  opt_f64(importance_hint);
  out += ",\"importance\":";
  json_append_f64(out, importance);
  out += ",\"access_count\":";
  json_append_u64(out, access_count);
  out += ",\"last_accessed\":";
  last_accessed.append_json(out);
  out += ",\"expires_at\":";
  opt_ts(expires_at);
  out += ",\"embedding\":";
  if (embedding) {
    json_append_f32_array(out, *embedding);
  } else {
    out += "null";
  }
  out += ",\"blob_ref\":";
  opt_string(blob_ref);
  out += ",\"idempotency_key\":";
  opt_string(idempotency_key);
  out += ",\"deleted_at\":";
  opt_ts(deleted_at);
  out += ",\"chain_hash\":";
  chain(chain_hash);
  out += ",\"prev_chain_hash\":";
  chain(prev_chain_hash);
  out += ",\"hypothesis\":";
  if (hypothesis) {
    out += "{\"prediction\":";
    json_append_string(out, hypothesis->prediction);
    out += ",\"expected_outcome\":";
    json_append_value(out, hypothesis->expected_outcome);
    out += ",\"resolution_deadline\":";
    opt_ts(hypothesis->resolution_deadline);
    out += ",\"confidence\":";
    opt_f64(hypothesis->confidence);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"superseded_by\":";
  if (superseded_by)
    id(*superseded_by);
  else
    out += "null";
  out += ",\"schema_version\":";
  json_append_u64(out, schema_version);
  out += '}';
}

std::string CausalRecord::to_json() const {
  std::string out;
  out.reserve(512);
  serialize(out);
  return out;
}

JsonValue CausalRecord::to_json_value() const {
  std::vector<JsonMember> m;
  m.reserve(kFieldCount);
  auto add = [&](std::string_view k, JsonValue v) { m.push_back(JsonMember{std::string(k), std::move(v)}); };
  add("event_id", event_id.to_json_value());
  add("tenant_id", JsonValue(tenant_id.value));
  add("run_id", run_id ? JsonValue(run_id->value) : JsonValue());
  add("trace_id", opt_string_value(trace_id));
  add("timestamp", timestamp.to_json_value());
  add("write_ts", write_ts.to_json_value());
  add("commit_ts", commit_ts.to_json_value());
  add("scope", JsonValue(text_name(scope)));
  add("mem_type", JsonValue(text_name(mem_type)));
  add("pack_id", opt_string_value(pack_id));
  add("payload", payload);
  add("tags", string_list_value(tags));
  add("actor", JsonValue(actor));
  {
    JsonArray a;
    a.reserve(caused_by.size());
    for (const EventId& id : caused_by) a.push_back(id.to_json_value());
    add("caused_by", JsonValue(std::move(a)));
  }
  add("lineage", lineage);
  add("risk_score", opt_f64_value(risk_score));
  add("decision", decision ? JsonValue(text_name(*decision)) : JsonValue());
  add("capabilities", string_list_value(capabilities));
  add("est_cost_cents", est_cost_cents ? JsonValue(*est_cost_cents) : JsonValue());
  add("consent", consent);
  add("federable", JsonValue(federable));
  add("importance_hint", opt_f64_value(importance_hint));
  add("importance", std::isfinite(importance) ? JsonValue(importance) : JsonValue());
  add("access_count", JsonValue(access_count));
  add("last_accessed", last_accessed.to_json_value());
  add("expires_at", optional_timestamp_to_value(expires_at));
  if (embedding) {
    JsonArray a;
    a.reserve(embedding->size());
    for (float f : *embedding) {
      // A 32-bit value becomes the double that prints with the same digits.
      if (!std::isfinite(f)) {
        a.emplace_back();
        continue;
      }
      std::string t;
      json_append_f32(t, f);
      auto pv = parse_json(t);
      a.push_back(pv ? std::move(*pv) : JsonValue(static_cast<double>(f)));
    }
    add("embedding", JsonValue(std::move(a)));
  } else {
    add("embedding", JsonValue());
  }
  add("blob_ref", opt_string_value(blob_ref));
  add("idempotency_key", opt_string_value(idempotency_key));
  add("deleted_at", optional_timestamp_to_value(deleted_at));
  add("chain_hash", chain_hash_value(chain_hash));
  add("prev_chain_hash", chain_hash_value(prev_chain_hash));
  add("hypothesis", hypothesis ? hypothesis->to_json_value() : JsonValue());
  add("superseded_by", superseded_by ? superseded_by->to_json_value() : JsonValue());
  add("schema_version", JsonValue(schema_version));
  return JsonValue(JsonObject::from_members(std::move(m)));
}

namespace {

// Reads one record value into `rec`, a default-constructed record (the
// list reader fills its records in place).
JsonResult<void> read_record_into(JsonReader& r, CausalRecord& rec) {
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
    return {};
  };
  HV_TRY(json_read_struct(r, kRecordSpec, seen, read_field));
  for (Field f : kRequired) {
    if (!((seen >> f) & 1u))
      return unexpected(r.error(json_msg_missing_field(CausalRecord::kFieldNames[f])));
  }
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

JsonResult<void> read_record_seed_impl(JsonReader& r, RecordSeed& out,
                                       bool (*want)(const void*, const EventId&),
                                       const void* want_ctx) {
  out = RecordSeed{};
  std::uint64_t seen = 0;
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
      case kPayload: {
        rr.skip_ws();
        const std::size_t begin = rr.index();
        HV_TRY(rr.skip_value());
        const std::string_view text = rr.text().substr(begin, rr.index() - begin);
        if (text.find("observed_at") != std::string_view::npos ||
            text.find('\\') != std::string_view::npos) {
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

JsonResult<CausalRecord> CausalRecord::deserialize(JsonReader& r) {
  CausalRecord rec;
  HV_TRY(read_record_into(r, rec));
  return rec;
}

JsonResult<CausalRecord> CausalRecord::deserialize(std::string_view text) {
  JsonReader r(text);
  HV_TRY_ASSIGN(CausalRecord rec, deserialize(r));
  HV_TRY(r.finish());
  return rec;
}

JsonResult<std::vector<CausalRecord>> parse_record_array(std::string_view text,
                                                          std::size_t expected_count) {
  JsonReader r(text);
  std::vector<CausalRecord> out;
  // Trusted only as far as the text could hold that many records.
  out.reserve(std::min(expected_count, text.size() / kMinRecordTextBytes));
  int c = r.peek_nonws();
  if (c < 0) return unexpected(r.peek_error("EOF while parsing a value"));
  HV_TRY(r.read_array("a sequence", [&](JsonReader& rr) -> JsonResult<void> {
    return read_record_into(rr, out.emplace_back());
  }));
  HV_TRY(r.finish());
  return out;
}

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
  struct Check {
    const JsonValue* value;
    std::string_view name;
    std::size_t limit;
  };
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
