// Record model: identifiers, timestamps, enumerations, the error type, the
// epistemic envelope and the tenant aliases.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/epistemic.h"
#include "core/error.h"
#include "core/freed_memory.h"
#include "core/fs.h"
#include "core/late_release.h"
#include "core/record.h"
#include "core/tenant_aliases.h"
#include "core/types.h"
#include "support/fault_fs.h"
#include "support/release_barrier.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"

using namespace halvane;

namespace {

// Canonical spelling, lower case with hyphens, so the tests can compare it directly with what
// to_string() prints. Its seventh byte is 7c and its ninth is 8f, which makes it a version 7 id
// with the usual variant bits.
const char* kId = "0190a3c2-7b1e-7c3d-8f00-1a2b3c4d5e6f";

// Turns text that a test expects to be good into an id. It uses EXPECT and not ASSERT because the
// fatal macros return void and cannot be used in a function that returns a value. On bad text the
// failure is recorded with the text, and the caller goes on with a default id.
EventId id_of(std::string_view s) {
  auto id = EventId::parse(s);
  EXPECT_TRUE(id.has_value()) << s;
  return id ? *id : EventId{};
}

std::string json_err(const JsonError& e) { return e.to_string(); }

}  // namespace

// ---------------------------------------------------------------------------
// TenantId
// ---------------------------------------------------------------------------

TEST(TenantId, ValidationMessages) {
  // One input with its exact message. An empty error stands for acceptance, which works as a
  // marker because a rejection here carries a non-empty text.
  struct Case {
    std::string input;
    std::string error;  // empty: valid
  };
  // One hundred characters of two bytes each, 200 bytes in all. Counted as characters it would
  // pass the 128 limit and fail later for its non-ASCII letters, so the expected "got 200" settles
  // both the unit and the order of the checks.
  const std::string two_byte_100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC3\xA9";  // é
    return s;
  }();
  // The limit is inclusive: 128 bytes pass and 129 fail. The rejected names are quoted in the
  // message with escapes: a quote, backslash, tab, newline, carriage return and NUL get short
  // escapes, other control characters a hexadecimal code point. The NUL row passes an explicit
  // length of 3, since a plain literal would be cut at the NUL and read as the valid name "x".
  const std::vector<Case> cases = {
      {std::string(128, 'a'), ""},
      {"Tenant_01-a", ""},
      {"a", ""},
      {"", "tenant ID must not be empty"},
      {std::string(129, 'a'), "tenant ID must be at most 128 characters, got 129"},
      // Length is counted in bytes and is checked before the characters.
      {two_byte_100, "tenant ID must be at most 128 characters, got 200"},
      {"acme corp",
       "tenant ID contains invalid characters: \"acme corp\" (only [a-zA-Z0-9_-] allowed)"},
      {"tenant.1",
       "tenant ID contains invalid characters: \"tenant.1\" (only [a-zA-Z0-9_-] allowed)"},
      {"tenant/1",
       "tenant ID contains invalid characters: \"tenant/1\" (only [a-zA-Z0-9_-] allowed)"},
      {"a\"b\\c\td\ne\r\x01",
       "tenant ID contains invalid characters: \"a\\\"b\\\\c\\td\\ne\\r\\u{1}\" (only "
       "[a-zA-Z0-9_-] allowed)"},
      {std::string("x\0y", 3),
       "tenant ID contains invalid characters: \"x\\0y\" (only [a-zA-Z0-9_-] allowed)"},
      {"caf\xC3\xA9",
       "tenant ID contains invalid characters: \"caf\xC3\xA9\" (only [a-zA-Z0-9_-] allowed)"},
      // Non-printable characters show as code points, printable ones as they are.
      {"a\xC2\xA0" "b\xE2\x80\x8B\xF0\x9F\x98\x80",
       "tenant ID contains invalid characters: \"a\\u{a0}b\\u{200b}\xF0\x9F\x98\x80\" (only "
       "[a-zA-Z0-9_-] allowed)"},
      {"e\xCC\x81\x7f",
       "tenant ID contains invalid characters: \"e\\u{301}\\u{7f}\" (only [a-zA-Z0-9_-] allowed)"},
  };
  for (const Case& c : cases) {
    auto r = TenantId::validate(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.input;
    } else {
      // A fatal check, because the next line reads error(), which is meaningful only when the
      // result holds no value.
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Three ways to get a TenantId that differ in strictness: make_new applies the rules of validate,
// while the plain constructor and the JSON reader take the text as it comes. Code that receives an
// id through the last two cannot assume that it would pass validate.
TEST(TenantId, MakeNewAndForms) {
  auto ok = TenantId::make_new("unknown");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->value, "unknown");
  // make_new puts "Invalid TenantId: " in front of the message that validate gives, so callers
  // matching on text see different strings from the two functions.
  auto bad = TenantId::make_new("a b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "Invalid TenantId: tenant ID contains invalid characters: \"a b\" (only "
            "[a-zA-Z0-9_-] allowed)");
  // The constructor accepts a quote character, which validate would refuse. The debug form then
  // has to escape it to keep its own quoting readable.
  EXPECT_EQ(TenantId("ac\"me").debug_string(), "TenantId(\"ac\\\"me\")");
  // JSON readers take any string unchanged.
  JsonReader r("\"not valid!\"");
  // The text holds a space and an exclamation mark, both outside the allowed set, and is still
  // read without an error.
  auto t = TenantId::deserialize(r);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->value, "not valid!");
}

// ---------------------------------------------------------------------------
// EventId
// ---------------------------------------------------------------------------

TEST(EventId, AcceptedTextForms) {
  // The parsed reference value. The other spellings are compared with it as ids and not only as
  // text, so a parser that misplaced bytes and a writer that undid the mistake would have to agree
  // by accident to pass.
  const EventId expected = id_of(kId);
  EXPECT_EQ(expected.to_string(), kId);
  // The accepted layouts differ in length: 36 characters with hyphens, 38 with braces, 45 with the
  // urn prefix and 32 with digits only. Hex digits may be in either case.
  const std::vector<std::string> forms = {
      kId,
      "0190A3C2-7B1E-7C3D-8F00-1A2B3C4D5E6F",
      "{0190a3c2-7b1e-7c3d-8f00-1a2b3c4d5e6f}",
      "urn:uuid:0190a3c2-7b1e-7c3d-8f00-1a2b3c4d5e6f",
      "0190a3c27b1e7c3d8f001a2b3c4d5e6f",
      "0190A3C27B1E7C3D8F001A2B3C4D5E6F",
  };
  for (const auto& f : forms) {
    auto id = EventId::parse(f);
    ASSERT_TRUE(id.has_value()) << f;
    EXPECT_EQ(*id, expected) << f;
    // Whatever the input looked like, printing gives the lower-case hyphenated form. The input
    // spelling is not kept.
    EXPECT_EQ(id->to_string(), kId);
  }
  // Parsing looks at the layout and the digits only. An id of all zeros has neither a known
  // version nor the usual variant bits, and it is accepted.
  EXPECT_TRUE(EventId::parse("00000000-0000-0000-0000-000000000000").has_value());
  EXPECT_EQ(expected.debug_string(), std::string("EventId(") + kId + ")");
  // The optional form wraps the debug form in Some(...), and an absent id prints None. The
  // IdempotencyConflict error message contains the same text for its existing id.
  EXPECT_EQ(debug_optional_event_id(expected), std::string("Some(EventId(") + kId + "))");
  EXPECT_EQ(debug_optional_event_id(std::nullopt), "None");
}

