/*
 * Reads JSON text into values and writes values back as text. JsonReader walks one text with the
 * index i_, moving it past what it has consumed; its methods build a JsonValue tree or read
 * straight into typed outputs, and errors take their line and column from that index. For writing,
 * the json_append functions add text to a string, and JsonWriter puts commas, colons and
 * indentation around them. Objects keep their members sorted by key without duplicates, so lookup
 * is a binary search and members are written in key order.
 */
#include "core/json.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace halvane {

// ---------------------------------------------------------------------------
// JsonError
// ---------------------------------------------------------------------------

std::string JsonError::to_string() const {
  if (!has_position()) return message;
  std::string out = message;
  out += " at line ";
  json_append_u64(out, line);
  out += " column ";
  json_append_u64(out, column);
  return out;
}

// ---------------------------------------------------------------------------
// JsonObject
// ---------------------------------------------------------------------------

JsonObject::JsonObject(std::initializer_list<JsonMember> members)
    : JsonObject(from_members(std::vector<JsonMember>(members))) {}

// Establishes what the lookups rely on: keys strictly ascending, hence unique. Members that
// already arrive that way are moved in whole. Otherwise they are sorted and duplicates dropped:
// b=1, a=2, b=3 becomes a=2, b=3.
JsonObject JsonObject::from_members(std::vector<JsonMember> members) {
  JsonObject o;
  bool sorted_unique = true;
  for (std::size_t i = 1; i < members.size(); ++i) {
    // The test is for strictly less, so two equal neighbours also take the slow path, where
    // duplicates are removed.
    if (!(members[i - 1].key < members[i].key)) {
      sorted_unique = false;
      break;
    }
  }
  if (sorted_unique) {
    o.members_ = std::move(members);
    return o;
  }
  // The sort has to be stable: equal keys keep the order they were given in, so the last of a run
  // is the one that came last in the input.
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
  o.members_.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i].key == members[i + 1].key) continue;  // last wins
    o.members_.push_back(std::move(members[i]));
  }
  return o;
}

// Returns the index of the first key that is not less than key, or the member count when there is
// none. With keys a, c, e: "c" gives 1, "d" gives 2 and "z" gives 3. The result is also the place
// where a missing key has to be inserted to keep the order.
std::size_t JsonObject::lower_bound(std::string_view key) const {
  std::size_t lo = 0, hi = members_.size();
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (std::string_view(members_[mid].key) < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

const JsonValue* JsonObject::find(std::string_view key) const {
  std::size_t i = lower_bound(key);
  if (i < members_.size() && members_[i].key == key) return &members_[i].value;
  return nullptr;
}

JsonValue* JsonObject::find(std::string_view key) {
  std::size_t i = lower_bound(key);
  if (i < members_.size() && members_[i].key == key) return &members_[i].value;
  return nullptr;
}

// The returned reference points into the member vector, so a later insertion or erasure may leave
// it dangling.
JsonValue& JsonObject::insert_or_assign(std::string key, JsonValue value) {
  std::size_t i = lower_bound(key);
  if (i < members_.size() && members_[i].key == key) {
    members_[i].value = std::move(value);
    return members_[i].value;
  }
  auto it = members_.insert(members_.begin() + static_cast<std::ptrdiff_t>(i),
                            JsonMember{std::move(key), std::move(value)});
  return it->value;
}

// A missing key is added with a null value, as with std::map, so this is not a way to test for
// presence; find() is. The reference has the same short life as that of insert_or_assign.
JsonValue& JsonObject::operator[](std::string_view key) {
  std::size_t i = lower_bound(key);
  if (i < members_.size() && members_[i].key == key) return members_[i].value;
  auto it = members_.insert(members_.begin() + static_cast<std::ptrdiff_t>(i),
                            JsonMember{std::string(key), JsonValue()});
  return it->value;
}

bool JsonObject::erase(std::string_view key) {
  std::size_t i = lower_bound(key);
  if (i < members_.size() && members_[i].key == key) {
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// JsonValue
// ---------------------------------------------------------------------------

bool JsonValue::is_i64() const {
  if (kind() == JsonKind::Int) return true;
  // Non-negative numbers are read as UInt, so one of at most INT64_MAX counts as an i64 too, while
  // 9223372036854775808 does not.
  if (kind() == JsonKind::UInt)
    return std::get<std::uint64_t>(v_) <= static_cast<std::uint64_t>(INT64_MAX);
  return false;
}

std::optional<bool> JsonValue::as_bool() const {
  if (auto p = std::get_if<bool>(&v_)) return *p;
  return std::nullopt;
}

// Looks at the stored kind alone: a value held as Int gives nothing, whatever its number.
std::optional<std::uint64_t> JsonValue::as_u64() const {
  if (auto p = std::get_if<std::uint64_t>(&v_)) return *p;
  return std::nullopt;
}

std::optional<std::int64_t> JsonValue::as_i64() const {
  if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
  // A UInt is converted only when it fits; a larger one gives nothing instead of wrapping to a
  // negative number.
  if (auto p = std::get_if<std::uint64_t>(&v_)) {
    if (*p <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*p);
  }
  return std::nullopt;
}

// Integers are converted as well, so those beyond 2^53 may be rounded to a neighbouring double.
// Strings and booleans are not converted.
std::optional<double> JsonValue::as_f64() const {
  switch (kind()) {
    case JsonKind::UInt:
      return static_cast<double>(std::get<std::uint64_t>(v_));
    case JsonKind::Int:
      return static_cast<double>(std::get<std::int64_t>(v_));
    case JsonKind::Float:
      return std::get<double>(v_);
    default:
      return std::nullopt;
  }
}

const JsonValue* JsonValue::find(std::string_view key) const {
  if (const JsonObject* o = as_object()) return o->find(key);
  return nullptr;
}

// Follows a JSON Pointer one token at a time. In {"a/b":[5]}, "/a~1b/0" first looks up the key
// "a/b" and then takes element 0, the 5. An empty pointer is the value itself, and a step that
// leads nowhere gives null. A pointer ending in '/' has an empty last token, which can name an
// object's empty key but no array element.
const JsonValue* JsonValue::pointer(std::string_view ptr) const {
  if (ptr.empty()) return this;
  if (ptr.front() != '/') return nullptr;
  const JsonValue* cur = this;
  std::string token;
  std::size_t pos = 1;
  for (;;) {
    std::size_t next = ptr.find('/', pos);
    std::string_view raw = ptr.substr(pos, next == std::string_view::npos ? std::string_view::npos
                                                                           : next - pos);
    token.clear();
    // One pass from left to right, so what an escape produces is not decoded again: "~01" becomes
    // "~1" and not "/". A '~' followed by anything else stays as it is.
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '~' && k + 1 < raw.size() && raw[k + 1] == '1') {
        token += '/';
        ++k;
      } else if (raw[k] == '~' && k + 1 < raw.size() && raw[k + 1] == '0') {
        token += '~';
        ++k;
      } else {
        token += raw[k];
      }
    }
    if (const JsonObject* o = cur->as_object()) {
      cur = o->find(token);
    } else if (const JsonArray* a = cur->as_array()) {
      // An index has one spelling: "0" is taken, "" and "01" are not. from_chars must then use up
      // the whole token, which rules out "-", "+1" and "1x", and a number too large for size_t
      // fails there too.
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t idx = 0;
      auto r = std::from_chars(token.data(), token.data() + token.size(), idx);
      if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return nullptr;
      cur = idx < a->size() ? &(*a)[idx] : nullptr;
    } else {
      return nullptr;
    }
    if (cur == nullptr) return nullptr;
    if (next == std::string_view::npos) return cur;
    pos = next + 1;
  }
}

namespace {
// A scalar has depth 0 and an empty container depth 1. The result is exact up to cap; anything
// deeper gives cap + 1, and the search stops there, which also bounds the recursion. For [[[]]]
// with cap 1, the inner call has cap 0 and returns 1, so the outer one breaks off and returns 2.
std::size_t depth_capped(const JsonValue& v, std::size_t cap) {
  const JsonArray* a = v.as_array();
  const JsonObject* o = a ? nullptr : v.as_object();
  if (!a && !o) return 0;
  if (cap == 0) return 1;
  std::size_t m = 0;
  if (a) {
    for (const JsonValue& c : *a) {
      m = std::max(m, depth_capped(c, cap - 1));
      if (m > cap - 1) break;
    }
  } else {
    for (const JsonMember& c : *o) {
      m = std::max(m, depth_capped(c.value, cap - 1));
      if (m > cap - 1) break;
    }
  }
  return 1 + m;
}
}  // namespace

std::size_t JsonValue::depth(std::size_t cap) const { return depth_capped(*this, cap); }

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

namespace {

// Marks the bytes that JSON does not allow unescaped inside a string: controls below 0x20, the
// quote and the backslash. Bytes from 0x80 up are left unmarked, so UTF-8 text passes through as
// it is.
constexpr std::array<std::uint8_t, 256> make_escape_table() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}
constexpr auto kEscape = make_escape_table();

// The string's text between the quotes: runs that need no escape copied
// whole; at most six bytes written per byte read.
char* write_escaped(char* p, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // run is the start of the bytes seen but not yet copied. For a, newline, b: the newline flushes
  // "a", writes a backslash and an n and moves run to the b, which the last flush copies.
  std::size_t run = 0;
  const std::size_t n = s.size();
  auto flush = [&](std::size_t upto) {
    if (upto == run) return;
    std::memcpy(p, s.data() + run, upto - run);
    p += upto - run;
  };
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kEscape[c]) continue;
    flush(i);
    run = i + 1;
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\b': *p++ = 'b'; break;
      case '\t': *p++ = 't'; break;
      case '\n': *p++ = 'n'; break;
      case '\f': *p++ = 'f'; break;
      case '\r': *p++ = 'r'; break;
      default: {
        const char esc[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        std::memcpy(p, esc, 5);
        p += 5;
      }
    }
  }
  flush(n);
  return p;
}

