// The JSON layer's fast paths against the general rules they short-cut:
// float texts (zero, whole numbers, the layout of the shortest digits), float
// and byte arrays, the compact byte-array reader, decimal reading and the
// record writer. Each fast path must give exactly what the general path
// gives, for every value.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/record.h"

using namespace halvane;

namespace {

// The layout rule written out plainly: shortest round-trip digits from
// std::to_chars, plain notation for decimal exponents in [lo, hi] with ".0"
// after whole numbers, otherwise d[.ddd]e±x; zero keeps its sign.
template <class F>
std::string reference_text(F v, int lo, int hi) {
  // JSON has no NaN or infinity, so both are written as null, without a sign.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // With no precision given, to_chars writes the fewest digits that read back as the same value.
  // It adds no terminating zero, so the text ends at r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string out;
  // The sign is set aside so that the steps below see digits only. Negative zero arrives as -0e+00
  // and leaves as -0.0.
  if (sci[0] == '-') {
    out = "-";
    sci.erase(0, 1);
  }
  // Splits the text into bare digits and a decimal exponent: 1.5e-05 becomes the digits 15 and the
  // exponent -5. stoi accepts the sign and the leading zero.
  const std::size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exp = std::stoi(sci.substr(e + 1));
  const int n = static_cast<int>(digits.size());
  // Three plain layouts follow. Digits 15 with exponent -5 give 0.000015, with four zeros after
  // the point. Digits 12 with exponent 3 are padded to 1200.0. Digits 12345 with exponent 2 are
  // split into 123.45.
  if (exp >= lo && exp <= hi) {
    if (exp < 0) return out + "0." + std::string(-exp - 1, '0') + digits;
    if (n <= exp + 1) return out + digits + std::string(exp + 1 - n, '0') + ".0";
    return out + digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  // Outside the range the exponent always has a sign but no padding, unlike that of to_chars: 1e16
  // as a double gives 1e+16, and 1.5e-07 gives 1.5e-7.
  out += digits[0];
  if (n > 1) out += "." + digits.substr(1);
  return out + "e" + (exp < 0 ? "-" : "+") + std::to_string(exp < 0 ? -exp : exp);
}

std::string f64_text(double v) {
  std::string s;
  json_append_f64(s, v);
  return s;
}
std::string f32_text(float v) {
  std::string s;
  json_append_f32(s, v);
  return s;
}

// Doubles stay in plain notation for exponents -5 to 15, floats for -6 to 12. A mismatch prints
// the value in hexadecimal, which shows its exact bits. ASSERT_EQ returns only from this helper,
// so a sweep goes on with its next value.
void expect_f64(double v) { ASSERT_EQ(f64_text(v), reference_text(v, -5, 15)) << std::hexfloat << v; }
void expect_f32(float v) { ASSERT_EQ(f32_text(v), reference_text(v, -6, 12)) << std::hexfloat << v; }

// Copying the bits is the defined way to reinterpret them, and it reaches patterns no literal can
// name, such as arbitrary NaNs.
double f64_bits(std::uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}
float f32_bits(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// The general path of read_byte_array: an array of u8 read element by element.
JsonResult<std::string> general_bytes(std::string_view text, int depth = 0) {
  JsonReader r(text);
  // Opens levels without any text for them, so a test can place the array at a chosen nesting
  // depth.
  for (int i = 0; i < depth; ++i) {
    if (auto ok = r.enter(); !ok) return unexpected(ok.error());
  }
  std::string out;
  HV_TRY(r.read_array("a sequence", [&](JsonReader& rr) -> JsonResult<void> {
    HV_TRY_ASSIGN(std::uint8_t b, rr.read_u8());
    out.push_back(static_cast<char>(b));
    return {};
  }));
  // Anything left after the array is an error, so that a text like "[1] x" fails here as well as
  // in fast_bytes.
  HV_TRY(r.finish());
  return out;
}

// Takes the same steps as general_bytes apart from the read itself, so a difference in result or
// error comes from read_byte_array.
JsonResult<std::string> fast_bytes(std::string_view text, int depth = 0) {
  JsonReader r(text);
  for (int i = 0; i < depth; ++i) {
    if (auto ok = r.enter(); !ok) return unexpected(ok.error());
  }
  std::string out;
  HV_TRY(r.read_byte_array(out));
  HV_TRY(r.finish());
  return out;
}

}  // namespace

TEST(JsonFastPath, Float64MatchesTheLayoutRule) {
  const double specials[] = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             0x1p53,
                             0x1p53 - 1,
                             -(0x1p53 - 1),
                             0x1p53 + 2,
                             1e15,
                             1e16,
                             123456789012345.0,
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::denorm_min(),
                             f64_bits(0x000FFFFFFFFFFFFFull),  // largest subnormal
                             std::numeric_limits<double>::infinity(),
                             std::nan("")};
  for (double v : specials) expect_f64(v);
  for (int i = -70000; i <= 70000; ++i) expect_f64(i);
  // Every value near a decimal of up to six digits with one to three
  // decimals (the short-decimal path), and its neighbours.
  for (double scale : {10.0, 100.0, 1000.0}) {
    // The values run up to 100000, 10000 and 1000 in size, according to the scale.
    for (int m = -1000000; m <= 1000000; ++m) {
      const double v = m / scale;
      expect_f64(v);
      // The neighbours lie one bit away from a short decimal but need far more digits: 97 / 10
      // prints as 9.7, the next double up as 9.700000000000001. A short cut that accepts nearly
      // short values would fail here.
      if (m % 97 == 0) {
        expect_f64(std::nextafter(v, INFINITY));
        expect_f64(std::nextafter(v, -INFINITY));
      }
    }
  }
  // From 2^53 on, doubles are 2 apart, so odd offsets above it round to a neighbour and some
  // values repeat. Below it each whole number is exact.
  for (std::int64_t d = -2000; d <= 2000; ++d) {
    expect_f64(0x1p53 + static_cast<double>(d));
    expect_f64(-0x1p53 + static_cast<double>(d));
  }
  // Powers of two and ten and their neighbours, both signs.
  for (int e = -1074; e <= 1023; ++e) {
    // The exponents run from the smallest subnormal to the largest power of two. The lower
    // neighbour of the first is zero itself.
    const double p = std::ldexp(1.0, e);
    for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY)}) {
      expect_f64(v);
      expect_f64(-v);
    }
  }
  // Neighbours of a power of ten can differ in decimal exponent. Just below 1e16 a value is still
  // written plainly, while 1e16 itself takes an exponent.
  for (int e = -323; e <= 308; ++e) {
    const double p = std::pow(10.0, e);
    for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY)}) expect_f64(v);
  }
  // The seed is fixed, so a failure comes back on the next run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300000; ++i) {
    const std::uint64_t b = rng();
    // Raw bits spread over all exponents and include NaNs and infinities, but seldom hit whole
    // numbers. The next two lines therefore make whole numbers of many magnitudes and fractions
    // from the top 53 bits.
    expect_f64(f64_bits(b));
    expect_f64(static_cast<double>(static_cast<std::int64_t>(b) >> (b % 64)));  // whole numbers
    expect_f64(static_cast<double>(b >> 11) * 0x1p-53);                       // in [0, 1)
  }
}

