// The JSON layer of halvane: one value type with key-sorted objects, a
// streaming writer (compact or pretty, members in the order the caller writes
// them), a DOM reader and a cursor-style reader for typed, one-pass decoding.
//
// Every JSON text the system writes goes through this file, so the output is
// byte-stable: strings escape only '"', '\\' and U+0000..U+001F; floats use the
// shortest round-trip digits in the fixed layout below; non-finite floats are
// written as null.
//
// Float layout: let e be the decimal exponent of the first significant digit.
// 64-bit values with e in [-5, 15] and 32-bit values with e in [-6, 12] are
// written in plain notation ("0.5", "100.0", "0.00001"); all others as
// mantissa, 'e', sign, exponent ("1e+16", "1.5e-7", "5e-324").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"

namespace halvane {

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// One error of the JSON reader (or writer). `line` and `column` are 1-based;
// line 0 means the error carries no position (errors raised while decoding an
// in-memory JsonValue).
struct JsonError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  bool has_position() const { return line != 0; }
  // The message, followed by " at line {} column {}" when positioned.
  std::string to_string() const;

  bool operator==(const JsonError&) const = default;
};

template <class T>
using JsonResult = Expected<T, JsonError>;

// ---------------------------------------------------------------------------
// Value type
// ---------------------------------------------------------------------------

class JsonValue;
struct JsonMember;
using JsonArray = std::vector<JsonValue>;

// An object whose members are kept sorted by the UTF-8 bytes of their keys,
// each key at most once. Iteration yields members in key order.
class JsonObject {
 public:
  using iterator = std::vector<JsonMember>::iterator;
  using const_iterator = std::vector<JsonMember>::const_iterator;

  JsonObject() = default;
  JsonObject(std::initializer_list<JsonMember> members);
  // Builds from members in any order; for a repeated key the last one wins.
  static JsonObject from_members(std::vector<JsonMember> members);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }

  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Sets key to value (replacing an existing value); returns the stored value.
  JsonValue& insert_or_assign(std::string key, JsonValue value);
  // Returns the value under key, inserting null when missing.
  JsonValue& operator[](std::string_view key);
  bool erase(std::string_view key);
  void clear() { members_.clear(); }
  void reserve(std::size_t n) { members_.reserve(n); }

  const std::vector<JsonMember>& members() const { return members_; }

  bool operator==(const JsonObject& other) const;

 private:
  std::size_t lower_bound(std::string_view key) const;
  std::vector<JsonMember> members_;
};

enum class JsonKind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

// A JSON tree. Numbers keep their kind: non-negative integers as u64,
// negative integers as i64, everything else as double.
class JsonValue {
 public:
  JsonValue() = default;
  JsonValue(std::nullptr_t) {}  // NOLINT
  JsonValue(bool b) : v_(b) {}  // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  JsonValue(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      if (i < 0)
        v_ = static_cast<std::int64_t>(i);
      else
        v_ = static_cast<std::uint64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  JsonValue(double d) : v_(d) {}  // NOLINT
  JsonValue(float f) : v_(static_cast<double>(f)) {}  // NOLINT
  JsonValue(std::string s) : v_(std::move(s)) {}  // NOLINT
  JsonValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  JsonValue(const char* s) : v_(std::string(s)) {}  // NOLINT
  JsonValue(JsonArray a) : v_(std::move(a)) {}  // NOLINT
  JsonValue(JsonObject o) : v_(std::move(o)) {}  // NOLINT

  static JsonValue object() { return JsonValue(JsonObject{}); }
  static JsonValue array() { return JsonValue(JsonArray{}); }

  JsonKind kind() const { return static_cast<JsonKind>(v_.index()); }
  bool is_null() const { return kind() == JsonKind::Null; }
  bool is_bool() const { return kind() == JsonKind::Bool; }
  bool is_number() const {
    auto k = kind();
    return k == JsonKind::UInt || k == JsonKind::Int || k == JsonKind::Float;
  }
  bool is_u64() const { return kind() == JsonKind::UInt; }
  // True for integers that fit i64 (negative ones and u64 values up to 2^63-1).
  bool is_i64() const;
  bool is_f64() const { return kind() == JsonKind::Float; }
  bool is_string() const { return kind() == JsonKind::String; }
  bool is_array() const { return kind() == JsonKind::Array; }
  bool is_object() const { return kind() == JsonKind::Object; }

