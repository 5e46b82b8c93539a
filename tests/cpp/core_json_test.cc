// The JSON layer (values, writer, reader) and the record's JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/record.h"

using namespace halvane;

namespace {

std::string f64_text(double v) {
  std::string s;
  json_append_f64(s, v);
  return s;
}
// The float is formatted at its own width. Widening it to double first would print the digits of
// the nearest double, so 0.1f would come out as 0.10000000149011612 and not as 0.1.
std::string f32_text(float v) {
  std::string s;
  json_append_f32(s, v);
  return s;
}
// nested_arrays(3) is "[[[]]]": the innermost array is empty, so the depth argument equals the
// number of containers open at the deepest point. The limit tests below count on this.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// A failed parse is recorded as a non-fatal failure and a default value is returned, so the
// calling test runs on and later checks may fail as a consequence. The error is read only when
// there is one.
JsonValue parse_ok(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().to_string());
  return v ? *v : JsonValue();
}
// Comparing representations is stricter than ==, which treats 0.0 and -0.0 as equal and would miss
// a lost sign. Copying the bytes with memcpy gets the representation without breaking the aliasing
// rules.
std::uint64_t bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}
std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

}  // namespace

// ---------------------------------------------------------------------------
// Number and string text
// ---------------------------------------------------------------------------

TEST(JsonWrite, Float64Layout) {
  const double inf = std::numeric_limits<double>::infinity();
  // The cases sit on both sides of each change of layout: 0.00001 is written plainly but 0.000001
  // as 1e-6, and 1e15 plainly but 1e16 as 1e+16. Whole values keep a ".0", which makes them read
  // back as floating point and not as integers. The literal 9007199254740993.0 is 2^53 + 1, which
  // a double cannot hold, so it has already become ...992 before it is written. NaN and the
  // infinities have no JSON number, hence null.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {-1234.5, "-1234.5"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123.456, "123.456"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1.25e16, "1.25e+16"},
      {2.5e20, "2.5e+20"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-2.5e-10, "-2.5e-10"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(f64_text(v), text) << text;
}

TEST(JsonWrite, Float32Layout) {
  const float inf = std::numeric_limits<float>::infinity();
  // The single precision form changes layout at other points than the double form: 0.000001f stays
  // plain where the double gives 1e-6, and 1e13f already takes an exponent where the double 1e15
  // does not. Code that swaps one appender for the other therefore changes the text, not just the
  // number of digits.
  const std::vector<std::pair<float, std::string>> cases = {
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {1e-7f, "1e-7"},
      {0.000001f, "0.000001"},
      {1.5e-6f, "0.0000015"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {16777216.0f, "16777216.0"},
      {1.0f, "1.0"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {-0.25f, "-0.25"},
      {std::nanf(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(f32_text(v), text) << text;
}

TEST(JsonWrite, FloatsReadBackBitForBit) {
  // The fixed seed makes a failure repeatable. Drawing raw bit patterns, not values from a numeric
  // range, spreads the samples over all exponents, subnormals included.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t b = rng();
    double d;
    std::memcpy(&d, &b, 8);
    // NaN and infinity are written as null and cannot come back as numbers. Skipping here also
    // skips the float half of this round.
    if (!std::isfinite(d)) continue;
    std::string t = f64_text(d);
    JsonReader r(t);
    auto back = r.read_f64();
    ASSERT_TRUE(back.has_value()) << t;
    ASSERT_EQ(bits(*back), bits(d)) << t;

    // Bits 17 to 48 of the sample become the float. They all lie in the double's 52-bit fraction,
    // so the finite check above, which depends on the double's exponent, does not bias which
    // floats are tried.
    std::uint32_t fb = static_cast<std::uint32_t>(b >> 17);
    float f;
    std::memcpy(&f, &fb, 4);
    // An exponent field of all ones is NaN or infinity for a float too, and this pattern is
    // independent of the double that was just accepted.
    if (!std::isfinite(f)) continue;
    std::string ft = f32_text(f);
    JsonReader rf(ft);
    auto fback = rf.read_f32();
    ASSERT_TRUE(fback.has_value()) << ft;
    ASSERT_EQ(bits(*fback), bits(f)) << ft;
  }
}

TEST(JsonWrite, StringEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\tb\nc\x01", R"("a\tb\nc\u0001")"},
      {"/ \xC3\xA9", "\"/ \xC3\xA9\""},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string("\b\f\r\x1f\x7f", 5), "\"\\b\\f\\r\\u001f\x7f\""},
      {std::string("\0x", 2), R"("\u0000x")"},
      {"", R"("")"},
  };
  for (const auto& [in, out] : cases) {
    std::string s;
    json_append_string(s, in);
    EXPECT_EQ(s, out);
    // And back.
    JsonReader r(s);
    std::string back;
    ASSERT_TRUE(r.read_string(back).has_value());
    EXPECT_EQ(back, in);
  }
  // Every ASCII value, in texts long enough to be escaped slice by slice; the
  // appender and the writer into a sized buffer give the same text.
  std::string all;
  // 7 and 128 share no factor, so any 128 consecutive steps visit each ASCII value exactly once.
  // Lengths of 511 and above thus contain every control character, quote and backslash, at
  // shifting offsets.
  for (int i = 0; i < 1500; ++i) all.push_back(static_cast<char>((i * 7) % 128));
  // 511, 512 and 513 straddle a power of two, where an error in handing over from one slice to the
  // next would show. 0 and 1 cover the empty string, which is just two quotes, and the shortest
  // real one.
  for (std::size_t n : {0u, 1u, 511u, 512u, 513u, 1500u}) {
    const std::string in = all.substr(0, n);
    std::string appended;
    json_append_string(appended, in);
    // json_write_string writes through a bare pointer, so the buffer must first be given the size
    // json_string_bound returns for the input length. The pointer it returns stands one past the
    // last character written, and the subtraction below turns that into the real length used to
    // trim the buffer.
    std::string written(json_string_bound(n), '\0');
    written.resize(static_cast<std::size_t>(json_write_string(written.data(), in) - written.data()));
    EXPECT_EQ(written, appended) << n;
    JsonReader r(appended);
    std::string back;
    ASSERT_TRUE(r.read_string(back).has_value()) << n;
    EXPECT_EQ(back, in) << n;
  }
}

// ---------------------------------------------------------------------------
// Values, parser, writers
// ---------------------------------------------------------------------------

TEST(JsonValue, ParseSortsKeysAndKeepsNumberKinds) {
  // Sorting applies at each level, not just the outermost one.
  EXPECT_EQ(to_json_string(parse_ok(R"({"b":1,"a":{"d":2,"c":3}})")), R"({"a":{"c":3,"d":2},"b":1})");
  // A repeated key is not an error in a plain value: the last one wins, so a ends up as 3. Records
  // are stricter and refuse a repeated known field.
  EXPECT_EQ(to_json_string(parse_ok(R"({"a":1,"a":2,"b":0,"a":3})")), R"({"a":3,"b":0})");
  // A fraction or an exponent makes a number floating point even when its value is whole, so 1E2
  // prints as 100.0 while 7 stays an integer. -0 also becomes floating point, since an integer
  // would lose its sign.
  EXPECT_EQ(to_json_string(parse_ok("[1.50,1E2,7,-3,-0,0.0]")), "[1.5,100.0,7,-3,-0.0,0.0]");
  // Keys sort by UTF-8 bytes.
  EXPECT_EQ(to_json_string(parse_ok("{\"\xC3\xA9\":1,\"z\":2,\"Z\":3}")),
            "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}");
  // The four values are UINT64_MAX, one above it, INT64_MIN and one below it. Those inside the
  // 64-bit ranges stay exact integers; those one step outside fall back to double and lose digits,
  // so 18446744073709551616 prints as 1.8446744073709552e+19.
  JsonValue big = parse_ok("[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]");
  // The reference points into big, which has to stay alive and unchanged while the elements are
  // checked.
  const JsonArray& a = *big.as_array();
  EXPECT_TRUE(a[0].is_u64());
  EXPECT_EQ(*a[0].as_u64(), UINT64_MAX);
  EXPECT_TRUE(a[1].is_f64());
  EXPECT_EQ(*a[2].as_i64(), INT64_MIN);
  EXPECT_TRUE(a[3].is_f64());
  EXPECT_EQ(to_json_string(big), "[18446744073709551615,1.8446744073709552e+19,-9223372036854775808,-9.223372036854776e+18]");
  // The two surrogate escapes combine into a single code point, stored as the four bytes F0 9F 98
  // 80, and an escaped slash becomes a plain one.
  JsonValue u = parse_ok(R"(["\u00e9\ud83d\ude00\/\"", "tab\there"])");
  EXPECT_EQ(*(*u.as_array())[0].as_string(), "\xC3\xA9\xF0\x9F\x98\x80/\"");
  // A number too small for a double quietly becomes zero. One too large, such as 1e400, is an
  // error instead.
  EXPECT_EQ(parse_ok("1e-400").as_f64(), 0.0);
}

TEST(JsonValue, ObjectsInsideObjectsAndArraysKeepTheirOwnMembers) {
  // Members of nested objects are gathered while their parent's are still
  // open; a parse that fails deep inside leaves nothing behind for the next.
  EXPECT_FALSE(parse_json(R"({"a":1,"b":{"c":2,"d":[{"e":3},{"f":)").has_value());
  EXPECT_FALSE(parse_json(R"({"x":{"y":{"z":1,}}})").has_value());
  const char* text =
      R"({"k":[{"b":2,"a":1},{},{"c":{"e":5,"d":4}}],"j":{"i":{"h":{}}},"a":[[{"z":0}]]})";
  // The text is parsed twice so that anything left over from the first successful parse, and not
  // just from the failed ones above, would show up as extra members in the second.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(to_json_string(parse_ok(text)),
              R"({"a":[[{"z":0}]],"j":{"i":{"h":{}}},"k":[{"a":1,"b":2},{},{"c":{"d":4,"e":5}}]})");
  }
  const JsonValue v = parse_ok(R"({"b":{"y":1,"x":2},"a":0})");
  // Counting 2 and 2 shows that the members of b did not leak into its parent: a flat gathering of
  // all four would give the outer object a wrong size even if the lookups still worked.
  EXPECT_EQ(v.as_object()->size(), 2u);
  EXPECT_EQ(v.as_object()->find("b")->as_object()->size(), 2u);
}