TEST(EventId, TextMatchesByteByByteHex) {
  // The table-driven writer against a plain one, over ids whose bytes take
  // every value in every position, and the fixed forms.
  auto plain = [](const EventId& id) {
    // Reference writer with one snprintf per byte. Putting a hyphen before bytes 4, 6, 8 and 10
    // gives groups of 4, 2, 2, 2 and 6 bytes, which are 8, 4, 4, 4 and 12 digits.
    std::string s;
    for (int i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
      // Two digits and the terminating NUL that snprintf writes.
      char two[3];
      std::snprintf(two, sizeof two, "%02x", id.bytes[static_cast<std::size_t>(i)]);
      s += two;
    }
    return s;
  };
  std::vector<EventId> ids = {EventId::nil(), id_of(kId), EventId::generate_v7()};
  for (unsigned v = 0; v < 256; ++v) {
    EventId id;
    // For a fixed position i the value v + 17 * i, cut to eight bits, runs through all 256 byte
    // values as v goes from 0 to 255. At i = 15 the offset is 255, so v = 0 gives 255 and v = 1
    // wraps to 0. Neighbouring bytes also differ by 17, so swapped bytes change the text.
    for (std::size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(v + 17 * i);
    ids.push_back(id);
  }
  for (const EventId& id : ids) {
    const std::string want = plain(id);
    EXPECT_EQ(id.to_string(), want);
    char buf[40];
    // Filling the buffer with a character that cannot occur in an id makes a write past the 36
    // characters visible.
    std::memset(buf, '#', sizeof buf);
    // write_to returns the position after the last character and adds no terminating NUL. Callers
    // must therefore use the returned pointer or the fixed length of 36, and may append directly
    // after it.
    ASSERT_EQ(id.write_to(buf), buf + 36);
    EXPECT_EQ(std::string(buf, 36), want);
    EXPECT_EQ(buf[36], '#');  // nothing past the end
    // Most of these generated ids have arbitrary version and variant bits, so the round trip also
    // shows that parsing does not filter on them.
    auto back = EventId::parse(want);
    ASSERT_TRUE(back.has_value()) << want;
    EXPECT_EQ(*back, id);
  }
}

// The expected texts fix which fault is reported when several could be. Positions count from 1
// over the whole input, prefix included: the bad digit is at 36 in the plain form, at 37 after an
// opening brace and at 45 after the nine characters of "urn:uuid:".
TEST(EventId, RejectedTextForms) {
  struct Case {
    std::string input;
    std::string error;
  };
  // The urn prefix is matched in lower case only, and leading spaces are not trimmed. Text without
  // hyphens is judged by its total length of 32. Text with hyphens is judged first by the number
  // of groups and then by each group's length, where the group index in the message starts at 0
  // while the character position starts at 1.
  const std::vector<Case> cases = {
      {"URN:UUID:0190a3c2-7b1e-7c3d-8f00-1a2b3c4d5e6f", "invalid character: found `U` at 1"},
      {" 0190a3c2-7b1e-7c3d-8f00-1a2b3c4d5e6f", "invalid character: found ` ` at 1"},
      {"0190a3c2-7b1e-7c3d-8f00-1a2b3c4d5e6g", "invalid character: found `g` at 36"},
      {"{0190a3c2-7b1e-7c3d-8f00-1a2b3c4d5e6x}", "invalid character: found `x` at 37"},
      {"urn:uuid:0190a3c2-7b1e-7c3d-8f00-1a2b3c4d5e6z", "invalid character: found `z` at 45"},
      {"0190a3c27b1e7c3d8f001a2b3c4d5e6", "invalid length: expected length 32 for simple format, found 31"},
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"0190a3c2-7b1e-7c3d-8f001a2b3c4d5e6f", "invalid group count: expected 5, found 4"},
      {"0190a3c2-7b1e-7c3d-8f00-1a2b-3c4d5e6f", "invalid group count: expected 5, found 6"},
      {"0190a3c-27b1e-7c3d-8f00-1a2b3c4d5e6f", "invalid group length in group 0: expected 8, found 7"},
      {"0190a3c2-7b1-e7c3d-8f00-1a2b3c4d5e6f", "invalid group length in group 1: expected 4, found 3"},
      {"0190a3c2-7b1e-7c3d-8f00-1a2b3c4d5e6", "invalid group length in group 4: expected 12, found 11"},
      {"0190a3c2-7b1e-7c3d-8f00-1a2b3c4d5e6ff", "invalid group length in group 4: expected 12, found 13"},
  };
  for (const Case& c : cases) {
    auto r = EventId::parse(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

// The three readers wrap or replace the parse failure differently. "xyz" has both a bad character
// and a bad length, and the character is what gets reported.
TEST(EventId, JsonReadersReportUuidFailures) {
  JsonReader r1("\"xyz\"");
  auto e1 = EventId::deserialize(r1);
  ASSERT_FALSE(e1.has_value());
  // Column 5 is the closing quote of the five-byte token, so the JSON position marks the end of
  // the string, while "at 1" inside the message counts within the string's content.
  EXPECT_EQ(json_err(e1.error()), "UUID parsing failed: invalid character: found `x` at 1 at line 1 column 5");
  JsonReader r2("17");
  auto e2 = EventId::deserialize(r2);
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e2.error().message, "invalid type: integer `17`, expected a formatted UUID string");
  // A value that has already been parsed no longer knows where it stood in the text, so this
  // message ends without a line and column.
  auto e3 = EventId::from_json_value(JsonValue(nullptr));
  ASSERT_FALSE(e3.has_value());
  EXPECT_EQ(json_err(e3.error()), "invalid type: null, expected a formatted UUID string");
  // The value reader accepts the same alternative spellings as EventId::parse, here the urn form.
  auto ok = EventId::from_json_value(JsonValue("urn:uuid:0190a3c2-7b1e-7c3d-8f00-1a2b3c4d5e6f"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->to_string(), kId);
}

// Checks the order of ids made one after another, the bits that mark the version, the embedded
// clock, and then uniqueness when several threads generate at the same time.
TEST(EventId, V7IdsAreMonotonicAcrossThreads) {
  EventId a = EventId::generate_v7();
  EventId b = EventId::generate_v7();
  // Both ids are likely to fall in the same millisecond, so their order cannot be left to the
  // clock alone.
  EXPECT_LT(a, b);
  EXPECT_EQ(a.bytes[6] >> 4, 7);          // version
  EXPECT_EQ(a.bytes[8] & 0xC0, 0x80);     // variant
  const std::uint64_t now = HybridTimestamp::wall_clock_ms();
  std::uint64_t ms = 0;
  // The first six bytes hold the milliseconds with the highest byte first. Each step shifts the
  // sum by one byte, so 01 90 would give 0x0190 after two rounds. This byte order is what makes
  // comparing ids agree with comparing their times.
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | a.bytes[i];
  // The id may be up to one millisecond ahead of a clock reading taken after it.
  EXPECT_LE(ms, now + 1);
  // The tolerance of ten seconds is added on the left because both sides are unsigned, and a
  // subtraction could wrap below zero.
  EXPECT_GE(ms + 10000, now);

  // Each thread sees strictly increasing ids; all ids are distinct.
  constexpr int kThreads = 8, kPer = 5000;
  // Sized before the threads start, so each thread writes only to its own element and no lock is
  // needed. Growing the outer vector while they run would move the elements under them.
  std::vector<std::vector<EventId>> per(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The reference to
    // per stays valid since the threads are joined before it goes out of scope.
    ts.emplace_back([&, t] {
      per[t].reserve(kPer);
      for (int i = 0; i < kPer; ++i) per[t].push_back(EventId::generate_v7());
    });
  }
  for (auto& t : ts) t.join();
  std::set<EventId> all;
  for (const auto& v : per) {
    // is_sorted accepts equal neighbours, so the next check looks for an equal pair. Only the two
    // together prove a strictly increasing sequence.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    EXPECT_EQ(std::adjacent_find(v.begin(), v.end()), v.end());
    all.insert(v.begin(), v.end());
  }
  // A set drops duplicates, so an id produced by two threads would leave fewer than 8 * 5000 =
  // 40000 entries.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPer));
}

// A fork copies the parent's memory, including random bytes drawn ahead and not yet used. If the
// child went on using that copy, both processes would hand out the same random bits.
TEST(EventId, ForkedChildDoesNotRepeatParentRandomBits) {
  HALVANE_SKIP_UNDER_SANITIZER("forks a child the sanitizer runtime cannot follow");
  EventId::generate_v7();  // fills this thread's random pool
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child sends its raw id through the pipe and leaves with _exit. Returning from here would
  // run the remaining tests a second time in the child, and a normal exit would run handlers and
  // flush buffers inherited from the parent.
  if (pid == 0) {
    EventId c = EventId::generate_v7();
    ssize_t w = write(fds[1], c.bytes.data(), 16);
    _exit(w == 16 ? 0 : 1);
  }
  // Generated after the fork, so both processes start from the same copied state and the
  // comparison below means something.
  EventId p = EventId::generate_v7();
  EventId c;
  // Blocks until the child has written, so no other signal between the two processes is needed.
  ASSERT_EQ(read(fds[0], c.bytes.data(), 16), 16);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  close(fds[1]);
  // Only bytes 12 to 15 are compared. The front of the id depends on the time, so whole ids could
  // differ even if the random part were repeated, and the test would pass without having shown
  // anything.
  EXPECT_NE(std::vector<std::uint8_t>(p.bytes.begin() + 12, p.bytes.end()),
            std::vector<std::uint8_t>(c.bytes.begin() + 12, c.bytes.end()));
}

// Version 4 ids carry 4 in the high half of byte 6 and the same variant bits as version 7. No
// order between a and b is expected, only that they differ.
TEST(EventId, RandomV4) {
  EventId a = EventId::random_v4(), b = EventId::random_v4();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.bytes[6] >> 4, 4);
  EXPECT_EQ(a.bytes[8] & 0xC0, 0x80);
}

// ---------------------------------------------------------------------------
// HybridTimestamp
// ---------------------------------------------------------------------------

TEST(HybridTimestamp, PackedFormAndOrder) {
  // The packed form puts wall_ms above the 16 bits of logical: 1 * 65536 + 2 = 65538.
  EXPECT_EQ((HybridTimestamp{1, 2}.to_packed()), 65538u);
  // The marker for an uncommitted stamp packs to all 64 bits set, the largest packed value, so it
  // sorts after ordinary stamps in both forms.
  EXPECT_EQ(UNCOMMITTED_COMMIT_TS.to_packed(), 18446744073709551615ull);
  EXPECT_EQ(HybridTimestamp::from_packed(UINT64_MAX), UNCOMMITTED_COMMIT_TS);
  EXPECT_EQ(HybridTimestamp::from_packed(65538), (HybridTimestamp{1, 2}));
  EXPECT_LT((HybridTimestamp{5, 65535}), (HybridTimestamp{6, 0}));
  // Comparing the packed numbers has to give the same answer as comparing the fields. Here they
  // are neighbours: 5 * 65536 + 65535 = 393215 and 6 * 65536 = 393216.
  EXPECT_LT((HybridTimestamp{5, 65535}).to_packed(), (HybridTimestamp{6, 0}).to_packed());
  EXPECT_LT(HybridTimestamp::now(), UNCOMMITTED_COMMIT_TS);
}

// logical has 16 bits, so its largest value is 65535. One step further must move wall_ms on by one
// and restart logical at 0. A plain wrap to 0 would put the next stamp before the current one.
TEST(HybridTimestamp, LogicalOverflowCarriesIntoWallMs) {
  EXPECT_EQ((HybridTimestamp{7, 3}.next()), (HybridTimestamp{7, 4}));
  EXPECT_EQ((HybridTimestamp{7, 65535}.next()), (HybridTimestamp{8, 0}));
  EXPECT_GT((HybridTimestamp{7, 65535}.next()), (HybridTimestamp{7, 65535}));
  // normalized takes a logical part that may already be one past the range and applies the same
  // carry: 65536 becomes one millisecond and 0. At 65535 nothing is carried.
  EXPECT_EQ(HybridTimestamp::normalized(9, 65536), (HybridTimestamp{10, 0}));
  EXPECT_EQ(HybridTimestamp::normalized(9, 65535), (HybridTimestamp{9, 65535}));
  // Stepping across the boundary keeps the sequence strictly increasing.
  HybridTimestamp t{100, 65530};
  for (int i = 0; i < 20; ++i) {
    HybridTimestamp n = t.next();
    ASSERT_LT(t, n);
    ASSERT_LT(t.to_packed(), n.to_packed());
    t = n;
  }
  // Five steps bring logical from 65530 to 65535, the sixth carries to {101, 0}, and the other
  // fourteen reach {101, 14}.
  EXPECT_EQ(t, (HybridTimestamp{101, 14}));
}

// Two writers produce the text form, one appending to a string and one going through JsonWriter.
// They must agree byte for byte, with wall_ms first. Code that compares or hashes JSON must not
// mix this form with the one made from a JSON value, whose key order differs.
TEST(HybridTimestamp, JsonForms) {
  std::string out;
  HybridTimestamp{10, 2}.append_json(out);
  EXPECT_EQ(out, R"({"wall_ms":10,"logical":2})");
  std::string w_out;
  JsonWriter w(w_out);
  HybridTimestamp{10, 2}.serialize(w);
  EXPECT_EQ(w_out, out);
  // The in-memory value keeps its keys sorted.
  EXPECT_EQ(to_json_string(HybridTimestamp{10, 2}.to_json_value()), R"({"logical":2,"wall_ms":10})");
}

// Reads both the object form and the two-element array form directly from text. Keys may come in
// any order and unknown keys are skipped, however deeply their values are nested.
TEST(HybridTimestamp, TextReader) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads as (10, 2)
  };
  // Columns mark the last byte consumed when the fault became known. A missing field is noticed at
  // the closing brace, a duplicate right after the second key, and a bad number at its last digit.
  // A number with a fraction or an exponent counts as floating point even when it is whole, so 1e3
  // is refused as 1000.0. Text after the value is refused too, except for spaces.
  const std::vector<Case> cases = {
      {R"({"wall_ms":10,"logical":2})", ""},
      {R"({"logical":2,"wall_ms":10})", ""},
      {R"({"logical":2,"x":{"deep":[1,{"a":null}]},"wall_ms":10})", ""},
      {"[10,2]", ""},
      {" [ 10 , 2 ] ", ""},
      {"{}", "missing field `wall_ms` at line 1 column 2"},
      {R"({"wall_ms":10})", "missing field `logical` at line 1 column 14"},
      {R"({"wall_ms":10,"wall_ms":11,"logical":2})", "duplicate field `wall_ms` at line 1 column 23"},
      {R"({"wall_ms":10,"logical":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 29"},
      {R"({"wall_ms":-1,"logical":0})", "invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {R"({"wall_ms":1.5,"logical":0})", "invalid type: floating point `1.5`, expected u64 at line 1 column 14"},
      {R"({"wall_ms":1e3,"logical":0})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 14"},
      {"[]", "invalid length 0, expected struct HybridTimestamp with 2 elements at line 1 column 2"},
      {"[10]", "invalid length 1, expected struct HybridTimestamp with 2 elements at line 1 column 4"},
      {"[10,2,3]", "trailing characters at line 1 column 7"},
      {"[10,2,]", "trailing comma at line 1 column 7"},
      {"\"10\"", "invalid type: string \"10\", expected struct HybridTimestamp at line 1 column 4"},
      {"null", "invalid type: null, expected struct HybridTimestamp at line 1 column 4"},
      {"[10,2] x", "trailing characters at line 1 column 8"},
  };
  for (const Case& c : cases) {
    auto r = HybridTimestamp::from_json_text(c.text);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the assertion fails, so error() is not touched on
      // a successful result.
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, (HybridTimestamp{10, 2})) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
}

// The same type read from a parsed value. Messages lose their positions, and an array that is too
// long gets its own text, "invalid length 3, expected fewer elements in array", where the text
// reader stops at the third element with "trailing characters".
TEST(HybridTimestamp, ValueReader) {
  struct Case {
    std::string text;  // parsed into a value first
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"logical":2,"wall_ms":10,"other":"x"})", ""},
      {"[10,2]", ""},
      {"{}", "missing field `wall_ms`"},
      {R"({"wall_ms":10})", "missing field `logical`"},
      {"[10]", "invalid length 1, expected struct HybridTimestamp with 2 elements"},
      {"[10,2,3]", "invalid length 3, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct HybridTimestamp"},
      {R"({"wall_ms":10,"logical":65536})", "invalid value: integer `65536`, expected u16"},
  };
  for (const Case& c : cases) {
    // The text must be good JSON in itself. Asserting this first makes sure that a later error
    // comes from the conversion and not from the parser.
    auto v = parse_json(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    auto r = HybridTimestamp::from_json_value(*v);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, (HybridTimestamp{10, 2}));
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
}