  std::optional<bool> as_bool() const;
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // Any number, converted to double.
  std::optional<double> as_f64() const;
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  std::string* as_string() { return std::get_if<std::string>(&v_); }
  const JsonArray* as_array() const { return std::get_if<JsonArray>(&v_); }
  JsonArray* as_array() { return std::get_if<JsonArray>(&v_); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&v_); }
  JsonObject* as_object() { return std::get_if<JsonObject>(&v_); }

  // Raw accessors (undefined when the kind differs).
  bool bool_unchecked() const { return std::get<bool>(v_); }
  std::uint64_t u64_unchecked() const { return std::get<std::uint64_t>(v_); }
  std::int64_t i64_unchecked() const { return std::get<std::int64_t>(v_); }
  double f64_unchecked() const { return std::get<double>(v_); }

  // Member lookup; nullptr when this is not an object or has no such key.
  const JsonValue* find(std::string_view key) const;
  // RFC 6901 JSON pointer ("" is this value, "/a/0/b"); nullptr when absent.
  const JsonValue* pointer(std::string_view ptr) const;

  // Nesting depth in arrays and objects: scalars 0, [] and {} 1, [[1]] 2.
  // Stops counting past `cap` (returns cap + 1) so it is safe on any value.
  std::size_t depth(std::size_t cap = SIZE_MAX - 1) const;

  bool operator==(const JsonValue& other) const { return v_ == other.v_; }

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray,
               JsonObject>
      v_{nullptr};
};

struct JsonMember {
  std::string key;
  JsonValue value;
  bool operator==(const JsonMember&) const = default;
};