TEST(JsonValue, ParserErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
  };
  for (const Case& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
  // 127 open containers is the deepest text accepted, one less than the failing case above. The
  // record limits further down are all derived from this number.
  EXPECT_TRUE(parse_json(nested_arrays(127)).has_value());
}

// Skipping a value accepts and refuses exactly what reading it does, with
// the same message and position: numbers in every form, at the edges of
// their ranges, and what follows them.
TEST(JsonValue, SkippingAgreesWithReading) {
  // The integers step across the widths a fast path might handle: 19 and 20 digits, UINT64_MAX and
  // one more, and one below INT64_MIN. The rest are malformed or out of range forms, alone and
  // inside containers, since a skipper that merely ran over digits would let 01, 1. or 1e999
  // through.
  const char* cases[] = {
      "0",        "-0",        "7",         "-7",         "1234567890123456789",
      "9999999999999999999",   "18446744073709551615",    "18446744073709551616",
      "-9223372036854775809",  "123456789012345678901234567890",
      "01",       "-01",       "-",         "1.5",        "1e5",      "1E+5",      "-1e-400",
      "1e400",    "1.",        "1e",        "[1,2,255]",  "[1,02]",   "[1,-]",     "12a",
      "{\"a\":12}", "{\"a\":1e999}", "[0,00]", "1 ", " 42",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    JsonReader read(text);
    auto value = read.read_value();
    JsonReader skip(text);
    auto skipped = skip.skip_value();
    // This has to be fatal: the branch below reads errors from both results when the first one
    // failed, which is only valid if the second failed as well.
    ASSERT_EQ(value.has_value(), skipped.has_value());
    if (!value) {
      EXPECT_EQ(value.error().to_string(), skipped.error().to_string());
    } else {
      // After a success both readers must stand at the same place, otherwise skipping an unknown
      // member would leave the reader out of step for the member that follows.
      EXPECT_EQ(read.index(), skip.index());
    }
  }
}

// Finding where an object or array ends without reading it: the end agrees
// with reading the value for well-formed composites, brackets and escaped
// quotes inside strings do not count, and a text cut short has no end.
TEST(JsonValue, CompositeEndAgreesWithReading) {
  const char* ends[] = {
      "{}", "[]", "{\"a\":[1,{\"b\":\"]}\"}]}", "[\"\\\"]\", \"\\\\\"]", "[\"\\\\\\\"[\",{}]",
      "{\"k\":\"{[\",\"v\":[[[]]]}", "[1, 2 ,{ } ]",
  };
  for (const char* body : ends) {
    SCOPED_TRACE(body);
    // The two blanks put the start of the composite at index 2, so an end counted from the wrong
    // origin is caught. The ",[9]" behind it supplies another closing bracket for a scan that runs
    // too far.
    const std::string text = std::string("  ") + body + ",[9]";
    JsonReader r(text);
    ASSERT_TRUE(r.skip_value().has_value());
    // The end is one past the closing bracket, the same place the reader stands after the value.
    // For "{}" the text is "  {},[9]" and both give 4.
    EXPECT_EQ(json_composite_end(text, 2), r.index());
  }
  // Each of these has a closing bracket that must not count or is one short. In {"a":"\"} the
  // escaped quote keeps the string open, so the brace is still text. In the last one the first two
  // backslashes form a pair and the third escapes the quote, so that string does not end either.
  for (const char* cut : {"{", "[\"]", "{\"a\":\"\\\"}", "[[]", "[\"x\\\\\\\"]"}) {
    EXPECT_EQ(json_composite_end(cut, 0), std::string_view::npos) << cut;
  }
}

