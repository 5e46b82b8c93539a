/*
 * Creates ids and converts ids, tenant names, hybrid timestamps and enum names to or from text and
 * JSON. Id generation draws on a per-thread pool of random bytes and, for time-ordered ids, on one
 * process-wide time and counter behind a mutex. JSON is read along two paths, from a streaming
 * reader and from an already built value, with the same field and variant names behind both.
 * Failures travel back as Expected values, mostly through the HV_TRY macros. Id parsing keeps its
 * short success path apart from the longer code that explains a failure.
 */
#include "core/types.h"

#include <pthread.h>
#include <sys/random.h>
#include <time.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

namespace halvane {

// ---------------------------------------------------------------------------
// Debug quoting
// ---------------------------------------------------------------------------

namespace {

// Decodes one UTF-8 character at s[i]; returns its length (1 for a bad byte,
// with cp set to U+FFFD).
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // A lone continuation byte (0x80 to 0xBF) gets n = 0 and counts as bad, as does a sequence cut
  // off by the end of the text.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  // Strips the length marker from the lead byte: for n = 3 the mask is 0xFF >> 4 = 0x0F, so E2
  // contributes 2.
  cp = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    // A broken sequence consumes its lead byte alone, so a valid character right after it is still
    // decoded.
    if ((cc & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  return n;
}

// Characters shown escaped in debug form besides the named escapes: control,
// format, unassigned, private-use and surrogate code points, separators other
// than the blank, and combining marks (which would attach to the quote).
bool needs_unicode_escape(std::uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return true;
  // Printable ASCII skips the table lookup. The blank depends on this: its category is ZS, which
  // is escaped below.
  if (cp < 0x7F) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string debug_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp;
    std::size_t n = decode_utf8(s, i, cp);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (needs_unicode_escape(cp)) {
          out += "\\u{";
          char buf[8];
          int len = 0;
          std::uint32_t v = cp;
          do {
            buf[len++] = kHex[v & 15];
            v >>= 4;
          } while (v);
          while (len) out += buf[--len];
          out += '}';
        } else {
          out.append(s.data() + i, n);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------
// EventId
// ---------------------------------------------------------------------------

namespace {

// Fills the whole buffer even when getrandom returns fewer bytes than asked for or is interrupted
// by a signal: p and n track what is left, and the clock-seeded fallback fills that remainder.
void fill_random(void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // No usable random source: fall back to the clock so ids stay unique
      // through the counter (the generator never fails).
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      std::uint64_t x = static_cast<std::uint64_t>(ts.tv_nsec) ^
                        (static_cast<std::uint64_t>(ts.tv_sec) << 30) ^ reinterpret_cast<std::uintptr_t>(p);
      while (n > 0) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        *p++ = static_cast<std::uint8_t>(x);
        --n;
      }
      return;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// Per-thread pool of random bytes, refilled in blocks.
struct RandomPool {
  std::uint8_t buf[256];
  // Index of the first unused byte. The value sizeof buf means empty, so a thread's first take
  // refills the pool.
  std::size_t pos = sizeof buf;
  void take(void* out, std::size_t n) {
    // A request that does not fit drops the leftover: at pos 250, a take of 16 refills and starts
    // again at 0, and the last 6 bytes go unused. n must not exceed 256, since a single refill has
    // to satisfy it.
    if (pos + n > sizeof buf) {
      fill_random(buf, sizeof buf);
      pos = 0;
    }
    std::memcpy(out, buf + pos, n);
    pos += n;
  }
};
thread_local RandomPool t_random;

// A forked child must not hand out the random bytes its parent already holds.
void drop_random_pool_in_child() { t_random.pos = sizeof t_random.buf; }
// The child handler runs in the thread that called fork, the one thread the child starts with, so
// resetting that thread's pool is enough. The constant exists for its initialiser, which registers
// the handler.
const int kForkHandlerRegistered = pthread_atfork(nullptr, nullptr, &drop_random_pool_in_child);

// Shared by all threads of the process and changed under mu. The pair (last_ms, counter) grows
// with every id handed out, which is what keeps the ids in order.
struct V7State {
  std::mutex mu;
  std::uint64_t last_ms = 0;
  std::uint64_t counter = 0;  // 42 bits
};
// Built on first call, so an id generated during another file's static initialisation finds it
// ready.
V7State& v7_state() {
  static V7State s;
  return s;
}

constexpr std::uint64_t kCounterBits = 42;
constexpr std::uint64_t kCounterMax = (1ull << kCounterBits) - 1;

// Starting below 2^41 leaves room for at least 2^41 increments before the 42-bit counter
// overflows, whatever the random bits are.
std::uint64_t reseed_counter() {
  std::uint64_t r = 0;
  t_random.take(&r, sizeof r);
  return r & ((1ull << (kCounterBits - 1)) - 1);  // 41 random bits, top bit 0
}

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller must pass 32 characters, as the size is not checked here. On failure out may be
// partly written; parse then returns an error in place of the id.
bool parse_simple(std::string_view s, EventId& out) {
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

bool parse_hyphenated(std::string_view s, EventId& out) {
  // The size is tested first, so the fixed indexes used here and below stay inside the text.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  // Index of each byte's first digit. The hyphens push later bytes along, so byte 4 starts at 9
  // rather than 8.
  static constexpr int kPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_digit(s[kPos[i]]), lo = hex_digit(s[kPos[i] + 1]);
    if (hi < 0 || lo < 0) return false;
    out.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

// Runs after parse has refused the input and works out what to report: first a foreign character,
// then the number of hyphens, then the group lengths. Positions count bytes from 1 in the original
// input, which is why offset adds back a stripped brace or prefix.
std::string describe_uuid_failure(std::string_view input) {
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = true;
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.substr(0, 9) == "urn:uuid:") {
    body = input.substr(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < body.size();) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    std::size_t n = 1;
    if (c >= 0x80) {
      // Puts the whole multi-byte character into the message, cut at the end of the body when it
      // is incomplete.
      n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (i + n > body.size()) n = body.size() - i;
      std::string m = "invalid character: found `";
      m.append(body.data() + i, n);
      m += "` at ";
      m += std::to_string(i + offset + 1);
      return m;
    }
    if (c == '-') {
      // Hyphens after the fourth are counted but not stored; a wrong count is reported before
      // bounds is read.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_digit(static_cast<char>(c)) < 0) {
      std::string m = "invalid character: found `";
      m += static_cast<char>(c);
      m += "` at ";
      m += std::to_string(i + offset + 1);
      return m;
    }
    i += n;
  }
  // Braced or prefixed text without hyphens does not stop here; it is reported below as having one
  // group.
  if (hyphens == 0 && simple) {
    return "invalid length: expected length 32 for simple format, found " +
           std::to_string(input.size());
  }
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  static constexpr std::size_t kStarts[5] = {0, 9, 14, 19, 24};
  static constexpr std::size_t kLens[5] = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    // Groups are checked from the left, so the hyphen before this group is known to be in place
    // and the subtraction cannot wrap. With hyphens at 8 and 12, the second should be at 13, and
    // the message for group 1 says expected 4, found 12 - 9 = 3.
    if (bounds[g] != kStarts[g + 1] - 1) {
      return "invalid group length in group " + std::to_string(g) + ": expected " +
             std::to_string(kLens[g]) + ", found " + std::to_string(bounds[g] - kStarts[g]);
    }
  }
  return "invalid group length in group 4: expected 12, found " +
         std::to_string(body.size() >= 24 ? body.size() - 24 : 0);
}

}  // namespace

// Within a process, ids compare bytewise in the order in which they passed the lock. The time
// fills the first 48 bits, followed by the version, the 42-bit counter split around the variant
// bits, and 32 random bits.
EventId EventId::generate_v7() {
  const std::uint64_t now_ms = HybridTimestamp::wall_clock_ms();
  std::uint64_t ms, counter;
  {
    V7State& st = v7_state();
    std::lock_guard<std::mutex> lock(st.mu);
    if (now_ms > st.last_ms) {
      st.last_ms = now_ms;
      st.counter = reseed_counter();
    } else {
      // Reached in the same millisecond, after the clock was set back, or when another thread with
      // a later time got the lock first. The stored time stays and the counter alone moves on, so
      // order holds in each case.
      ++st.counter;
      if (st.counter > kCounterMax) {
        // The counter is used up, so the next millisecond is borrowed. last_ms may then be ahead
        // of the clock, and ids go on counting from it until the clock passes it.
        ++st.last_ms;
        st.counter = reseed_counter();
      }
    }
    ms = st.last_ms;
    counter = st.counter;
  }
  EventId id;
  auto& b = id.bytes;
  // Most significant byte first, so that comparing bytes compares times.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  // Counter bits 41 to 38 share this byte with version 7, and bits 29 to 24 share byte 8 with the
  // variant: 4 + 8 + 6 + 24 bits make up the 42.
  b[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 38) & 0x0F));
  b[7] = static_cast<std::uint8_t>(counter >> 30);
  b[8] = static_cast<std::uint8_t>(0x80 | ((counter >> 24) & 0x3F));
  b[9] = static_cast<std::uint8_t>(counter >> 16);
  b[10] = static_cast<std::uint8_t>(counter >> 8);
  b[11] = static_cast<std::uint8_t>(counter);
  t_random.take(b.data() + 12, 4);
  return id;
}

EventId EventId::random_v4() {
  EventId id;
  t_random.take(id.bytes.data(), 16);
  // The version and variant replace six of the 128 random bits, leaving 122.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

// p16 must point to 16 readable bytes. Their content is taken as it is, with no check of version
// or variant.
EventId EventId::from_bytes(const std::uint8_t* p16) {
  EventId id;
  std::memcpy(id.bytes.data(), p16, 16);
  return id;
}

bool EventId::is_nil() const {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

// The length selects the one form that can match: 32 bare digits, 36 with hyphens, 38 in braces,
// or 45 with the nine-character prefix. Digits may be of either case, and any version passes, the
// nil id included. The message is worked out only after a failure, so good ids do not pay for it.
Expected<EventId, std::string> EventId::parse(std::string_view s) {
  EventId id;
  bool ok = false;
  switch (s.size()) {
    case 32:
      ok = parse_simple(s, id);
      break;
    case 36:
      ok = parse_hyphenated(s, id);
      break;
    case 38:
      ok = s.front() == '{' && s.back() == '}' && parse_hyphenated(s.substr(1, 36), id);
      break;
    case 45:
      ok = s.substr(0, 9) == "urn:uuid:" && parse_hyphenated(s.substr(9), id);
      break;
    default:
      break;
  }
  if (ok) return id;
  return unexpected(describe_uuid_failure(s));
}

// dst needs room for 36 characters. No terminating zero is written; the returned pointer marks the
// end, which append_to uses as the end of its range.
char* EventId::write_to(char* dst) const {
  // Each byte's two hex digits from a table, the hyphens at their fixed
  // places: the loop has no branch (ids are written several times a write).
  static constexpr auto kPairs = [] {
    std::array<std::array<char, 2>, 256> t{};
    constexpr char kHex[] = "0123456789abcdef";
    for (unsigned b = 0; b < 256; ++b) t[b] = {kHex[b >> 4], kHex[b & 15]};
    return t;
  }();
  // Where byte i's digits go: 2i, plus one for each hyphen before it.
  static constexpr std::array<std::uint8_t, 16> kAt = {0,  2,  4,  6,  9,  11, 14, 16,
                                                       19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 16; ++i) std::memcpy(dst + kAt[i], kPairs[bytes[i]].data(), 2);
  dst[8] = dst[13] = dst[18] = dst[23] = '-';
  return dst + 36;
}

void EventId::append_to(std::string& out) const {
  char buf[36];
  out.append(buf, write_to(buf));
}

std::string EventId::to_string() const {
  std::string s;
  s.reserve(36);
  append_to(s);
  return s;
}

std::string EventId::debug_string() const {
  std::string s = "EventId(";
  append_to(s);
  s += ')';
  return s;
}

std::string debug_optional_event_id(const std::optional<EventId>& id) {
  if (!id) return "None";
  return "Some(" + id->debug_string() + ")";
}

void EventId::serialize(JsonWriter& w) const {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[38];
  int p = 0;
  buf[p++] = '"';
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10. Two quotes, 32 digits and four hyphens fill the 38
    // bytes of buf exactly, and digits and hyphens need no JSON escaping.
    if (i == 4 || i == 6 || i == 8 || i == 10) buf[p++] = '-';
    buf[p++] = kHex[bytes[i] >> 4];
    buf[p++] = kHex[bytes[i] & 15];
  }
  buf[p++] = '"';
  w.raw(std::string_view(buf, 38));
}

JsonResult<EventId> EventId::deserialize(JsonReader& r) {
  // Tested before reading, so that a number or an object is reported as a wrong type, with the
  // expected form named.
  if (r.peek_nonws() != '"') return unexpected(r.invalid_type("a formatted UUID string"));
  HV_TRY_ASSIGN(std::string_view s, r.read_string_view());
  auto id = EventId::parse(s);
  if (!id) return unexpected(r.error("UUID parsing failed: " + id.error()));
  return *id;
}

JsonResult<EventId> EventId::from_json_value(const JsonValue& v) {
  const std::string* s = v.as_string();
  if (!s) {
    return unexpected(
        JsonError{json_msg_invalid_type(json_describe(v), "a formatted UUID string")});
  }
  auto id = EventId::parse(*s);
  if (!id) return unexpected(JsonError{"UUID parsing failed: " + id.error()});
  return *id;
}

JsonResult<void> read_event_id_list(JsonReader& r, std::vector<EventId>& out) {
  // The old contents go even when the read then fails, in which case out holds the ids parsed
  // before the failure.
  out.clear();
  return r.read_array("a sequence", [&](JsonReader& rr) -> JsonResult<void> {
    HV_TRY_ASSIGN(EventId id, EventId::deserialize(rr));
    out.push_back(id);
    return {};
  });
}

void write_event_id_list(JsonWriter& w, const std::vector<EventId>& ids) {
  w.begin_array();
  for (const EventId& id : ids) id.serialize(w);
  w.end_array();
}

// ---------------------------------------------------------------------------
// TenantId
// ---------------------------------------------------------------------------

Expected<void, std::string> TenantId::validate(std::string_view text) {
  if (text.empty()) return unexpected(std::string("tenant ID must not be empty"));
  // size() counts bytes, which equals characters for the ASCII texts that can pass. Because length
  // is tested first, an overlong text is reported by its length even if it also holds forbidden
  // characters.
  if (text.size() > 128) {
    return unexpected("tenant ID must be at most 128 characters, got " +
                      std::to_string(text.size()));
  }
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) {
      // Quoting shows control characters and quotes in the text as escapes, so they do not reach
      // the message raw.
      return unexpected("tenant ID contains invalid characters: " + debug_quote(text) +
                        " (only [a-zA-Z0-9_-] allowed)");
    }
  }
  return {};
}

Expected<TenantId, std::string> TenantId::make_new(std::string_view text) {
  auto v = validate(text);
  if (!v) return unexpected("Invalid TenantId: " + v.error());
  return TenantId(std::string(text));
}

std::string TenantId::debug_string() const { return "TenantId(" + debug_quote(value) + ")"; }

JsonResult<TenantId> TenantId::deserialize(JsonReader& r) {
  TenantId t;
  // Stores the string as read; the length and character rules are applied by make_new, not on this
  // path.
  HV_TRY(r.read_string(t.value));
  return t;
}

JsonResult<TenantId> TenantId::from_json_value(const JsonValue& v) {
  HV_TRY_ASSIGN(std::string s, json_value_to_string(v));
  return TenantId(std::move(s));
}

// ---------------------------------------------------------------------------
// HybridTimestamp
// ---------------------------------------------------------------------------

std::uint64_t HybridTimestamp::wall_clock_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // A clock set before 1970 gives 0, since the cast below would turn negative seconds into a huge
  // number.
  if (ts.tv_sec < 0) return 0;
  // 5 s and 250,000,000 ns give 5250; the fraction of a millisecond is cut off, not rounded.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

HybridTimestamp HybridTimestamp::now() { return HybridTimestamp{wall_clock_ms(), 0}; }

// For wall_ms 5 and logical 2 this writes {"wall_ms":5,"logical":2} and returns the end, without a
// terminating zero. The caller supplies the room; append_json uses a buffer of kJsonTextBound.
char* HybridTimestamp::write_json(char* dst) const {
  constexpr std::string_view kWall = "{\"wall_ms\":", kLogical = ",\"logical\":";
  dst = std::copy(kWall.begin(), kWall.end(), dst);
  // The largest 64-bit value has 20 digits, so to_chars cannot fail for lack of room.
  dst = std::to_chars(dst, dst + 20, wall_ms).ptr;
  dst = std::copy(kLogical.begin(), kLogical.end(), dst);
  dst = std::to_chars(dst, dst + 20, logical).ptr;
  *dst++ = '}';
  return dst;
}

void HybridTimestamp::append_json(std::string& out) const {
  char buf[kJsonTextBound];
  out.append(buf, write_json(buf));
}

void HybridTimestamp::serialize(JsonWriter& w) const {
  w.begin_object();
  w.key("wall_ms").u64(wall_ms);
  w.key("logical").u64(logical);
  w.end_object();
}

JsonValue HybridTimestamp::to_json_value() const {
  JsonObject o;
  o.reserve(2);
  o.insert_or_assign("logical", JsonValue(static_cast<std::uint64_t>(logical)));
  o.insert_or_assign("wall_ms", JsonValue(wall_ms));
  return JsonValue(std::move(o));
}

namespace {
// The order matters: a field's position here is the index i in the callbacks below and its place
// in seen.
constexpr std::string_view kTsFields[] = {"wall_ms", "logical"};
constexpr JsonStructSpec kTsSpec{"struct HybridTimestamp",
                                 "struct HybridTimestamp with 2 elements", kTsFields, 2};
}  // namespace

JsonResult<HybridTimestamp> HybridTimestamp::deserialize(JsonReader& r) {
  HybridTimestamp ts;
  std::uint64_t seen = 0;
  HV_TRY(json_read_struct(r, kTsSpec, seen, [&](std::size_t i, JsonReader& rr) -> JsonResult<void> {
    if (i == 0) {
      HV_TRY_ASSIGN(ts.wall_ms, rr.read_u64());
    } else {
      HV_TRY_ASSIGN(ts.logical, rr.read_u16());
    }
    return {};
  }));
  // Bit 0 stands for wall_ms and bit 1 for logical, so {"logical":3} leaves seen at 2 and fails
  // here. When both are missing, wall_ms is the one reported.
  if (!(seen & 1u)) return unexpected(r.error(json_msg_missing_field("wall_ms")));
  if (!(seen & 2u)) return unexpected(r.error(json_msg_missing_field("logical")));
  return ts;
}

JsonResult<HybridTimestamp> HybridTimestamp::from_json_value(const JsonValue& v) {
  HybridTimestamp ts;
  std::vector<bool> seen;
  HV_TRY(json_read_struct_value(v, kTsSpec, seen,
                                [&](std::size_t i, const JsonValue& fv) -> JsonResult<void> {
                                  if (i == 0) {
                                    HV_TRY_ASSIGN(ts.wall_ms,
                                                  json_value_to_unsigned(fv, UINT64_MAX, "u64"));
                                  } else {
                                    HV_TRY_ASSIGN(std::uint64_t l,
                                                  json_value_to_unsigned(fv, UINT16_MAX, "u16"));
                                    // The cast loses nothing as long as the UINT16_MAX limit
                                    // passed above is enforced, so the two must change together.
                                    ts.logical = static_cast<std::uint16_t>(l);
                                  }
                                  return {};
                                }));
  // seen starts empty and may be indexed only once json_read_struct_value has succeeded; HV_TRY
  // has returned otherwise.
  if (!seen[0]) return unexpected(JsonError{json_msg_missing_field("wall_ms")});
  if (!seen[1]) return unexpected(JsonError{json_msg_missing_field("logical")});
  return ts;
}

JsonResult<HybridTimestamp> HybridTimestamp::from_json_text(std::string_view text) {
  JsonReader r(text);
  HV_TRY_ASSIGN(HybridTimestamp ts, deserialize(r));
  // A text whose timestamp parsed is still refused when finish reports an error.
  HV_TRY(r.finish());
  return ts;
}

JsonResult<std::optional<HybridTimestamp>> read_optional_timestamp(JsonReader& r) {
  HV_TRY_ASSIGN(bool is_null, r.read_null());
  // null is a success holding an empty optional, so callers must test the result and the optional
  // separately.
  if (is_null) return std::optional<HybridTimestamp>();
  HV_TRY_ASSIGN(HybridTimestamp ts, HybridTimestamp::deserialize(r));
  return std::optional<HybridTimestamp>(ts);
}

JsonResult<std::optional<HybridTimestamp>> optional_timestamp_from_value(const JsonValue& v) {
  if (v.is_null()) return std::optional<HybridTimestamp>();
  HV_TRY_ASSIGN(HybridTimestamp ts, HybridTimestamp::from_json_value(v));
  return std::optional<HybridTimestamp>(ts);
}

void write_optional_timestamp(JsonWriter& w, const std::optional<HybridTimestamp>& ts) {
  if (ts)
    ts->serialize(w);
  else
    w.null();
}

JsonValue optional_timestamp_to_value(const std::optional<HybridTimestamp>& ts) {
  return ts ? ts->to_json_value() : JsonValue();
}

// ---------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------

std::string memory_kind_tag(MemoryKind k) {
  std::string tag = "kind:";
  // Lowers ASCII letters by arithmetic, so the tag does not depend on the locale: a name AbC would
  // give kind:abc.
  for (char c : debug_name(k)) tag += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return tag;
}

namespace {
// Compares exactly, case included. The result is a position in names, so reordering that list
// changes what the callers below return.
std::optional<std::size_t> match_name(std::string_view s, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return std::nullopt;
}
}  // namespace

// Accepts two spellings of a variant without data: the string "A", or an object whose one member
// is "A" with the value null. With names B, A both return 1. A negative c means the input has
// ended, which gets its own message.
JsonResult<std::size_t> json_read_variant_index(JsonReader& r,
                                                std::span<const std::string_view> names) {
  int c = r.peek_nonws();
  if (c < 0) return unexpected(r.peek_error("EOF while parsing a value"));
  if (c == '"') {
    HV_TRY_ASSIGN(std::string_view s, r.read_string_view());
    auto idx = match_name(s, names);
    if (!idx) return unexpected(r.error(json_msg_unknown_variant(s, names)));
    return *idx;
  }
  if (c == '{') {
    // Pairs with the leave on the success path below; if enter fails, its error is returned before
    // the brace is consumed.
    HV_TRY(r.enter());
    r.advance();
    c = r.peek_nonws();
    std::size_t found = 0;
    if (c == '"') {
      HV_TRY_ASSIGN(std::string_view s, r.read_string_view());
      auto idx = match_name(s, names);
      if (!idx) return unexpected(r.error(json_msg_unknown_variant(s, names)));
      found = *idx;
    } else if (c == '}' || c < 0) {
      return unexpected(c < 0 ? r.peek_error("EOF while parsing a value")
                              : r.peek_error("expected value"));
    } else {
      return unexpected(r.invalid_type("variant identifier"));
    }
    c = r.peek_nonws();
    if (c != ':') {
      return unexpected(c < 0 ? r.peek_error("EOF while parsing an object")
                              : r.peek_error("expected `:`"));
    }
    r.advance();
    HV_TRY_ASSIGN(bool is_null, r.read_null());
    if (!is_null) return unexpected(r.invalid_type("unit"));
    c = r.peek_nonws();
    // After the null only the closing brace is accepted, so an object with a second member is
    // refused.
    if (c == '}') {
      r.advance();
      r.leave();
      return found;
    }
    if (c < 0) return unexpected(r.peek_error("EOF while parsing an object"));
    return unexpected(r.peek_error("expected value"));
  }
  return unexpected(r.peek_error("expected value"));
}

// Takes the same two spellings as json_read_variant_index, but from a built value, so errors are
// made from the message alone.
JsonResult<std::size_t> json_variant_index_from_value(const JsonValue& v,
                                                      std::span<const std::string_view> names) {
  if (const std::string* s = v.as_string()) {
    auto idx = match_name(*s, names);
    if (!idx) return unexpected(JsonError{json_msg_unknown_variant(*s, names)});
    return *idx;
  }
  if (const JsonObject* o = v.as_object()) {
    // Tested before begin() is dereferenced, since an empty object has no first member.
    if (o->size() != 1) {
      return unexpected(JsonError{json_msg_invalid_value("map", "map with a single key")});
    }
    const JsonMember& m = *o->begin();
    auto idx = match_name(m.key, names);
    if (!idx) return unexpected(JsonError{json_msg_unknown_variant(m.key, names)});
    // The name is checked before its value, so an unknown name with a non-null value is reported
    // as an unknown variant.
    if (!m.value.is_null()) {
      return unexpected(JsonError{json_msg_invalid_type(json_describe(m.value), "unit")});
    }
    return *idx;
  }
  return unexpected(JsonError{json_msg_invalid_type(json_describe(v), "string or map")});
}

}  // namespace halvane