inline bool JsonObject::operator==(const JsonObject& other) const {
  return members_ == other.members_;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

// Low-level appenders; every JSON number and string of the system is made here.
void json_append_string(std::string& out, std::string_view s);  // with quotes
void json_append_u64(std::string& out, std::uint64_t v);
void json_append_i64(std::string& out, std::int64_t v);
void json_append_f64(std::string& out, double v);  // null when not finite
void json_append_f32(std::string& out, float v);   // null when not finite
// Appends the values as a JSON array of 32-bit floats: [0.1,-2.0,null].
void json_append_f32_array(std::string& out, std::span<const float> values);
// Appends bytes as a JSON array of their decimal values: [123,34,0] (how the
// log carries payload bytes).
void json_append_byte_array(std::string& out, std::string_view bytes);
// Appends the value compactly (objects in key order).
void json_append_value(std::string& out, const JsonValue& v);

// The same texts written at `dst`, for writers that size their buffer first;
// each returns the end of what it wrote and never writes more than the bound
// named (which may exceed the text's length: the room past the end is
// scratch).
inline constexpr std::size_t kJsonMaxF64Text = 32;
constexpr std::size_t json_string_bound(std::size_t bytes) { return 2 + 6 * bytes; }
constexpr std::size_t json_byte_array_bound(std::size_t bytes) { return 8 + 4 * bytes; }
char* json_write_string(char* dst, std::string_view s);           // json_string_bound
// A string's text between its quotes (6 bytes at most per byte read).
char* json_write_escaped(char* dst, std::string_view s);
// Whether json_write_escaped would change any byte of `s`.
bool json_needs_escape(std::string_view s);
// The text of bytes in json_write_byte_array's form without its brackets,
// every value followed by a comma ("123,34,"); needs room for 4 bytes per
// byte and 4 more (defined below).
char* json_write_byte_values(char* dst, std::string_view bytes);
char* json_write_f64(char* dst, double v);                        // kJsonMaxF64Text
char* json_write_byte_array(char* dst, std::string_view bytes);   // json_byte_array_bound

namespace json_detail {
// Each byte value's text with the comma after it in the low bytes of a word,
// its length in the top byte.
inline constexpr std::array<std::uint64_t, 256> kByteValueTexts = [] {
  std::array<std::uint64_t, 256> t{};
  for (unsigned i = 0; i < t.size(); ++i) {
    std::uint64_t word = 0;
    unsigned len = 0;
    auto put = [&](unsigned c) { word |= std::uint64_t{c} << (8 * len++); };
    if (i >= 100) put('0' + i / 100);
    if (i >= 10) put('0' + i / 10 % 10);
    put('0' + i % 10);
    put(',');
    t[i] = word | (std::uint64_t{len} << 56);
  }
  return t;
}();
}  // namespace json_detail

// Every byte stores its whole word and steps on by the length, so the loop
// has no branch and a single load per byte (the log writes each record's
// text this way, four characters a byte). Inline: the record writer calls it
// for many short texts.
inline char* json_write_byte_values(char* dst, std::string_view bytes) {
  const auto& texts = json_detail::kByteValueTexts;
  char* p = dst;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = b + bytes.size();
  auto put = [&p](std::uint64_t word) {
    std::memcpy(p, &word, sizeof word);
    p += word >> 56;
  };
  for (; end - b >= 4; b += 4) {
    const std::uint64_t w0 = texts[b[0]], w1 = texts[b[1]], w2 = texts[b[2]], w3 = texts[b[3]];
    put(w0);
    put(w1);
    put(w2);
    put(w3);
  }
  for (; b != end; ++b) put(texts[*b]);
  return p;
}

// Compact text of a value.
std::string to_json_string(const JsonValue& v);
// Pretty text: two-space indent, "key": value, no trailing line feed;
// empty arrays and objects as [] and {}.
std::string to_json_pretty(const JsonValue& v);

// Streaming writer. Members come out in the order they are written, which is
// how struct-like texts (records, log entries, manifests) keep their
// declaration order. Appends to a caller-owned buffer.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  std::string& buffer() { return out_; }
  bool pretty() const { return pretty_; }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);

  JsonWriter& null();
  JsonWriter& boolean(bool b);
  JsonWriter& u64(std::uint64_t v);
  JsonWriter& i64(std::int64_t v);
  JsonWriter& f64(double v);
  JsonWriter& f32(float v);
  JsonWriter& string(std::string_view s);
  JsonWriter& value(const JsonValue& v);
  // Inserts text that is already one compact JSON value (in pretty mode only
  // a scalar keeps the layout exact).
  JsonWriter& raw(std::string_view json);

  // key(k) followed by the value.
  template <class F>
  JsonWriter& field(std::string_view k, F&& write_value) {
    key(k);
    write_value(*this);
    return *this;
  }

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::string first_;  // per open container: 1 while it has no element yet
};

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

// Parses a whole text (one value, white space around it) into a tree. Objects
// keep the last value of a repeated key. At most 127 nested arrays/objects.
JsonResult<JsonValue> parse_json(std::string_view text);

// A parsed number token.
struct JsonNumber {
  enum class Kind : std::uint8_t { UInt, Int, Float } kind = Kind::UInt;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// Describes a value for "invalid type"/"invalid value" messages:
// null, boolean `true`, integer `5`, floating point `1.5`, string "x",
// sequence, map.
std::string json_describe(const JsonValue& v);
std::string json_describe_number(const JsonNumber& n);

// Message builders shared by all readers (texts fixed by the record format).
std::string json_msg_invalid_type(std::string_view unexpected, std::string_view expected);
std::string json_msg_invalid_value(std::string_view unexpected, std::string_view expected);
std::string json_msg_invalid_length(std::size_t len, std::string_view expected);
std::string json_msg_missing_field(std::string_view field);
std::string json_msg_duplicate_field(std::string_view field);
std::string json_msg_unknown_variant(std::string_view variant,
                                     std::span<const std::string_view> expected);

// The end (one past the closing bracket) of the object or array that opens
// at `begin` in `text`, matching brackets outside strings; npos when the text
// ends first. Nothing else of JSON is checked: this only finds where a value
// ends, fast (memchr over strings), for callers that read each value in full
// later (the point reader of table files locating records).
std::size_t json_composite_end(std::string_view text, std::size_t begin);

// Cursor over one JSON text, used for one-pass typed decoding. All `read_*`
// calls skip leading white space, and fail with the reader's message and the
// position where it stood. The reader keeps a view: the text must outlive it.
class JsonReader {
 public:
  static constexpr int kMaxDepth = 127;