TEST(JsonValue, ObjectAndPointerApi) {
  JsonObject o;
  // Keys go in out of order and b is set twice; the text that follows must still be sorted and
  // hold only the second value.
  o.insert_or_assign("b", 1);
  o.insert_or_assign("a", "x");
  o["c"] = JsonValue::array();
  o.insert_or_assign("b", 2);
  EXPECT_EQ(to_json_string(JsonValue(o)), R"({"a":"x","b":2,"c":[]})");
  EXPECT_TRUE(o.erase("a"));
  // Erasing a key that is already gone is no error; the result just tells whether something was
  // removed.
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(o.size(), 2u);
  // The initialiser list follows the parser's rule for duplicates: the later z replaces the
  // earlier one.
  JsonObject from_list{{"z", 1}, {"y", 2}, {"z", 3}};
  EXPECT_EQ(to_json_string(JsonValue(from_list)), R"({"y":2,"z":3})");

  JsonValue v = parse_ok(R"({"a":{"b":[10,{"c~d":1,"e/f":2}]}})");
  // An empty pointer names the whole value, and the address comparison shows that lookups return
  // the value in place, not a copy.
  EXPECT_EQ(v.pointer(""), &v);
  EXPECT_EQ(v.pointer("/a/b/0")->as_u64(), 10u);
  // In a pointer ~0 stands for ~ and ~1 for a slash, because a bare slash separates the steps. The
  // keys c~d and e/f can be reached only in this escaped form.
  EXPECT_EQ(v.pointer("/a/b/1/c~0d")->as_u64(), 1u);
  EXPECT_EQ(v.pointer("/a/b/1/e~1f")->as_u64(), 2u);
  // An array index may not have a leading zero, although 01 would be in range as a number. The
  // next two cases fail for a missing key and for a pointer that does not start with a slash; each
  // gives a null pointer and not an error.
  EXPECT_EQ(v.pointer("/a/b/01"), nullptr);
  EXPECT_EQ(v.pointer("/a/x"), nullptr);
  EXPECT_EQ(v.pointer("a"), nullptr);
  // Only containers count: the outer object, the object under a, the array and the object in it
  // make 4, while a bare number has depth 0.
  EXPECT_EQ(v.depth(), 4u);
  EXPECT_EQ(JsonValue(5).depth(), 0u);
  // With a limit of 10 the count stops at 11 although the value is 100 deep. The answer means
  // "more than the limit", which is enough for a depth check and bounds the work on very deep
  // values.
  EXPECT_EQ(parse_ok(nested_arrays(100)).depth(10), 11u);
  EXPECT_EQ(JsonValue(-5).as_i64(), -5);
  // A negative integer has no unsigned form and yields nothing; it is not wrapped around to a
  // large number.
  EXPECT_FALSE(JsonValue(-5).as_u64().has_value());
  EXPECT_EQ(JsonValue(3u).as_f64(), 3.0);
}

TEST(JsonWrite, PrettyAndStreaming) {
  // Empty containers stay on one line at any depth, while others put each element on a line of its
  // own, indented by two spaces per level.
  EXPECT_EQ(to_json_pretty(parse_ok(R"({"b":[1,{"c":[]}],"a":{},"d":"x"})")),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": []\n    }\n  ],\n  \"d\": \"x\"\n}");
  EXPECT_EQ(to_json_pretty(JsonValue(1.0)), "1.0");
  // The streaming writer keeps the order the caller writes.
  std::string out;
  // The writer appends to the caller's string, so out must outlive it and holds the finished text
  // once the outer object is closed.
  JsonWriter w(out);
  w.begin_object();
  w.key("z").u64(1);
  // The writer supplies commas and colons itself from its position in the nesting, so the caller
  // only gives keys and values in order.
  w.key("a").begin_array().i64(-2).f64(0.5).f32(0.1f).null().boolean(true).end_array();
  // The argument is copied in as it stands, so the caller has to pass complete, valid JSON. The
  // separators around it are still the writer's work, as the comma before s shows.
  w.key("m").raw(R"({"k":1})");
  w.key("s").string("x\"y");
  w.end_object();
  EXPECT_EQ(out, R"({"z":1,"a":[-2,0.5,0.1,null,true],"m":{"k":1},"s":"x\"y"})");
  std::string pretty;
  // The second argument switches on the indented layout. The keys still keep the order written:
  // logical comes after wall_ms here, whereas a sorted object would turn them round.
  JsonWriter pw(pretty, true);
  pw.begin_object();
  pw.key("wall_ms").u64(5);
  pw.key("logical").u64(7);
  pw.key("format_version").u64(1);
  pw.end_object();
  EXPECT_EQ(pretty, "{\n  \"wall_ms\": 5,\n  \"logical\": 7,\n  \"format_version\": 1\n}");
}

// ---------------------------------------------------------------------------
// Record JSON form
// ---------------------------------------------------------------------------