TEST(JsonFastPath, Float32MatchesTheLayoutRule) {
  const float specials[] = {0.0f,
                            -0.0f,
                            0x1p24f,
                            0x1p24f - 1,
                            -(0x1p24f - 1),
                            0x1p24f + 2,
                            1e12f,
                            1e13f,
                            std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::denorm_min(),
                            f32_bits(0x007FFFFFu),  // largest subnormal
                            -std::numeric_limits<float>::infinity(),
                            std::nanf("")};
  for (float v : specials) expect_f32(v);
  // Every float from 0 up past 2^24 by exponent steps, plus all small whole
  // numbers and all subnormals' low range.
  for (int i = -70000; i <= 70000; ++i) expect_f32(static_cast<float>(i));
  // Steps through every seventh bit pattern in the lowest quarter of the subnormals, starting at
  // zero.
  for (std::uint32_t b = 0; b < 0x00200000u; b += 7) expect_f32(f32_bits(b));
  // Below 2^23 floats are 0.5 apart, from there to 2^24 they are 1 apart, and past it 2. The range
  // thus crosses from values with a fraction to whole numbers only.
  for (std::uint32_t b = 0x4B000000u - 5000; b < 0x4B800000u + 5000; b += 3) {
    expect_f32(f32_bits(b));               // around 2^23 .. 2^24 and past it
    expect_f32(f32_bits(b | 0x80000000u));  // negative
  }
  std::mt19937_64 rng(11);
  for (int i = 0; i < 300000; ++i) {
    const std::uint64_t b = rng();
    expect_f32(f32_bits(static_cast<std::uint32_t>(b)));
    // The top 24 bits become a value in [0, 1), which is then shifted and scaled to lie between
    // -0.1 and 0.1.
    expect_f32(static_cast<float>((b >> 40) * 0x1p-24 - 0.5) * 0.2f);  // embedding-like
  }
}