// ---------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------

TEST(Enums, NamesCodesAndDebugNames) {
  // Codes count from 0, so the fourth scope is 3. Inserting a member in the middle would shift the
  // codes after it and break these numbers.
  EXPECT_EQ(enum_code(MemoryScope::PublicTemplate), 3);
  EXPECT_EQ(text_name(MemoryScope::PublicTemplate), "public_template");
  EXPECT_EQ(text_name(MemoryType::LongTerm), "long_term");
  EXPECT_EQ(debug_name(MemoryType::LongTerm), "LongTerm");
  EXPECT_EQ(text_name(DecisionLabel::Block), "BLOCK");
  EXPECT_EQ(debug_name(DecisionLabel::Block), "Block");
  EXPECT_EQ(report_name(DecisionLabel::Allow), "allow");
  EXPECT_EQ(text_name(AutonomyMode::SemiAuto), "semi_auto");
  EXPECT_EQ(enum_code(MemoryKind::ContextMap), 11);
  EXPECT_EQ(text_name(MemoryKind::ContextMap), "context_map");
  // The tag drops the underscore that the text name has, "contextmap" against "context_map". It
  // therefore cannot be built by putting "kind:" in front of text_name.
  EXPECT_EQ(memory_kind_tag(MemoryKind::ContextMap), "kind:contextmap");
  EXPECT_EQ(memory_kind_tag(MemoryKind::Directive), "kind:directive");
  EXPECT_EQ(text_name(EpistemicStatus::Contested), "contested");
  EXPECT_EQ(enum_code(RelationshipKind::CurrentHead), 5);
  EXPECT_EQ(text_name(RelationshipKind::TriggerWhen), "trigger_when");
  // Twelve members and a highest code of 11 for ContextMap.
  EXPECT_EQ(enum_count<MemoryKind>(), 12u);
  EXPECT_EQ(enum_from_name<MemoryType>("hypothesis"), MemoryType::Hypothesis);
  EXPECT_EQ(enum_from_name<MemoryKind>("hypothesis"), MemoryKind::Hypothesis);
  // Both enumerations have a "hypothesis", with code 5 in one and 4 in the other. The same word or
  // number means different things depending on the type, so the template argument has to be right.
  EXPECT_EQ(enum_code(*enum_from_name<MemoryType>("hypothesis")), 5);
  EXPECT_EQ(enum_code(*enum_from_name<MemoryKind>("hypothesis")), 4);
  // The lookup takes the text name. The debug name is not accepted as a second spelling.
  EXPECT_FALSE(enum_from_name<MemoryType>("LongTerm").has_value());
}