namespace {

const char* kId = "0190a3c2-7b1e-7c3d-8f00-1a2b3c4d5e6f";
// Differs from the first id only in its last byte, so a mix-up between the two is a true mismatch
// and not a format error.
const char* kId2 = "0190a3c2-7b1e-7c3d-8f00-1a2b3c4d5e70";

// A new record takes its id and times from the running clock, so these are replaced with constants
// to make the text predictable. commit_ts keeps its default, the largest timestamp, which marks
// nothing as committed yet in the expected text below.
CausalRecord fixed_record() {
  CausalRecord r = CausalRecord::make_new(TenantId("acme"), MemoryScope::Workspace,
                                          MemoryType::LongTerm, parse_ok(R"({"text":"hi"})"));
  r.event_id = *EventId::parse(kId);
  r.timestamp = {1700000000000, 3};
  r.write_ts = {1700000000000, 3};
  r.last_accessed = {1700000000000, 0};
  return r;
}

// Writes the record as text and back, and checks nothing changed.
void expect_round_trip(const CausalRecord& r, const std::string& what) {
  std::string text = r.to_json();
  auto back = CausalRecord::deserialize(text);
  ASSERT_TRUE(back.has_value()) << what << ": " << back.error().to_string() << "\n" << text;
  EXPECT_TRUE(*back == r) << what;
  // Writing the copy again catches differences that == does not see, such as a zero that lost its
  // sign.
  EXPECT_EQ(back->to_json(), text) << what;
  if (r.embedding && back->embedding) {
    // The sizes must match before the loop indexes both vectors with the same counter.
    ASSERT_EQ(r.embedding->size(), back->embedding->size());
    for (std::size_t i = 0; i < r.embedding->size(); ++i)
      EXPECT_EQ(bits((*r.embedding)[i]), bits((*back->embedding)[i])) << what;
  }
  // The pretty form reads back the same.
  std::string pretty;
  JsonWriter w(pretty, true);
  r.serialize(w);
  auto pback = CausalRecord::deserialize(pretty);
  ASSERT_TRUE(pback.has_value()) << what << ": " << pback.error().to_string();
  EXPECT_TRUE(*pback == r) << what;
  // And inside an array of records.
  auto arr = parse_record_array("[" + text + "," + text + "]");
  ASSERT_TRUE(arr.has_value()) << what;
  ASSERT_EQ(arr->size(), 2u);
  // The second element is the one compared: it is right only if reading the first record stopped
  // exactly at the comma.
  EXPECT_TRUE((*arr)[1] == r) << what;
}

}  // namespace

TEST(RecordJson, NewRecordDefaults) {
  CausalRecord r = CausalRecord::make_new(TenantId("t1"), MemoryScope::Org, MemoryType::Session,
                                          JsonValue("plain text payload"));
  // All three times come from one clock reading. Separate readings could differ and would make a
  // new record look as if it had been used after it was written.
  EXPECT_EQ(r.timestamp, r.write_ts);
  EXPECT_EQ(r.timestamp, r.last_accessed);
  EXPECT_EQ(r.timestamp.logical, 0);
  // All 64 bits set, which in the text form is wall_ms 281474976710655 (48 bits of ones) with
  // logical 65535. It orders after every other timestamp.
  EXPECT_EQ(r.commit_ts.to_packed(), UINT64_MAX);
  EXPECT_EQ(r.actor, "system");
  EXPECT_EQ(r.importance, 0.5);
  // New records carry version 4, while a record text without the field reads as version 1, so the
  // two defaults must not be merged.
  EXPECT_EQ(r.schema_version, 4);
  EXPECT_EQ(to_json_string(r.lineage), "{}");
  EXPECT_EQ(to_json_string(r.consent), "{}");
  EXPECT_FALSE(r.federable);
  EXPECT_EQ(r.access_count, 0u);
  EXPECT_TRUE(r.tags.empty() && r.caused_by.empty() && r.capabilities.empty());
  EXPECT_FALSE(r.run_id || r.trace_id || r.pack_id || r.risk_score || r.decision ||
               r.est_cost_cents || r.importance_hint || r.expires_at || r.embedding || r.blob_ref ||
               r.idempotency_key || r.deleted_at || r.chain_hash || r.prev_chain_hash ||
               r.hypothesis || r.superseded_by);
  CausalRecord r2 = CausalRecord::make_new(TenantId("t1"), MemoryScope::Org, MemoryType::Session, JsonValue());
  // Ids made one after the other are in increasing order, even when both fall in the same
  // millisecond.
  EXPECT_LT(r.event_id, r2.event_id);
  EXPECT_LE(r.timestamp.wall_ms, HybridTimestamp::wall_clock_ms());
}

TEST(RecordJson, ExactText) {
  // The whole text is compared, which pins the order of the members and the rule that absent
  // values are written as null and not left out. Unlike a JsonObject, a record does not sort its
  // own members, only those inside payload, lineage and the like.
  CausalRecord r = fixed_record();
  EXPECT_EQ(r.to_json(),
            std::string(R"({"event_id":")") + kId +
                R"(","tenant_id":"acme","run_id":null,"trace_id":null,)"
                R"("timestamp":{"wall_ms":1700000000000,"logical":3},"write_ts":{"wall_ms":1700000000000,"logical":3},)"
                R"("commit_ts":{"wall_ms":281474976710655,"logical":65535},"scope":"workspace","mem_type":"long_term",)"
                R"("pack_id":null,"payload":{"text":"hi"},"tags":[],"actor":"system","caused_by":[],"lineage":{},)"
                R"("risk_score":null,"decision":null,"capabilities":[],"est_cost_cents":null,"consent":{},)"
                R"("federable":false,"importance_hint":null,"importance":0.5,"access_count":0,)"
                R"("last_accessed":{"wall_ms":1700000000000,"logical":0},"expires_at":null,"embedding":null,)"
                R"("blob_ref":null,"idempotency_key":null,"deleted_at":null,"chain_hash":null,)"
                R"("prev_chain_hash":null,"hypothesis":null,"superseded_by":null,"schema_version":4})");
  // Appending to a buffer and writing as an array element give the same text.
  std::string buf = "[";
  // Serialising into a string appends and leaves what is already there, which is what lets a
  // caller build an array of records in one buffer.
  r.serialize(buf);
  EXPECT_EQ(buf, "[" + r.to_json());
}