TEST(JsonFastPath, Float32ArrayIsItsElements) {
  std::mt19937 rng(3);
  // The lengths cover the empty array and both sides of 64 and 128, where a writer working in
  // groups would go wrong at the seam.
  for (std::size_t n : {0u, 1u, 2u, 63u, 64u, 65u, 128u, 129u, 384u}) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Mixing the kinds at random puts zeros, null, whole numbers and long texts next to each
      // other, so a short cut for one kind must hand over cleanly to the next.
      switch (rng() % 5) {
        case 0: v[i] = 0.0f; break;
        case 1: v[i] = -0.0f; break;
        case 2: v[i] = f32_bits(static_cast<std::uint32_t>(rng())); break;  // NaN and inf too
        case 3: v[i] = static_cast<float>(static_cast<int>(rng() % 2001) - 1000); break;
        default: v[i] = std::numeric_limits<float>::max();
      }
    }
    std::string expected = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) expected += ',';
      expected += reference_text(v[i], -6, 12);
    }
    expected += ']';
    // The text already there must survive, since the function appends.
    std::string got = "prefix";
    json_append_f32_array(got, v);
    EXPECT_EQ(got, "prefix" + expected) << n;
  }
}

TEST(JsonFastPath, ByteArrayWriterIsTheIntegerWriter) {
  std::string all;
  // One string with all 256 byte values covers numbers of one, two and three digits.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string expected;
  JsonWriter w(expected);
  w.begin_array();
  for (int b = 0; b < 256; ++b) w.u64(static_cast<std::uint64_t>(b));
  w.end_array();
  std::string got = "x";
  json_append_byte_array(got, all);
  EXPECT_EQ(got, "x" + expected);
  got.clear();
  json_append_byte_array(got, "");
  EXPECT_EQ(got, "[]");
  // Lengths that end inside a group of four, after a prefix.
  for (std::size_t n : {1u, 2u, 3u, 5u, 7u, 253u}) {
    // Takes the last n bytes, so the short parts have three-digit numbers only, while 253 starts
    // at 3 and has all widths.
    const std::string part = all.substr(256 - n);
    std::string want = "ab[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) want += ',';
      // The cast matters where char is signed: the byte 255 would otherwise be written as -1.
      want += std::to_string(static_cast<unsigned char>(part[i]));
    }
    want += ']';
    got = "ab";
    json_append_byte_array(got, part);
    EXPECT_EQ(got, want) << n;
  }
}