// Lays out a finite float from its shortest scientific text as std::to_chars
// writes it ("-1.25e-07": sign, one digit, optionally '.' and more digits,
// 'e', the exponent's sign and at least two exponent digits). Writes at most
// 32 bytes to `dst` and returns the end.
char* layout_float(char* dst, const char* sci, const char* sci_end, int plain_min,
                   int plain_max) {
  const char* p = sci;
  if (*p == '-') {
    *dst++ = '-';
    ++p;
  }
  // The shortest text of a double has at most 17 significant digits, so they fit. They are
  // gathered without the point: "1.25e-07" gives 125 with n = 3 and an exponent of -7.
  char digits[24];
  int n = 0;
  digits[n++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[n++] = *p++;
  }
  ++p;  // 'e'
  const bool neg_exp = *p++ == '-';
  int exp = 0;
  while (p < sci_end) exp = exp * 10 + (*p++ - '0');
  if (neg_exp) exp = -exp;

  // Within the plain range the point is placed by the exponent; outside it the scientific form is
  // kept. With -5 as the lower limit, 1.25e-07 is written as 1.25e-7.
  if (exp >= plain_min && exp <= plain_max) {
    if (exp >= 0) {
      const int int_digits = exp + 1;
      // The digits end before the point or right at it: zeros fill up the integer part and ".0"
      // marks the text as a float. Digits 95 with exponent 15 give 95, fourteen zeros and ".0".
      if (n <= int_digits) {
        std::memcpy(dst, digits, static_cast<std::size_t>(n));
        dst += n;
        std::memset(dst, '0', static_cast<std::size_t>(int_digits - n));
        dst += int_digits - n;
        *dst++ = '.';
        *dst++ = '0';
      } else {
        // The point falls among the digits: 12345 with exponent 2 has three integer digits and
        // becomes 123.45.
        std::memcpy(dst, digits, static_cast<std::size_t>(int_digits));
        dst += int_digits;
        *dst++ = '.';
        std::memcpy(dst, digits + int_digits, static_cast<std::size_t>(n - int_digits));
        dst += n - int_digits;
      }
    } else {
      *dst++ = '0';
      *dst++ = '.';
      // A negative exponent -e needs e - 1 zeros after the point: digits 25 with exponent -3 give
      // 0.0025.
      std::memset(dst, '0', static_cast<std::size_t>(-exp - 1));
      dst += -exp - 1;
      std::memcpy(dst, digits, static_cast<std::size_t>(n));
      dst += n;
    }
    return dst;
  }
  *dst++ = digits[0];
  if (n > 1) {
    *dst++ = '.';
    std::memcpy(dst, digits + 1, static_cast<std::size_t>(n - 1));
    dst += n - 1;
  }
  *dst++ = 'e';
  *dst++ = exp < 0 ? '-' : '+';
  // to_chars writes the exponent without the padding of the scientific text, so e-07 comes out as
  // e-7. Four bytes are enough, as a double's exponent has at most three digits.
  auto r = std::to_chars(dst, dst + 4, exp < 0 ? -exp : exp);
  return r.ptr;
}

// A whole number of magnitude below 2^53 (2^24 for a 32-bit float): every
// neighbouring value of its width is at most 1 away, so no decimal with fewer
// digits reads back to it, and its shortest text is its integer digits; its
// exponent (at most 15, resp. 7) is inside the plain range. Writes "n.0".
// Zero is not taken here (its sign would be lost).
char* write_whole_float(char* dst, std::int64_t v) {
  char* e = std::to_chars(dst, dst + 20, v).ptr;
  *e++ = '.';
  *e++ = '0';
  return e;
}

// A 64-bit value that is the double nearest m / 10^d for an integer m of at
// most six digits, not a multiple of ten, and d of 1 to 3 (0.5, -2.25,
// 0.001): written as those digits with d decimals, with no search for the
// shortest digits. They are the shortest: a decimal of at most seven
// significant digits reads back as v, and every other decimal of as few
// digits is at least 10^-d away, far more than v's spacing. The decimal
// exponent lies in [-3, 5], so the layout is plain. Null when v is not such
// a value.
char* write_short_decimal(char* dst, double v) {
  constexpr double kScale[] = {10.0, 100.0, 1000.0};
  for (int d = 1; d <= 3; ++d) {
    // Tries one, two and then three decimals. For -2.25, times 10 is -22.5 and not whole, times
    // 100 is -225, so m = -225 and d = 2; the text is '-', 225 / 100 = 2, the point and the
    // remainder 25.
    const double scaled = v * kScale[d - 1];
    // The next scales only make the number larger, so the search ends here. The limit also keeps
    // the cast to an integer in range.
    if (!(std::fabs(scaled) < 1e6)) return nullptr;
    const auto m = static_cast<std::int64_t>(scaled);
    if (static_cast<double>(m) != scaled) continue;
    // The multiplication rounds, so a whole product does not prove that v is m / 10^d; dividing
    // back does. A multiple of ten would leave a trailing zero, which is not the shortest text.
    if (m % 10 == 0 || static_cast<double>(m) / kScale[d - 1] != v) return nullptr;
    std::uint64_t u = m < 0 ? static_cast<std::uint64_t>(-m) : static_cast<std::uint64_t>(m);
    if (m < 0) *dst++ = '-';
    std::uint64_t scale = 10;
    for (int k = 1; k < d; ++k) scale *= 10;
    dst = std::to_chars(dst, dst + 8, u / scale).ptr;
    *dst++ = '.';
    std::uint64_t frac = u % scale;
    // Filled from the right so that the leading zeros of the fraction are kept: 0.001 has d = 3
    // and frac = 1 and gives 001.
    for (int k = d - 1; k >= 0; --k) {
      dst[k] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    return dst + d;
  }
  return nullptr;
}

// The most bytes write_f64 / write_f32 write for one value.
constexpr std::size_t kMaxFloatText = kJsonMaxF64Text;

// The text of a float of either width ("null" when not finite); returns the
// end. Whole numbers below `whole_limit` take the integer path; the others
// are laid out plainly for decimal exponents in [min_exp, max_exp].
template <class F, class Int>
char* write_float(char* dst, F v, F whole_limit, int min_exp, int max_exp) {
  // JSON has no text for infinities and NaN, so they are written as null and do not read back as
  // numbers.
  if (!std::isfinite(v)) {
    std::memcpy(dst, "null", 4);
    return dst + 4;
  }
  // Zero is handled before the integer path because an integer has no negative zero; -0.0 keeps
  // its sign here.
  if (v == F(0)) {
    if (std::signbit(v)) *dst++ = '-';
    std::memcpy(dst, "0.0", 3);
    return dst + 3;
  }
  // The limit comes first because converting a float that does not fit the integer type is
  // undefined. Converting back then shows whether v was whole: 3.0 takes this path, 3.5 does not.
  if (std::fabs(v) < whole_limit) {
    const auto i = static_cast<Int>(v);
    if (static_cast<F>(i) == v) return write_whole_float(dst, i);
  }
  if constexpr (std::is_same_v<F, double>) {
    if (char* end = write_short_decimal(dst, v)) return end;
  }
  char sci[48];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  return layout_float(dst, sci, r.ptr, min_exp, max_exp);
}

// The plain range reaches from 1e-5, written 0.00001, to values below 1e16; 1e-6 and 1e+16 stay
// scientific.
char* write_f64(char* dst, double v) {
  return write_float<double, std::int64_t>(dst, v, 0x1p53, -5, 15);
}

// Formats the float at its own width, so 0.1f is written as 0.1 and not with the extra digits it
// would show as a double. The plain range also differs: 1e-6 is still 0.000001, while 1e+13 is
// scientific.
char* write_f32(char* dst, float v) {
  return write_float<float, std::int32_t>(dst, v, 0x1p24f, -6, 12);
}

}  // namespace