TEST(RecordJson, RoundTripsOverEveryField) {
  struct Case {
    std::string name;
    std::function<void(CausalRecord&)> set;
  };
  ChainHash h{};
  // Gives 7, 15, 23 and so on up to 31 * 8 + 7 = 255, so the hash has bytes of one, two and three
  // digits and reaches the upper limit without overflowing.
  for (int i = 0; i < 32; ++i) h[i] = static_cast<std::uint8_t>(i * 8 + 7);
  // Several cases separate a present but empty value from an absent one: an empty run_id, a zero
  // cost and an empty embedding must not come back as null. The two equal ids in caused_by must
  // both survive, so that list cannot be treated as a set.
  const std::vector<Case> cases = {
      {"all absent", [](CausalRecord&) {}},
      {"run_id", [](CausalRecord& r) { r.run_id = RunId("run-1"); }},
      {"empty run_id", [](CausalRecord& r) { r.run_id = RunId(""); }},
      {"trace_id", [](CausalRecord& r) { r.trace_id = "tr\"ace"; }},
      {"pack_id", [](CausalRecord& r) { r.pack_id = "pack"; }},
      {"payload kinds",
       [](CausalRecord& r) {
         r.payload = parse_ok(R"({"n":[1,-2,3.25,1e300,true,false,null,"s\n"],"o":{"b":{},"a":[]}})");
       }},
      {"payload not an object", [](CausalRecord& r) { r.payload = JsonValue(42); }},
      {"payload null", [](CausalRecord& r) { r.payload = JsonValue(); }},
      {"tags", [](CausalRecord& r) { r.tags = {"a", "b c", "\xC3\xA9"}; }},
      {"actor", [](CausalRecord& r) { r.actor = "agent/7"; }},
      {"caused_by", [](CausalRecord& r) { r.caused_by = {*EventId::parse(kId2), *EventId::parse(kId2)}; }},
      {"lineage and consent", [](CausalRecord& r) {
         r.lineage = parse_ok("[1,2]");
         r.consent = JsonValue();
       }},
      {"risk_score", [](CausalRecord& r) { r.risk_score = 0.125; }},
      {"decision", [](CausalRecord& r) { r.decision = DecisionLabel::Sandbox; }},
      {"capabilities", [](CausalRecord& r) { r.capabilities = {"net", "fs"}; }},
      {"est_cost_cents max", [](CausalRecord& r) { r.est_cost_cents = UINT32_MAX; }},
      {"est_cost_cents zero", [](CausalRecord& r) { r.est_cost_cents = 0; }},
      {"federable", [](CausalRecord& r) { r.federable = true; }},
      {"importance_hint", [](CausalRecord& r) { r.importance_hint = 0.95; }},
      {"importance extremes", [](CausalRecord& r) { r.importance = 1e16; }},
      {"importance tiny", [](CausalRecord& r) { r.importance = 5e-324; }},
      {"importance negative zero", [](CausalRecord& r) { r.importance = -0.0; }},
      {"access_count max", [](CausalRecord& r) { r.access_count = UINT64_MAX; }},
      {"expires_at", [](CausalRecord& r) { r.expires_at = HybridTimestamp{5, 65535}; }},
      {"embedding", [](CausalRecord& r) {
         // Includes negative zero, the largest float and the smallest subnormal, for which the bit
         // comparison in expect_round_trip matters.
         r.embedding = std::vector<float>{0.1f, 1e-7f, 1e12f, -0.0f, 3.4028235e38f, 1e-45f};
       }},
      {"empty embedding", [](CausalRecord& r) { r.embedding = std::vector<float>{}; }},
      {"blob_ref", [](CausalRecord& r) { r.blob_ref = "s3://x"; }},
      {"idempotency_key", [](CausalRecord& r) { r.idempotency_key = "idem-1"; }},
      {"deleted_at", [](CausalRecord& r) { r.deleted_at = HybridTimestamp{9, 9}; }},
      {"chain hashes", [&](CausalRecord& r) {
         r.chain_hash = h;
         // A hash of all zero bytes is still a hash, and must come back as present.
         r.prev_chain_hash = ChainHash{};
       }},
      {"hypothesis full", [](CausalRecord& r) {
         r.hypothesis = HypothesisData{"rain", parse_ok(R"({"wet":true})"), HybridTimestamp{77, 1}, 0.6};
       }},
      {"hypothesis minimal", [](CausalRecord& r) {
         // An empty prediction with nothing else set: expected_outcome is a required member that
         // may hold null, while the two members after it are optional.
         r.hypothesis = HypothesisData{"", JsonValue(), std::nullopt, std::nullopt};
       }},
      {"superseded_by", [](CausalRecord& r) { r.superseded_by = *EventId::parse(kId2); }},
      {"committed", [](CausalRecord& r) { r.commit_ts = {1700000000001, 0}; }},
      {"schema_version", [](CausalRecord& r) { r.schema_version = 65535; }},
      {"every scope and type", [](CausalRecord& r) {
         r.scope = MemoryScope::PublicTemplate;
         r.mem_type = MemoryType::Hypothesis;
       }},
  };
  // Collects the settings of all cases in turn. Where cases touch the same field the later one
  // stays, so this record ends with a null payload, an importance of -0.0 and the minimal
  // hypothesis, next to every field that only one case sets.
  CausalRecord all = fixed_record();
  for (const Case& c : cases) {
    CausalRecord r = fixed_record();
    c.set(r);
    expect_round_trip(r, c.name);
    c.set(all);
  }
  expect_round_trip(all, "everything at once");
}

TEST(RecordJson, NonFiniteFloatsFollowTheNullRule) {
  CausalRecord r = fixed_record();
  // An optional number that is not finite is written as null, and null reads back as absent. Such
  // a record can be read, but it is no longer equal to the one written.
  r.risk_score = std::nan("");
  r.importance_hint = INFINITY;
  r.hypothesis = HypothesisData{"p", JsonValue(), std::nullopt, -INFINITY};
  std::string text = r.to_json();
  EXPECT_NE(text.find(R"("risk_score":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("importance_hint":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("confidence":null)"), std::string::npos);
  auto back = CausalRecord::deserialize(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->risk_score.has_value());
  EXPECT_FALSE(back->importance_hint.has_value());
  EXPECT_FALSE(back->hypothesis->confidence.has_value());

  // Importance and embedding elements have no null form: the writer's null is
  // refused by the reader, so the write path must refuse them up front.
  CausalRecord bad = fixed_record();
  bad.importance = std::nan("");
  auto unreadable = CausalRecord::deserialize(bad.to_json());
  ASSERT_FALSE(unreadable.has_value());
  // Only the message is compared; the position is kept apart from it in the error and appears in
  // to_string().
  EXPECT_EQ(unreadable.error().message, "invalid type: null, expected f64");
}