TEST(JsonFastPath, ByteArrayReaderAgreesWithTheGeneralPath) {
  // Results and errors (message, line, column) must be those of an array of
  // u8 read element by element.
  const std::vector<std::string> texts = {
      "[]", "[0]", "[255]", "[1,2,3]", "[0,10,100,200,255]", " [7,8]", "[ ]", "[1, 2]",
      "[1,2 ]", "[\n1]", "[01]", "[00]", "[256]", "[999]", "[1000]", "[2555]", "[1,]",
      "[,1]", "[1,,2]", "[-1]", "[1.0]", "[1e2]", "[1E2]", "[\"1\"]", "[null]", "[1",
      "[1,", "[", "]", "", "null", "{}", "[[1]]", "[1]]", "[1] x", "[12a]", "[1;2]",
      "[1,2][3]", "[0,0,0,0]", "[9,99,199,249,250,251,252,253,254,255]"};
  for (const std::string& t : texts) {
    auto g = general_bytes(t);
    auto f = fast_bytes(t);
    // Must hold before either result is read: the branches below take the value or the error from
    // both.
    ASSERT_EQ(g.has_value(), f.has_value()) << t;
    if (g) {
      EXPECT_EQ(*g, *f) << t;
    } else {
      EXPECT_EQ(g.error(), f.error()) << t << ": " << g.error().to_string() << " vs "
                                      << f.error().to_string();
    }
  }
  // At the depth limit the fast path must not enter the array either.
  for (int depth : {125, 126, 127}) {
    // The array needs one level more than depth. If the levels before it already fail, both
    // helpers return that error, so the comparison holds on either side of the limit.
    auto g = general_bytes("[1,2]", depth);
    auto f = fast_bytes("[1,2]", depth);
    ASSERT_EQ(g.has_value(), f.has_value()) << depth;
    if (!g) {
      EXPECT_EQ(g.error(), f.error());
    }
  }
  // Every byte value, and appending to what `out` already holds.
  std::string all;
  for (int b = 255; b >= 0; --b) all.push_back(static_cast<char>(b));
  std::string text;
  json_append_byte_array(text, all);
  JsonReader r(text);
  std::string out = "ab";
  // The reader must append, so "ab" stays in front of the 256 bytes read.
  ASSERT_TRUE(r.read_byte_array(out));
  EXPECT_EQ(out, "ab" + all);
}

TEST(JsonFastPath, ExactByteArrayConsumesNothingUnlessItFits) {
  std::array<std::uint8_t, 3> three{};
  {
    JsonReader r(" [1,22,255],");
    ASSERT_TRUE(r.try_read_byte_array(three));
    EXPECT_EQ(three, (std::array<std::uint8_t, 3>{1, 22, 255}));
    // After a match the reader stands just past the closing bracket, ready for what follows the
    // array.
    EXPECT_EQ(r.peek(), ',');
  }
  // The refusals cover a wrong length, inner white space, a number above 255, a leading zero, a
  // missing bracket and a value that is no array. "[1, 2,3]" is valid JSON, so false does not mean
  // bad input.
  for (const char* t : {"[1,2]", "[1,2,3,4]", "[1, 2,3]", "[1,2,256]", "[1,2,03]", "null",
                        "[1,2,3", "[]"}) {
    JsonReader r(t);
    EXPECT_FALSE(r.try_read_byte_array(three)) << t;
    // With the position still at 0, the caller can read the same text again by the general path
    // and get its result or its error.
    EXPECT_EQ(r.index(), 0u) << t;
  }
}

TEST(JsonFastPath, DecimalReadingMatchesFromChars) {
  // The list holds values where a quick conversion can go wrong. 1e22 is the largest power of ten
  // a double holds exactly, and 1e23 is not exact. 9007199254740993 lies halfway between two
  // doubles and must round to the even one, 9007199254740992.
  const std::vector<std::string> fixed = {
      "0.0", "-0.0", "0.1", "0.3", "1.5", "100.0", "1e22", "1e23", "1E-22", "1e-23",
      "0.000015", "123456.789", "9007199254740992.0", "9007199254740993.0",
      "9007199254740993", "123456789012345678.5", "4.9e-324", "2.5e+20", "1.7976931348623157e308",
      "0.30000000000000004", "1e0", "5e-1", "-2.5e-10", "0e5", "1.00000000000000000000001"};
  auto check = [](const std::string& t) {
    JsonReader r(t);
    auto got = r.read_f64();
    double want = 0;
    auto fr = std::from_chars(t.data(), t.data() + t.size(), want);
    ASSERT_EQ(fr.ec, std::errc()) << t;
    ASSERT_TRUE(got.has_value()) << t;
    double g = *got;
    // Comparing bytes tells 0.0 from -0.0, which == would treat as equal.
    ASSERT_EQ(std::memcmp(&g, &want, 8), 0) << t << ": " << g << " vs " << want;
  };
  for (const std::string& t : fixed) check(t);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t a = rng(), b = rng();
    std::string t = (a & 1) ? "-" : "";
    const int int_digits = 1 + static_cast<int>((a >> 1) % 17);
    // Builds 1 to 17 digits before the point. JSON allows no leading zero, so with several digits
    // the first is drawn from 1 to 9; a lone digit may be 0.
    for (int k = 0; k < int_digits; ++k)
      t += static_cast<char>('0' + (k == 0 && int_digits > 1 ? 1 + (a >> (k + 6)) % 9
                                                             : (a >> (3 * k + 8)) % 10));
    if (b & 1) {
      t += '.';
      // Up to 18 decimals can follow, for as many as 35 digits in all, more than a 64-bit integer
      // holds.
      const int frac = 1 + static_cast<int>((b >> 1) % 18);
      for (int k = 0; k < frac; ++k) t += static_cast<char>('0' + (b >> (3 * k + 6)) % 10);
    }
    // The top bit of b adds an exponent from -30 to 29, written without a plus sign.
    if (b & (1ull << 63)) t += "e" + std::to_string(static_cast<int>((b >> 40) % 60) - 30);
    check(t);
  }
  // 32-bit reading goes through the same double.
  JsonReader r("[0.1,1e-7,16777217.0]");
  float out[3];
  int n = 0;
  ASSERT_TRUE(r.read_array("a sequence", [&](JsonReader& rr) -> JsonResult<void> {
    HV_TRY_ASSIGN(out[n++], rr.read_f32());
    return {};
  }));
  EXPECT_EQ(out[0], static_cast<float>(0.1));
  EXPECT_EQ(out[1], static_cast<float>(1e-7));
  // 16777217 is 2^24 + 1, which no float can hold, so narrowing the double rounds it to 16777216.
  EXPECT_EQ(out[2], static_cast<float>(16777217.0));
}

