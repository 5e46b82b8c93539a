// The writer of the record form. One encoder states the members, their order,
// the null rules and the form of each value; three sinks take its output:
//   - TextSink appends the compact text straight into a buffer (the log entry
//     of every write, the table files), with no intermediate tree;
//   - WriterSink writes through a JsonWriter (members in declaration order,
//     compact or pretty: the reports that embed records);
//   - ValueSink builds the in-memory value (objects sorted by key: the
//     export).
// Each value goes through the one primitive of json.h for its kind, so the
// compact text and a compact JsonWriter's text are the same bytes.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.h"

namespace halvane {

namespace {

// A member name and the text that introduces it in compact form after an
// earlier member: ,"name":
struct Key {
  std::string_view name;
  std::string_view lead;
};
#define HV_RECORD_KEY(name) \
  Key { name, ",\"" name "\":" }

// Writes through a cursor into `out`, grown ahead of each value by the most
// that value can take (so a value costs no capacity check of its own), and
// cut back to what was written by finish(). Values of free form (JSON trees,
// vectors) go through their string appenders.
class TextSink {
 public:
  explicit TextSink(std::string& out) : out_(out) { reopen(out_.size(), kStep); }

  // Must be called once the record is written.
  void finish() { out_.resize(used()); }

  void begin_object() {
    put('{');
    first_ = true;
  }
  void end_object() {
    put('}');
    first_ = false;
  }
  void key(Key k) {
    put(first_ ? k.lead.substr(1) : k.lead);
    first_ = false;
  }
  void null() { put(std::string_view("null", 4)); }
  void boolean(bool b) { put(b ? std::string_view("true", 4) : std::string_view("false", 5)); }
  void u64(std::uint64_t v) {
    room(20);
    p_ = std::to_chars(p_, p_ + 20, v).ptr;
  }
  void f64(double v) {
    room(kJsonMaxF64Text);
    p_ = json_write_f64(p_, v);
  }
  void string(std::string_view s) {
    room(json_string_bound(s.size()));
    p_ = json_write_string(p_, s);
  }
  void id(const EventId& id) {
    room(38);
    *p_++ = '"';
    p_ = id.write_to(p_);
    *p_++ = '"';
  }
  void timestamp(const HybridTimestamp& ts) {
    room(HybridTimestamp::kJsonTextBound);
    p_ = ts.write_json(p_);
  }
  void value(const JsonValue& v) {
    if (v.is_null()) return null();
    through_string([&](std::string& out) { json_append_value(out, v); });
  }
  // A free-form value whose compact text the caller already made.
  void value_text(std::string_view text) { put(text); }
  void string_list(const std::vector<std::string>& v) {
    put('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) put(',');
      string(v[i]);
    }
    put(']');
  }
  void id_list(const std::vector<EventId>& v) {
    put('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) put(',');
      id(v[i]);
    }
    put(']');
  }
  void f32_list(std::span<const float> v) {
    through_string([&](std::string& out) { json_append_f32_array(out, v); });
  }
  void bytes(const ChainHash& h) {
    room(json_byte_array_bound(h.size()));
    p_ = json_write_byte_array(
        p_, std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
  }

 private:
  static constexpr std::size_t kStep = 2048;

  std::size_t used() const { return static_cast<std::size_t>(p_ - out_.data()); }
  // Makes `n` bytes writable at the cursor.
  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) reopen(used(), n);
  }
  // The text so far is out_'s first `at` bytes; room for `n` more after it,
  // and at least a record's worth, so most records need one opening.
  void reopen(std::size_t at, std::size_t n) {
    out_.resize(at + std::max<std::size_t>(n, kStep));
    p_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }
  void put(char c) {
    room(1);
    *p_++ = c;
  }
  void put(std::string_view text) {
    room(text.size());
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }
  template <class Append>
  void through_string(Append&& append) {
    out_.resize(used());
    append(out_);
    reopen(out_.size(), kStep);
  }

  std::string& out_;
  char* p_ = nullptr;
  char* end_ = nullptr;
  bool first_ = false;
};

class WriterSink {
 public:
  explicit WriterSink(JsonWriter& w) : w_(w) {}

  void begin_object() { w_.begin_object(); }
  void end_object() { w_.end_object(); }
  void key(Key k) { w_.key(k.name); }
  void null() { w_.null(); }
  void boolean(bool b) { w_.boolean(b); }
  void u64(std::uint64_t v) { w_.u64(v); }
  void f64(double v) { w_.f64(v); }
  void string(std::string_view s) { w_.string(s); }
  void id(const EventId& id) { id.serialize(w_); }
  void timestamp(const HybridTimestamp& ts) { ts.serialize(w_); }
  void value(const JsonValue& v) { w_.value(v); }
  void string_list(const std::vector<std::string>& v) {
    w_.begin_array();
    for (const std::string& s : v) w_.string(s);
    w_.end_array();
  }
  void id_list(const std::vector<EventId>& v) { write_event_id_list(w_, v); }
  void f32_list(std::span<const float> v) {
    w_.begin_array();
    for (float f : v) w_.f32(f);
    w_.end_array();
  }
  void bytes(const ChainHash& h) {
    w_.begin_array();
    for (std::uint8_t b : h) w_.u64(b);
    w_.end_array();
  }

