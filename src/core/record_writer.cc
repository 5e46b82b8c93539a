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

// A text of constant bytes as a byte-array sink writes it: each byte's
// decimal value followed by a comma ("{}" is "123,125,"), made at compile time.
// At most kConstantCopy characters, with room after them to that many, so
// that a sink copies every constant with one copy of that fixed size.
inline constexpr std::size_t kConstantCopy = 96;
template <std::size_t N>
struct ByteValuesText {
  static_assert(4 * (N - 1) <= kConstantCopy, "a constant text is short");
  char text[kConstantCopy + 3] = {};  // a copy may start 3 in (after a comma)
  std::size_t size = 0;
  constexpr explicit ByteValuesText(const char (&s)[N]) {
    for (std::size_t i = 0; i + 1 < N; ++i) {
      const unsigned v = static_cast<unsigned char>(s[i]);
      if (v >= 100) text[size++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text[size++] = static_cast<char>('0' + v / 10 % 10);
      text[size++] = static_cast<char>('0' + v % 10);
      text[size++] = ',';
    }
  }
  constexpr std::string_view view() const { return {text, size}; }
};

// A member name and the text that introduces it in compact form after an
// earlier member: ,"name": (and that text as byte values, in a
// ByteValuesText; the comma's are its first three characters, "44,").
// Each key is one constant object, handed to the sinks by reference.
struct Key {
  std::string_view name;
  std::string_view lead;
  std::string_view lead_values;
};
#define HV_RECORD_KEY(name)                                                  \
  ([]() -> const Key& {                                                      \
    static constexpr ByteValuesText kLeadValues(",\"" name "\":");            \
    static constexpr Key kKey{name, ",\"" name "\":", kLeadValues.view()};    \
    return kKey;                                                             \
  }())

// A write cursor at the end of a string: room(n) makes n bytes writable at
// p_ (growing the string by at least `step`, so most records need one
// growth), and close() cuts the string back to what was written.
class Cursor {
 protected:
  Cursor(std::string& out, std::size_t step) : out_(out), step_(step) {
    reopen(out_.size(), step_);
  }