  explicit JsonReader(std::string_view text) : s_(text) {}

  std::size_t index() const { return i_; }
  std::string_view text() const { return s_; }

  // --- positions and errors ---
  // Error at the last consumed byte.
  JsonError error(std::string message) const;
  // Error at the next (peeked) byte.
  JsonError peek_error(std::string message) const;
  // Error for a data problem (missing field etc.) at the current position.
  JsonError data_error(std::string message) const { return error(std::move(message)); }

  // --- low level ---
  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++i_;
    }
  }
  // Next byte after white space, or -1 at the end (does not consume).
  int peek_nonws() {
    skip_ws();
    return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1;
  }
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void advance() { ++i_; }
  bool at_end() const { return i_ >= s_.size(); }
  // Enter/leave one array or object level (127 at most).
  JsonResult<void> enter();
  void leave() { ++remaining_depth_; }

  // After the value: only white space may follow, else "trailing characters".
  JsonResult<void> finish();

  // --- tokens ---
  // When the next token is the string `text` written as it is (no escape
  // sequence; `text` must hold no '"', '\\' or control character), consumes
  // it and returns true; otherwise consumes nothing but white space.
  bool try_read_plain_string(std::string_view text) {
    skip_ws();
    if (s_.size() - i_ < text.size() + 2 || s_[i_] != '"' || s_[i_ + 1 + text.size()] != '"' ||
        s_.compare(i_ + 1, text.size(), text) != 0) {
      return false;
    }
    i_ += text.size() + 2;
    return true;
  }
  // Reads a string (the next token must be '"'): decoded into `out`.
  JsonResult<void> read_string(std::string& out);
  // Reads a string, returning a view that stays valid until the next read
  // (points into the text when it holds no escapes, else into scratch).
  JsonResult<std::string_view> read_string_view();
  JsonResult<JsonNumber> read_number();
  JsonResult<JsonValue> read_value();  // any value into a tree
  // The same, read into `out` (white space before it already skipped).
  JsonResult<void> read_value_into(JsonValue& out);
  JsonResult<void> skip_value();       // any well-formed value

  // --- typed values (field readers of struct-like texts) ---
  // `expected` names the type in messages ("a string", "u64", ...).
  JsonResult<void> read_string_field(std::string& out);              // "a string"
  JsonResult<bool> read_bool();                                      // "a boolean"
  JsonResult<std::uint64_t> read_u64() { return read_unsigned(UINT64_MAX, "u64"); }
  JsonResult<std::uint32_t> read_u32();
  JsonResult<std::uint16_t> read_u16();
  JsonResult<std::uint8_t> read_u8();
  JsonResult<std::int64_t> read_i64();
  JsonResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  JsonResult<double> read_f64();
  JsonResult<float> read_f32();
  // Reads `null` if it is next (returns true) — the optional-value rule.
  JsonResult<bool> read_null();
  // Fails with "invalid type: <described next value>, expected <expected>",
  // consuming the value to describe it (a syntax error wins).
  JsonError invalid_type(std::string_view expected);

  // Reads a JSON array of strings ("a sequence" when not an array).
  JsonResult<void> read_string_list(std::vector<std::string>& out);
  // Reads a JSON array of integers 0..255 into bytes, appended to `out`: the
  // result and every error are those of read_array("a sequence") with
  // read_u8 per element.
  JsonResult<void> read_byte_array(std::string& out);
  // When the next value is a compact byte array ("[1,23,255]": no white
  // space inside, no leading zeros, values 0..255) of exactly out.size()
  // elements (at most kMaxExactBytes), reads it into `out` and returns true;
  // otherwise consumes nothing and returns false (for the caller's general
  // path, with its own errors).
  static constexpr std::size_t kMaxExactBytes = 64;
  bool try_read_byte_array(std::span<std::uint8_t> out);

  // Calls element(reader) for each element of an array; fails with
  // "invalid type: ..., expected <expected>" when the value is not an array.
  template <class F>
  JsonResult<void> read_array(std::string_view expected, F&& element) {
    if (peek_nonws() != '[') return unexpected(invalid_type(expected));
    HV_TRY(enter());
    advance();
    bool first = true;
    for (;;) {
      int c = peek_nonws();
      if (c == ']') {
        advance();
        break;
      }
      if (!first) {
        if (c != ',') {
          return unexpected(c < 0 ? peek_error("EOF while parsing a list")
                                  : peek_error("expected `,` or `]`"));
        }
        advance();
        if (peek_nonws() == ']') return unexpected(peek_error("trailing comma"));
      } else if (c < 0) {
        return unexpected(peek_error("EOF while parsing a list"));
      }
      first = false;
      HV_TRY(element(*this));
    }
    leave();
    return {};
  }

 private:
  JsonResult<void> parse_string_into(std::string& scratch, std::string_view& view);
  // The text between the brackets when an array that closes at the first ']'
  // comes next within the depth limit (white space before it skipped).
  std::optional<std::string_view> compact_byte_array_ahead();
  JsonResult<JsonValue> read_value_inner();
  JsonResult<void> expect_ident(std::string_view rest);

  std::string_view s_;
  std::size_t i_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
  std::string scratch_;
};