 private:
  JsonWriter& w_;
};

class ValueSink {
 public:
  JsonValue take() { return std::move(result_); }

  void begin_object() { open_.push_back(Open{pending_, {}}); }
  void end_object() {
    Open o = std::move(open_.back());
    open_.pop_back();
    pending_ = o.key;
    put(JsonValue(JsonObject::from_members(std::move(o.members))));
  }
  void key(Key k) { pending_ = k.name; }
  void null() { put(JsonValue()); }
  void boolean(bool b) { put(JsonValue(b)); }
  void u64(std::uint64_t v) { put(JsonValue(v)); }
  // Not finite: null, as the text writes it.
  void f64(double v) { put(std::isfinite(v) ? JsonValue(v) : JsonValue()); }
  void string(std::string_view s) { put(JsonValue(s)); }
  void id(const EventId& id) { put(id.to_json_value()); }
  void timestamp(const HybridTimestamp& ts) { put(ts.to_json_value()); }
  void value(const JsonValue& v) { put(v); }
  void string_list(const std::vector<std::string>& v) {
    JsonArray a;
    a.reserve(v.size());
    for (const std::string& s : v) a.emplace_back(s);
    put(JsonValue(std::move(a)));
  }
  void id_list(const std::vector<EventId>& v) {
    JsonArray a;
    a.reserve(v.size());
    for (const EventId& id : v) a.push_back(id.to_json_value());
    put(JsonValue(std::move(a)));
  }
  // Each 32-bit value becomes the number its text reads back as (the
  // shortest digits of the 32-bit value, not of its 64-bit widening).
  void f32_list(std::span<const float> v) {
    JsonArray a;
    a.reserve(v.size());
    std::string t;
    for (float f : v) {
      if (!std::isfinite(f)) {
        a.emplace_back();
        continue;
      }
      t.clear();
      json_append_f32(t, f);
      auto pv = parse_json(t);
      a.push_back(pv ? std::move(*pv) : JsonValue(static_cast<double>(f)));
    }
    put(JsonValue(std::move(a)));
  }
  void bytes(const ChainHash& h) {
    JsonArray a;
    a.reserve(h.size());
    for (std::uint8_t b : h) a.emplace_back(static_cast<std::uint64_t>(b));
    put(JsonValue(std::move(a)));
  }

 private:
  struct Open {
    std::string_view key;  // under which the object goes into its parent
    std::vector<JsonMember> members;
  };

  void put(JsonValue v) {
    if (open_.empty()) {
      result_ = std::move(v);
    } else {
      open_.back().members.push_back(JsonMember{std::string(pending_), std::move(v)});
    }
  }