namespace {

// All the rnd helpers draw from this one generator, so a record depends on the draws before it. A
// draw added to one helper changes the records made after it.
std::mt19937_64 gen(99);
std::uint64_t rnd() { return gen(); }

std::string rnd_text() {
  static const char* parts[] = {"a", "xyz", "\"", "\\", "\n", "\t", "\x01", "\x1f", "/",
                                "\xc3\xa9", "\x7f", " ", "tenant"};
  std::string s;
  // The modulus must equal the number of entries in parts. Zero pieces are possible, so empty
  // texts occur too.
  for (int i = 0, n = static_cast<int>(rnd() % 6); i < n; ++i) s += parts[rnd() % 13];
  return s;
}

double rnd_f64() {
  switch (rnd() % 4) {
    // Raw bits can be NaN or infinity, which are written as null.
    case 0: return f64_bits(rnd());
    case 1: return static_cast<double>(static_cast<std::int64_t>(rnd() % 20001) - 10000);
    case 2: return (rnd() % 2) ? 0.0 : -0.0;
    default: return static_cast<double>(rnd() >> 11) * 0x1p-53;
  }
}

JsonValue rnd_value(int depth) {
  // Past depth 2 only the six scalar cases remain, which ends the recursion. Starting at 0
  // therefore allows three levels of arrays and objects, starting at 2 just one.
  switch (rnd() % (depth > 2 ? 6 : 8)) {
    case 0: return JsonValue();
    case 1: return JsonValue(rnd() % 2 == 0);
    case 2: return JsonValue(rnd() >> (rnd() % 64));
    // The shifted value is at most 2^63 - 1, so the result runs from -1 down to the smallest
    // 64-bit integer without overflow.
    case 3: return JsonValue(-static_cast<std::int64_t>(rnd() >> 1) - 1);
    case 4: return JsonValue(rnd_f64());
    case 5: return JsonValue(rnd_text());
    case 6: {
      JsonArray a;
      for (int i = 0, n = static_cast<int>(rnd() % 4); i < n; ++i) a.push_back(rnd_value(depth + 1));
      return JsonValue(std::move(a));
    }
    default: {
      JsonObject o;
      // A repeated key overwrites the earlier value, so the object may end up with fewer than n
      // members. The key and value draws may run in either order, so another compiler can build
      // another object from the same seed.
      for (int i = 0, n = static_cast<int>(rnd() % 4); i < n; ++i)
        o.insert_or_assign(rnd_text(), rnd_value(depth + 1));
      return JsonValue(std::move(o));
    }
  }
}

EventId rnd_id() {
  EventId id;
  for (auto& b : id.bytes) b = static_cast<std::uint8_t>(rnd());
  return id;
}
HybridTimestamp rnd_ts() { return {rnd() >> 16, static_cast<std::uint16_t>(rnd())}; }

// A record with every optional field present or absent at random.
CausalRecord rnd_record() {
  CausalRecord r;
  r.event_id = rnd_id();
  r.tenant_id = TenantId(rnd_text());
  if (rnd() % 2) r.run_id = RunId(rnd_text());
  if (rnd() % 2) r.trace_id = rnd_text();
  r.timestamp = rnd_ts();
  r.write_ts = rnd_ts();
  r.commit_ts = rnd() % 2 ? UNCOMMITTED_COMMIT_TS : rnd_ts();
  r.scope = static_cast<MemoryScope>(rnd() % 4);
  r.mem_type = static_cast<MemoryType>(rnd() % 6);
  if (rnd() % 2) r.pack_id = rnd_text();
  r.payload = rnd_value(0);
  for (int i = 0, n = static_cast<int>(rnd() % 3); i < n; ++i) r.tags.push_back(rnd_text());
  r.actor = rnd_text();
  for (int i = 0, n = static_cast<int>(rnd() % 3); i < n; ++i) r.caused_by.push_back(rnd_id());
  r.lineage = rnd_value(1);
  if (rnd() % 2) r.risk_score = rnd_f64();
  if (rnd() % 2) r.decision = static_cast<DecisionLabel>(rnd() % 5);
  for (int i = 0, n = static_cast<int>(rnd() % 3); i < n; ++i) r.capabilities.push_back(rnd_text());
  if (rnd() % 2) r.est_cost_cents = static_cast<std::uint32_t>(rnd());
  r.consent = rnd_value(2);
  r.federable = rnd() % 2;
  if (rnd() % 2) r.importance_hint = rnd_f64();
  r.importance = rnd_f64();
  r.access_count = rnd() >> (rnd() % 64);
  r.last_accessed = rnd_ts();
  if (rnd() % 2) r.expires_at = rnd_ts();
  if (rnd() % 4) {
    // A third of the embeddings have 384 elements, the others 0 to 69, so present but empty ones
    // occur and some pass 64.
    std::vector<float> e(rnd() % 3 == 0 ? 384 : rnd() % 70);
    for (float& f : e) {
      const auto k = rnd() % 3;
      f = k == 0 ? 0.0f : k == 1 ? f32_bits(static_cast<std::uint32_t>(rnd()))
                                 : static_cast<float>(static_cast<int>(rnd() % 101) - 50);
    }
    r.embedding = std::move(e);
  }
  if (rnd() % 2) r.blob_ref = rnd_text();
  if (rnd() % 2) r.idempotency_key = rnd_text();
  if (rnd() % 2) r.deleted_at = rnd_ts();
  // Each hash is set or left absent on its own, so a record may have one without the other.
  for (auto* h : {&r.chain_hash, &r.prev_chain_hash}) {
    if (rnd() % 2) {
      ChainHash c;
      for (auto& b : c) b = static_cast<std::uint8_t>(rnd());
      *h = c;
    }
  }
  if (rnd() % 3 == 0) {
    HypothesisData hyp;
    hyp.prediction = rnd_text();
    hyp.expected_outcome = rnd_value(2);
    if (rnd() % 2) hyp.resolution_deadline = rnd_ts();
    if (rnd() % 2) hyp.confidence = rnd_f64();
    r.hypothesis = std::move(hyp);
  }
  if (rnd() % 2) r.superseded_by = rnd_id();
  r.schema_version = static_cast<std::uint16_t>(rnd());
  return r;
}

}  // namespace