char* json_write_byte_array(char* dst, std::string_view bytes) {
  char* p = dst;
  *p++ = '[';
  p = json_write_byte_values(p, bytes);
  // Each value is written with a comma after it, so the last one is stepped back over and replaced
  // by the bracket: bytes 1 and 2 give "1,2," and then [1,2]. With no bytes there is no comma to
  // take back.
  if (!bytes.empty()) --p;  // the last comma
  *p++ = ']';
  return p;
}

void json_append_byte_array(std::string& out, std::string_view bytes) {
  // The string is first grown to the upper bound for this many bytes, written in place and then
  // cut to the real end, which saves a check per byte.
  const std::size_t start = out.size();
  out.resize(start + json_byte_array_bound(bytes.size()));
  char* end = json_write_byte_array(out.data() + start, bytes);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

char* json_write_string(char* dst, std::string_view s) {
  *dst++ = '"';
  dst = write_escaped(dst, s);
  *dst++ = '"';
  return dst;
}

char* json_write_f64(char* dst, double v) { return write_f64(dst, v); }

char* json_write_escaped(char* dst, std::string_view s) { return write_escaped(dst, s); }

void json_append_string(std::string& out, std::string_view s) {
  // Most strings (keys, names, plain text) need no escape: copied whole.
  if (!json_needs_escape(s)) {
    const std::size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    *p++ = '"';
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '"';
    return;
  }
  // Otherwise through a buffer on the stack, a slice at a time: escapes
  // never span bytes, and a long text needs no room for six times its length.
  constexpr std::size_t kSlice = 512;
  char buf[6 * kSlice];
  out += '"';
  // Each slice is escaped on its own and needs at most 6 * 512 bytes, the size of buf. A slice may
  // end in the middle of a UTF-8 character; its bytes are copied unchanged and meet again in out.
  for (std::size_t at = 0; at < s.size(); at += kSlice) {
    const char* end = write_escaped(buf, s.substr(at, kSlice));
    out.append(buf, static_cast<std::size_t>(end - buf));
  }
  out += '"';
}

void json_append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void json_append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void json_append_f64(std::string& out, double v) {
  char buf[kMaxFloatText];
  out.append(buf, write_f64(buf, v));
}

void json_append_f32(std::string& out, float v) {
  char buf[kMaxFloatText];
  out.append(buf, write_f32(buf, v));
}

void json_append_f32_array(std::string& out, std::span<const float> values) {
  // Formatted in chunks into a local buffer, one append per chunk.
  constexpr std::size_t kChunk = 64;
  // Room per value is the longest float text plus one byte for the comma before it, so a full
  // chunk cannot run over.
  char buf[kChunk * (kMaxFloatText + 1)];
  out += '[';
  for (std::size_t i = 0; i < values.size(); i += kChunk) {
    const std::size_t n = std::min(kChunk, values.size() - i);
    char* p = buf;
    for (std::size_t k = 0; k < n; ++k) {
      // i + k is the position in the whole array, so the first value alone goes without a comma,
      // also across chunk borders.
      if (i + k) *p++ = ',';
      const float v = values[i + k];
      if (v == 0.0f) {  // the common case of padded or unset vectors
        if (std::signbit(v)) *p++ = '-';
        std::memcpy(p, "0.0", 3);
        p += 3;
      } else {
        p = write_f32(p, v);
      }
    }
    out.append(buf, p);
  }
  out += ']';
}

// Writes the compact form, without white space. It calls itself for nested values, so the stack it
// uses grows with their depth.
void json_append_value(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null: out += "null"; return;
    case JsonKind::Bool: out += v.bool_unchecked() ? "true" : "false"; return;
    case JsonKind::UInt: json_append_u64(out, v.u64_unchecked()); return;
    case JsonKind::Int: json_append_i64(out, v.i64_unchecked()); return;
    case JsonKind::Float: json_append_f64(out, v.f64_unchecked()); return;
    case JsonKind::String: json_append_string(out, *v.as_string()); return;
    case JsonKind::Array: {
      out += '[';
      bool first = true;
      for (const JsonValue& e : *v.as_array()) {
        if (!first) out += ',';
        first = false;
        json_append_value(out, e);
      }
      out += ']';
      return;
    }
    case JsonKind::Object: {
      out += '{';
      bool first = true;
      for (const JsonMember& m : *v.as_object()) {
        if (!first) out += ',';
        first = false;
        json_append_string(out, m.key);
        out += ':';
        json_append_value(out, m.value);
      }
      out += '}';
      return;
    }
  }
}

std::string to_json_string(const JsonValue& v) {
  std::string out;
  json_append_value(out, v);
  return out;
}

std::string to_json_pretty(const JsonValue& v) {
  std::string out;
  JsonWriter w(out, true);
  w.value(v);
  return out;
}

// Two spaces for each container open at this moment. The end methods pop their level first, so a
// closing bracket lines up with the line its container began on.
void JsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(2 * first_.size(), ' ');
}

// Writes what separates a value or key from the one before it and is called first by the methods
// that write one. first_ holds a flag for each open container, set until its first entry. A value
// after a key needs nothing, since key() has already written the separator; at the top level
// nothing is written either, so two values there would run together.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back())
      out_ += ',';
    else
      first_.back() = 0;
    if (pretty_) newline_indent();
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  // The flag is pushed after before_value(), which must see the enclosing container and not the
  // new one.
  first_.push_back('\1');
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  // Needs a matching begin_object(), as it reads and pops the top flag. A flag still set means
  // nothing was written inside, and the braces then stay together as {} in pretty text too.
  bool empty = first_.back() != 0;
  first_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back('\1');
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  bool empty = first_.back() != 0;
  first_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += ']';
  return *this;
}

// The key takes the comma and the indentation, and after_key_ tells the next value to add neither.
// Writing key a, 1, key b, 2 within an object gives {"a":1,"b":2}. A value has to follow before
// the next key or the end of the object.
JsonWriter& JsonWriter::key(std::string_view k) {
  before_value();
  json_append_string(out_, k);
  if (pretty_)
    out_ += ": ";
  else
    out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::u64(std::uint64_t v) {
  before_value();
  json_append_u64(out_, v);
  return *this;
}

JsonWriter& JsonWriter::i64(std::int64_t v) {
  before_value();
  json_append_i64(out_, v);
  return *this;
}

JsonWriter& JsonWriter::f64(double v) {
  before_value();
  json_append_f64(out_, v);
  return *this;
}

JsonWriter& JsonWriter::f32(float v) {
  before_value();
  json_append_f32(out_, v);
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  before_value();
  json_append_string(out_, s);
  return *this;
}

// The text goes in unchecked and is not indented, so the caller has to pass exactly one complete
// JSON value.
JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}

// Compact output is handed over whole to json_append_value. Pretty output has to walk the
// containers through the writer itself, since that is where line breaks and indentation come from;
// scalars look the same in both.
JsonWriter& JsonWriter::value(const JsonValue& v) {
  if (!pretty_) {
    before_value();
    json_append_value(out_, v);
    return *this;
  }
  switch (v.kind()) {
    case JsonKind::Array:
      begin_array();
      for (const JsonValue& e : *v.as_array()) value(e);
      return end_array();
    case JsonKind::Object:
      begin_object();
      for (const JsonMember& m : *v.as_object()) {
        key(m.key);
        value(m.value);
      }
      return end_object();
    default:
      before_value();
      json_append_value(out_, v);
      return *this;
  }
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

std::string json_msg_invalid_type(std::string_view unexpected_desc, std::string_view expected) {
  std::string m = "invalid type: ";
  m += unexpected_desc;
  m += ", expected ";
  m += expected;
  return m;
}

// For input of the right type that is out of range, as opposed to json_msg_invalid_type: 300 read
// as a u8 gives "invalid value: integer `300`, expected u8".
std::string json_msg_invalid_value(std::string_view unexpected_desc, std::string_view expected) {
  std::string m = "invalid value: ";
  m += unexpected_desc;
  m += ", expected ";
  m += expected;
  return m;
}

std::string json_msg_invalid_length(std::size_t len, std::string_view expected) {
  std::string m = "invalid length ";
  json_append_u64(m, len);
  m += ", expected ";
  m += expected;
  return m;
}

std::string json_msg_missing_field(std::string_view field) {
  std::string m = "missing field `";
  m += field;
  m += '`';
  return m;
}

std::string json_msg_duplicate_field(std::string_view field) {
  std::string m = "duplicate field `";
  m += field;
  m += '`';
  return m;
}

std::string json_msg_unknown_variant(std::string_view variant,
                                     std::span<const std::string_view> expected) {
  std::string m = "unknown variant `";
  m += variant;
  m += "`, expected ";
  // With no names to list, the message is started again, as the prefix above already ends in
  // "expected".
  if (expected.empty()) {
    m = "unknown variant `";
    m += variant;
    m += "`, there are no variants";
    return m;
  }
  if (expected.size() == 1) {
    m += '`';
    m += expected[0];
    m += '`';
  } else if (expected.size() == 2) {
    // The wording depends on the count: `a` alone, `a` or `b` for two, and one of `a`, `b`, `c`
    // from three on.
    m += '`';
    m += expected[0];
    m += "` or `";
    m += expected[1];
    m += '`';
  } else {
    m += "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i) m += ", ";
      m += '`';
      m += expected[i];
      m += '`';
    }
  }
  return m;
}