TEST(RecordJson, StorableCheck) {
  struct Case {
    std::string name;
    std::function<void(CausalRecord&)> set;
    std::string error;  // empty: storable
  };
  const std::string p = "Input validation failed: ";
  // The depth limits follow from the parser's 127. In a table body the array and the record object
  // take two levels, leaving 127 - 2 = 125 for payload, lineage and consent. expected_outcome lies
  // one object deeper, inside the hypothesis, which leaves 124. Each limit is tried at or just
  // above its edge; a wider limit would let in records that could be written and then not read.
  const std::vector<Case> cases = {
      {"plain", [](CausalRecord&) {}, ""},
      {"NaN risk score is fine (reads back absent)", [](CausalRecord& r) { r.risk_score = std::nan(""); }, ""},
      {"NaN importance", [](CausalRecord& r) { r.importance = std::nan(""); },
       p + "importance must be a finite number"},
      {"infinite importance", [](CausalRecord& r) { r.importance = -INFINITY; },
       p + "importance must be a finite number"},
      {"infinite embedding element", [](CausalRecord& r) { r.embedding = std::vector<float>{0.5f, INFINITY}; },
       p + "embedding element 1 is not a finite number"},
      {"NaN embedding element", [](CausalRecord& r) { r.embedding = std::vector<float>{std::nanf("")}; },
       p + "embedding element 0 is not a finite number"},
      {"payload 125 deep", [](CausalRecord& r) { r.payload = parse_ok(nested_arrays(125)); }, ""},
      {"payload 126 deep", [](CausalRecord& r) { r.payload = parse_ok(nested_arrays(126)); },
       p + "payload is nested deeper than 125 levels"},
      {"lineage 126 deep", [](CausalRecord& r) { r.lineage = parse_ok(nested_arrays(126)); },
       p + "lineage is nested deeper than 125 levels"},
      {"consent 126 deep", [](CausalRecord& r) { r.consent = parse_ok(nested_arrays(126)); },
       p + "consent is nested deeper than 125 levels"},
      {"expected_outcome 124 deep", [](CausalRecord& r) {
         r.hypothesis = HypothesisData{"p", parse_ok(nested_arrays(124)), std::nullopt, std::nullopt};
       }, ""},
      {"expected_outcome 125 deep", [](CausalRecord& r) {
         r.hypothesis = HypothesisData{"p", parse_ok(nested_arrays(125)), std::nullopt, std::nullopt};
       }, p + "hypothesis expected_outcome is nested deeper than 124 levels"},
  };
  for (const Case& c : cases) {
    CausalRecord r = fixed_record();
    c.set(r);
    auto res = r.check_storable();
    if (c.error.empty()) {
      // Passing the check is tied to a real read of the same record, so a limit changed in just
      // one of the two places makes this test fail.
      ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().message();
      // What passes the check reads back from a table body (an array of records).
      auto arr = parse_record_array("[" + r.to_json() + "]");
      EXPECT_TRUE(arr.has_value()) << c.name << ": " << arr.error().to_string();
    } else {
      ASSERT_FALSE(res.has_value()) << c.name;
      EXPECT_EQ(res.error().kind(), OrviError::Kind::InputValidation) << c.name;
      EXPECT_EQ(res.error().message(), c.error) << c.name;
    }
  }
}

TEST(RecordJson, NestingLimits) {
  CausalRecord r = fixed_record();
  // Alone, the record object plus 126 levels makes 127 and still reads. Wrapping it in an array
  // makes 128, which is refused.
  r.payload = parse_ok(nested_arrays(126));
  EXPECT_TRUE(CausalRecord::deserialize(r.to_json()).has_value());
  auto in_array = parse_record_array("[" + r.to_json() + "]");
  ASSERT_FALSE(in_array.has_value());
  EXPECT_EQ(in_array.error().message, "recursion limit exceeded");

  // 1 array + 1 record + 125 levels = 127, the deepest payload that fits in an array of records
  // and the value the storable check uses.
  r.payload = parse_ok(nested_arrays(125));
  EXPECT_TRUE(parse_record_array("[" + r.to_json() + "]").has_value());

  // A payload read from a record text can be at most 126 deep.
  std::string deep = fixed_record().to_json();
  std::string needle = R"("payload":{"text":"hi"})";
  // The payload is exchanged in the text itself. The record object plus 127 levels makes 128, one
  // too many even without a surrounding array.
  deep.replace(deep.find(needle), needle.size(), "\"payload\":" + nested_arrays(127));
  auto too_deep = CausalRecord::deserialize(deep);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
}