TEST(JsonFastPath, RecordTextIsTheGeneralWritersText) {
  for (int i = 0; i < 3000; ++i) {
    const CausalRecord r = rnd_record();
    std::string general;
    {
      JsonWriter w(general);
      r.serialize(w);
    }
    // The opening bracket stands for text already in the buffer; the direct writer must append to
    // it. Non-finite numbers may stay in these records, since nothing is read back.
    std::string direct = "[";
    r.serialize(direct);
    ASSERT_EQ(direct, "[" + general) << i;
  }
}

TEST(JsonFastPath, ChainHashReadsTheSameInEveryLayout) {
  CausalRecord r = rnd_record();
  r.importance = 0.5;  // readable: no non-finite value where the reader refuses null
  r.embedding.reset();
  r.payload = JsonValue(1);
  r.lineage = r.consent = JsonValue::object();
  r.hypothesis.reset();
  ChainHash h;
  // The bytes start 1, 38, 75 and wrap past 255. The first must stay a single digit, because the
  // last case below replaces exactly one character.
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i * 37 + 1);
  r.chain_hash = h;
  r.prev_chain_hash = h;
  // The last byte of h is 124, so this makes the two hashes differ and a mix-up of the fields
  // would show.
  r.prev_chain_hash->back() = 255;
  const std::string compact = r.to_json();
  auto a = CausalRecord::deserialize(compact);
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_EQ(a->chain_hash, r.chain_hash);
  EXPECT_EQ(a->prev_chain_hash, r.prev_chain_hash);
  // Pretty text (white space inside the arrays) takes the general path.
  std::string pretty;
  {
    JsonWriter w(pretty, true);
    r.serialize(w);
  }
  auto b = CausalRecord::deserialize(pretty);
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(b->chain_hash, r.chain_hash);
  EXPECT_EQ(b->prev_chain_hash, r.prev_chain_hash);
  // Errors are the general path's.
  std::string text = compact;
  const std::string key = "\"chain_hash\":[";
  // The quote before the name keeps the search from matching prev_chain_hash, and the missing
  // space after the colon ties it to compact text.
  const std::size_t at = text.find(key) + key.size();
  std::string short_hash = text;
  // Replaces everything between the brackets, leaving two elements where 32 are required.
  short_hash.replace(at, text.find(']', at) - at, "1,2");
  auto c = CausalRecord::deserialize(short_hash);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "invalid length 2, expected an array of length 32");
  std::string big = text;
  // Turns the first element from 1 into 300, which is too large for a byte, while the number of
  // elements stays right.
  big.replace(at, 1, "300");
  auto d = CausalRecord::deserialize(big);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, "invalid value: integer `300`, expected u8");
}