// A member may be written as a string or as an object with that name as its single key and null as
// the value. Letter case must match and spaces inside the string count, while spaces around the
// JSON value are skipped.
TEST(Enums, TextReader) {
  const std::string scope_list = "one of `user`, `workspace`, `org`, `public_template`";
  struct Case {
    std::string text;
    std::string error;  // empty: reads as the expected scope
    // Used only by rows that succeed. The default lets the failing rows leave it out.
    MemoryScope expected = MemoryScope::User;
  };
  // A number, an array or null is refused with the general "expected value", and empty input with
  // an end-of-file error at column 0. In the object form the reader expects the closing brace
  // after null, so a second key fails at its comma: {"org":null is 11 bytes and the comma is
  // column 12.
  const std::vector<Case> cases = {
      {"\"public_template\"", "", MemoryScope::PublicTemplate},
      {" \"org\" ", "", MemoryScope::Org},
      {R"({"org":null})", "", MemoryScope::Org},
      {R"({ "workspace" : null })", "", MemoryScope::Workspace},
      {"\"PUBLIC_TEMPLATE\"", "unknown variant `PUBLIC_TEMPLATE`, expected " + scope_list + " at line 1 column 17"},
      {"\"Public_template\"", "unknown variant `Public_template`, expected " + scope_list + " at line 1 column 17"},
      {"\" user\"", "unknown variant ` user`, expected " + scope_list + " at line 1 column 7"},
      {"\"galaxy\"", "unknown variant `galaxy`, expected " + scope_list + " at line 1 column 8"},
      {"null", "expected value at line 1 column 1"},
      {"0", "expected value at line 1 column 1"},
      {"[\"user\"]", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "expected value at line 1 column 2"},
      {R"({"org":{}})", "invalid type: map, expected unit at line 1 column 8"},
      {R"({"org":null,"user":null})", "expected value at line 1 column 12"},
      {R"({1:null})", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"({"org" null})", "expected `:` at line 1 column 8"},
      {R"({"org":null)", "EOF while parsing an object at line 1 column 11"},
  };
  for (const Case& c : cases) {
    auto r = enum_from_json_text<MemoryScope>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.expected) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
}

// Runs the same reader over other enumerations to show that each error lists the names of its own
// type, in the order of their codes where those are pinned elsewhere, and then covers the variant
// that accepts null.
TEST(Enums, OtherVocabulariesAndOptionalForm) {
  auto d = enum_from_json_text<DecisionLabel>("\"ALLOW\"");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, DecisionLabel::Allow);
  // Neither the lower-case report name nor the debug name is accepted for a decision, only the
  // capital form.
  for (const char* bad : {"\"allow\"", "\"Allow\""}) {
    auto e = enum_from_json_text<DecisionLabel>(bad);
    ASSERT_FALSE(e.has_value());
    // Cuts the JSON quotes off the input: for "allow" with quotes strlen is 7, so five characters
    // are taken starting after the first quote.
    EXPECT_EQ(e.error().message,
              std::string("unknown variant `") + std::string(bad + 1, std::strlen(bad) - 2) +
                  "`, expected one of `ALLOW`, `CHALLENGE`, `DEGRADE`, `SANDBOX`, `BLOCK`");
  }
  auto lt = enum_from_json_text<MemoryType>("\"LongTerm\"");
  ASSERT_FALSE(lt.has_value());
  EXPECT_EQ(lt.error().message,
            "unknown variant `LongTerm`, expected one of `ephemeral`, `session`, `long_term`, "
            "`artifact`, `summary`, `hypothesis`");
  auto mk = enum_from_json_text<MemoryKind>("\"nope\"");
  ASSERT_FALSE(mk.has_value());
  // Checks only the end of the list, which is enough to show that it runs through to the last
  // member.
  EXPECT_NE(mk.error().message.find("`skill`, `context_map`"), std::string::npos);
  auto es = enum_from_json_text<EpistemicStatus>(R"({"contested":null})");
  ASSERT_TRUE(es.has_value());
  EXPECT_EQ(*es, EpistemicStatus::Contested);

  // An absent value is a success holding an empty optional, so callers have two levels to test:
  // whether reading worked, and whether a member was given. Leading spaces are skipped before null
  // is recognised.
  JsonReader rn(" null");
  auto opt = read_optional_enum<DecisionLabel>(rn);
  ASSERT_TRUE(opt.has_value());
  EXPECT_FALSE(opt->has_value());
  JsonReader rb("nul");
  EXPECT_FALSE(read_optional_enum<DecisionLabel>(rb).has_value());
  // The first letter n commits the reader to null, and the next letter then fails with "expected
  // ident". The word is not tried as an enum name, since it has no quotes.
  JsonReader rx("nope");
  auto ex = read_optional_enum<DecisionLabel>(rx);
  ASSERT_FALSE(ex.has_value());
  EXPECT_EQ(ex.error().message, "expected ident");
}

// The same two accepted shapes read from a parsed value, with different wording for wrong ones.
// The size of an object is checked before its content, so {} and an object with two keys give the
// same message.
TEST(Enums, ValueReader) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"\"contested\"", ""},
      {R"({"contested":null})", ""},
      {R"({"contested":{}})", "invalid type: map, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"contested":null,"observed":null})", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: null, expected string or map"},
      {"0", "invalid type: integer `0`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {"\"Contested\"",
       "unknown variant `Contested`, expected one of `observed`, `asserted`, `provisional`, "
       "`validated`, `invalidated`, `contested`"},
  };
  for (const Case& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    auto r = enum_from_json_value<EpistemicStatus>(*v);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, EpistemicStatus::Contested);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
  // Null is an error for the plain reader, as the table shows, but the optional reader turns it
  // into an empty optional.
  auto n = optional_enum_from_json_value<MemoryKind>(JsonValue());
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->has_value());
}

// ---------------------------------------------------------------------------
// OrviError
// ---------------------------------------------------------------------------