TEST(RecordJson, ReaderErrors) {
  const std::string base = fixed_record().to_json();
  // Returns a copy of the base text with one member's value exchanged for the given text, which is
  // inserted as it stands. It may be invalid JSON or carry further members: passing
  // [],"tags":["x"] for tags yields a record with tags twice.
  auto with = [&](std::string_view key, std::string_view value) {
    std::string t = base;
    // The quotes and the colon belong to the search, so looking for importance does not stop at
    // importance_hint.
    std::string k = "\"" + std::string(key) + "\":";
    std::size_t pos = t.find(k);
    EXPECT_NE(pos, std::string::npos) << key;
    std::size_t vstart = pos + k.size();
    // Find the end of this member's value (next top-level comma or closing brace).
    int depth = 0;
    bool in_str = false;
    std::size_t i = vstart;
    for (; i < t.size(); ++i) {
      char c = t[i];
      if (in_str) {
        // Steps over the character behind a backslash, so an escaped quote does not end the string
        // early.
        if (c == '\\') ++i;
        else if (c == '"') in_str = false;
        continue;
      }
      if (c == '"') in_str = true;
      else if (c == '{' || c == '[') ++depth;
      else if (c == '}' || c == ']') {
        // A closing bracket at depth 0 belongs to the record, not to the value. That is how the
        // last member ends, since no comma follows it.
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) break;
    }
    t.replace(vstart, i - vstart, value);
    return t;
  };
  auto without = [&](std::string_view key) {
    // Setting the value to 0 first gives the member a known, short text that can be found and cut
    // out whatever it held before.
    std::string t = with(key, "0");
    std::string member = "\"" + std::string(key) + "\":0,";
    std::size_t pos = t.find(member);
    if (pos != std::string::npos) {
      t.erase(pos, member.size());
    } else {
      // schema_version is written last and has no comma behind it, so the comma in front has to go
      // instead, or the text would end in a trailing comma.
      member = ",\"" + std::string(key) + "\":0";
      t.erase(t.find(member), member.size());
    }
    return t;
  };
  auto zeros = [](int n) {
    std::string z = "[";
    for (int i = 0; i < n; ++i) z += (i ? ",0" : "0");
    return z + "]";
  };
  auto erase_member = [](std::string t, std::string_view member) {
    // The member must be present exactly as given: erasing at npos throws std::out_of_range. The
    // text is taken by value, so the caller's copy is untouched.
    t.erase(t.find(member), member.size());
    return t;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // empty: reads
  };
  // Some rows are not obvious. An integer is accepted where a double is wanted, but null is not. A
  // hash is read as exactly 32 elements, so a 33rd gives "trailing characters" and not a length
  // error, and [256] fails on the byte before the length matters. Unknown members are skipped even
  // when repeated, while a repeated known one is refused. With tenant_id and importance both
  // missing, the one declared first is named.
  const std::vector<Case> cases = {
      {"importance null", with("importance", "null"), "invalid type: null, expected f64"},
      {"importance integer", with("importance", "1"), ""},
      {"importance too large", with("importance", "1e999"), "number out of range"},
      {"embedding element null", with("embedding", "[0.5,null]"), "invalid type: null, expected f32"},
      {"embedding not a list", with("embedding", "\"x\""), "invalid type: string \"x\", expected a sequence"},
      {"tags null", with("tags", "null"), "invalid type: null, expected a sequence"},
      {"tags element number", with("tags", "[1]"), "invalid type: integer `1`, expected a string"},
      {"caused_by null", with("caused_by", "null"), "invalid type: null, expected a sequence"},
      {"caused_by bad id", with("caused_by", "[\"abc\"]"),
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
      {"payload null", with("payload", "null"), ""},
      {"lineage null", with("lineage", "null"), ""},
      {"scope null", with("scope", "null"), "expected value"},
      {"scope unknown", with("scope", "\"galaxy\""),
       "unknown variant `galaxy`, expected one of `user`, `workspace`, `org`, `public_template`"},
      {"mem_type debug name", with("mem_type", "\"LongTerm\""),
       "unknown variant `LongTerm`, expected one of `ephemeral`, `session`, `long_term`, `artifact`, `summary`, `hypothesis`"},
      {"decision lower case", with("decision", "\"allow\""),
       "unknown variant `allow`, expected one of `ALLOW`, `CHALLENGE`, `DEGRADE`, `SANDBOX`, `BLOCK`"},
      {"decision object form", with("decision", R"({"BLOCK":null})"), ""},
      {"federable null", with("federable", "null"), "invalid type: null, expected a boolean"},
      {"actor number", with("actor", "5"), "invalid type: integer `5`, expected a string"},
      {"event_id null", with("event_id", "null"), "invalid type: null, expected a formatted UUID string"},
      {"timestamp string", with("timestamp", "\"now\""),
       "invalid type: string \"now\", expected struct HybridTimestamp"},
      {"timestamp array form", with("timestamp", "[1,2]"), ""},
      {"est_cost_cents negative", with("est_cost_cents", "-1"), "invalid value: integer `-1`, expected u32"},
      {"est_cost_cents too big", with("est_cost_cents", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"est_cost_cents fraction", with("est_cost_cents", "1.5"),
       "invalid type: floating point `1.5`, expected u32"},
      {"access_count negative", with("access_count", "-3"), "invalid value: integer `-3`, expected u64"},
      {"schema_version null", with("schema_version", "null"), "invalid type: null, expected u16"},
      {"schema_version too big", with("schema_version", "65536"), "invalid value: integer `65536`, expected u16"},
      {"chain_hash short", with("chain_hash", "[1,2,3]"), "invalid length 3, expected an array of length 32"},
      {"chain_hash long", with("chain_hash", zeros(33)), "trailing characters"},
      {"chain_hash exact", with("chain_hash", zeros(32)), ""},
      {"chain_hash byte too big", with("chain_hash", "[256]"), "invalid value: integer `256`, expected u8"},
      {"chain_hash hex string", with("chain_hash", "\"abcd\""),
       "invalid type: string \"abcd\", expected an array of length 32"},
      {"hypothesis only prediction", with("hypothesis", R"({"prediction":"p"})"),
       "missing field `expected_outcome`"},
      {"hypothesis null outcome", with("hypothesis", R"({"prediction":"p","expected_outcome":null})"), ""},
      {"hypothesis array short", with("hypothesis", R"(["p",null,null])"),
       "invalid length 3, expected struct HypothesisData with 4 elements"},
      {"hypothesis wrong type", with("hypothesis", "5"), "invalid type: integer `5`, expected struct HypothesisData"},
      {"duplicate tags", with("tags", R"([],"tags":["x"])"), "duplicate field `tags`"},
      {"unknown member", with("tags", R"([],"note":{"x":[1,2]},"note":7)"), ""},
      {"missing schema_version", without("schema_version"), ""},
      {"missing tenant and importance", erase_member(without("importance"), R"("tenant_id":"acme",)"),
       "missing field `tenant_id`"},
      {"missing last_accessed", without("last_accessed"), "missing field `last_accessed`"},
      {"missing optional", without("run_id"), ""},
      {"not an object", "\"record\"", "invalid type: string \"record\", expected struct CausalRecord"},
      {"trailing text", base + " x", "trailing characters"},
      {"trailing blanks", base + " \n\t\r", ""},
  };
  for (const Case& c : cases) {
    auto r = CausalRecord::deserialize(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string() << "\n" << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name << "\n" << c.text;
      // Positions shift with the length of the base text, so the table compares messages only and
      // the next line merely asks that a position exists. One exact position is checked at the end
      // of the test.
      EXPECT_EQ(r.error().message, c.message) << c.name;
      EXPECT_TRUE(r.error().has_position()) << c.name;
    }
  }
  auto no_sv = CausalRecord::deserialize(without("schema_version"));
  ASSERT_TRUE(no_sv.has_value());
  // A record without a version counts as version 1, not as the current version.
  EXPECT_EQ(no_sv->schema_version, 1);
  auto null_payload = CausalRecord::deserialize(with("payload", "null"));
  ASSERT_TRUE(null_payload.has_value());
  // For the payload null is a value of its own, not a sign that the field is missing.
  EXPECT_TRUE(null_payload->payload.is_null());
  // Positions name the place where the reader stood.
  auto pos = CausalRecord::deserialize("{\n\"importance\":null}");
  ASSERT_FALSE(pos.has_value());
  // On the second line the quoted key takes columns 1 to 12, the colon 13 and null 14 to 17, so
  // the position is that of the last character read.
  EXPECT_EQ(pos.error().to_string(), "invalid type: null, expected f64 at line 2 column 17");
}

TEST(RecordJson, ArrayForm) {
  CausalRecord r = fixed_record();
  // Tags and hypothesis are filled so that some of the positional values are containers with
  // commas inside, which a naive split would cut apart.
  r.tags = {"t"};
  r.hypothesis = HypothesisData{"p", JsonValue(1), std::nullopt, 0.5};
  // Build the positional array from the object's values in declaration order.
  const std::string text = r.to_json();
  JsonReader reader(text);
  std::vector<std::string> values;
  std::uint64_t seen = 0;
  // Uses the struct reader only to walk the members: it calls back once per member with the reader
  // standing at the value, and the callback has to consume that value. Here it skips it and keeps
  // the raw text. As to_json writes in declaration order, the pieces land in the order the array
  // form needs.
  auto split = json_read_struct(reader, JsonStructSpec{"", "", CausalRecord::kFieldNames, 35}, seen,
                                [&](std::size_t, JsonReader& rr) -> JsonResult<void> {
                                  std::size_t start = rr.index();
                                  HV_TRY(rr.skip_value());
                                  values.emplace_back(rr.text().substr(start, rr.index() - start));
                                  return {};
                                });
  ASSERT_TRUE(split.has_value()) << split.error().to_string();
  ASSERT_EQ(values.size(), 35u);
  // Joins the first n values into an array, so join(34) is the record without its last field. The
  // flag adds a comma before the closing bracket.
  auto join = [&](std::size_t n, bool trailing_comma = false) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + values[i];
    if (trailing_comma) s += ",";
    return s + "]";
  };
  auto full = CausalRecord::deserialize(join(35));
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_TRUE(*full == r);
  auto short34 = CausalRecord::deserialize(join(34));
  ASSERT_TRUE(short34.has_value());
  // Only the last element may be missing, and it then gets the same default of 1 as in the object
  // form. With 33 elements superseded_by is missing as well, and although that field may be null,
  // the array is refused.
  EXPECT_EQ(short34->schema_version, 1);
  struct Case {
    std::string text;
    std::string message;
  };
  // The reported length is the number of elements found. A 36th element, put in just before the
  // closing bracket, is refused as trailing characters. A comma with nothing behind it is reported
  // as such even after 20 elements, ahead of the complaint about the length.
  const std::vector<Case> cases = {
      {join(10), "invalid length 10, expected struct CausalRecord with 35 elements"},
      {join(0), "invalid length 0, expected struct CausalRecord with 35 elements"},
      {join(33), "invalid length 33, expected struct CausalRecord with 35 elements"},
      {join(35).insert(join(35).size() - 1, ",4"), "trailing characters"},
      {join(35, true), "trailing comma"},
      {join(20, true), "trailing comma"},
  };
  for (const Case& c : cases) {
    auto res = CausalRecord::deserialize(c.text);
    ASSERT_FALSE(res.has_value()) << c.text;
    EXPECT_EQ(res.error().message, c.message) << c.text;
  }
  // Records in array form inside an array of records.
  auto list = parse_record_array("[" + join(35) + "," + r.to_json() + "]");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);
}