// Floats go through the same writer as output, so 1.0 is described as floating point `1.0` and can
// be told from integer `1`.
std::string json_describe_number(const JsonNumber& n) {
  std::string d;
  switch (n.kind) {
    case JsonNumber::Kind::UInt:
      d = "integer `";
      json_append_u64(d, n.u);
      break;
    case JsonNumber::Kind::Int:
      d = "integer `";
      json_append_i64(d, n.i);
      break;
    case JsonNumber::Kind::Float:
      d = "floating point `";
      json_append_f64(d, n.f);
      break;
  }
  d += '`';
  return d;
}

std::string json_describe(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return v.bool_unchecked() ? "boolean `true`" : "boolean `false`";
    case JsonKind::UInt: {
      JsonNumber n;
      n.kind = JsonNumber::Kind::UInt;
      n.u = v.u64_unchecked();
      return json_describe_number(n);
    }
    case JsonKind::Int: {
      JsonNumber n;
      n.kind = JsonNumber::Kind::Int;
      n.i = v.i64_unchecked();
      return json_describe_number(n);
    }
    case JsonKind::Float: {
      JsonNumber n;
      n.kind = JsonNumber::Kind::Float;
      n.f = v.f64_unchecked();
      return json_describe_number(n);
    }
    case JsonKind::String: {
      std::string d = "string ";
      // The text is quoted and escaped, so a line break in the input cannot break up the message.
      json_append_string(d, *v.as_string());
      return d;
    }
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
  }
  return "value";
}

// ---------------------------------------------------------------------------
// JsonReader
// ---------------------------------------------------------------------------