TEST(OrviError, EveryMessage) {
  const EventId id = id_of(kId);
  const std::string sid = kId;
  // Just above a thousand times the largest 64-bit number: 18446744073709551615 * 1000 + 7. The
  // message must print all 23 digits, so a conversion through a 64-bit type would show up as a
  // wrong number.
  unsigned __int128 big = static_cast<unsigned __int128>(UINT64_MAX) * 1000 + 7;
  struct Case {
    OrviError error;
    std::string message;
    OrviError::Kind kind;
  };
  // Two kinds have two rows. IdempotencyConflict is shown with and without the existing id, and Io
  // is built once from a text and once from an error number, where the system's description and
  // the number are added.
  const std::vector<Case> cases = {
      {OrviError::PolicyViolation{DecisionLabel::Block, "rule-x", "no secrets"},
       "Policy violation: Block \xE2\x80\x94 no secrets", OrviError::Kind::PolicyViolation},
      {OrviError::BudgetExceeded{12, 10}, "Budget exceeded: 12 cents spent, 10 cents allowed",
       OrviError::Kind::BudgetExceeded},
      {OrviError::IdempotencyConflict{"k1", std::nullopt},
       "Idempotency conflict: event with key 'k1' already exists (eid: None)",
       OrviError::Kind::IdempotencyConflict},
      {OrviError::IdempotencyConflict{"k1", id},
       "Idempotency conflict: event with key 'k1' already exists (eid: Some(EventId(" + sid + ")))",
       OrviError::Kind::IdempotencyConflict},
      {OrviError::WriteConflict{id},
       "Write conflict on event " + sid + ": concurrent modification detected",
       OrviError::Kind::WriteConflict},
      {OrviError::TenantNotFound{TenantId("acme")}, "Tenant acme not found",
       OrviError::Kind::TenantNotFound},
      {OrviError::ScopeViolation{"org"}, "Scope violation: writer not authorized for scope org",
       OrviError::Kind::ScopeViolation},
      {OrviError::RateLimitExceeded{5, 3, 200},
       "Rate limit exceeded: 5/sec, limit 3/sec (retry after 200ms)",
       OrviError::Kind::RateLimitExceeded},
      {OrviError::MemoryBudgetExceeded{1000, 900, 250},
       "Memory budget exceeded: 1000 bytes used, 900 bytes allowed (retry after 250ms). Wait for "
       "the next memtable flush or increase total_memory_budget_bytes.",
       OrviError::Kind::MemoryBudgetExceeded},
      {OrviError::TenantQuotaExceeded{TenantId("acme"), "writes", 100},
       "Tenant acme quota exceeded: writes limit 100 reached. Upgrade the billing plan or wait "
       "for the quota window to reset.",
       OrviError::Kind::TenantQuotaExceeded},
      {OrviError::SchemaMismatch{"record", 4, 3}, "Schema mismatch in record: expected v4, got v3",
       OrviError::Kind::SchemaMismatch},
      {OrviError::EventNotFound{id}, "Event " + sid + " not found", OrviError::Kind::EventNotFound},
      {OrviError::CausalDepthExceeded{1025, 1024},
       "Causal chain too deep: depth 1025 exceeds limit 1024",
       OrviError::Kind::CausalDepthExceeded},
      {OrviError::WalCorruption{4096}, "WAL corruption detected at offset 4096",
       OrviError::Kind::WalCorruption},
      {OrviError::SstableError{"bad magic"}, "SSTable read error: bad magic",
       OrviError::Kind::SstableError},
      {OrviError::CompactionError{"oops"}, "Compaction error: oops",
       OrviError::Kind::CompactionError},
      {OrviError::LockHeldByProcess{"/data", 42, "host1", "0.2.14", big},
       "Data directory /data is locked by another HalvaneDB process (holder: pid=42, "
       "hostname=host1, version=0.2.14, opened_ts_ms=18446744073709551615007). Options: (a) "
       "connect via the holder's HTTP gateway if running, (b) open in read-only secondary mode "
       "(ORVI_OPEN_AS_SECONDARY=true), (c) if the holder is dead, run `orvi-doctor unlock "
       "<data-dir>`, (d) set ORVI_STRICT_LOCK=true to refuse silent fallback in production.",
       OrviError::Kind::LockHeldByProcess},
      {OrviError::IncompatibleLockVersion{"/data", 1, 2},
       "Incompatible LOCK file format: expected 1, found 2 in /data. Either downgrade the ORVI "
       "binary or run `orvi-doctor migrate /data` (when available).",
       OrviError::Kind::IncompatibleLockVersion},
      {OrviError::ReadOnlyMode{},
       "ORVI is in read-only mode (secondary follower); writes are not permitted",
       OrviError::Kind::ReadOnlyMode},
      {OrviError::io("disk on fire"), "IO error: disk on fire", OrviError::Kind::Io},
      {OrviError::io_errno(2), "IO error: No such file or directory (os error 2)",
       OrviError::Kind::Io},
      {OrviError::serialization(JsonError{"missing field `actor`", 1, 9}),
       "Serialization error: missing field `actor` at line 1 column 9",
       OrviError::Kind::Serialization},
      {OrviError::QueryParse{"bad"}, "Query parse error: bad", OrviError::Kind::QueryParse},
      {OrviError::QueryExecution{"bad"}, "Query execution error: bad",
       OrviError::Kind::QueryExecution},
      {OrviError::invalid_tenant_id("tenant ID must not be empty"),
       "Invalid tenant ID: tenant ID must not be empty", OrviError::Kind::InvalidTenantId},
      {OrviError::input_validation("x"), "Input validation failed: x",
       OrviError::Kind::InputValidation},
      {OrviError::internal("boom"), "Internal error: boom", OrviError::Kind::Internal},
  };
  // Collects the kinds seen, with repeated ones folded together.
  std::set<OrviError::Kind> kinds;
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    kinds.insert(c.kind);
  }
  // A variant added to OrviError without a row here leaves the set smaller than the count, so the
  // test fails until its message is covered.
  EXPECT_EQ(kinds.size(), OrviError::kVariantCount);
}

// The debug form names the variant and its fields, unlike message(), which is prose. Strings are
// quoted and escaped, a variant with no data prints as its bare name, and one with a single
// unnamed text uses parentheses.
TEST(OrviError, DebugFormAndAccessors) {
  OrviError pv = OrviError::PolicyViolation{DecisionLabel::Sandbox, "r1", "m \"q\""};
  EXPECT_EQ(pv.debug_string(),
            "PolicyViolation { decision: Sandbox, rule_name: \"r1\", message: \"m \\\"q\\\"\" }");
  EXPECT_EQ(OrviError(OrviError::ReadOnlyMode{}).debug_string(), "ReadOnlyMode");
  EXPECT_EQ(OrviError::internal("x").debug_string(), "Internal(\"x\")");
  EXPECT_EQ(OrviError(OrviError::IdempotencyConflict{"k", std::nullopt}).debug_string(),
            "IdempotencyConflict { key: \"k\", existing_eid: None }");
  EXPECT_EQ(OrviError(OrviError::TenantNotFound{TenantId("t")}).debug_string(),
            "TenantNotFound { tenant_id: TenantId(\"t\") }");
  // get_if gives a pointer to the stored variant. The null check is fatal because the next line
  // follows the pointer.
  ASSERT_NE(pv.get_if<OrviError::PolicyViolation>(), nullptr);
  EXPECT_EQ(pv.get_if<OrviError::PolicyViolation>()->rule_name, "r1");
  EXPECT_EQ(pv.kind_name(), "PolicyViolation");
  EXPECT_TRUE(OrviError::internal("x").is<OrviError::Internal>());
  // An error can be returned from a function with any result type by wrapping it in unexpected,
  // and the kind survives the trip.
  Result<int> r = unexpected(OrviError::event_not_found(EventId{}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), OrviError::Kind::EventNotFound);
}

// ---------------------------------------------------------------------------
// Epistemic envelope
// ---------------------------------------------------------------------------

namespace {

// A fully filled envelope that passes validation when no own id is given. Its one relationship
// targets kId, so the same envelope fails as soon as it is checked for a record with that id.
// Several tests depend on this.
EpistemicEnvelope sample_envelope() {
  EpistemicEnvelope e;
  e.kind = MemoryKind::Evidence;
  e.status = EpistemicStatus::Validated;
  e.source = "orvi:metamemory:v1";
  e.subject = "deploy";
  e.observed_at = {1000, 1};
  // 0.75 has an exact binary value, so it prints the same way and compares equal after a round
  // trip through text.
  e.confidence = 0.75;
  e.validity.valid_from = {900, 0};
  e.validity.valid_until = HybridTimestamp{2000, 0};
  e.provenance = *parse_json(R"({"by":"test"})");
  e.relationships.push_back(
      MemoryRelationship{RelationshipKind::DerivedFrom, id_of(kId), {950, 3}, JsonValue()});
  return e;
}

// Reduces the result to a text, empty on success, to match the convention of the table below.
// Without an own id the check for a relationship to the record itself cannot fail.
std::string validate_msg(const EpistemicEnvelope& e, std::optional<EventId> own = std::nullopt) {
  auto r = e.validate(own);
  return r ? "" : r.error().message();
}

}  // namespace