  std::size_t used() const { return static_cast<std::size_t>(p_ - out_.data()); }
  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) reopen(used(), n);
  }
  void close() { out_.resize(used()); }
  // The text so far is out_'s first `at` bytes; room for `n` more after it.
  void reopen(std::size_t at, std::size_t n) {
    out_.resize(at + std::max(n, step_));
    p_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  const std::size_t step_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

// Writes through a cursor into `out`, grown ahead of each value by the most
// that value can take (so a value costs no capacity check of its own), and
// cut back to what was written by finish(). Values of free form (JSON trees,
// vectors) go through their string appenders.
class TextSink : Cursor {
 public:
  explicit TextSink(std::string& out) : Cursor(out, 2048) {}

  // Must be called once the record is written.
  void finish() { close(); }

  void begin_object() {
    put('{');
    first_ = true;
  }
  void end_object() {
    put('}');
    first_ = false;
  }
  void key(const Key& k) {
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
    close();
    append(out_);
    reopen(out_.size(), step_);
  }

  bool first_ = false;
};

// Writes the same text as TextSink, but as the JSON array of its bytes'
// decimal values that a log entry carries, straight into `out` with no text
// in between: constant texts (member names, null) come ready-made; values
// are made in a small buffer on the stack and turned into byte values from
// there. Every value is followed by a comma, the last one too (finish()
// leaves it for the caller to drop); no brackets.
class ByteValuesSink : Cursor {
 public:
  explicit ByteValuesSink(std::string& out) : Cursor(out, 4096) {}

  // Must be called once the record is written; returns the text's length.
  std::size_t finish() {
    close();
    return count_;
  }

  void begin_object() {
    constant(kOpen);
    first_ = true;
  }
  void end_object() {
    constant(kClose);
    first_ = false;
  }
  void key(const Key& k) {
    if (first_) {
      constant(k.lead_values.substr(3), k.lead.size() - 1);
    } else {
      constant(k.lead_values, k.lead.size());
    }
    first_ = false;
  }
  void null() { constant(kNull); }
  void boolean(bool b) { b ? constant(kTrue) : constant(kFalse); }
  void u64(std::uint64_t v) {
    char buf[20];
    emit(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void f64(double v) {
    char buf[kJsonMaxF64Text];
    emit(buf, json_write_f64(buf, v));
  }
  void string(std::string_view s) {
    constant(kQuote);
    if (!json_needs_escape(s)) {
      emit(s.data(), s.data() + s.size());
    } else {
      constexpr std::size_t kSlice = 256;  // escapes never span bytes
      char buf[6 * kSlice];
      for (std::size_t at = 0; at < s.size(); at += kSlice) {
        emit(buf, json_write_escaped(buf, s.substr(at, kSlice)));
      }
    }
    constant(kQuote);
  }
  void id(const EventId& id) {
    char buf[38];
    buf[0] = '"';
    id.write_to(buf + 1);
    buf[37] = '"';
    emit(buf, buf + sizeof buf);
  }
  void timestamp(const HybridTimestamp& ts) {
    char buf[HybridTimestamp::kJsonTextBound];
    emit(buf, ts.write_json(buf));
  }
  void value(const JsonValue& v) {
    if (v.is_null()) return null();
    if (const JsonObject* o = v.as_object(); o != nullptr && o->empty()) {
      return constant(kEmptyObject);
    }
    through_text([&](std::string& text) { json_append_value(text, v); });
  }
  void value_text(std::string_view text) { emit(text.data(), text.data() + text.size()); }
  void string_list(const std::vector<std::string>& v) {
    list(v, [this](const std::string& s) { string(s); });
  }
  void id_list(const std::vector<EventId>& v) {
    list(v, [this](const EventId& id) { this->id(id); });
  }
  void f32_list(std::span<const float> v) {
    through_text([&](std::string& text) { json_append_f32_array(text, v); });
  }
  // "[b0,b1,...,b31]": each element's text ("255,") comes ready-made.
  void bytes(const ChainHash& h) {
    struct Element {
      char values[14];        // the byte values of the element's text and comma
      std::uint8_t size;      // of `values`
      std::uint8_t text_size;  // of the text
    };
    static constexpr auto kElements = [] {
      std::array<Element, 256> t{};
      for (unsigned b = 0; b < 256; ++b) {
        Element& e = t[b];
        auto put_value = [&e](unsigned c) {
          if (c >= 10) e.values[e.size++] = static_cast<char>('0' + c / 10);
          e.values[e.size++] = static_cast<char>('0' + c % 10);
          e.values[e.size++] = ',';
          ++e.text_size;
        };
        // Digits are 48..57 and the comma 44: two decimal digits each.
        if (b >= 100) put_value('0' + b / 100);
        if (b >= 10) put_value('0' + b / 10 % 10);
        put_value('0' + b % 10);
        put_value(',');
      }
      return t;
    }();
    constant(kOpenArray);
    room(sizeof(Element) * h.size());
    // In locals: the stores through `p` could otherwise alias the members.
    char* p = p_;
    std::size_t text = 0;
    for (std::uint8_t b : h) {
      const Element& e = kElements[b];
      std::memcpy(p, &e, sizeof e);
      p += e.size;
      text += e.text_size;
    }
    // The last element's comma becomes the closing bracket.
    std::memcpy(p - 3, "93,", 3);
    p_ = p;
    count_ += text;
  }

 private:
  static constexpr ByteValuesText kOpen{"{"};
  static constexpr ByteValuesText kClose{"}"};
  static constexpr ByteValuesText kNull{"null"};
  static constexpr ByteValuesText kTrue{"true"};
  static constexpr ByteValuesText kFalse{"false"};
  static constexpr ByteValuesText kQuote{"\""};
  static constexpr ByteValuesText kEmptyObject{"{}"};
  static constexpr ByteValuesText kEmptyArray{"[]"};
  static constexpr ByteValuesText kOpenArray{"["};
  static constexpr ByteValuesText kCloseArray{"]"};
  static constexpr ByteValuesText kComma{","};

  template <class T, class Element>
  void list(const std::vector<T>& v, Element&& element) {
    if (v.empty()) return constant(kEmptyArray);
    constant(kOpenArray);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) constant(kComma);
      element(v[i]);
    }
    constant(kCloseArray);
  }
  // Text bytes [b, e) as byte values.
  void emit(const char* b, const char* e) {
    const auto n = static_cast<std::size_t>(e - b);
    room(4 * n + 8);  // json_write_byte_values stores a word per byte
    p_ = json_write_byte_values(p_, std::string_view(b, n));
    count_ += n;
  }
  template <std::size_t N>
  void constant(const ByteValuesText<N>& t) {
    constant(t.view(), N - 1);
  }
  // Ready-made byte values of `text_bytes` bytes of text, from a
  // ByteValuesText (which has kConstantCopy bytes to copy from `values`).
  void constant(std::string_view values, std::size_t text_bytes) {
    room(kConstantCopy);
    std::memcpy(p_, values.data(), kConstantCopy);
    p_ += values.size();
    count_ += text_bytes;
  }
  template <class Append>
  void through_text(Append&& append) {
    thread_local std::string text;
    if (text.capacity() > 256 * 1024) std::string().swap(text);
    text.clear();
    append(text);
    emit(text.data(), text.data() + text.size());
  }

  std::size_t count_ = 0;
  bool first_ = false;
};

class WriterSink {
 public:
  explicit WriterSink(JsonWriter& w) : w_(w) {}

  void begin_object() { w_.begin_object(); }
  void end_object() { w_.end_object(); }
  void key(const Key& k) { w_.key(k.name); }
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
  void key(const Key& k) { pending_ = k.name; }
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

std::size_t CausalRecord::serialize_byte_array(std::string& out,
                                              std::string_view payload_text) const {
  out += '[';
  ByteValuesSink s(out);
  encode_record(*this, s, &payload_text);
  const std::size_t text_bytes = s.finish();
  out.back() = ']';  // the last value's comma (the text is never empty)
  return text_bytes;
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