TEST(JsonFastPath, RecordArrayCountIsOnlyAHint) {
  CausalRecord r = CausalRecord::make_new(TenantId("t"), MemoryScope::User, MemoryType::Session,
                                          JsonValue(1));
  const std::string text = "[" + r.to_json() + "," + r.to_json() + "]";
  // The hints are too low, exact and absurdly high. Reserving SIZE_MAX elements in a vector would
  // throw, so the parser cannot take the hint at its word. The two equal records must both be
  // kept.
  for (std::size_t hint : {std::size_t{0}, std::size_t{1}, std::size_t{2}, SIZE_MAX}) {
    auto list = parse_record_array(text, hint);
    ASSERT_TRUE(list.has_value()) << hint;
    EXPECT_EQ(list->size(), 2u);
  }
}

// Strings copied whole when nothing needs an escape, escaped otherwise: the
// text is the escaping rule written out byte by byte, wherever in a word the
// byte to escape (or a byte of a multi-byte character) falls.
TEST(JsonFastPath, StringTextIsTheEscapingRule) {
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    // Read as unsigned, the bytes of a multi-byte character are 0x80 or more. As negative chars
    // they would pass the control character test below.
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  // The zero byte needs the count constructor, since a plain literal would end at it and give an
  // empty string. The last three entries need no escape.
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "é", "/", " "};
  for (std::size_t len = 0; len <= 20; ++len) {
    // Moving the special through each position of up to 20 plain bytes puts it at every offset of
    // an 8-byte word and in the shorter rest at the end.
    for (std::size_t at = 0; at <= len; ++at) {
      for (const std::string& special : specials) {
        std::string s(len, 'a');
        s.insert(at, special);
        std::string out = "x";
        json_append_string(out, s);
        ASSERT_EQ(out, "x" + reference(s)) << len << " " << at;
        // Each escape makes the text longer, so a length other than the string plus its two quotes
        // means that something was escaped.
        EXPECT_EQ(json_needs_escape(s), reference(s).size() != s.size() + 2) << len << " " << at;
      }
    }
  }
}