// Where a row breaks two rules, its expected message shows which check comes first: source before
// subject, confidence before the validity window, and for a relationship its target before its
// metadata.
TEST(Epistemic, ValidationInCheckOrder) {
  const EventId own = id_of(kId);
  struct Case {
    std::string name;
    // Breaks or alters one aspect of a fresh sample, so each row states only what differs from a
    // valid envelope.
    std::function<void(EpistemicEnvelope&)> change;
    std::string message;  // empty: passes
    bool with_own_id = false;
  };
  const std::string p = "Input validation failed: ";
  // Blank means made of white space in the Unicode sense. The rows include the ideographic space,
  // the no-break space and the line separator as well as ASCII blanks. Confidence includes both
  // ends of its range and negative zero. NaN needs its own row since it compares false with both
  // limits, so a test written as "below 0 or above 1" would let it through.
  const std::vector<Case> cases = {
      {"valid", [](EpistemicEnvelope&) {}, ""},
      {"blank source", [](EpistemicEnvelope& e) { e.source = " \t\n"; },
       p + "epistemic source must not be empty"},
      {"ideographic space source", [](EpistemicEnvelope& e) { e.source = "\xE3\x80\x80"; },
       p + "epistemic source must not be empty"},
      {"nbsp and line separator", [](EpistemicEnvelope& e) { e.source = "\xC2\xA0\xE2\x80\xA8"; },
       p + "epistemic source must not be empty"},
      {"padded letter", [](EpistemicEnvelope& e) { e.source = "  a  "; }, ""},
      {"both blank reports source", [](EpistemicEnvelope& e) { e.source = ""; e.subject = ""; },
       p + "epistemic source must not be empty"},
      {"blank subject", [](EpistemicEnvelope& e) { e.subject = ""; },
       p + "epistemic subject must not be empty"},
      {"confidence 0", [](EpistemicEnvelope& e) { e.confidence = 0.0; }, ""},
      {"confidence -0", [](EpistemicEnvelope& e) { e.confidence = -0.0; }, ""},
      {"confidence 1", [](EpistemicEnvelope& e) { e.confidence = 1.0; }, ""},
      {"confidence above 1", [](EpistemicEnvelope& e) { e.confidence = 1.0000001; },
       p + "epistemic confidence must be finite and in [0, 1]"},
      {"confidence negative", [](EpistemicEnvelope& e) { e.confidence = -0.01; },
       p + "epistemic confidence must be finite and in [0, 1]"},
      {"confidence NaN", [](EpistemicEnvelope& e) { e.confidence = std::nan(""); },
       p + "epistemic confidence must be finite and in [0, 1]"},
      {"confidence inf", [](EpistemicEnvelope& e) { e.confidence = INFINITY; },
       p + "epistemic confidence must be finite and in [0, 1]"},
      {"until equals from",
       [](EpistemicEnvelope& e) { e.validity.valid_until = e.validity.valid_from; }, ""},
      {"until before from (logical)",
       [](EpistemicEnvelope& e) {
         // Both stamps share the wall time 900 and differ only in logical, 5 against 4. Comparing
         // milliseconds alone would take them as equal and accept the window.
         e.validity.valid_from = {900, 5};
         e.validity.valid_until = HybridTimestamp{900, 4};
       },
       p + "valid_until must not precede valid_from"},
      {"bad confidence wins over window",
       [](EpistemicEnvelope& e) {
         // Confidence 2 is out of range and the window ends at 1, before its start at 900. Both
         // rules are broken and only the first is reported.
         e.confidence = 2;
         e.validity.valid_until = HybridTimestamp{1, 0};
       },
       p + "epistemic confidence must be finite and in [0, 1]"},
      {"metadata empty object",
       [](EpistemicEnvelope& e) { e.relationships[0].metadata = JsonValue::object(); }, ""},
      {"metadata empty array",
       [](EpistemicEnvelope& e) { e.relationships[0].metadata = JsonValue::array(); },
       p + "relationship metadata must be an object or null"},
      {"metadata string", [](EpistemicEnvelope& e) { e.relationships[0].metadata = "x"; },
       p + "relationship metadata must be an object or null"},
      {"self target without own id", [](EpistemicEnvelope&) {}, ""},
      {"self target with own id", [](EpistemicEnvelope&) {},
       p + "epistemic relationship cannot target its own record", true},
      {"self target checked before metadata",
       [](EpistemicEnvelope& e) { e.relationships[0].metadata = 5; },
       p + "epistemic relationship cannot target its own record", true},
      {"first failing relationship decides",
       [&](EpistemicEnvelope& e) {
         // The nil target lets the first relationship pass the check against the own id, so it
         // fails on its metadata. The second one targets the own record. Getting the metadata
         // message shows that each relationship is checked completely before the next, rather than
         // one rule at a time over the whole list.
         e.relationships[0].target = EventId::nil();
         e.relationships[0].metadata = true;
         e.relationships.push_back(
             MemoryRelationship{RelationshipKind::Corrects, own, {1, 0}, JsonValue()});
       },
       p + "relationship metadata must be an object or null", true},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so a change cannot carry over into the next one.
    EpistemicEnvelope e = sample_envelope();
    c.change(e);
    EXPECT_EQ(validate_msg(e, c.with_own_id ? std::optional<EventId>(own) : std::nullopt), c.message)
        << c.name;
  }
}

// Envelopes may come as objects or as arrays, and nested parts may use either form independently
// of the outer one.
TEST(Epistemic, TextReaderForms) {
  // observed_at is an object and valid_from an array within the same text, confidence is a whole
  // number, and the optional parts are left out.
  const std::string obj =
      R"({"kind":"evidence","status":"validated","source":"s","subject":"t",)"
      R"("observed_at":{"wall_ms":5,"logical":0},"confidence":1,"validity":{"valid_from":[1,0]}})";
  auto e = EpistemicEnvelope::from_json_text(obj);
  ASSERT_TRUE(e.has_value()) << e.error().to_string();
  EXPECT_EQ(e->confidence, 1.0);
  // Omitted optional parts get defaults: null provenance, no relationships and no end of validity.
  // Such an envelope still passes validation.
  EXPECT_TRUE(e->provenance.is_null());
  EXPECT_TRUE(e->relationships.empty());
  EXPECT_FALSE(e->validity.valid_until.has_value());
  EXPECT_TRUE(e->validate(std::nullopt).has_value());

  struct Case {
    std::string text;
    std::string error;
  };
  // In the array form the first seven elements are required, and provenance and relationships may
  // be missing from the end. Six elements give an error that names the full nine. Faults are
  // reported as soon as they are met, so an object with a bad confidence fails on that value
  // before anyone notices that its other fields are absent.
  const std::vector<Case> cases = {
      {R"(["plan","asserted","s","t",[5,0],0.5,[[1,0]]])", ""},
      {R"(["plan","asserted","s","t",[5,0],0.5,[[1,0],null],{"p":1}])", ""},
      {R"(["plan","asserted","s","t",[5,0],0.5,[[1,0]],null,[["corrects",")" + std::string(kId) +
           R"(",[1,0]]]])",
       ""},
      {R"(["plan","asserted","s","t",[5,0],0.5])",
       "invalid length 6, expected struct EpistemicEnvelope with 9 elements at line 1 column 37"},
      {R"({"kind":"plan","status":"asserted","source":"s","subject":"t","confidence":0.5,"validity":[[1,0]]})",
       "missing field `observed_at` at line 1 column 98"},
      {R"({"kind":"plan","status":"asserted","source":"s","subject":"t","observed_at":[1,0],"validity":[[1,0]]})",
       "missing field `confidence` at line 1 column 101"},
      {R"({"kind":"plan","kind":"task"})", "duplicate field `kind` at line 1 column 21"},
      {R"({"confidence":"high"})", "invalid type: string \"high\", expected f64 at line 1 column 20"},
      {"null", "invalid type: null, expected struct EpistemicEnvelope at line 1 column 4"},
      {R"({"validity":[]})", "invalid length 0, expected struct ValidityWindow with 2 elements at line 1 column 14"},
      {R"({"relationships":[["corrects","nope",[1,0]]]})",
       "UUID parsing failed: invalid character: found `n` at 1 at line 1 column 36"},
      {R"({"relationships":[["corrects","abcd",[1,0]]]})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 4 at line 1 column 36"},
      {R"({"relationships":[["corrects"]]})",
       "invalid length 1, expected struct MemoryRelationship with 4 elements at line 1 column 30"},
  };
  for (const Case& c : cases) {
    auto r = EpistemicEnvelope::from_json_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
}