TEST(RecordJson, RecordArrays) {
  const std::string one = fixed_record().to_json();
  struct Case {
    std::string text;
    std::string message;  // empty: reads
    std::size_t count = 0;
  };
  // Blanks around and inside the empty array are allowed, and a single record without brackets is
  // refused, not taken as a list of one. The count matters only where no message is given, so the
  // failing rows leave it at its default.
  const std::vector<Case> cases = {
      {"[]", "", 0},
      {" \n[ ]\r\n\t", "", 0},
      {"[" + one + "]", "", 1},
      {"[" + one + "," + one + "]", "", 2},
      {"[] x", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"  ", "EOF while parsing a value"},
      {one, "invalid type: map, expected a sequence"},
      {"[" + one + ",]", "trailing comma"},
      {"[" + one, "EOF while parsing a list"},
      {"[1]", "invalid type: integer `1`, expected struct CausalRecord"},
  };
  for (const Case& c : cases) {
    auto r = parse_record_array(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text.substr(0, 40) << ": " << r.error().to_string();
      EXPECT_EQ(r->size(), c.count);
    } else {
      // Prints only the start of the text on failure, because whole records would swamp the
      // output.
      ASSERT_FALSE(r.has_value()) << c.text.substr(0, 40);
      EXPECT_EQ(r.error().message, c.message) << c.text.substr(0, 40);
    }
  }
}

TEST(RecordJson, PayloadTextIsNormalised) {
  CausalRecord r = fixed_record();
  // The input is valid but not in the form the writer produces: keys out of order, 1.50 and 1E2,
  // and an escaped letter. The output has sorted keys, 1.5 and 100.0, and the letter as plain
  // UTF-8, while the control character stays escaped. Text that must compare equal byte for byte
  // therefore has to come from the writer.
  r.payload = parse_ok(R"({"b":1,"a":{"d":2,"c":3},"n":[1.50,1E2,7],"s":"tab\there\u0001/\u00e9"})");
  std::string t = r.to_json();
  EXPECT_NE(t.find(R"("payload":{"a":{"c":3,"d":2},"b":1,"n":[1.5,100.0,7],"s":"tab\there\u0001/)"
                   "\xC3\xA9\"}"),
            std::string::npos)
      << t;
  r.embedding = std::vector<float>{0.1f, 1e-7f, 1e12f};
  // The same record uses both number layouts: embedding elements are written as floats, so 1e12f
  // stays plain, while importance and risk_score follow the double rules and get an exponent at
  // 1e16 and 1e-6.
  r.importance = 1e16;
  r.risk_score = 0.000001;
  t = r.to_json();
  EXPECT_NE(t.find(R"("embedding":[0.1,1e-7,1000000000000.0])"), std::string::npos);
  EXPECT_NE(t.find(R"("importance":1e+16)"), std::string::npos);
  EXPECT_NE(t.find(R"("risk_score":1e-6)"), std::string::npos);
}

TEST(RecordJson, CloneIsIndependent) {
  CausalRecord r = fixed_record();
  r.embedding = std::vector<float>{1.0f, 2.0f};
  r.hypothesis = HypothesisData{"p", parse_ok(R"({"k":[1]})"), std::nullopt, 0.1};
  r.payload = parse_ok(R"({"a":{"b":{"c":1}}})");
  // The changes below reach into a nested object, a vector and an optional struct of the copy. If
  // any of these were shared with the source, r would change too and the last three checks would
  // fail.
  CausalRecord c = r.clone();
  EXPECT_TRUE(c == r);
  (*c.payload.as_object())["a"] = 5;
  c.embedding->push_back(3.0f);
  c.hypothesis->expected_outcome = JsonValue();
  EXPECT_EQ(to_json_string(r.payload), R"({"a":{"b":{"c":1}}})");
  EXPECT_EQ(r.embedding->size(), 2u);
  EXPECT_EQ(to_json_string(r.hypothesis->expected_outcome), R"({"k":[1]})");
}

TEST(RecordJson, ValueForm) {
  CausalRecord r = fixed_record();
  r.embedding = std::vector<float>{0.1f};
  JsonValue v = r.to_json_value();
  ASSERT_TRUE(v.is_object());
  // Absent fields are present as null members here too, so the count is always the full 35.
  EXPECT_EQ(v.as_object()->size(), 35u);
  EXPECT_EQ(to_json_string(*v.find("timestamp")), R"({"logical":3,"wall_ms":1700000000000})");
  // The element reads 0.1 although a JSON value holds doubles: a plain widening of 0.1f would
  // print 0.10000000149011612.
  EXPECT_EQ(to_json_string(*v.find("embedding")), "[0.1]");
  // The sorted value form reads back as the same record.
  auto back = CausalRecord::deserialize(to_json_string(v));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // The sorted form puts the members in another order than the record's own text, so this also
  // shows that the reader goes by name and not by position when it is given an object.
  EXPECT_TRUE(*back == r);
}