namespace {

JsonError make_error(std::string_view s, std::size_t index, std::string message) {
  std::size_t start_of_line = 0;
  std::uint64_t line = 1;
  for (std::size_t k = 0; k < index && k < s.size(); ++k) {
    if (s[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return JsonError{std::move(message), line, index - start_of_line};
}

// Bytes that end a plain run inside a string: '"', '\\', controls, non-ASCII.
constexpr std::array<std::uint8_t, 256> make_string_special() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  // Unlike kEscape, this table stops at bytes of 0x80 and above too, because the reader has to
  // check their UTF-8 while the writer copies them as they are.
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}
constexpr auto kStringSpecial = make_string_special();

// Whether any of the 8 bytes at `p` is special for kStringSpecial: a byte of
// 0x80 or above, below 0x20, '"' or '\\'. The tests below flag a byte in
// the word whenever there is one (the usual word-at-a-time zero-byte test),
// so a clean answer is exact.
inline bool has_special_byte(const unsigned char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t x;
  // memcpy reads the word at any alignment. Byte order does not matter, since the result only says
  // whether some byte matched and not which.
  std::memcpy(&x, p, 8);
  // XOR turns a byte equal to the quote, or below to the backslash, into zero, which the zero-byte
  // tests then find.
  const std::uint64_t quote = x ^ (kOnes * '"');
  const std::uint64_t slash = x ^ (kOnes * '\\');
  // Subtracting 0x20 borrows into the top bit for bytes below it: 0x0A becomes 0xEA, while a space
  // becomes 0 and stays clear. A borrow can also flag the byte above a match, so a hit tells that
  // the word needs a closer look, not where.
  const std::uint64_t below_space = (x - kOnes * 0x20) & ~x;
  const std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  const std::uint64_t zero_slash = (slash - kOnes) & ~slash;
  return ((x | below_space | zero_quote | zero_slash) & kHigh) != 0;
}




// Length of the valid UTF-8 sequence starting at p (lead byte >= 0x80), or 0.
std::size_t utf8_seq_len(const unsigned char* p, const unsigned char* end) {
  // Lead bytes 0x80 to 0xC1 and those from 0xF5 up match no range and give 0: they are
  // continuation bytes, overlong forms or beyond Unicode. A sequence cut off by the end of the
  // text also gives 0, as avail is compared before the bytes are read.
  unsigned char c = p[0];
  std::size_t avail = static_cast<std::size_t>(end - p);
  if (c >= 0xC2 && c <= 0xDF) {
    if (avail >= 2 && (p[1] & 0xC0) == 0x80) return 2;
    return 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    // The second byte decides the edge cases: E0 80 80 would be a longer spelling of U+0000, and
    // ED A0 80 is the surrogate U+D800, which UTF-8 does not allow.
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
      return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Converts the unsigned number text `t` (integer digits up to `int_len`, then
// optionally '.' and fraction digits, then optionally an exponent) when its
// digits form an integer m <= 2^53 and its decimal exponent q lies in
// [-22, 22]: m and 10^|q| are then both exact doubles, so the one correctly
// rounded multiplication or division is the correctly rounded value of the
// text, the same double a full conversion yields. False otherwise.
bool exact_decimal(std::string_view t, std::size_t int_len, double& out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr std::uint64_t kMaxExact = std::uint64_t{1} << 53;
  std::uint64_t m = 0;
  std::size_t k = 0;
  for (; k < int_len; ++k) {
    // m is checked after each digit and so is at most 2^53 before the next, which keeps m * 10 + 9
    // far from overflowing 64 bits.
    m = m * 10 + static_cast<unsigned>(t[k] - '0');
    if (m > kMaxExact) return false;
  }
  long q = 0;
  // Fraction digits join m and lower q by one each. For 12.5e3, m = 125 and q = -1, the exponent
  // raises q to 2, and the result is 125 * 100 = 12500.
  if (k < t.size() && t[k] == '.') {
    for (++k; k < t.size() && t[k] >= '0' && t[k] <= '9'; ++k) {
      m = m * 10 + static_cast<unsigned>(t[k] - '0');
      if (m > kMaxExact) return false;
      --q;
    }
  }
  if (k < t.size()) {  // 'e' or 'E'
    ++k;
    bool neg = false;
    if (t[k] == '+' || t[k] == '-') {
      neg = t[k] == '-';
      ++k;
    }
    long e = 0;
    for (; k < t.size(); ++k) {
      e = e * 10 + (t[k] - '0');
      // Stops long before e could overflow. Such exponents are left to the full conversion, which
      // decides between zero and out of range.
      if (e > 1000) return false;
    }
    q += neg ? -e : e;
  }
  // Zero is settled before the range test on q, so 0e100 is 0.0 and does not need the full
  // conversion.
  if (m == 0) {
    out = 0.0;
    return true;
  }
  // The table ends at 1e22 because 10^22 is the largest power of ten that a double holds exactly;
  // beyond it the result could be rounded twice.
  if (q < -22 || q > 22) return false;
  out = q >= 0 ? static_cast<double>(m) * kPow10[q] : static_cast<double>(m) / kPow10[-q];
  return true;
}

}  // namespace

bool json_needs_escape(std::string_view s) {
  // Eight bytes at a time; a word with a byte that may need an escape (or
  // one of 0x80 and above, which never does) is looked at byte by byte.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  // The bound i + 8 <= n keeps the word read inside the string; the last zero to seven bytes go
  // through the loop after this one.
  for (; i + 8 <= n; i += 8) {
    if (!has_special_byte(p + i)) continue;
    for (std::size_t k = i; k < i + 8; ++k) {
      if (kEscape[p[k]]) return true;
    }
  }
  for (; i < n; ++i) {
    if (kEscape[p[i]]) return true;
  }
  return false;
}

// Reports the last byte consumed, so callers move i_ past the offending byte before they call it.
JsonError JsonReader::error(std::string message) const { return make_error(s_, i_, std::move(message)); }

// Reports the byte at i_, which has been looked at but not consumed. At the end of the text it is
// held to the text's size, so an EOF error points at the last byte.
JsonError JsonReader::peek_error(std::string message) const {
  return make_error(s_, std::min(s_.size(), i_ + 1), std::move(message));
}


JsonResult<void> JsonReader::enter() {
  // The counter goes down on the way in, and the container that brings it to 0 is refused:
  // starting from n, n - 1 levels can be open at once. This bounds the recursion of the value
  // readers, so deep input gives an error instead of using up the stack.
  if (--remaining_depth_ == 0) return unexpected(peek_error("recursion limit exceeded"));
  return {};
}

JsonResult<void> JsonReader::finish() {
  skip_ws();
  if (i_ < s_.size()) return unexpected(peek_error("trailing characters"));
  return {};
}

// Reads one string and leaves i_ after its closing quote. Without escapes, view points straight
// into the input and scratch is not touched; with escapes, the decoded text is built in scratch
// and view points there. The view is therefore good until scratch is used for the next string, and
// no longer than the input lives.
JsonResult<void> JsonReader::parse_string_into(std::string& scratch, std::string_view& view) {
  // At the opening quote.
  ++i_;
  const std::size_t start = i_;
  const unsigned char* base = reinterpret_cast<const unsigned char*>(s_.data());
  const unsigned char* end = base + s_.size();
  bool escaped = false;
  // run is the start of the input not yet copied to scratch. It matters once an escape has been
  // met, from where the text is put together from the runs between escapes.
  std::size_t run = start;
  const std::size_t n = s_.size();
  while (true) {
    // Plain ASCII runs need no work beyond the scan: eight bytes at a time
    // while none of them is special, then byte by byte.
    while (i_ + 8 <= n && !has_special_byte(base + i_)) i_ += 8;
    while (i_ < n && !kStringSpecial[base[i_]]) ++i_;
    if (i_ >= n) return unexpected(error("EOF while parsing a string"));
    unsigned char c = base[i_];
    if (c == '"') {
      // Without an escape the text between the quotes is already the value, and nothing is copied.
      if (!escaped) {
        view = s_.substr(start, i_ - start);
      } else {
        scratch.append(s_.data() + run, i_ - run);
        view = scratch;
      }
      ++i_;
      return {};
    }
    if (c < 0x20) {
      // Moves past the byte first, so that error() reports the position of the control character
      // itself.
      ++i_;
      return unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      std::size_t n = utf8_seq_len(base + i_, end);
      if (n == 0) {
        ++i_;
        return unexpected(error("invalid unicode code point"));
      }
      // The sequence is stepped over as a whole and stays part of the current run; it is copied
      // later together with its neighbours.
      i_ += n;
      continue;
    }
    if (c != '\\') {
      ++i_;
      continue;
    }
    // The first escape is where scratch starts to be used, so what an earlier string left in it is
    // cleared now.
    if (!escaped) {
      escaped = true;
      scratch.clear();
    }
    scratch.append(s_.data() + run, i_ - run);
    ++i_;
    if (i_ >= s_.size()) return unexpected(error("EOF while parsing a string"));
    unsigned char e = base[i_++];
    switch (e) {
      case '"': scratch += '"'; break;
      case '\\': scratch += '\\'; break;
      case '/': scratch += '/'; break;
      case 'b': scratch += '\b'; break;
      case 'f': scratch += '\f'; break;
      case 'n': scratch += '\n'; break;
      case 'r': scratch += '\r'; break;
      case 't': scratch += '\t'; break;
      case 'u': {
        // Reads exactly four hex digits into out and leaves i_ after them. Each digit is consumed
        // before it is judged, so an error points at the bad one.
        auto read_hex4 = [&](std::uint32_t& out) -> JsonResult<void> {
          out = 0;
          for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) return unexpected(error("EOF while parsing a string"));
            int h = hex_digit_value(base[i_++]);
            if (h < 0) return unexpected(error("invalid escape"));
            out = out * 16 + static_cast<std::uint32_t>(h);
          }
          return {};
        };
        std::uint32_t cp;
        HV_TRY(read_hex4(cp));
        // A code unit of DC00 to DFFF is the second half of a pair and stands for no character by
        // itself.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return unexpected(error("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ >= s_.size()) return unexpected(error("EOF while parsing a string"));
          if (i_ + 1 >= s_.size() || base[i_] != '\\' || base[i_ + 1] != 'u') {
            return unexpected(error("unexpected end of hex escape"));
          }
          i_ += 2;
          std::uint32_t lo;
          HV_TRY(read_hex4(lo));
          if (lo < 0xDC00 || lo > 0xDFFF) {
            return unexpected(error("lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(scratch, cp);
        break;
      }
      default:
        return unexpected(error("invalid escape"));
    }
    // The next run starts after the escape, whose own bytes must not be copied to scratch.
    run = i_;
  }
}

// The view may point into scratch_, which the next string, key or skipped value overwrites, so a
// caller that keeps the text has to copy it first, as read_string does.
JsonResult<std::string_view> JsonReader::read_string_view() {
  skip_ws();
  if (peek() != '"') return unexpected(invalid_type("a string"));
  std::string_view view;
  HV_TRY(parse_string_into(scratch_, view));
  return view;
}

JsonResult<void> JsonReader::read_string(std::string& out) {
  HV_TRY_ASSIGN(std::string_view v, read_string_view());
  out.assign(v.data(), v.size());
  return {};
}

JsonResult<void> JsonReader::read_string_field(std::string& out) { return read_string(out); }

// First checks the JSON grammar by hand while adding up the integer digits, then picks the kind. A
// non-negative integer that fits 64 bits is UInt, a negative one that fits is Int, and the rest is
// Float: numbers with a point or exponent, and integers too large for either type.
JsonResult<JsonNumber> JsonReader::read_number() {
  skip_ws();
  const std::size_t start = i_;
  bool neg = false;
  if (peek() == '-') {
    neg = true;
    ++i_;
  }
  int c = peek();
  if (c < 0) return unexpected(peek_error("EOF while parsing a value"));
  if (c < '0' || c > '9') return unexpected(peek_error("invalid number"));
  std::uint64_t mant = 0;
  bool overflow = false;
  std::size_t first_digit = i_;
  if (c == '0') {
    ++i_;
    int d = peek();
    // JSON allows no digit after a leading zero, so 01 is an error at the 1, while 0, 0.5 and 0e3
    // go on.
    if (d >= '0' && d <= '9') return unexpected(peek_error("invalid number"));
  } else {
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      unsigned dgt = static_cast<unsigned>(s_[i_] - '0');
      // Tests whether mant * 10 + dgt would pass UINT64_MAX before computing it. The digits
      // 18446744073709551615 still fit; with a 6 at the end the limit is one lower than mant, and
      // overflow is set. The digits are scanned to the end even then, as the number is still valid
      // as a float.
      if (mant > (UINT64_MAX - dgt) / 10) overflow = true;
      if (!overflow) mant = mant * 10 + dgt;
      ++i_;
    }
  }
  std::size_t int_end = i_;
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    ++i_;
    int d = peek();
    if (d < 0) return unexpected(peek_error("EOF while parsing a value"));
    if (d < '0' || d > '9') return unexpected(peek_error("invalid number"));
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
  }
  int ec = peek();
  if (ec == 'e' || ec == 'E') {
    is_float = true;
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    int d = peek();
    if (d < 0) return unexpected(peek_error("EOF while parsing a value"));
    if (d < '0' || d > '9') return unexpected(peek_error("invalid number"));
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
  }
  JsonNumber n;
  if (!is_float && !overflow) {
    if (!neg) {
      n.kind = JsonNumber::Kind::UInt;
      n.u = mant;
      return n;
    }
    // An integer cannot hold the sign of -0, so it becomes the float -0.0. As a result the integer
    // readers reject the text -0.
    if (mant == 0) {
      n.kind = JsonNumber::Kind::Float;
      n.f = -0.0;
      return n;
    }
    if (mant <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      n.kind = JsonNumber::Kind::Int;
      // The magnitude of INT64_MIN is one more than INT64_MAX, so it cannot be negated as an int64
      // and is given directly.
      n.i = mant == static_cast<std::uint64_t>(INT64_MAX) + 1
                ? INT64_MIN
                : -static_cast<std::int64_t>(mant);
      return n;
    }
  }
  n.kind = JsonNumber::Kind::Float;
  double v = 0.0;
  // The cheap exact conversion is tried first, on the text without its sign; it declines whenever
  // the result might not be correctly rounded.
  if (exact_decimal(s_.substr(first_digit, i_ - first_digit), int_end - first_digit, v)) {
    n.f = neg ? -v : v;
    return n;
  }
  // The range begins at start and so includes the minus sign: v comes back signed, unlike the
  // value from exact_decimal.
  auto r = std::from_chars(s_.data() + start, s_.data() + i_, v);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is an error; a value too small for a double reads as zero.
    // Estimate the decimal exponent of the first significant digit.
    long long e10 = 0;
    std::size_t k = first_digit;
    bool found = false;
    for (; k < int_end; ++k) {
      if (s_[k] != '0') {
        found = true;
        break;
      }
    }
    if (found) {
      // The first nonzero digit is in the integer part, and the digits after it give its power of
      // ten: in 123, the 1 stands for 10^2, so e10 = 2.
      e10 = static_cast<long long>(int_end - k) - 1;
    } else {
      std::size_t f = int_end;
      if (f < i_ && s_[f] == '.') {
        ++f;
        long long lead = 0;
        while (f < i_ && s_[f] == '0') {
          ++f;
          ++lead;
        }
        // The integer part is all zeros, so the zeros after the point count: 0.001 has two of them
        // before the 1, which gives -3.
        e10 = -(lead + 1);
      }
    }
    std::size_t epos = s_.find_first_of("eE", start);
    if (epos != std::string_view::npos && epos < i_) {
      long long ex = 0;
      std::size_t q = epos + 1;
      bool eneg = false;
      if (s_[q] == '+' || s_[q] == '-') {
        eneg = s_[q] == '-';
        ++q;
      }
      for (; q < i_; ++q) {
        // Holds ex below 10^9, so a very long exponent cannot overflow it; its size and sign are
        // all that matter here.
        if (ex < 100000000) ex = ex * 10 + (s_[q] - '0');
      }
      e10 += eneg ? -ex : ex;
    }
    // The conversion has already failed, so the sign of the estimate is enough to tell the two
    // cases apart: 1e400 gives 400 and is an error, 1e-400 gives -400 and reads as zero with the
    // sign of the text.
    if (e10 > 0) return unexpected(error("number out of range"));
    v = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return unexpected(error("invalid number"));
  }
  n.f = v;
  return n;
}

// Checks the rest of null, true or false after the caller has consumed the first letter. The wrong
// byte is consumed before the error, so the position points at it. What follows the word is left
// to the caller: "nullx" fails at its next check.
JsonResult<void> JsonReader::expect_ident(std::string_view rest) {
  for (char c : rest) {
    if (i_ >= s_.size()) return unexpected(error("EOF while parsing a value"));
    if (s_[i_] != c) {
      ++i_;
      return unexpected(error("expected ident"));
    }
    ++i_;
  }
  return {};
}

JsonResult<JsonValue> JsonReader::read_value() {
  skip_ws();
  return read_value_inner();
}

JsonResult<JsonValue> JsonReader::read_value_inner() {
  JsonValue v;
  HV_TRY(read_value_into(v));
  return v;
}

// Reads the value at i_, where white space must already be skipped, and leaves i_ after it. out is
// assigned only once the value is complete, so on an error it keeps what it held. Containers call
// this again for their contents, with enter() limiting the depth.
JsonResult<void> JsonReader::read_value_into(JsonValue& out) {
  // Each value is read into its place (a member's, an element's): no result
  // object carries it up through every level.
  int c = peek();
  switch (c) {
    case -1:
      return unexpected(peek_error("EOF while parsing a value"));
    case 'n':
      ++i_;
      HV_TRY(expect_ident("ull"));
      out = JsonValue();
      return {};
    case 't':
      ++i_;
      HV_TRY(expect_ident("rue"));
      out = JsonValue(true);
      return {};
    case 'f':
      ++i_;
      HV_TRY(expect_ident("alse"));
      out = JsonValue(false);
      return {};
    case '"': {
      std::string_view view;
      HV_TRY(parse_string_into(scratch_, view));
      out = JsonValue(std::string(view));
      return {};
    }
    case '[': {
      HV_TRY(enter());
      ++i_;
      JsonArray arr;
      skip_ws();
      if (peek() == ']') {
        ++i_;
        leave();
        out = JsonValue(std::move(arr));
        return {};
      }
      for (;;) {
        skip_ws();
        // The new element is filled in place. The reference stays good because reading it, however
        // deeply nested, does not add to this arr.
        HV_TRY(read_value_into(arr.emplace_back()));
        skip_ws();
        int d = peek();
        if (d == ',') {
          ++i_;
          skip_ws();
          // Without this check the loop would try to read the bracket as a value and report
          // "expected value" in place of the clearer message.
          if (peek() == ']') return unexpected(peek_error("trailing comma"));
          continue;
        }
        if (d == ']') {
          ++i_;
          break;
        }
        if (d < 0) return unexpected(peek_error("EOF while parsing a list"));
        return unexpected(peek_error("expected `,` or `]`"));
      }
      leave();
      out = JsonValue(std::move(arr));
      return {};
    }
    case '{': {
      HV_TRY(enter());
      ++i_;
      skip_ws();
      if (peek() == '}') {
        ++i_;
        leave();
        out = JsonValue(JsonObject());
        return {};
      }
      // The members gather on a stack the thread keeps (a nested object's
      // above its parent's), and the object takes them in a vector of their
      // exact count: one allocation, and no spare room left behind in every
      // payload a memtable holds.
      thread_local std::vector<JsonMember> stack;
      // Takes this object's members off the shared stack on each way out, error returns included,
      // so that a failed parse leaves nothing behind for the next one on this thread. The
      // outermost object, with base 0, also frees the buffer when it has grown past 4096 members;
      // otherwise it is kept for reuse.
      struct Pop {
        std::vector<JsonMember>& stack;
        const std::size_t base;
        ~Pop() {
          stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
          if (base == 0 && stack.capacity() > 4096) std::vector<JsonMember>().swap(stack);
        }
      } pop{stack, stack.size()};
      for (;;) {
        skip_ws();
        int d = peek();
        if (d != '"') {
          if (d < 0) return unexpected(peek_error("EOF while parsing an object"));
          return unexpected(peek_error("key must be a string"));
        }
        std::string_view kv;
        HV_TRY(parse_string_into(scratch_, kv));
        // The member goes on the stack with its key; a nested object grows
        // the stack above it, so it is found again by its index.
        const std::size_t at = stack.size();
        // The key is copied right away, because kv may point into scratch_, which the strings
        // inside the value overwrite.
        stack.emplace_back().key.assign(kv.data(), kv.size());
        skip_ws();
        d = peek();
        if (d != ':') {
          if (d < 0) return unexpected(peek_error("EOF while parsing an object"));
          return unexpected(peek_error("expected `:`"));
        }
        ++i_;
        skip_ws();
        // The value is read into a local and not into stack[at].value: a nested object pushes onto
        // the same stack, which may reallocate and leave such a reference dangling.
        JsonValue val;
        HV_TRY(read_value_into(val));
        stack[at].value = std::move(val);
        skip_ws();
        d = peek();
        if (d == ',') {
          ++i_;
          skip_ws();
          if (peek() == '}') return unexpected(peek_error("trailing comma"));
          continue;
        }
        if (d == '}') {
          ++i_;
          break;
        }
        if (d < 0) return unexpected(peek_error("EOF while parsing an object"));
        return unexpected(peek_error("expected `,` or `}`"));
      }
      leave();
      std::vector<JsonMember> members;
      // The members from base up belong to this object; those below are of the objects around it
      // that are still being read.
      members.reserve(stack.size() - pop.base);
      for (auto it = stack.begin() + static_cast<std::ptrdiff_t>(pop.base); it != stack.end(); ++it) {
        members.push_back(std::move(*it));
      }
      // Members arrive in text order with duplicates kept; from_members sorts them and lets the
      // last of equal keys win, so {"a":1,"a":2} holds a = 2.
      out = JsonValue(JsonObject::from_members(std::move(members)));
      return {};
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        HV_TRY_ASSIGN(JsonNumber n, read_number());
        switch (n.kind) {
          case JsonNumber::Kind::UInt: out = JsonValue(n.u); return {};
          case JsonNumber::Kind::Int: out = JsonValue(n.i); return {};
          case JsonNumber::Kind::Float: out = JsonValue(n.f); return {};
        }
      }
      return unexpected(peek_error("expected value"));
  }
}

// Finds the end of the object or array that opens at begin, as the index just after its closing
// bracket, or npos when the text ends first. In {"a":"}"} from 0, the brace inside the string is
// jumped over and the result is 9. It counts brackets without comparing their kinds and checks
// nothing else, so it is meant for text known to be valid JSON, with a bracket at begin.
std::size_t json_composite_end(std::string_view t, std::size_t begin) {
  const char* p = t.data();
  const std::size_t n = t.size();
  std::size_t depth = 0;
  for (std::size_t i = begin; i < n; ++i) {
    const char c = p[i];
    if (c == '"') {
      // To the closing quote: one not preceded by an odd run of backslashes.
      for (;;) {
        const void* q = std::memchr(p + i + 1, '"', n - i - 1);
        if (q == nullptr) return std::string_view::npos;
        i = static_cast<std::size_t>(static_cast<const char*>(q) - p);
        // Counts the backslashes just before the quote. An even number are pairs of escaped
        // backslashes, so the quote closes the string; an odd number leaves one that escapes the
        // quote. The count stops at the opening quote at the latest.
        std::size_t slashes = 0;
        while (p[i - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) break;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// Moves past one value without building it, with the same grammar checks, depth limit and messages
// as read_value_into. Strings are still decoded in full, since that is how bad escapes and bad
// UTF-8 are found.
JsonResult<void> JsonReader::skip_value() {
  skip_ws();
  int c = peek();
  switch (c) {
    case -1:
      return unexpected(peek_error("EOF while parsing a value"));
    case 'n':
      ++i_;
      return expect_ident("ull");
    case 't':
      ++i_;
      return expect_ident("rue");
    case 'f':
      ++i_;
      return expect_ident("alse");
    case '"': {
      std::string_view view;
      return parse_string_into(scratch_, view);
    }
    case '[': {
      HV_TRY(enter());
      ++i_;
      skip_ws();
      if (peek() == ']') {
        ++i_;
        leave();
        return {};
      }
      for (;;) {
        HV_TRY(skip_value());
        skip_ws();
        int d = peek();
        if (d == ',') {
          ++i_;
          skip_ws();
          if (peek() == ']') return unexpected(peek_error("trailing comma"));
          continue;
        }
        if (d == ']') {
          ++i_;
          break;
        }
        if (d < 0) return unexpected(peek_error("EOF while parsing a list"));
        return unexpected(peek_error("expected `,` or `]`"));
      }
      leave();
      return {};
    }
    case '{': {
      HV_TRY(enter());
      ++i_;
      skip_ws();
      if (peek() == '}') {
        ++i_;
        leave();
        return {};
      }
      for (;;) {
        skip_ws();
        int d = peek();
        if (d != '"') {
          if (d < 0) return unexpected(peek_error("EOF while parsing an object"));
          return unexpected(peek_error("key must be a string"));
        }
        std::string_view kv;
        HV_TRY(parse_string_into(scratch_, kv));
        skip_ws();
        d = peek();
        if (d != ':') {
          if (d < 0) return unexpected(peek_error("EOF while parsing an object"));
          return unexpected(peek_error("expected `:`"));
        }
        ++i_;
        HV_TRY(skip_value());
        skip_ws();
        d = peek();
        if (d == ',') {
          ++i_;
          skip_ws();
          if (peek() == '}') return unexpected(peek_error("trailing comma"));
          continue;
        }
        if (d == '}') {
          ++i_;
          break;
        }
        if (d < 0) return unexpected(peek_error("EOF while parsing an object"));
        return unexpected(peek_error("expected `,` or `}`"));
      }
      leave();
      return {};
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        // A plain integer of at most 19 digits without a leading zero is
        // always valid and in range: nothing to convert. Anything else is
        // read whole, for its errors.
        std::size_t j = i_ + (c == '-' ? 1 : 0);
        // Up to 20 digits are counted, one more than the fast path takes, so that a longer number
        // shows up as too long. Nineteen digits are at most 9999999999999999999, which is below
        // 2^64.
        const std::size_t first = j;
        while (j < s_.size() && j - first < 20 && s_[j] >= '0' && s_[j] <= '9') ++j;
        const std::size_t digits = j - first;
        const bool ends = j == s_.size() || (s_[j] != '.' && s_[j] != 'e' && s_[j] != 'E' &&
                                             (s_[j] < '0' || s_[j] > '9'));
        // A number that passes is skipped by moving i_ alone. A lone 0 is fine, while 01, a minus
        // without digits and anything with a point or exponent go to read_number().
        if (digits >= 1 && digits <= 19 && ends && (s_[first] != '0' || digits == 1)) {
          i_ = j;
          return {};
        }
        HV_TRY(read_number());
        return {};
      }
      return unexpected(peek_error("expected value"));
  }
}

// Builds the error for a value of the wrong type, naming what was found. Scalars are read to the
// end first, so that they can be quoted in the message, and if the value is itself malformed that
// error is returned instead. i_ may have moved, so the reader is not meant to go on afterwards.
JsonError JsonReader::invalid_type(std::string_view expected) {
  skip_ws();
  int c = peek();
  switch (c) {
    case -1:
      return peek_error("EOF while parsing a value");
    case 'n': {
      ++i_;
      auto r = expect_ident("ull");
      if (!r) return r.error();
      return error(json_msg_invalid_type("null", expected));
    }
    case 't': {
      ++i_;
      auto r = expect_ident("rue");
      if (!r) return r.error();
      return error(json_msg_invalid_type("boolean `true`", expected));
    }
    case 'f': {
      ++i_;
      auto r = expect_ident("alse");
      if (!r) return r.error();
      return error(json_msg_invalid_type("boolean `false`", expected));
    }
    case '"': {
      std::string_view view;
      auto r = parse_string_into(scratch_, view);
      if (!r) return r.error();
      std::string d = "string ";
      json_append_string(d, view);
      return error(json_msg_invalid_type(d, expected));
    }
    case '[':
      // Arrays and objects are not read through; the error points at the opening bracket.
      return peek_error(json_msg_invalid_type("sequence", expected));
    case '{':
      return peek_error(json_msg_invalid_type("map", expected));
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = read_number();
        if (!n) return n.error();
        return error(json_msg_invalid_type(json_describe_number(*n), expected));
      }
      return peek_error("expected value");
  }
}

// Returns true after consuming null. For a value that does not start with n it returns false and
// leaves it in place, so the caller can go on and read it as its real type.
JsonResult<bool> JsonReader::read_null() {
  if (peek_nonws() != 'n') return false;
  ++i_;
  HV_TRY(expect_ident("ull"));
  return true;
}

JsonResult<bool> JsonReader::read_bool() {
  int c = peek_nonws();
  if (c == 't') {
    ++i_;
    HV_TRY(expect_ident("rue"));
    return true;
  }
  if (c == 'f') {
    ++i_;
    HV_TRY(expect_ident("alse"));
    return false;
  }
  return unexpected(invalid_type("a boolean"));
}

// Reads an integer from 0 to max, with expected as the type name for messages. The fast path does
// not touch i_ until it has succeeded, so the general path starts again from the first digit.
JsonResult<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  int c = peek_nonws();
  if (c >= '0' && c <= '9') {
    // Fast path: a plain in-range integer.
    std::size_t k = i_;
    std::uint64_t v = 0;
    bool ok = true;
    // A leading zero ends the number here. If a digit follows, as in 01, the test of next below
    // sends the text to read_number() for its error.
    if (c == '0') {
      ++k;
    } else {
      while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') {
        unsigned d = static_cast<unsigned>(s_[k] - '0');
        if (v > (UINT64_MAX - d) / 10) {
          ok = false;
          break;
        }
        v = v * 10 + d;
        ++k;
      }
    }
    if (ok && v <= max) {
      // At the end of the text a space stands in for the next byte, which lets a number in last
      // place pass.
      char next = k < s_.size() ? s_[k] : ' ';
      if (next != '.' && next != 'e' && next != 'E' && !(next >= '0' && next <= '9')) {
        i_ = k;
        return v;
      }
    }
    // Anything else takes the general path for its exact error.
  }
  if (c != '-' && (c < '0' || c > '9')) return unexpected(invalid_type(expected));
  HV_TRY_ASSIGN(JsonNumber n, read_number());
  switch (n.kind) {
    case JsonNumber::Kind::UInt:
      // For a u8, 256 is an invalid value, as is the Int -1 below, while 1.0 and integers too
      // large for 64 bits come back as Float and are an invalid type.
      if (n.u > max) return unexpected(error(json_msg_invalid_value(json_describe_number(n), expected)));
      return n.u;
    case JsonNumber::Kind::Int:
      return unexpected(error(json_msg_invalid_value(json_describe_number(n), expected)));
    case JsonNumber::Kind::Float:
      break;
  }
  return unexpected(error(json_msg_invalid_type(json_describe_number(n), expected)));
}

JsonResult<std::uint32_t> JsonReader::read_u32() {
  HV_TRY_ASSIGN(std::uint64_t v, read_unsigned(UINT32_MAX, "u32"));
  return static_cast<std::uint32_t>(v);
}

JsonResult<std::uint16_t> JsonReader::read_u16() {
  HV_TRY_ASSIGN(std::uint64_t v, read_unsigned(UINT16_MAX, "u16"));
  return static_cast<std::uint16_t>(v);
}

JsonResult<std::uint8_t> JsonReader::read_u8() {
  HV_TRY_ASSIGN(std::uint64_t v, read_unsigned(UINT8_MAX, "u8"));
  return static_cast<std::uint8_t>(v);
}

JsonResult<std::int64_t> JsonReader::read_i64() {
  int c = peek_nonws();
  if (c != '-' && (c < '0' || c > '9')) return unexpected(invalid_type("i64"));
  HV_TRY_ASSIGN(JsonNumber n, read_number());
  switch (n.kind) {
    case JsonNumber::Kind::UInt:
      // 9223372036854775808 fits a UInt but no int64, so it is reported as an invalid value
      // instead of wrapping.
      if (n.u > static_cast<std::uint64_t>(INT64_MAX))
        return unexpected(error(json_msg_invalid_value(json_describe_number(n), "i64")));
      return static_cast<std::int64_t>(n.u);
    case JsonNumber::Kind::Int:
      return n.i;
    case JsonNumber::Kind::Float:
      break;
  }
  return unexpected(error(json_msg_invalid_type(json_describe_number(n), "i64")));
}

// Takes integers as well as floats, so 3 and 3.0 both read as 3.0. Integers beyond 2^53 may be
// rounded.
JsonResult<double> JsonReader::read_f64() {
  int c = peek_nonws();
  if (c != '-' && (c < '0' || c > '9')) return unexpected(invalid_type("f64"));
  HV_TRY_ASSIGN(JsonNumber n, read_number());
  switch (n.kind) {
    case JsonNumber::Kind::UInt: return static_cast<double>(n.u);
    case JsonNumber::Kind::Int: return static_cast<double>(n.i);
    case JsonNumber::Kind::Float: return n.f;
  }
  return 0.0;
}

JsonResult<float> JsonReader::read_f32() {
  int c = peek_nonws();
  if (c != '-' && (c < '0' || c > '9')) return unexpected(invalid_type("f32"));
  HV_TRY_ASSIGN(JsonNumber n, read_number());
  switch (n.kind) {
    case JsonNumber::Kind::UInt: return static_cast<float>(n.u);
    case JsonNumber::Kind::Int: return static_cast<float>(n.i);
    case JsonNumber::Kind::Float: return static_cast<float>(n.f);
  }
  return 0.0f;
}

JsonResult<void> JsonReader::read_string_list(std::vector<std::string>& out) {
  // What out held before is dropped even when the read then fails; read_byte_array, by contrast,
  // appends.
  out.clear();
  return read_array("a sequence", [&](JsonReader& r) -> JsonResult<void> {
    out.emplace_back();
    return r.read_string(out.back());
  });
}

namespace {

// Parses `t`, the text between the brackets of a compact byte array
// ("1,23,255": no white space, no leading zeros, values 0..255), into `dst`,
// which has room for (t.size() + 1) / 2 bytes. Returns the count, or
// SIZE_MAX when `t` is anything else.
std::size_t parse_compact_bytes(std::string_view t, char* dst) {
  if (t.empty()) return 0;
  const char* p = t.data();
  const char* const end = p + t.size();
  std::size_t count = 0;
  for (;;) {
    // A byte below '0' wraps round to a large unsigned number, so the one comparison with 9
    // rejects everything that is not a digit.
    const unsigned d0 = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
    if (d0 > 9) return SIZE_MAX;
    unsigned v = d0;
    ++p;
    if (p < end && static_cast<unsigned>(static_cast<unsigned char>(*p) - '0') <= 9) {
      if (d0 == 0) return SIZE_MAX;  // leading zero
      v = v * 10 + static_cast<unsigned>(*p - '0');
      ++p;
      if (p < end && static_cast<unsigned>(static_cast<unsigned char>(*p) - '0') <= 9) {
        // A third digit can take the value up to 999, which is why the range is tested here and
        // not for shorter numbers: 255 passes, 256 does not.
        v = v * 10 + static_cast<unsigned>(*p - '0');
        ++p;
        if (v > 255) return SIZE_MAX;
      }
    }
    // Each byte stored has used up a digit, and each one after the first a comma as well, so count
    // stays within (size + 1) / 2: the five characters 1,2,3 give three bytes.
    dst[count++] = static_cast<char>(v);
    if (p == end) return count;
    if (*p != ',') return SIZE_MAX;  // a fourth digit, or anything else
    ++p;
    if (p == end) return SIZE_MAX;  // trailing comma
  }
}

}  // namespace

// Returns the text between the '[' ahead and the first ']' after it, without consuming either;
// just white space is skipped. For a nested array such as [[1],2] this is the fragment "[1", which
// parse_compact_bytes then refuses.
std::optional<std::string_view> JsonReader::compact_byte_array_ahead() {
  skip_ws();
  // The array would be entered: within the depth limit only.
  if (remaining_depth_ <= 1 || i_ >= s_.size() || s_[i_] != '[') return std::nullopt;
  const void* close = std::memchr(s_.data() + i_ + 1, ']', s_.size() - i_ - 1);
  if (close == nullptr) return std::nullopt;
  const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(close) - s_.data());
  return s_.substr(i_ + 1, end - i_ - 1);
}

// Appends the bytes to out, keeping what it already held. If the general path fails, the bytes
// read before the bad element stay in out.
JsonResult<void> JsonReader::read_byte_array(std::string& out) {
  const std::size_t start = i_;
  // The compact text the log writes ("[123,34,0]") is read in one scan; any
  // other text (white space, a bad element, an error to report) is read
  // again from the start by the general path.
  if (auto inner = compact_byte_array_ahead()) {
    const std::size_t used = out.size();
    // Grows out to the most bytes the text can hold, so the parser writes straight into it; the
    // size is then cut to the real count, or back to used when the text is not compact.
    out.resize(used + (inner->size() + 1) / 2);
    const std::size_t n = parse_compact_bytes(*inner, out.data() + used);
    if (n != SIZE_MAX) {
      out.resize(used + n);
      // The 2 covers the brackets, which are not part of inner. An empty array gives n = 0 and
      // moves on by two.
      i_ += inner->size() + 2;
      return {};
    }
    out.resize(used);
  }
  i_ = start;
  return read_array("a sequence", [&](JsonReader& r) -> JsonResult<void> {
    HV_TRY_ASSIGN(std::uint8_t b, r.read_u8());
    out.push_back(static_cast<char>(b));
    return {};
  });
}

// Succeeds only for a compact array of exactly out.size() elements. Otherwise i_ goes back to
// where it was and out is unchanged, so the caller can read the same text in another way.
bool JsonReader::try_read_byte_array(std::span<std::uint8_t> out) {
  const std::size_t start = i_;
  auto inner = compact_byte_array_ahead();
  // n compact elements take at most 4n - 1 characters.
  if (inner && out.size() <= kMaxExactBytes && inner->size() < 4 * out.size()) {
    // The length test above allows at most 4n - 1 characters, as in 255,255,255,255 with 15 for n
    // = 4. Parsing those can store up to 2n bytes, so buf has twice the room of the largest array
    // taken.
    char buf[2 * kMaxExactBytes];
    // The count is compared before anything is copied, so an array with too few or too many
    // elements does not reach out.
    if (parse_compact_bytes(*inner, buf) == out.size()) {
      std::memcpy(out.data(), buf, out.size());
      i_ += inner->size() + 2;
      return true;
    }
  }
  i_ = start;
  return false;
}

JsonResult<JsonValue> parse_json(std::string_view text) {
  JsonReader r(text);
  JsonResult<JsonValue> v;
  r.skip_ws();
  // The value is read straight into the result that is returned, without a move at the end.
  // finish() then makes sure that just white space follows, so "1 2" is an error.
  HV_TRY(r.read_value_into(*v));
  HV_TRY(r.finish());
  return v;
}

// ---------------------------------------------------------------------------
// Typed readers of in-memory values
// ---------------------------------------------------------------------------

JsonResult<std::string> json_value_to_string(const JsonValue& v) {
  if (const std::string* s = v.as_string()) return *s;
  return unexpected(JsonError{json_msg_invalid_type(json_describe(v), "a string")});
}

JsonResult<bool> json_value_to_bool(const JsonValue& v) {
  if (auto b = v.as_bool()) return *b;
  return unexpected(JsonError{json_msg_invalid_type(json_describe(v), "a boolean")});
}

JsonResult<std::uint64_t> json_value_to_unsigned(const JsonValue& v, std::uint64_t max,
                                                 std::string_view expected) {
  switch (v.kind()) {
    case JsonKind::UInt:
      if (v.u64_unchecked() > max)
        return unexpected(JsonError{json_msg_invalid_value(json_describe(v), expected)});
      return v.u64_unchecked();
    // An Int counts as out of range and not as the wrong type, matching what read_unsigned reports
    // for a negative number.
    case JsonKind::Int:
      return unexpected(JsonError{json_msg_invalid_value(json_describe(v), expected)});
    default:
      // Floats land here too: 1.0 is refused even though its value is whole.
      return unexpected(JsonError{json_msg_invalid_type(json_describe(v), expected)});
  }
}

JsonResult<double> json_value_to_f64(const JsonValue& v) {
  if (auto d = v.as_f64()) return *d;
  return unexpected(JsonError{json_msg_invalid_type(json_describe(v), "f64")});
}

JsonResult<float> json_value_to_f32(const JsonValue& v) {
  switch (v.kind()) {
    // Integers go straight to float instead of through double, so they are rounded once.
    case JsonKind::UInt: return static_cast<float>(v.u64_unchecked());
    case JsonKind::Int: return static_cast<float>(v.i64_unchecked());
    case JsonKind::Float: return static_cast<float>(v.f64_unchecked());
    default:
      return unexpected(JsonError{json_msg_invalid_type(json_describe(v), "f32")});
  }
}

}  // namespace halvane