// Follows an envelope through its whole life: stored under a reserved key in the payload, read
// back through a record, and read back again after the record itself was written to text and
// parsed.
TEST(Epistemic, StoredFormAndPayloadReader) {
  EpistemicEnvelope env = sample_envelope();
  // The payload already has an entry under the reserved key, and a plain string at that. Storing
  // replaces it and does not merge or refuse.
  JsonValue payload = *parse_json(R"({"text":"hello","_orvi_epistemic":"old"})");
  ASSERT_TRUE(env.store_in_payload(payload).has_value());
  const std::string stored = to_json_string(*payload.find("_orvi_epistemic"));
  // Keys are sorted at each level, which differs from the order in which the fields are declared
  // to the text reader. Null metadata is written out and not left away.
  EXPECT_EQ(stored,
            std::string(R"({"confidence":0.75,"kind":"evidence","observed_at":{"logical":1,"wall_ms":1000},)") +
                R"("provenance":{"by":"test"},"relationships":[{"asserted_at":{"logical":3,"wall_ms":950},)" +
                R"("kind":"derived_from","metadata":null,"target":")" + kId +
                R"("}],"source":"orvi:metamemory:v1","status":"validated","subject":"deploy",)" +
                R"("validity":{"valid_from":{"logical":0,"wall_ms":900},"valid_until":{"logical":0,"wall_ms":2000}}})");
  ASSERT_NE(payload.pointer("/_orvi_epistemic/observed_at/wall_ms"), nullptr);
  EXPECT_EQ(payload.pointer("/_orvi_epistemic/observed_at/wall_ms")->as_u64(), 1000u);

  // The relationship targets kId, so reading the envelope back works only because the new record
  // has a different id.
  CausalRecord rec = CausalRecord::make_new(TenantId("t"), MemoryScope::User,
                                            MemoryType::LongTerm, payload);
  auto got = rec.epistemic_envelope();
  ASSERT_TRUE(got.has_value());
  // The outer result says whether reading succeeded, the inner optional whether the payload held
  // an envelope at all. Both must be checked before the double dereference.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, env);

  // Stored-form round trip through record text keeps the envelope.
  auto back = CausalRecord::deserialize(rec.to_json());
  ASSERT_TRUE(back.has_value());
  auto got2 = back->epistemic_envelope();
  ASSERT_TRUE(got2.has_value() && got2->has_value());
  EXPECT_EQ(**got2, env);

  // Unknown keys are dropped on reading and absent when written again.
  JsonValue with_extra = env.to_json_value();
  // Edits the JSON and not the envelope, since the envelope type has no place to hold a key it
  // does not know.
  with_extra.as_object()->insert_or_assign("extra", 1);
  auto reread = EpistemicEnvelope::from_json_value(with_extra);
  ASSERT_TRUE(reread.has_value());
  EXPECT_FALSE(reread->to_json_value().find("extra"));

  // The typed write refuses a payload that is not an object, and invalid envelopes.
  JsonValue arr = JsonValue::array();
  auto not_obj = env.store_in_payload(arr);
  ASSERT_FALSE(not_obj.has_value());
  EXPECT_EQ(not_obj.error().message(), "Input validation failed: epistemic payload must be a JSON object");
  EpistemicEnvelope bad = env;
  bad.subject = " ";
  JsonValue obj = JsonValue::object();
  // Validation happens before the payload is changed, as the missing key two lines further on
  // confirms. A caller that gets an error still has the payload it passed in.
  EXPECT_EQ(bad.store_in_payload(obj).error().message(),
            "Input validation failed: epistemic subject must not be empty");
  EXPECT_FALSE(obj.find("_orvi_epistemic"));
}

// Separates three outcomes: no envelope present, an envelope that cannot be read, and one that
// reads well but breaks a rule.
TEST(Epistemic, PayloadReaderOutcomes) {
  auto rec_with = [](const std::string& payload_text) {
    return CausalRecord::make_new(TenantId("t"), MemoryScope::User, MemoryType::LongTerm,
                                  *parse_json(payload_text));
  };
  // None for untyped payloads.
  for (const char* p : {"[1,2]", "\"text\"", "null", "{}", R"({"_ORVI_EPISTEMIC":1})"}) {
    auto r = rec_with(p).epistemic_envelope();
    ASSERT_TRUE(r.has_value()) << p;
    EXPECT_FALSE(r->has_value()) << p;
  }
  struct Case {
    std::string payload;
    OrviError::Kind kind;
    std::string message;
  };
  // Once the key exists its value must be an envelope. Null there is an error and not another way
  // to say "none". A wrong shape gives Serialization, while a blank source in an otherwise
  // readable array gives InputValidation, so callers can tell the two apart by kind.
  const std::vector<Case> cases = {
      {R"({"_orvi_epistemic":null})", OrviError::Kind::Serialization,
       "Serialization error: invalid type: null, expected struct EpistemicEnvelope"},
      {R"({"_orvi_epistemic":"x"})", OrviError::Kind::Serialization,
       "Serialization error: invalid type: string \"x\", expected struct EpistemicEnvelope"},
      {R"({"_orvi_epistemic":7})", OrviError::Kind::Serialization,
       "Serialization error: invalid type: integer `7`, expected struct EpistemicEnvelope"},
      {R"({"_orvi_epistemic":{"kind":"plan"}})", OrviError::Kind::Serialization,
       "Serialization error: missing field `status`"},
      {R"({"_orvi_epistemic":["plan","asserted","s","t",[5,0],0.5,[[1,0]],null,[],1]})",
       OrviError::Kind::Serialization,
       "Serialization error: invalid length 10, expected fewer elements in array"},
      {R"({"_orvi_epistemic":["plan","asserted"," ","t",[5,0],0.5,[[1,0]]]})",
       OrviError::Kind::InputValidation, "Input validation failed: epistemic source must not be empty"},
  };
  for (const Case& c : cases) {
    auto r = rec_with(c.payload).epistemic_envelope();
    ASSERT_FALSE(r.has_value()) << c.payload;
    EXPECT_EQ(r.error().kind(), c.kind) << c.payload;
    EXPECT_EQ(r.error().message(), c.message) << c.payload;
  }
  // A relationship to the record itself fails only through the payload reader.
  EpistemicEnvelope env = sample_envelope();
  JsonValue payload = JsonValue::object();
  // Storing succeeds because only the envelope and the payload are known at this point, not the
  // record that will hold them.
  ASSERT_TRUE(env.store_in_payload(payload).has_value());
  CausalRecord rec = rec_with("{}");
  rec.payload = payload;
  // Set after construction to make the record the target of its own relationship. The payload
  // reader passes the record's id to the validation, and that is where the conflict appears.
  rec.event_id = id_of(kId);
  auto self = rec.epistemic_envelope();
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().message(),
            "Input validation failed: epistemic relationship cannot target its own record");
}

// ---------------------------------------------------------------------------
// Tenant aliases
// ---------------------------------------------------------------------------

TEST(TenantAliases, Table) {
  using namespace tenant_aliases;
  // Old names are replaced by their canonical ones, and other names pass through untouched.
  // Applying the function twice changes nothing more. Matching is exact: "us" and " US" are not
  // aliases, and neither is cleaned up or rejected.
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"US", "ashgrove-ai-us"}, {"IN", "ashgrove-ai-in"}, {"halvane", "halvane-data"},
      {"ashgrove-ai-us", "ashgrove-ai-us"}, {"us", "us"}, {"acme", "acme"}, {"", ""},
      {" US", " US"},
  };
  for (const auto& [in, out] : writes) EXPECT_EQ(canonical_tenant_for_write(in), out) << in;

  using V = std::vector<std::string>;
  // Reads must cover data stored under either name, so both are returned with the canonical one
  // first. Asking by the old or the new name gives the same list.
  EXPECT_EQ(expand_tenant_for_read("US"), (V{"ashgrove-ai-us", "US"}));
  EXPECT_EQ(expand_tenant_for_read("ashgrove-ai-us"), (V{"ashgrove-ai-us", "US"}));
  EXPECT_EQ(expand_tenant_for_read("IN"), (V{"ashgrove-ai-in", "IN"}));
  EXPECT_EQ(expand_tenant_for_read("halvane"), (V{"halvane-data", "halvane"}));
  EXPECT_EQ(expand_tenant_for_read("acme"), (V{"acme"}));
  EXPECT_EQ(expand_tenant_for_read("us"), (V{"us"}));
  // A name without an alias comes back alone and unchecked, even one that TenantId::validate would
  // refuse.
  EXPECT_EQ(expand_tenant_for_read("a b, c!"), (V{"a b, c!"}));

  for (const char* c : {"ashgrove-ai-us", "ashgrove-ai-in", "halvane-data"}) {
    EXPECT_TRUE(is_canonical_tenant(c));
    EXPECT_FALSE(is_legacy_tenant(c));
  }
  for (const char* a : {"US", "IN", "halvane"}) {
    EXPECT_TRUE(is_legacy_tenant(a));
    EXPECT_FALSE(is_canonical_tenant(a));
  }
  EXPECT_FALSE(is_legacy_tenant("Us"));
  EXPECT_FALSE(is_legacy_tenant("USA"));
  // The order is fixed as well as the content.
  EXPECT_EQ(all_canonical_tenants(), (V{"ashgrove-ai-us", "ashgrove-ai-in", "halvane-data"}));
}