// ---------------------------------------------------------------------------
// Struct-like values: an object with named fields, or the positional array of
// the field values in declaration order.
// ---------------------------------------------------------------------------

struct JsonStructSpec {
  std::string_view name;                    // "struct HybridTimestamp"
  std::string_view name_with_len;           // "struct HybridTimestamp with 2 elements"
  std::span<const std::string_view> fields; // declaration order
  std::size_t min_array_len;                // elements the array form needs
};

// Reads a struct from text. `read_field(index, reader)` reads the value of
// field `index` at the reader's position. In object form unknown keys are
// skipped, a repeated key fails with "duplicate field `k`"; bit i of `seen`
// tells whether field i was given (the caller reports missing ones in
// declaration order with `reader.error(json_msg_missing_field(...))`). In
// array form elements are read in order; fewer than min_array_len fail with
// "invalid length n, expected <name_with_len>", more than fields.size() with
// "trailing characters"; all given elements count as seen. At most 64 fields.
template <class F>
JsonResult<void> json_read_struct(JsonReader& r, const JsonStructSpec& spec, std::uint64_t& seen,
                                  F&& read_field) {
  seen = 0;
  const std::size_t nfields = spec.fields.size();
  int c = r.peek_nonws();
  if (c == '{') {
    HV_TRY(r.enter());
    r.advance();
    bool first = true;
    std::size_t expect_next = 0;  // writers emit fields in order: try that first
    for (;;) {
      c = r.peek_nonws();
      if (c == '}') {
        r.advance();
        break;
      }
      if (!first) {
        if (c != ',') {
          return unexpected(c < 0 ? r.peek_error("EOF while parsing an object")
                                  : r.peek_error("expected `,` or `}`"));
        }
        r.advance();
        c = r.peek_nonws();
        if (c == '}') return unexpected(r.peek_error("trailing comma"));
      }
      first = false;
      if (c != '"') {
        return unexpected(c < 0 ? r.peek_error("EOF while parsing an object")
                                : r.peek_error("key must be a string"));
      }
      std::size_t idx = nfields;
      if (expect_next < nfields && r.try_read_plain_string(spec.fields[expect_next])) {
        idx = expect_next;
      } else {
        HV_TRY_ASSIGN(std::string_view key, r.read_string_view());
        for (std::size_t k = 0; k < nfields; ++k) {
          if (spec.fields[k] == key) {
            idx = k;
            break;
          }
        }
      }
      if (idx < nfields && (seen >> idx) & 1u) {
        // Reported as soon as the repeated key is read; its value is not.
        return unexpected(r.error(json_msg_duplicate_field(spec.fields[idx])));
      }
      c = r.peek_nonws();
      if (c != ':') {
        return unexpected(c < 0 ? r.peek_error("EOF while parsing an object")
                                : r.peek_error("expected `:`"));
      }
      r.advance();
      if (idx == nfields) {
        HV_TRY(r.skip_value());
      } else {
        seen |= std::uint64_t{1} << idx;
        expect_next = idx + 1;
        HV_TRY(read_field(idx, r));
      }
    }
    r.leave();
    return {};
  }
  if (c == '[') {
    HV_TRY(r.enter());
    r.advance();
    std::size_t n = 0;
    for (; n < nfields; ++n) {
      c = r.peek_nonws();
      if (c == ']') break;
      if (n > 0) {
        if (c != ',') {
          return unexpected(c < 0 ? r.peek_error("EOF while parsing a list")
                                  : r.peek_error("expected `,` or `]`"));
        }
        r.advance();
        if (r.peek_nonws() == ']') return unexpected(r.peek_error("trailing comma"));
      } else if (c < 0) {
        return unexpected(r.peek_error("EOF while parsing a list"));
      }
      seen |= std::uint64_t{1} << n;
      HV_TRY(read_field(n, r));
    }
    c = r.peek_nonws();
    if (n < nfields || c == ']') {
      if (c != ']') {
        return unexpected(c < 0 ? r.peek_error("EOF while parsing a list")
                                : r.peek_error("expected `,` or `]`"));
      }
      r.advance();
      r.leave();
      if (n < spec.min_array_len) {
        return unexpected(r.error(json_msg_invalid_length(n, spec.name_with_len)));
      }
      return {};
    }
    // All fields read but the array goes on.
    if (c == ',') {
      r.advance();
      if (r.peek_nonws() == ']') return unexpected(r.peek_error("trailing comma"));
      return unexpected(r.peek_error("trailing characters"));
    }
    if (c < 0) return unexpected(r.peek_error("EOF while parsing a list"));
    return unexpected(r.peek_error("trailing characters"));
  }
  return unexpected(r.invalid_type(spec.name));
}