  std::vector<Open> open_;
  std::string_view pending_;
  JsonValue result_;
};

// One value of a kind the record holds, and the same kind optional (absent:
// null).
template <class S>
void put(S& s, const std::string& v) {
  s.string(v);
}
template <class S>
void put(S& s, const RunId& v) {
  s.string(v.value);
}
template <class S>
void put(S& s, double v) {
  s.f64(v);
}
template <class S>
void put(S& s, std::uint32_t v) {
  s.u64(v);
}
template <class S>
void put(S& s, DecisionLabel v) {
  s.string(text_name(v));
}
template <class S>
void put(S& s, const EventId& v) {
  s.id(v);
}
template <class S>
void put(S& s, const HybridTimestamp& v) {
  s.timestamp(v);
}
template <class S>
void put(S& s, const ChainHash& v) {
  s.bytes(v);
}
template <class S, class T>
void put(S& s, const std::optional<T>& v) {
  if (v)
    put(s, *v);
  else
    s.null();
}

template <class S>
void encode_hypothesis(const HypothesisData& h, S& s) {
  s.begin_object();
  s.key(HV_RECORD_KEY("prediction"));
  s.string(h.prediction);
  s.key(HV_RECORD_KEY("expected_outcome"));
  s.value(h.expected_outcome);
  s.key(HV_RECORD_KEY("resolution_deadline"));
  put(s, h.resolution_deadline);
  s.key(HV_RECORD_KEY("confidence"));
  put(s, h.confidence);
  s.end_object();
}

// The record object: all 35 members in declaration order, absent optionals
// as null. `payload_text`, when given, is the payload's compact text, made
// by the caller (only the text sink takes it).
template <class S>
void encode_record(const CausalRecord& r, S& s, const std::string_view* payload_text = nullptr) {
  s.begin_object();
  s.key(HV_RECORD_KEY("event_id"));
  s.id(r.event_id);
  s.key(HV_RECORD_KEY("tenant_id"));
  s.string(r.tenant_id.value);
  s.key(HV_RECORD_KEY("run_id"));
  put(s, r.run_id);
  s.key(HV_RECORD_KEY("trace_id"));
  put(s, r.trace_id);
  s.key(HV_RECORD_KEY("timestamp"));
  s.timestamp(r.timestamp);
  s.key(HV_RECORD_KEY("write_ts"));
  s.timestamp(r.write_ts);
  s.key(HV_RECORD_KEY("commit_ts"));
  s.timestamp(r.commit_ts);
  s.key(HV_RECORD_KEY("scope"));
  s.string(text_name(r.scope));
  s.key(HV_RECORD_KEY("mem_type"));
  s.string(text_name(r.mem_type));
  s.key(HV_RECORD_KEY("pack_id"));
  put(s, r.pack_id);
  s.key(HV_RECORD_KEY("payload"));
  if constexpr (requires { s.value_text(std::string_view()); }) {
    if (payload_text != nullptr) {
      s.value_text(*payload_text);
    } else {
      s.value(r.payload);
    }
  } else {
    s.value(r.payload);
  }
  s.key(HV_RECORD_KEY("tags"));
  s.string_list(r.tags);
  s.key(HV_RECORD_KEY("actor"));
  s.string(r.actor);
  s.key(HV_RECORD_KEY("caused_by"));
  s.id_list(r.caused_by);
  s.key(HV_RECORD_KEY("lineage"));
  s.value(r.lineage);
  s.key(HV_RECORD_KEY("risk_score"));
  put(s, r.risk_score);
  s.key(HV_RECORD_KEY("decision"));
  put(s, r.decision);
  s.key(HV_RECORD_KEY("capabilities"));
  s.string_list(r.capabilities);
  s.key(HV_RECORD_KEY("est_cost_cents"));
  put(s, r.est_cost_cents);
  s.key(HV_RECORD_KEY("consent"));
  s.value(r.consent);
  s.key(HV_RECORD_KEY("federable"));
  s.boolean(r.federable);
  s.key(HV_RECORD_KEY("importance_hint"));
  put(s, r.importance_hint);
  s.key(HV_RECORD_KEY("importance"));
  s.f64(r.importance);
  s.key(HV_RECORD_KEY("access_count"));
  s.u64(r.access_count);
  s.key(HV_RECORD_KEY("last_accessed"));
  s.timestamp(r.last_accessed);
  s.key(HV_RECORD_KEY("expires_at"));
  put(s, r.expires_at);
  s.key(HV_RECORD_KEY("embedding"));
  if (r.embedding)
    s.f32_list(*r.embedding);
  else
    s.null();
  s.key(HV_RECORD_KEY("blob_ref"));
  put(s, r.blob_ref);
  s.key(HV_RECORD_KEY("idempotency_key"));
  put(s, r.idempotency_key);
  s.key(HV_RECORD_KEY("deleted_at"));
  put(s, r.deleted_at);
  s.key(HV_RECORD_KEY("chain_hash"));
  put(s, r.chain_hash);
  s.key(HV_RECORD_KEY("prev_chain_hash"));
  put(s, r.prev_chain_hash);
  s.key(HV_RECORD_KEY("hypothesis"));
  if (r.hypothesis)
    encode_hypothesis(*r.hypothesis, s);
  else
    s.null();
  s.key(HV_RECORD_KEY("superseded_by"));
  put(s, r.superseded_by);
  s.key(HV_RECORD_KEY("schema_version"));
  s.u64(r.schema_version);
  s.end_object();
}

#undef HV_RECORD_KEY

}  // namespace

void HypothesisData::serialize(JsonWriter& w) const {
  WriterSink s(w);
  encode_hypothesis(*this, s);
}

JsonValue HypothesisData::to_json_value() const {
  ValueSink s;
  encode_hypothesis(*this, s);
  return s.take();
}

void CausalRecord::serialize(std::string& out) const {
  TextSink s(out);
  encode_record(*this, s);
  s.finish();
}

void CausalRecord::serialize(std::string& out, std::string_view payload_text) const {
  TextSink s(out);
  encode_record(*this, s, &payload_text);
  s.finish();
}

void CausalRecord::serialize(JsonWriter& w) const {
  WriterSink s(w);
  encode_record(*this, s);
}

std::string CausalRecord::to_json() const {
  std::string out;
  out.reserve(768);
  serialize(out);
  return out;
}

JsonValue CausalRecord::to_json_value() const {
  ValueSink s;
  encode_record(*this, s);
  return s.take();
}

}  // namespace halvane