// Replacing and collecting files hands the old file's last descriptor to a
// background thread, which frees its blocks. The contents are the new ones at
// once, and every held descriptor is closed soon after: nothing leaks however
// many files go.
TEST(LateRelease, ReplacedFilesAreReadBackNewAndTheirDescriptorsAllClosed) {
  HALVANE_SKIP_UNDER_SANITIZER("forks a child the sanitizer runtime cannot follow");
  halvane::test::TempDir dir;
  // Counts the entries under /proc/self/fd. The iterator holds a descriptor of its own while it
  // runs and so adds one to each count. Since this happens in each call, differences between two
  // counts are not affected.
  auto open_fds = [] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++n;
    }
    return n;
  };
  const std::filesystem::path target = dir.path() / "manifest.json";
  // A temporary name an earlier, killed replacement left behind.
  ASSERT_TRUE(halvane::file_system().replace_file(dir.path() / "manifest.json.tmp",
                                                  dir.path() / "other.tmp", "stale"));
  // The baseline is taken after a first replacement, so descriptors that remain open from that
  // first use are not mistaken for leaks.
  const std::size_t before = open_fds();
  // The first round has no old target, and the other 299 each replace one. A descriptor lost in
  // each round would stand out far above the baseline. The round number makes each content
  // different, so reading an old version cannot pass.
  for (int i = 0; i < 300; ++i) {
    const std::string text = "version " + std::to_string(i) + std::string(8192, 'x');
    ASSERT_TRUE(halvane::file_system().replace_file(target, dir.path() / "manifest.json.tmp", text));
    auto back = halvane::file_system().read_file(target);
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, text);
  }
  // A removed file held the same way, and a path that cannot be opened.
  const int held = halvane::hold_for_release(target);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(halvane::file_system().remove(target));
  halvane::release_later(held);
  // A file that cannot be opened gives -1, and release_later accepts that value, so callers can
  // pass the result on without testing it.
  EXPECT_EQ(halvane::hold_for_release(dir.path() / "missing"), -1);
  halvane::release_later(-1);
  // The releasing thread closes them in its own time: wait, boundedly.
  for (int i = 0; i < 500 && open_fds() > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(open_fds(), before);
  EXPECT_FALSE(std::filesystem::exists(target));
  // The leftover temporary file was taken over by the first replacement, and each later one used
  // up its own.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "manifest.json.tmp"));

  // A child forked after the closing thread started has no such thread of
  // its own until it needs one: its held descriptors are closed all the same.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child measures against its own baseline, because the copied descriptors belong to it
    // from the start.
    const std::size_t child_before = open_fds();
    bool ok = true;
    for (int i = 0; i < 50 && ok; ++i) {
      // The loop condition stops at the first failed replacement, and the exit status below
      // reports it together with the descriptor count. Test macros are not used here, since their
      // failures would be recorded only in the child's memory.
      ok = halvane::file_system()
               .replace_file(target, dir.path() / "manifest.json.tmp", "child " + std::to_string(i))
               .has_value();
    }
    for (int i = 0; i < 500 && open_fds() > child_before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::_exit(ok && open_fds() <= child_before ? 0 : 1);
  }
  int status = 0;
  // Both a normal exit and status 0 are required, so a child killed by a signal also counts as a
  // failure.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child's replaced files kept their descriptors open";
}

// Whoever opened or mapped a file before it was replaced or removed reads
// its whole content until they close it (a backup copying the directory, a
// monitoring script), whatever becomes of the name: replaced, removed, kept
// by a second link, and whether or not the directory sync went through.
TEST(LateRelease, AReplacedOrRemovedFileStaysWholeForItsReaders) {
  halvane::test::TempDir dir;
  // The four ways in which a name can stop leading to the old content. They differ in whether a
  // new file takes the name, whether the call reports success, and whether another name still
  // leads to the old file.
  enum class How { Replace, ReplaceDirSyncFails, Remove, RemoveLinkedElsewhere };
  struct Case {
    const char* name;
    How how;
  };
  const Case cases[] = {{"replaced", How::Replace},
                        {"replaced, directory sync failed", How::ReplaceDirSyncFails},
                        {"removed", How::Remove},
                        {"removed, a second link kept", How::RemoveLinkedElsewhere}};
  // Several megabytes, not a whole number of MiB.
  std::string old_text((size_t{5} << 20) + 12345, 'o');
  // Sets the first byte of each 4096-byte block to a letter that depends on its offset, for
  // instance 'a' at 0 and 'c' at 8192, where the remainder by 26 is 2. The content is then not
  // uniform, and blocks that were zeroed or mixed up can be told from good ones.
  for (size_t i = 0; i < old_text.size(); i += 4096) old_text[i] = static_cast<char>('a' + i % 26);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path target = dir.path() / "manifest.json";
    const std::filesystem::path temp = dir.path() / "manifest.json.tmp";
    const std::filesystem::path backup = dir.path() / "backup.json";
    // Creating a hard link fails if the name exists. Removing a file that is not there is no
    // error.
    std::filesystem::remove(backup);
    // Puts the old content back for each case, since the one before left the target replaced or
    // removed.
    ASSERT_TRUE(halvane::file_system().replace_file(target, temp, old_text));
    if (c.how == How::RemoveLinkedElsewhere) std::filesystem::create_hard_link(target, backup);
    // Opened before the change. From here on the descriptor refers to the old file itself and no
    // longer depends on its name.
    const int reader = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    switch (c.how) {
      case How::Replace:
        ASSERT_TRUE(halvane::file_system().replace_file(target, temp, "new"));
        EXPECT_EQ(*halvane::file_system().read_file(target), "new");
        break;
      case How::ReplaceDirSyncFails: {
        // The braces limit the injected file system to this case. fs is declared before scoped, so
        // the redirection ends before the object it points to is destroyed.
        halvane::test::FaultFs fs(dir.path());
        halvane::ScopedFileSystem scoped(fs);
        fs.fail(halvane::test::FaultFs::Op::SyncDir, dir.path().string(), EIO);
        // The call must report the failed directory sync. The reader is still owed the old content
        // in full, whatever state the name was left in.
        EXPECT_FALSE(halvane::file_system().replace_file(target, temp, "new"));
        break;
      }
      case How::Remove:
      case How::RemoveLinkedElsewhere: {
        // Removal needs these steps in order: take a descriptor, remove the name, hand the
        // descriptor over. With the second link the file also lives on under another name, so
        // letting go of this descriptor must not cut its content.
        const int held = halvane::hold_for_release(target);
        ASSERT_GE(held, 0);
        ASSERT_TRUE(halvane::file_system().remove(target));
        halvane::release_later(held);
        break;
      }
    }
    // Without this wait the reading below could happen before the background thread has touched
    // the old file, and the test would pass without having tried anything.
    halvane::test::wait_until_releaser_is_past(dir.path());
    halvane::test::expect_reads_whole(reader, old_text);
    ::close(reader);
    if (c.how == How::RemoveLinkedElsewhere) {
      // The link is a second name for the same file, so truncating it through the held descriptor
      // would show here as a smaller size.
      EXPECT_EQ(std::filesystem::file_size(backup), old_text.size());
    }
  }
}

// The engine fixes glibc's trim threshold only where the host left the
// allocator's thresholds alone.
TEST(FreedMemory, AHostsOwnAllocatorThresholdsAreLeftAlone) {
  // Variables through which the C library takes allocator settings at start-up. They are cleared
  // first, so that settings in the environment of the test run do not decide the outcome.
  const char* const names[] = {"MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_",
                               "MALLOC_TOP_PAD_", "GLIBC_TUNABLES"};
  // Keeps what was set before, with an absent variable distinct from an empty one, so that the end
  // of the test can restore exactly those that existed.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // The value is copied into a string before the variable is removed, because the pointer from
    // getenv may not stay valid after the environment changes.
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(n);
  }
  struct Case {
    const char* name;
    const char* value;
    bool tuned;
  };
  // For the plain variables being set is enough, whatever the value, as the "0" shows.
  // GLIBC_TUNABLES is a list separated by colons, so an entry counts wherever it stands, here in
  // second place behind an unrelated one. A tunable that is not about thresholds, such as
  // arena_max, leaves the answer at false.
  const Case cases[] = {
      {nullptr, nullptr, false},
      {"MALLOC_TRIM_THRESHOLD_", "1048576", true},
      {"MALLOC_MMAP_THRESHOLD_", "65536", true},
      {"MALLOC_TOP_PAD_", "0", true},
      {"GLIBC_TUNABLES", "glibc.malloc.trim_threshold=4096", true},
      {"GLIBC_TUNABLES", "glibc.pthread.rseq=0:glibc.malloc.mmap_threshold=4096", true},
      {"GLIBC_TUNABLES", "glibc.malloc.arena_max=2", false},
  };
  for (const Case& c : cases) {
    if (c.name != nullptr) ::setenv(c.name, c.value, 1);
    // The answer changes from row to row within one process, so the function has to look at the
    // current environment on each call and cannot keep its first result. The message picks "none"
    // for the first row since its name is a null pointer.
    EXPECT_EQ(halvane::allocator_tuned_by_host(), c.tuned) << (c.name ? c.name : "none");
    // Cleared again at once, so each row is judged with one variable set and no others from this
    // list.
    if (c.name != nullptr) ::unsetenv(c.name);
  }
  for (const auto& [n, v] : saved) {
    // Variables that were absent at the start need no action, as the loop above has already
    // removed them.
    if (v) ::setenv(n.c_str(), v->c_str(), 1);
  }
}