// The same, reporting the given fields as a vector of flags.
template <class F>
JsonResult<void> json_read_struct(JsonReader& r, const JsonStructSpec& spec,
                                  std::vector<bool>& seen, F&& read_field) {
  std::uint64_t mask = 0;
  auto res = json_read_struct(r, spec, mask, std::forward<F>(read_field));
  seen.assign(spec.fields.size(), false);
  for (std::size_t i = 0; i < spec.fields.size(); ++i) seen[i] = (mask >> i) & 1u;
  return res;
}

// Reads a struct from an in-memory value: the same rules without positions;
// an array longer than the fields fails with
// "invalid length n, expected fewer elements in array".
// `read_field(index, value)` returns JsonResult<void>.
template <class F>
JsonResult<void> json_read_struct_value(const JsonValue& v, const JsonStructSpec& spec,
                                        std::vector<bool>& seen, F&& read_field) {
  seen.assign(spec.fields.size(), false);
  if (const JsonObject* o = v.as_object()) {
    for (const JsonMember& m : *o) {
      for (std::size_t k = 0; k < spec.fields.size(); ++k) {
        if (spec.fields[k] == m.key) {
          seen[k] = true;
          HV_TRY(read_field(k, m.value));
          break;
        }
      }
    }
    return {};
  }
  if (const JsonArray* a = v.as_array()) {
    std::size_t n = a->size() < spec.fields.size() ? a->size() : spec.fields.size();
    for (std::size_t k = 0; k < n; ++k) {
      seen[k] = true;
      HV_TRY(read_field(k, (*a)[k]));
    }
    if (n < spec.min_array_len) {
      return unexpected(JsonError{json_msg_invalid_length(n, spec.name_with_len)});
    }
    if (a->size() > spec.fields.size()) {
      return unexpected(JsonError{json_msg_invalid_length(a->size(), "fewer elements in array")});
    }
    return {};
  }
  return unexpected(JsonError{json_msg_invalid_type(json_describe(v), spec.name)});
}

// Typed readers of in-memory values (no positions), mirroring JsonReader's.
JsonResult<std::string> json_value_to_string(const JsonValue& v);  // "a string"
JsonResult<bool> json_value_to_bool(const JsonValue& v);           // "a boolean"
JsonResult<std::uint64_t> json_value_to_unsigned(const JsonValue& v, std::uint64_t max,
                                                 std::string_view expected);
JsonResult<double> json_value_to_f64(const JsonValue& v);
JsonResult<float> json_value_to_f32(const JsonValue& v);

}  // namespace halvane
