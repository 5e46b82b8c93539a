// The write-ahead log: entries, frames, keys, segment decoding and damage,
// partitions, rotation, collection and replay.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wal/entry.h"
#include "wal/hmac_key.h"
#include "wal/manager.h"
#include "wal/partition.h"
#include "wal/segment.h"
#include "support/fault_fs.h"
#include "support/release_barrier.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

// Millisecond base for nearly every timestamp here. It has 13 digits, and the small offsets added
// to it (up to 1,000,000) leave the digit count unchanged, so the JSON text keeps its width. The
// tests that count in whole frames depend on that.
constexpr std::uint64_t W = 1'700'000'000'000;

// CRC-32 (IEEE 802.3, reflected, initial value and final XOR all ones) one
// bit at a time: the definition the frame's CRC is held against.
std::uint32_t crc32_by_bits(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    // The term 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is mixed in only for a set bit, without a branch. It must be taken from crc
    // before the shift drops that bit, which the single expression ensures.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}
const std::string kKeyHex = "00112233445566778899aabbccddeeff";
const std::string kOtherKeyHex = "ffeeddccbbaa99887766554433221100";

// For valid, non-empty hex only: the result is dereferenced with no check, so texts meant to be
// refused must go through WalHmacKey::from_hex directly, as the HexDecoding table does.
WalHmacKey key_of(const std::string& hex) { return *WalHmacKey::from_hex(hex); }

class TempDir : public test::TempDir {
 public:
  // Only builds the path and creates nothing. Opening a manager makes the directory; tests that
  // place segment files before the first opening must call create_directories themselves.
  fs::path wal() const { return path() / "wal"; }
};

// A file that cannot be opened gives an empty string, not an error, so a comparison against these
// bytes cannot tell a missing file from an empty one.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content, so a shorter string leaves nothing of the old file behind. The
// stream is closed on return, which means a manager opened next sees all the bytes.
void write_bytes(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

void append_bytes(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << s;
}

// Leaves the sequence unset, because append assigns it; callers that frame an entry by hand set it
// themselves. Every call draws a fresh event id, so two entries with equal arguments still differ,
// but the id's text has a fixed length and the frame size does not change.
WalEntry make_entry(const std::string& tenant, MemoryScope scope, HybridTimestamp ts,
                    std::string data = "{\"k\":\"v\"}") {
  WalEntry e;
  e.timestamp = ts;
  e.event_id = EventId::generate_v7();
  e.tenant_id = TenantId(tenant);
  e.scope = scope;
  e.operation = WalOperation::Insert;
  e.data = std::move(data);
  e.policy_decision = DecisionLabel::Allow;
  return e;
}

// A null key gives a frame without a tag, 32 bytes shorter than the keyed one.
std::string frame_of(const WalEntry& e, const WalHmacKey* key) {
  auto f = encode_frame(e, key);
  EXPECT_TRUE(f);
  return *f;
}

// Three framed entries with sequences 0..2; `offsets` receives where each starts.
std::string three_frames(const WalHmacKey* key, std::vector<std::size_t>* offsets = nullptr) {
  std::string out;
  for (std::uint64_t i = 0; i < 3; ++i) {
    // The payloads are 40, 47 and 54 bytes, so the three frames differ in length and a wrong
    // offset cannot land on a frame boundary by luck. Each 'x' is written as the number 120 in the
    // data array, so the JSON grows faster than the payload.
    WalEntry e = make_entry("t1", MemoryScope::User, {W + i, 0}, std::string(40 + i * 7, 'x'));
    e.sequence = i;
    // Taken before the frame is appended, so it is the frame's start. Offsets are added to the
    // vector without clearing it; pass an empty one.
    if (offsets) offsets->push_back(out.size());
    out += frame_of(e, key);
  }
  return out;
}

// Returns null after a recorded failure instead of ending the test, since a fatal assertion cannot
// be used in a function that returns a value. Tests that expect opening to fail call
// WalManager::open themselves.
std::unique_ptr<WalManager> open_wal(const TempDir& dir, std::optional<WalHmacKey> key = {},
                                     WalOptions options = {}) {
  auto m = WalManager::open(dir.wal(), std::move(key), options);
  EXPECT_TRUE(m) << m.error().message();
  return m ? std::move(*m) : nullptr;
}

std::vector<WalEntry> replay(const WalManager& m) {
  auto r = m.replay_all();
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::vector<WalEntry>{};
}

// Pads the number to six digits: stem "t1_user" with 3 gives t1_user.000003.wal. Even a 20-digit
// number needs only 26 bytes with the dot, the extension and the terminator, so the buffer is
// large enough.
fs::path segment(const TempDir& dir, const std::string& stem, std::uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, ".%06llu.wal", static_cast<unsigned long long>(n));
  return dir.wal() / (stem + buf);
}

// ---------------------------------------------------------------------------
// Entries and frames
// ---------------------------------------------------------------------------

TEST(WalEntry, JsonTextIsCompactWithTheNineKeysInOrder) {
  WalEntry e;
  e.sequence = 7;
  e.timestamp = {W, 3};
  e.event_id = *EventId::parse("0190a3c2-7b1e-7c3d-8f00-1a2b3c4d5e6f");
  e.tenant_id = TenantId("t1");
  e.scope = MemoryScope::PublicTemplate;
  e.operation = WalOperation::SoftDelete;
  // The last byte is not valid UTF-8. Data is written as an array of byte values, here 123, 125
  // and 255, so arbitrary bytes survive the round trip where a JSON string could not hold them.
  e.data = "{}\xff";
  e.policy_decision = DecisionLabel::Block;
  // Parsed from upper case without hyphens but expected below in lower case with hyphens: the text
  // form of an id is normalised on output, whatever form it was read from.
  e.causal_parents = {*EventId::parse("0190A3C27B1E7C3D8F001A2B3C4D5E60")};
  EXPECT_EQ(e.to_json(),
            "{\"sequence\":7,\"timestamp\":{\"wall_ms\":1700000000000,\"logical\":3},"
            "\"event_id\":\"0190a3c2-7b1e-7c3d-8f00-1a2b3c4d5e6f\",\"tenant_id\":\"t1\","
            "\"scope\":\"public_template\",\"operation\":\"SoftDelete\",\"data\":[123,125,255],"
            "\"policy_decision\":\"BLOCK\","
            "\"causal_parents\":[\"0190a3c2-7b1e-7c3d-8f00-1a2b3c4d5e60\"]}");
  auto back = WalEntry::from_json(e.to_json());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, e);

  // Absent values still write their keys: no data is an empty array, no decision is null, and no
  // parents is an empty array. The reader has to turn each of them back into the same empty state
  // for the comparison to hold.
  WalEntry empty = e;
  empty.data.clear();
  empty.policy_decision.reset();
  empty.causal_parents.clear();
  EXPECT_NE(empty.to_json().find("\"data\":[],\"policy_decision\":null,\"causal_parents\":[]"),
            std::string::npos);
  EXPECT_EQ(*WalEntry::from_json(empty.to_json()), empty);
}

TEST(WalEntry, ReaderRules) {
  const std::string id = "\"0190a3c2-7b1e-7c3d-8f00-1a2b3c4d5e6f\"";
  const std::string ts = "{\"wall_ms\":5,\"logical\":1}";
  // Builds an otherwise valid object. The first argument goes ahead of "sequence", which is how an
  // unknown or a repeated key is put in; the tail carries policy_decision and causal_parents, so
  // either can be left out.
  auto obj = [&](const std::string& extra_front, const std::string& op, const std::string& tail) {
    return "{" + extra_front + "\"sequence\":1,\"timestamp\":" + ts + ",\"event_id\":" + id +
           ",\"tenant_id\":\"any tenant/..\",\"scope\":\"org\",\"operation\":" + op +
           ",\"data\":[1,2]" + tail + "}";
  };
  // Changes the first occurrence only, and the searched text must be present: replace throws
  // out_of_range when find returns npos.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The rows show that policy_decision may be missing while causal_parents may not, and that
  // unknown keys pass while repeated ones fail. The array form needs all nine values; the short
  // one has eight. Rows 0 and 3 are used again by index after the loop, so new rows belong at the
  // end.
  const Case cases[] = {
      {"no policy_decision", obj("", "\"Insert\"", ",\"causal_parents\":[]"), true},
      {"null policy_decision", obj("", "\"Update\"", ",\"policy_decision\":null,\"causal_parents\":[]"), true},
      {"unknown key", obj("\"zzz\":{\"a\":[1]},", "\"Commit\"", ",\"causal_parents\":[]"), true},
      {"operation object form", obj("", "{\"Supersede\":null}", ",\"causal_parents\":[]"), true},
      {"blanks around", "  \n" + obj("", "\"Insert\"", ",\"causal_parents\":[]") + " \n", true},
      {"array form", "[1," + ts + "," + id + ",\"t\",\"user\",\"Insert\",[],\"ALLOW\",[]]", true},
      {"missing causal_parents", obj("", "\"Insert\"", ""), false},
      {"repeated key", obj("\"sequence\":2,", "\"Insert\"", ",\"causal_parents\":[]"), false},
      {"operation in lower case", obj("", "\"insert\"", ",\"causal_parents\":[]"), false},
      {"trailing characters", obj("", "\"Insert\"", ",\"causal_parents\":[]") + "x", false},
      {"byte above 255", replaced(obj("", "\"Insert\"", ",\"causal_parents\":[]"), "[1,2]", "[256]"),
       false},
      {"data as a string", replaced(obj("", "\"Insert\"", ",\"causal_parents\":[]"), "[1,2]", "\"ab\""),
       false},
      {"short array", "[1," + ts + "," + id + ",\"t\",\"user\",\"Insert\",[],null]", false},
  };
  for (const Case& c : cases) {
    auto e = WalEntry::from_json(c.text);
    EXPECT_EQ(e.has_value(), c.ok) << c.name << ": " << (e ? "" : e.error().to_string());
  }
  auto e = WalEntry::from_json(cases[0].text);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->policy_decision);
  // The reader does not apply the tenant rules that append enforces: a name with a blank and a
  // slash is read back here, while append refuses such names before building a path.
  EXPECT_EQ(e->tenant_id.value, "any tenant/..");  // taken as stored
  EXPECT_EQ(e->data, std::string("\x01\x02", 2));
  EXPECT_EQ(WalEntry::from_json(cases[3].text)->operation, WalOperation::Supersede);
}

TEST(WalFrame, CrcIsTheStandardCrc32AtEveryLengthAndAlignment) {
  // The published check values, then lengths and offsets around the widths
  // the fast paths work in.
  EXPECT_EQ(wal_crc32(""), 0x00000000u);
  EXPECT_EQ(wal_crc32("a"), 0xE8B7BE43u);
  EXPECT_EQ(wal_crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(wal_crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  // A fixed seed gives the same bytes on every run, so a failing offset and length can be
  // reproduced.
  std::mt19937 rng(17);
  // Must cover the largest offset plus the largest length, 15 + 8191 = 8206. With a shorter buffer
  // substr would quietly clamp the view, and the long lengths would no longer be checked.
  std::string bytes(9000, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  for (std::size_t offset : {0, 1, 3, 7, 8, 15}) {
    for (std::size_t len : {1, 15, 16, 17, 63, 64, 65, 255, 256, 1023, 4096, 4099, 8191}) {
      const std::string_view part = std::string_view(bytes).substr(offset, len);
      ASSERT_EQ(wal_crc32(part), crc32_by_bits(part)) << offset << " " << len;
    }
  }
}

TEST(WalFrame, LayoutAndRoundTripWithAndWithoutKey) {
  const WalHmacKey key = key_of(kKeyHex);
  // The cast is needed because a braced list in a range-for must have elements of one type, and a
  // bare nullptr does not have the type of &key.
  for (const WalHmacKey* k : {static_cast<const WalHmacKey*>(nullptr), &key}) {
    WalEntry e = make_entry("t1", MemoryScope::Workspace, {W, 2}, std::string("payload"));
    e.sequence = 3;
    const std::string json = e.to_json();
    const std::string frame = frame_of(e, k);
    // The 8 extra bytes are the 4-byte length before the JSON and the 4-byte CRC after it; a keyed
    // frame ends in a 32-byte HMAC-SHA-256 tag.
    ASSERT_EQ(frame.size(), json.size() + 8 + (k ? 32 : 0));
    std::uint32_t n = 0, crc = 0;
    std::memcpy(&n, frame.data(), 4);  // little-endian host
    std::memcpy(&crc, frame.data() + 4 + json.size(), 4);
    EXPECT_EQ(n, json.size());
    EXPECT_EQ(frame.substr(4, n), json);
    // The CRC covers the JSON alone, not the length prefix. In a keyed frame the tag covers the
    // prefix as well.
    EXPECT_EQ(crc, crc32_by_bits(json));
    if (k) {
      unsigned char expect[32];
      unsigned int len = 0;
      unsigned char key_bytes[16];
      // Decodes the hex here without WalHmacKey, so a mistake in that class cannot cancel itself
      // out. For i = 1 the digits "11" give the byte 17.
      for (int i = 0; i < 16; ++i) key_bytes[i] = static_cast<unsigned char>(std::stoi(kKeyHex.substr(2 * i, 2), nullptr, 16));
      // The tagged range is everything before the tag, n + 8 bytes: length, JSON and CRC. An
      // altered length is therefore caught by the tag too.
      HMAC(EVP_sha256(), key_bytes, 16, reinterpret_cast<const unsigned char*>(frame.data()),
           n + 8, expect, &len);
      ASSERT_EQ(len, 32u);
      EXPECT_EQ(frame.substr(n + 8), std::string(reinterpret_cast<char*>(expect), 32));
    }
    // The same frame twice means the same sequence twice. Decoding accepts that and returns both
    // entries: repeated sequence numbers are not treated as damage at this level.
    const SegmentContents seg = decode_segment(frame + frame, k);
    EXPECT_EQ(seg.state, SegmentState::Intact);
    ASSERT_EQ(seg.entries.size(), 2u);
    EXPECT_EQ(seg.entries[0], e);
    EXPECT_EQ(seg.valid_bytes, 2 * frame.size());
  }
}

TEST(WalHmacKey, HexDecoding) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
  };
  // The length is checked before the digits: "0a0b" with a line feed has five characters and is
  // reported as odd-length, though the line feed is no digit either. The plus sign row matters
  // because the standard number parsers would accept a sign.
  const Case cases[] = {
      {"three letters", "abc", "invalid HMAC hex key: odd-length hex string"},
      {"two non-digits", "zz", "invalid HMAC hex key: invalid digit found in string"},
      {"empty", "", "HMAC key must not be empty"},
      {"plus sign", "+a00", "invalid HMAC hex key: invalid digit found in string"},
      {"letter beyond f", "0g", "invalid HMAC hex key: invalid digit found in string"},
      {"trailing line feed", "0a0b\n", "invalid HMAC hex key: odd-length hex string"},
      {"blank inside", "0a 0b0", "invalid HMAC hex key: invalid digit found in string"},
      {"not UTF-8", "\xff\xfe", "invalid HMAC hex key: invalid digit found in string"},
      {"mixed case", "0aFF", nullptr},
      {"100-byte key", std::string(200, 'C'), nullptr},
  };
  for (const Case& c : cases) {
    auto k = WalHmacKey::from_hex(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(k) << c.name;
    } else {
      ASSERT_FALSE(k) << c.name;
      EXPECT_EQ(k.error(), c.error) << c.name;
    }
  }
  EXPECT_EQ(WalHmacKey::from_hex(std::string(200, 'C'))->size(), 100u);

  // No setting at all is a success holding no key, which means an unkeyed log. An empty string is
  // different: it is refused below, so a setting left blank cannot silently turn tagging off.
  auto none = WalHmacKey::parse(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto bad = WalHmacKey::parse(std::string("abc"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<OrviError::Internal>());
  EXPECT_EQ(bad.error().message(),
            "Internal error: WAL HMAC key: invalid HMAC hex key: odd-length hex string");
  EXPECT_EQ(WalHmacKey::parse(std::string("")).error().message(),
            "Internal error: WAL HMAC key: HMAC key must not be empty");
  // A long key is hashed first, as HMAC prescribes; it still tags and verifies.
  const WalHmacKey long_key = *WalHmacKey::from_hex(std::string(200, 'C'));
  std::uint8_t tag[32];
  ASSERT_TRUE(long_key.tag("abc", tag));
  EXPECT_TRUE(long_key.verify("abc", tag));
  EXPECT_FALSE(long_key.verify("abd", tag));
}

// ---------------------------------------------------------------------------
// Decoding damaged segments
// ---------------------------------------------------------------------------

TEST(WalSegment, DamageTable) {
  const WalHmacKey key = key_of(kKeyHex);
  const WalHmacKey other = key_of(kOtherKeyHex);
  std::vector<std::size_t> off_n, off_k;
  const std::string plain = three_frames(nullptr, &off_n);
  const std::string keyed = three_frames(&key, &off_k);
  const std::string one_plain = plain.substr(0, off_n[1]);
  const std::string one_keyed = keyed.substr(0, off_k[1]);
  // Flips one bit, so the byte is sure to change whatever its value and the length stays the same.
  auto flip = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x20);
    return s;
  };
  // Overwrites only the 4-byte length prefix; the JSON, the CRC and any tag stay as they were.
  auto set_len = [](std::string s, std::size_t at, std::uint32_t n) {
    std::memcpy(s.data() + at, &n, 4);
    return s;
  };
  auto zero = [](std::string s, std::size_t from, std::size_t n) {
    std::fill_n(s.begin() + static_cast<std::ptrdiff_t>(from), n, '\0');
    return s;
  };
  // Frame size less the 8 bytes of length and CRC. It is worked out from the unkeyed frames but
  // also used for the keyed ones, since a key adds a tag after the JSON and does not change the
  // length of the text.
  const std::size_t n2 = off_n[2] - off_n[1] - 8;  // JSON length of frame 2
  const std::size_t n3 = plain.size() - off_n[2] - 8;
  // A frame whose checks pass but whose text is not an entry.
  std::string not_entry = "{\"sequence\":3}";
  std::string bad_entry = plain + set_len(std::string(4, '\0'), 0, static_cast<std::uint32_t>(not_entry.size())) +
                          not_entry;
  {
    const std::uint32_t crc = wal_crc32(not_entry);
    bad_entry.append(reinterpret_cast<const char*>(&crc), 4);
  }

  struct Case {
    const char* name;
    std::string bytes;
    const WalHmacKey* key;
    std::size_t entries;
    SegmentState state;
  };
  // The entry count is the number of good frames before the first bad one. A failing last frame
  // reads as a torn write, but with a good frame after it the segment is damaged, even when the
  // wrong length no longer leads there: frame 2 with length 0x7f0000 is still Damaged. A last
  // frame that passes its checks but is no entry is Damaged too, since a torn write cannot produce
  // matching checks.
  const Case cases[] = {
      {"intact without key", plain, nullptr, 3, SegmentState::Intact},
      {"intact with key", keyed, &key, 3, SegmentState::Intact},
      {"empty file", "", &key, 0, SegmentState::Intact},
      // What a crash leaves at the end of the segment being written.
      {"cut 3 bytes into frame 3", plain.substr(0, off_n[2] + 3), nullptr, 2, SegmentState::TornTail},
      {"cut inside the JSON of frame 3", plain.substr(0, off_n[2] + 30), nullptr, 2, SegmentState::TornTail},
      {"cut inside the tag of frame 3", keyed.substr(0, keyed.size() - 5), &key, 2, SegmentState::TornTail},
      {"cut right after the CRC of frame 3", keyed.substr(0, keyed.size() - 32), &key, 2, SegmentState::TornTail},
      {"zero-filled tail", plain + std::string(100, '\0'), nullptr, 3, SegmentState::TornTail},
      {"frame 3 whole-length but zero-filled", zero(plain, off_n[2] + 4, n3 + 4), nullptr, 2, SegmentState::TornTail},
      {"tag of frame 3 never written", zero(keyed, keyed.size() - 32, 32), &key, 2, SegmentState::TornTail},
      {"garbage length of frame 3", set_len(plain, off_n[2], 0xdeadbeef), nullptr, 2, SegmentState::TornTail},
      {"garbage length of frame 3, keyed", set_len(keyed, off_k[2], 0xdeadbeef), &key, 2, SegmentState::TornTail},
      {"garbage length, small, of frame 3", set_len(plain, off_n[2], 5), nullptr, 2, SegmentState::TornTail},
      {"foreign bytes only", std::string(300, 'Q'), nullptr, 0, SegmentState::TornTail},
      {"flipped JSON byte in frame 3", flip(plain, off_n[2] + 4 + n3 / 2), nullptr, 2, SegmentState::TornTail},
      // A frame failing its checks with a valid frame after it is damage.
      {"flipped JSON byte in frame 2", flip(plain, off_n[1] + 4 + n2 / 2), nullptr, 1, SegmentState::Damaged},
      {"flipped CRC byte in frame 2", flip(plain, off_n[1] + 4 + n2), nullptr, 1, SegmentState::Damaged},
      {"length of frame 2 overstated", set_len(plain, off_n[1], 0x7f0000), nullptr, 1, SegmentState::Damaged},
      {"length of frame 2 understated", set_len(plain, off_n[1], 9), nullptr, 1, SegmentState::Damaged},
      {"frame 1 zeroed", zero(plain, 0, off_n[1]), nullptr, 0, SegmentState::Damaged},
      {"flipped JSON byte in frame 2, keyed", flip(keyed, off_k[1] + 4 + n2 / 2), &key, 1, SegmentState::Damaged},
      {"flipped tag byte in frame 2", flip(keyed, off_k[2] - 3), &key, 1, SegmentState::Damaged},
      {"checks pass, text no entry", bad_entry, nullptr, 3, SegmentState::Damaged},
      // Another key setting.
      {"keyed, read without key", keyed, nullptr, 1, SegmentState::KeyMismatch},
      {"one keyed frame, read without key", one_keyed, nullptr, 1, SegmentState::KeyMismatch},
      {"unkeyed, read with key", plain, &key, 0, SegmentState::KeyMismatch},
      {"one unkeyed frame, read with key", one_plain, &key, 0, SegmentState::KeyMismatch},
      {"read with another key", keyed, &other, 0, SegmentState::KeyMismatch},
  };
  for (const Case& c : cases) {
    const SegmentContents seg = decode_segment(c.bytes, c.key);
    EXPECT_EQ(seg.entries.size(), c.entries) << c.name;
    EXPECT_EQ(segment_state_name(seg.state), segment_state_name(c.state)) << c.name;
    // Sequences equal to the index prove that what was returned is the leading run of frames, not
    // frames picked up after the damage.
    for (std::size_t i = 0; i < seg.entries.size(); ++i) EXPECT_EQ(seg.entries[i].sequence, i);
    // A torn tail is allowed at the end of the newest segment only; damage
    // nowhere.
    const bool newest_ok = c.state == SegmentState::Intact || c.state == SegmentState::TornTail;
    const bool older_ok = c.state == SegmentState::Intact;
    EXPECT_EQ(check_segment("s.wal", seg, true).has_value(), newest_ok) << c.name;
    EXPECT_EQ(check_segment("s.wal", seg, false).has_value(), older_ok) << c.name;
  }
}

TEST(WalManager, KeyMismatchFailsOpeningWithoutShowingTheKey) {
  struct Case {
    const char* name;
    std::optional<std::string> written_with, read_with;
  };
  const Case cases[] = {
      {"keyed, reopened without key", kKeyHex, std::nullopt},
      {"keyed, reopened with another key", kKeyHex, kOtherKeyHex},
      {"unkeyed, reopened with a key", std::nullopt, kKeyHex},
  };
  for (const Case& c : cases) {
    // One entry is the hard case. A single keyed frame read without a key looks like a good frame
    // followed by 32 stray bytes, which could pass for a torn tail. It has to be reported as a
    // mismatch, or opening would cut the tag off.
    for (int entries : {1, 3}) {
      TempDir dir;
      auto as_key = [](const std::optional<std::string>& hex) -> std::optional<WalHmacKey> {
        if (!hex) return std::nullopt;
        return key_of(*hex);
      };
      {
        auto m = open_wal(dir, as_key(c.written_with));
        for (int i = 0; i < entries; ++i)
          ASSERT_TRUE(m->append(make_entry("t1", MemoryScope::User, {W + i, 0})));
      }
      auto reopened = WalManager::open(dir.wal(), as_key(c.read_with));
      ASSERT_FALSE(reopened) << c.name << " with " << entries;
      EXPECT_TRUE(reopened.error().is<OrviError::WalCorruption>()) << reopened.error().message();
      const std::string msg = reopened.error().message();
      // Both keys are searched for, since either the key the log was written with or the one
      // offered could end up in the message.
      EXPECT_EQ(msg.find(kKeyHex), std::string::npos);
      EXPECT_EQ(msg.find(kOtherKeyHex), std::string::npos);
      EXPECT_NE(msg.find("in segment t1_user.000000.wal"), std::string::npos) << msg;
      // With the right setting everything is there.
      auto right = open_wal(dir, as_key(c.written_with));
      EXPECT_EQ(replay(*right).size(), static_cast<std::size_t>(entries)) << c.name;
    }
  }
}

TEST(WalManager, TornTailIsCutBackSoLaterAppendsReplay) {
  const WalHmacKey key = key_of(kKeyHex);
  // Both layouts are run, because a tag makes the torn part end at a different place and needs its
  // own check.
  for (bool keyed : {false, true}) {
    TempDir dir;
    std::optional<WalHmacKey> k;
    if (keyed) k = key;
    {
      auto m = open_wal(dir, k);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(m->append(make_entry("t1", MemoryScope::User, {W + i, 0})));
    }
    const fs::path seg0 = segment(dir, "t1_user", 0);
    // Size before the partial frame is added, and so the length the repair has to cut back to
    // exactly.
    const auto whole = fs::file_size(seg0);
    WalEntry torn = make_entry("t1", MemoryScope::User, {W + 3, 0}, std::string(500, 'z'));
    torn.sequence = 3;
    const std::string f = frame_of(torn, k ? &*k : nullptr);
    append_bytes(seg0, f.substr(0, f.size() / 2));  // a crash in the middle of a write
    {
      auto m = open_wal(dir, k);
      ASSERT_EQ(m->issues_at_open().size(), 1u);
      EXPECT_EQ(m->issues_at_open()[0].state, SegmentState::TornTail);
      EXPECT_TRUE(m->issues_at_open()[0].repaired);
      EXPECT_EQ(fs::file_size(seg0), whole);
      // The manager's count has to follow the cut; if it kept the torn bytes, rotation and the
      // size totals would be wrong from the first append on.
      EXPECT_EQ(m->total_bytes(), whole);
      auto s3 = m->append(make_entry("t1", MemoryScope::User, {W + 4, 0}));
      ASSERT_TRUE(s3);
      // The torn entry carried sequence 3 but was never complete, so its number is given out
      // again.
      EXPECT_EQ(*s3, 3u);
      ASSERT_TRUE(m->append(make_entry("t1", MemoryScope::User, {W + 5, 0})));
    }
    auto m = open_wal(dir, k);
    EXPECT_TRUE(m->issues_at_open().empty());
    const auto all = replay(*m);
    // Three entries from before the tear and two from after. Had the half frame stayed in place,
    // the two later frames would sit behind unreadable bytes and the log would read as damaged.
    ASSERT_EQ(all.size(), 5u) << "keyed=" << keyed;
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].sequence, i);
  }
}

// Every file of the log directory, by name, with its bytes.
std::map<std::string, std::string> log_files(const TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir.wal()))
    out[e.path().filename().string()] = read_bytes(e.path());
  return out;
}

TEST(WalManager, DamageFailsOpeningAndChangesNothingWhileATornTailIsCut) {
  // Selects the segment to change: Older0 and Older1 are the sealed segments 0 and 1 and Newest is
  // segment 2, the one still written to. Only there may an incomplete end be taken for a torn
  // write.
  enum Where { Older0, Older1, Newest };
  struct Case {
    const char* name;
    Where where;
    // Changes the bytes of the segment; `f` is the length of one frame.
    std::function<std::string(std::string, std::size_t f)> mutate;
    // Counted in frames, not bytes: 2 means an error offset of 2 * f, the start of the third frame
    // in that segment.
    std::optional<std::size_t> damage_at;  // offset in the error, or opens
    // Entries of t1 that survive: 8 when only surplus bytes are cut, 7 when the last frame itself
    // is lost.
    std::size_t entries;                   // when it opens
  };
  auto flip = [](std::size_t at) {
    return [at](std::string s, std::size_t f) {
      // Byte 20 of the frame is 16 bytes into the JSON, past the 4-byte length, so the length
      // stays right and only the content fails its checks.
      s[at * f + 20] ^= 0x04;
      return s;
    };
  };
  const Case cases[] = {
      {"bit flip mid segment, older", Older1, flip(1), 1, 0},
      {"bit flip in the last frame of an older segment", Older0, flip(2), 2, 0},
      {"older segment cut inside its last frame", Older0,
       [](std::string s, std::size_t f) { return s.substr(0, 2 * f + 10); }, 2, 0},
      {"older segment's last frame zeroed", Older1,
       [](std::string s, std::size_t f) { return s.substr(0, 2 * f) + std::string(f, '\0'); }, 2, 0},
      {"bit flip in the first frame of the newest segment", Newest, flip(0), 0, 0},
      {"newest segment ends in half a frame", Newest,
       [](std::string s, std::size_t f) { return s + s.substr(0, f / 2); }, std::nullopt, 8},
      {"newest segment ends in zeros", Newest,
       [](std::string s, std::size_t) { return s + std::string(4096, '\0'); }, std::nullopt, 8},
      {"newest segment's last frame has a garbage length", Newest,
       [](std::string s, std::size_t f) {
         // The second byte of the length of the segment's last frame. In little-endian order it
         // stands for multiples of 256, so 0x55 makes the length at least 21760, far past the end
         // of the file.
         s[f + 1] = '\x55';
         return s;
       },
       std::nullopt, 7},
  };
  for (bool keyed : {false, true}) {
    std::optional<WalHmacKey> key;
    if (keyed) key = key_of(kKeyHex);
    auto entry = [](int i) { return make_entry("t1", MemoryScope::Org, {W + i, 0}, "same size"); };
    const std::size_t f = frame_of(entry(0), key ? &*key : nullptr).size();
    WalOptions options;
    // Each segment is full after exactly three frames. That gives the layout noted below and lets
    // a row name a position by frame index alone; it needs every entry to have the same frame
    // size.
    options.rotation_bytes = 3 * f;
    for (const Case& c : cases) {
      const std::string what = std::string(c.name) + (keyed ? ", keyed" : "");
      TempDir dir;
      {
        auto m = open_wal(dir, key, options);
        // Segments of t1_org: 0 {0,1,2}, 1 {3,4,5}, 2 (newest) {6,7}.
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(m->append(entry(i)));
        ASSERT_TRUE(m->append(make_entry("t2", MemoryScope::User, {W, 0})));
      }
      // Another partition ends in a torn write: cut only when the log opens.
      const fs::path t2 = segment(dir, "t2_user", 0);
      // 30 bytes of the partition's own first frame make a valid beginning with no end, as an
      // interrupted write would leave.
      append_bytes(t2, read_bytes(t2).substr(0, 30));
      const std::uint64_t n = c.where == Older0 ? 0 : c.where == Older1 ? 1 : 2;
      const fs::path target = segment(dir, "t1_org", n);
      write_bytes(target, c.mutate(read_bytes(target), f));
      // Taken after both changes, so it records the state opening finds, including the torn tail
      // of t2.
      const auto before = log_files(dir);

      auto m = WalManager::open(dir.wal(), key, options);
      if (c.damage_at) {
        ASSERT_FALSE(m) << what;
        EXPECT_TRUE(m.error().is<OrviError::WalCorruption>()) << what;
        EXPECT_EQ(m.error().message(), "WAL corruption detected at offset " +
                                           std::to_string(*c.damage_at * f) + " in segment " +
                                           target.filename().string())
            << what;
        // The snapshot includes the torn tail of t2, which could have been repaired. It must still
        // be there: no partition may be cut back until all of them have been found free of damage.
        EXPECT_EQ(log_files(dir), before) << what << ": nothing may be cut or moved";
        continue;
      }
      ASSERT_TRUE(m) << what << ": " << m.error().message();
      // The opposite case: when the log opens, the torn tail of t2 is gone from the file as well.
      EXPECT_LT(fs::file_size(t2), before.at(t2.filename().string()).size()) << what;
      ASSERT_TRUE((*m)->append(entry(100)));
      std::size_t t1 = 0;
      for (const WalEntry& e : replay(**m)) t1 += e.tenant_id.value == "t1";
      EXPECT_EQ(t1, c.entries + 1) << what << ": the append after the cut replays";
    }
  }
}

// As measured on a log of 20 entries: a random bit flipped anywhere either
// fails the opening naming the frame it hit, or (only in the last frame,
// which nothing follows) reads as a torn write.
TEST(WalManager, RandomBitFlipsAreReportedUnlessTheyHitTheLastFrame) {
  std::mt19937 rng(20261216);
  for (bool keyed : {false, true}) {
    std::optional<WalHmacKey> key;
    if (keyed) key = key_of(kKeyHex);
    TempDir dir;
    {
      auto m = open_wal(dir, key);
      for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(m->append(make_entry("t1", MemoryScope::User, {W + i, 0}, std::string(i * 13, 'd'))));
      ASSERT_TRUE(m->sync());
    }
    const fs::path seg = segment(dir, "t1_user", 0);
    const std::string clean = read_bytes(seg);
    std::vector<std::size_t> starts;
    // Finds the frame starts by following the length prefixes: the JSON length plus 8, plus 32 for
    // the tag when keyed. It is done on the undamaged bytes, where the lengths can be relied on.
    for (std::size_t off = 0; off < clean.size();) {
      starts.push_back(off);
      std::uint32_t n = 0;
      std::memcpy(&n, clean.data() + off, 4);
      off += n + 8 + (keyed ? 32 : 0);
    }
    ASSERT_EQ(starts.size(), 20u);
    for (int round = 0; round < 201; ++round) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, clean.size() - 1)(rng);
      std::string bytes = clean;
      bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8)));
      write_bytes(seg, bytes);
      // upper_bound finds the first start beyond the flipped byte, and the frame before it holds
      // that byte. With starts 0, 200 and 450, a flip at 200 gives index 2 and so frame 1.
      const std::size_t frame =
          static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
      auto m = WalManager::open(dir.wal(), key);
      if (frame + 1 < starts.size()) {
        ASSERT_FALSE(m) << "flip at " << at;
        EXPECT_EQ(m.error().message(), "WAL corruption detected at offset " +
                                           std::to_string(starts[frame]) + " in segment t1_user.000000.wal");
        // A refused opening leaves the damaged file as it was, flipped bit included.
        EXPECT_EQ(read_bytes(seg), bytes);
      } else {
        ASSERT_TRUE(m) << m.error().message();
        // The last frame is cut off as a torn write, which leaves 19 of the 20 entries. A flip
        // there cannot be told from a crash, because no good frame follows it.
        EXPECT_EQ(replay(**m).size(), 19u);
      }
      write_bytes(seg, clean);
    }
  }
}

// A failed fsync must not be retried as if it could succeed, and a failed
// write must leave no part frame that would hide later frames: either case
// the log cannot mend stops its writes until it is opened again.
TEST(WalManager, FailedWritesAndSyncsEitherLeaveNoTraceOrStopTheLog) {
  using test::FaultFs;
  struct Fault {
    FaultFs::Op op;
    int err;
  };
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    // The flags say whether the append under fault fails, whether the sync after it fails, and
    // whether the whole log then refuses writes until it is opened again.
    bool append_fails, sync_fails, stops;
  };
  // A failed write is harmless as long as the partial bytes can be cut off again; when truncation
  // fails too, the log stops. A failed fsync stops it at once, although the append before it had
  // succeeded.
  const Case cases[] = {
      {"append EIO", {{FaultFs::Op::Write, EIO}}, true, false, false},
      {"append ENOSPC, half written, cut back", {{FaultFs::Op::Write, ENOSPC}}, true, false, false},
      {"append ENOSPC, cannot be cut back", {{FaultFs::Op::Write, ENOSPC}, {FaultFs::Op::Truncate, EIO}},
       true, true, true},
      {"fsync EIO", {{FaultFs::Op::Sync, EIO}}, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultFs disk(dir.path());
    // Installed before the manager is opened, so the log's files are opened through the faulty
    // disk from the start. It is declared after disk and is therefore removed before disk is
    // destroyed.
    ScopedFileSystem installed(disk);
    {
      auto m = open_wal(dir);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(m->append(make_entry("t1", MemoryScope::User, {W + i, 0})));
      // Sets the baseline: these three entries are on stable storage before any fault is armed and
      // must survive every row.
      ASSERT_TRUE(m->sync());
      for (const Fault& f : c.faults) disk.fail(f.op, ".wal", f.err);
      EXPECT_EQ(!m->append(make_entry("t1", MemoryScope::User, {W + 3, 0})), c.append_fails);
      auto synced = m->sync();
      EXPECT_EQ(!synced, c.sync_fails);
      disk.clear_faults();
      // Goes to another tenant and scope on purpose. One partition that cannot be mended has to
      // stop the whole log, which is why the error for this t2 append names t1_user.
      auto next = m->append(make_entry("t2", MemoryScope::Org, {W + 4, 0}));
      if (c.stops) {
        ASSERT_FALSE(next);
        EXPECT_NE(next.error().message().find("WAL partition t1_user refuses writes after a failed"),
                  std::string::npos)
            << next.error().message();
        // With the faults cleared, sync still fails. A later fsync could report success though the
        // earlier data was lost, so the refusal must last as long as the manager does.
        EXPECT_FALSE(m->sync());
      } else {
        ASSERT_TRUE(next) << next.error().message();
        ASSERT_TRUE(m->sync());
      }
      disk.cut_power();
    }
    disk.power_loss();
    // Reopened, the log holds what was synced and nothing half written.
    auto m = open_wal(dir);
    ASSERT_NE(m, nullptr);
    std::size_t t1 = 0, t2 = 0;
    for (const WalEntry& e : replay(*m)) (e.tenant_id.value == "t1" ? t1 : t2)++;
    // Every row now in the table gives 3, because in each of them the append or its sync fails. In
    // the fsync row the fourth entry was accepted but never synced, so the power loss takes it.
    EXPECT_EQ(t1, c.append_fails || c.sync_fails ? 3u : 4u);  // only what a sync covered
    EXPECT_EQ(t2, c.stops ? 0u : 1u);
    // Opening again lifts the refusal, in the rows that stopped the log too.
    EXPECT_TRUE(m->append(make_entry("t1", MemoryScope::User, {W + 5, 0})));
  }
}

TEST(WalManager, GroupAppendWritesAllInOrderOrNothing) {
  using test::FaultFs;
  TempDir dir;
  FaultFs disk(dir.path());
  ScopedFileSystem installed(disk);
  auto m = open_wal(dir);
  // Builds n entries for one partition with consecutive timestamps, so group_of(4, 3) covers W+4
  // to W+6.
  auto group_of = [](std::uint64_t from, int n, const std::string& tenant = "t1",
                     MemoryScope scope = MemoryScope::User) {
    std::vector<WalEntry> g;
    for (int i = 0; i < n; ++i) g.push_back(make_entry(tenant, scope, {W + from + i, 0}));
    return g;
  };
  // Holds the entries expected from successful groups. The single entry appended first is not in
  // it, hence the index shift by one when it is compared with the partition.
  std::vector<WalEntry> kept;
  auto keep = [&](const std::vector<WalEntry>& g) { kept.insert(kept.end(), g.begin(), g.end()); };

  ASSERT_TRUE(m->append(make_entry("t1", MemoryScope::User, {W, 0})));
  std::vector<WalEntry> first = group_of(1, 3);
  auto seq = m->append_group(first);
  ASSERT_TRUE(seq) << seq.error().message();
  EXPECT_EQ(*seq, 1u);
  // append_group writes the assigned sequences back into the caller's vector and returns the first
  // of them. Here they are 1, 2 and 3, following the single entry with sequence 0.
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].sequence, 1 + i);
  keep(first);

  // One injected write failure takes the whole group (half written, then cut
  // back): a group is one write, never frame by frame.
  disk.fail(FaultFs::Op::Write, ".wal", ENOSPC);
  std::vector<WalEntry> failed = group_of(4, 3);
  EXPECT_FALSE(m->append_group(failed));
  // Three frames used up one fault, so the group was handed over in a single write. Writing frame
  // by frame would have let two of them through.
  EXPECT_EQ(disk.injected(), 1);

  // Entries of two partitions, or none, are refused before anything is written.
  std::vector<WalEntry> mixed = group_of(7, 2);
  mixed.push_back(make_entry("t1", MemoryScope::Org, {W + 9, 0}));
  auto refused = m->append_group(mixed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<OrviError::InputValidation>()) << refused.error().message();
  EXPECT_FALSE(m->append_group({}));

  std::vector<WalEntry> after = group_of(10, 2);
  ASSERT_TRUE(m->append_group(after));
  keep(after);

  auto entries = m->partition(PartitionKey{"t1", MemoryScope::User})->read_all();
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 1 + kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ((*entries)[i + 1].event_id, kept[i].event_id) << i;
    // Also covers the group written after the failed one: the sequences its caller was given are
    // those stored in the file.
    EXPECT_EQ((*entries)[i + 1].sequence, kept[i].sequence) << i;
  }
  // The refused group did not even create the partition its third entry belonged to.
  EXPECT_EQ(m->partition(PartitionKey{"t1", MemoryScope::Org}), nullptr);
  // The old manager has to be gone before the next one opens. Assigning directly would run
  // open_wal first and have two managers on one directory for a moment.
  m.reset();
  // Reopened, the segment decodes to its end: nothing of the failed group.
  m = open_wal(dir);
  EXPECT_EQ(replay(*m).size(), 1 + kept.size());
  EXPECT_TRUE(m->issues_at_open().empty());
}

// ---------------------------------------------------------------------------
// Partitions, rotation, sequences
// ---------------------------------------------------------------------------

TEST(WalManager, FirstAppendCreatesSegmentZeroWithPrivateModes) {
  TempDir dir;
  auto m = open_wal(dir);
  EXPECT_EQ(m->partition_count(), 0u);
  EXPECT_EQ(*m->append(make_entry("acme", MemoryScope::Workspace, {W, 0})), 0u);
  EXPECT_EQ(*m->append(make_entry("acme", MemoryScope::Workspace, {W, 1})), 1u);
  // Sequences are counted per tenant and scope: the workspace partition has already reached 1, and
  // the user partition of the same tenant starts at 0.
  EXPECT_EQ(*m->append(make_entry("acme", MemoryScope::User, {W, 2})), 0u);
  EXPECT_EQ(m->partition_count(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.wal().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds. The directory is open to its owner
  // alone, and so are the segment files checked below.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(segment(dir, "acme_workspace", 0).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(segment(dir, "acme_user", 0)));
  EXPECT_TRUE(m->sync());
}

TEST(WalManager, RotatesAtTheInjectedSizeAndCountsBytes) {
  TempDir dir;
  // Frames of one size: same-width sequence, timestamp and payload.
  auto entry = [](int i) { return make_entry("t1", MemoryScope::User, {W + i, 0}, "abc"); };
  WalEntry probe = entry(0);
  const std::uint64_t frame = frame_of(probe, nullptr).size();
  WalOptions options;
  options.rotation_bytes = 2 * frame;  // full after exactly two frames
  auto m = open_wal(dir, {}, options);
  // Sequences run on across segments and do not start again at rotation, which is why the second
  // segment begins with sequence 2.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(*m->append(entry(i)), static_cast<std::uint64_t>(i));
  // 0,1 | 2,3 | 4: the append that finds a segment at exactly the limit rotates first.
  EXPECT_EQ(fs::file_size(segment(dir, "t1_user", 0)), 2 * frame);
  EXPECT_EQ(fs::file_size(segment(dir, "t1_user", 1)), 2 * frame);
  EXPECT_EQ(fs::file_size(segment(dir, "t1_user", 2)), frame);
  const SegmentContents s1 = *read_segment_file(segment(dir, "t1_user", 1), nullptr);
  EXPECT_EQ(s1.entries.front().sequence, 2u);
  EXPECT_EQ(m->total_bytes(), 5 * frame);
  EXPECT_EQ(m->collectable_bytes(), 4 * frame);  // the active segment cannot be freed

  // Reopened, appends continue in the highest segment; full, it rotates first.
  m.reset();
  m = open_wal(dir, {}, options);
  EXPECT_EQ(m->total_bytes(), 5 * frame);
  ASSERT_EQ(*m->append(entry(5)), 5u);
  // Entry 5 fills segment 2, which held only entry 4. Entry 6 finds that segment at the limit and
  // opens segment 3, where it is the only frame.
  ASSERT_EQ(*m->append(entry(6)), 6u);
  EXPECT_EQ(fs::file_size(segment(dir, "t1_user", 3)), frame);
  EXPECT_EQ(replay(*m).size(), 7u);
}

// Entry i of a tenant, at W + 10 i: every such frame has the same size.
WalEntry tenant_entry(const char* tenant, int i) {
  // The equal size needs tenant names of one length and sequences of one digit, as with t1 and t2
  // in these tests. Steps of 10 leave room to place a collection mark between two entries.
  return make_entry(tenant, MemoryScope::User, {W + 10 * i, 0}, "abc");
}

// Segments that are full after exactly two tenant_entry frames.
WalOptions two_frames_per_segment() {
  WalOptions options;
  options.rotation_bytes = 2 * frame_of(tenant_entry("t1", 0), nullptr).size();
  return options;
}

// A collected segment's blocks are freed on the releasing thread, never
// under a reader: one that opened it before the collection (a backup copying
// the directory) reads all it held, through its descriptor or a mapping.
TEST(WalManager, ACollectedSegmentStaysWholeForAReaderThatHasItOpen) {
  TempDir dir;
  std::vector<test::HeldFile> held;
  {
    auto m = open_wal(dir, {}, two_frames_per_segment());
    // t1: 0,1 sealed | 2 active.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(m->append(tenant_entry("t1", i)));
    ASSERT_TRUE(m->sync());
    for (const auto& e : fs::recursive_directory_iterator(dir.wal())) {
      if (e.is_regular_file()) held.push_back(test::hold_file(e.path()));
    }
    // One sealed and one active segment. Both are held before the collection, so the one it
    // removes is already open by then.
    ASSERT_EQ(held.size(), 2u);
    // The newest entry of the sealed segment lies exactly at W + 10, and a mark equal to it is
    // enough to free the segment.
    ASSERT_EQ(*m->gc_segments_before({W + 10, 0}), 1u);
  }
  test::wait_until_releaser_is_past(dir.path());
  EXPECT_EQ(test::expect_held_files_whole(held), 1u);
}

// The collectable total is kept between seals: asked after every append, it
// must still follow each seal, each new partition and each collection.
TEST(WalManager, CollectableBytesFollowSealsPartitionsAndCollection) {
  TempDir dir;
  const auto entry = tenant_entry;
  const std::uint64_t frame = frame_of(entry("t1", 0), nullptr).size();
  const WalOptions options = two_frames_per_segment();
  auto m = open_wal(dir, {}, options);
  struct Step {
    const char* tenant;
    int i;
    std::uint64_t collectable_frames;  // after the append
  };
  // t1: 0,1 | 2,3 | 4; t2 (same frame size): 0,1 | 2.
  const Step steps[] = {{"t1", 0, 0}, {"t1", 1, 0}, {"t1", 2, 2}, {"t2", 0, 2}, {"t1", 3, 2},
                        {"t2", 1, 2}, {"t2", 2, 4}, {"t1", 4, 6}};
  for (const Step& s : steps) {
    ASSERT_TRUE(m->append(entry(s.tenant, s.i)));
    EXPECT_EQ(m->collectable_bytes(), s.collectable_frames * frame) << s.tenant << " " << s.i;
  }
  // Frees t1's first segment (newest entry W+10) and t2's (W+10).
  ASSERT_EQ(*m->gc_segments_before({W + 10, 0}), 2u);
  EXPECT_EQ(m->collectable_bytes(), 2 * frame);
  m.reset();
  m = open_wal(dir, {}, options);  // found at opening: t1's sealed segment 1
  EXPECT_EQ(m->collectable_bytes(), 2 * frame);
}

// Bytes of every segment file in the log directory.
std::uint64_t bytes_on_disk(const TempDir& dir) {
  // Counts every file in the directory, so its equality with the log's own total also shows that
  // nothing but segments is there.
  std::uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(dir.wal())) n += fs::file_size(e.path());
  return n;
}

// The whole-log sum writers check on every write is kept, not walked: after
// each step it must equal the walked total and the files on disk, across
// seals, new partitions, groups, collection and an opening that cuts a torn
// tail. A partition handed out keeps counting after its manager is gone.
TEST(WalManager, LogBytesFollowAppendsCutsAndCollection) {
  TempDir dir;
  const auto entry = tenant_entry;
  const std::uint64_t frame = frame_of(entry("t1", 0), nullptr).size();
  const WalOptions options = two_frames_per_segment();
  // Replaced by the reopening step below. The lambdas capture this variable by reference and so
  // use whichever manager is current.
  std::unique_ptr<WalManager> m = open_wal(dir, {}, options);
  auto append = [&](const char* tenant, int i) { ASSERT_TRUE(m->append(entry(tenant, i))); };
  struct Step {
    const char* what;
    std::function<void()> run;
    std::uint64_t frames;  // the log's size afterwards, in frames
  };
  // The steps run in order and each builds on the state left by the one before, so none can be
  // moved or dropped alone. After the collection t1 {4} and t2 {2,3} remain: the latter is full
  // and not newer than the mark, but it is t2's active segment and is kept.
  const Step steps[] = {
      {"first append", [&] { append("t1", 0); }, 1},
      {"seal and rotate", [&] { for (int i = 1; i < 5; ++i) append("t1", i); }, 5},
      {"new partition", [&] { append("t2", 0); append("t2", 1); }, 7},
      {"group into a new segment",
       [&] {
         std::vector<WalEntry> group{entry("t2", 2), entry("t2", 3)};
         ASSERT_TRUE(m->append_group(group));
       },
       9},
      // t1 {0,1} {2,3} and t2 {0,1}: newest entries at or below W+30.
      {"collection", [&] { ASSERT_EQ(*m->gc_segments_before({W + 30, 0}), 3u); }, 3},
      {"reopen after a torn write",
       [&] {
         m.reset();
         const std::string f = frame_of(entry("t1", 9), nullptr);
         append_bytes(segment(dir, "t1_user", 2), f.substr(0, f.size() / 2));
         m = open_wal(dir, {}, options);
         ASSERT_EQ(m->issues_at_open().size(), 1u);
       },
       3},
      {"append after the cut", [&] { append("t1", 10); }, 4},
  };
  for (const Step& s : steps) {
    s.run();
    // A fatal assertion inside a step returns only from its lambda, so the loop has to look for
    // the failure itself before it uses m.
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(m->log_bytes(), s.frames * frame) << s.what;
    EXPECT_EQ(m->log_bytes(), m->total_bytes()) << s.what;
    EXPECT_EQ(m->log_bytes(), bytes_on_disk(dir)) << s.what;
  }
  std::shared_ptr<WalPartition> part = m->partition({"t1", MemoryScope::User});
  m.reset();
  ASSERT_TRUE(part->append(entry("t1", 11)));
  // Entry 10 had filled t1's segment beside entry 4, so this append also rotates. The partition
  // can do that and keep its own count without a manager: 2 + 1 frames.
  EXPECT_EQ(part->total_bytes(), 3 * frame);
}

TEST(WalManager, ReopenContinuesAfterTheLargestSequenceSeen) {
  TempDir dir;
  {
    auto m = open_wal(dir);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(m->append(make_entry("t1", MemoryScope::User, {W + i, 0})));
  }
  {
    auto m = open_wal(dir);
    EXPECT_EQ(m->partition({"t1", MemoryScope::User})->next_sequence(), 5u);
    EXPECT_EQ(*m->append(make_entry("t1", MemoryScope::User, {W + 9, 0})), 5u);
  }
  // Concurrent appends can land out of sequence order within a file.
  TempDir dir2;
  fs::create_directories(dir2.wal());
  std::string bytes;
  for (std::uint64_t s : {0, 7, 3}) {
    WalEntry e = make_entry("t2", MemoryScope::Org, {W + s, 0});
    e.sequence = s;
    bytes += frame_of(e, nullptr);
  }
  write_bytes(segment(dir2, "t2_org", 0), bytes);
  auto m = open_wal(dir2);
  // The next number is the largest seen plus one, 7 + 1. Neither the last frame's sequence, 3, nor
  // the frame count, 3, would do: continuing with 4 would reach 7 again later.
  EXPECT_EQ(*m->append(make_entry("t2", MemoryScope::Org, {W + 20, 0})), 8u);
  const auto all = replay(*m);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].sequence, 3u);  // within a partition by sequence
}

TEST(WalManager, CollectionKeepsTheActiveAndUnflushedSegments) {
  TempDir dir;
  auto entry = [](int i) { return make_entry("t1", MemoryScope::User, {W + 10 * i, 0}, "abc"); };
  const std::uint64_t frame = frame_of(entry(0), nullptr).size();
  WalOptions options;
  options.rotation_bytes = 2 * frame;
  {
    auto m = open_wal(dir, {}, options);
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(m->append(entry(i)));
    // Segments: 0 {0,1}, 1 {2,3}, 2 {4,5}, 3 (active) {6}.
    // A mark equal to segment 1's newest timestamp frees 0 and 1 only.
    auto n = m->gc_segments_before({W + 30, 0});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    EXPECT_FALSE(fs::exists(segment(dir, "t1_user", 0)));
    EXPECT_FALSE(fs::exists(segment(dir, "t1_user", 1)));
    EXPECT_TRUE(fs::exists(segment(dir, "t1_user", 2)));
    EXPECT_EQ(m->total_bytes(), 3 * frame);
    EXPECT_EQ(m->collectable_bytes(), 2 * frame);
    // One entry later than the mark keeps a segment whole.
    EXPECT_EQ(*m->gc_segments_before({W + 49, 0}), 0u);
  }
  auto m = open_wal(dir, {}, options);
  // The mark is later than every entry, yet only segment 2 goes. Segment 3 is the active one again
  // after reopening and keeps its single entry.
  EXPECT_EQ(*m->gc_segments_before({W + 1'000'000, 0}), 1u);
  EXPECT_TRUE(fs::exists(segment(dir, "t1_user", 3)));  // the active one, whatever its age
}

TEST(WalManager, ReplayInterleavesPartitionsByTimestamp) {
  TempDir dir;
  {
    auto m = open_wal(dir);
    ASSERT_TRUE(m->append(make_entry("t1", MemoryScope::User, {W + 1, 0}, "a")));
    ASSERT_TRUE(m->append(make_entry("t2", MemoryScope::Org, {W + 2, 0}, "b")));
    ASSERT_TRUE(m->append(make_entry("t1", MemoryScope::User, {W + 3, 0}, "c")));
    // Appended after "b" in the same partition but with an earlier timestamp, so it replays first
    // of all: the timestamp comes before the sequence, even within a partition.
    ASSERT_TRUE(m->append(make_entry("t2", MemoryScope::Org, {W + 0, 5}, "d")));
    ASSERT_TRUE(m->append(make_entry("t2", MemoryScope::Org, {W + 4, 0}, "e1")));
    // Has the same timestamp as "e1" in the same partition, so the order of the two is decided by
    // their sequence, which is the order of appending.
    ASSERT_TRUE(m->append(make_entry("t2", MemoryScope::Org, {W + 4, 0}, "e2")));
  }
  auto m = open_wal(dir);
  EXPECT_EQ(m->partition_count(), 2u);
  std::string order;
  for (const WalEntry& e : replay(*m)) order += e.data + " ";
  EXPECT_EQ(order, "d a b c e1 e2 ");
}

TEST(WalManager, DiscoveryIgnoresForeignNamesAndRenamesLegacyFiles) {
  TempDir dir;
  fs::create_directories(dir.wal());
  WalEntry legacy_entry = make_entry("t1", MemoryScope::User, {W + 100, 0});
  // Higher than any sequence in the numbered files, so the numbers given out later show whether
  // the legacy file was read.
  legacy_entry.sequence = 9;
  write_bytes(dir.wal() / "notes.txt", "x");
  write_bytes(dir.wal() / "a_user.wal", frame_of(legacy_entry, nullptr));
  // An unusable tenant, an unknown scope and an empty stem each keep a .wal file from being taken
  // for a segment. The empty acme_user file has a valid name and does count, with 3 as its active
  // number.
  write_bytes(dir.wal() / "bad!_user.000001.wal", "");
  write_bytes(dir.wal() / "t1_team.000000.wal", "");
  write_bytes(dir.wal() / ".wal", "");
  write_bytes(dir.wal() / "acme_user.000003.wal", "");
  for (int i = 0; i < 3; ++i) {
    WalEntry e = make_entry("t1", MemoryScope::User, {W + i, 0});
    e.sequence = i;
    write_bytes(segment(dir, "t1_user", i), frame_of(e, nullptr));
  }
  write_bytes(dir.wal() / "t1_user.wal", frame_of(legacy_entry, nullptr));
  auto m = open_wal(dir);
  EXPECT_EQ(m->partition_count(), 2u);  // acme/user and t1/user
  auto acme = m->partition({"acme", MemoryScope::User});
  ASSERT_TRUE(acme);
  EXPECT_EQ(acme->active_segment(), 3u);
  // The unnumbered legacy file took the next free number and is now active.
  EXPECT_FALSE(fs::exists(dir.wal() / "t1_user.wal"));
  EXPECT_TRUE(fs::exists(segment(dir, "t1_user", 3)));
  EXPECT_EQ(m->partition({"t1", MemoryScope::User})->active_segment(), 3u);
  // Continues after the legacy entry's sequence 9, not after the 2 in the last numbered file.
  EXPECT_EQ(*m->append(make_entry("t1", MemoryScope::User, {W + 200, 0})), 10u);
  // Three numbered entries, the renamed legacy one and the append just made. The file of a/user is
  // not replayed, since that partition has not been opened.
  EXPECT_EQ(replay(*m).size(), 5u);
  EXPECT_TRUE(fs::exists(dir.wal() / "a_user.wal"));  // no partition a/user yet
  // Opened later by its first append, a/user picks up its legacy file too.
  EXPECT_EQ(*m->append(make_entry("a", MemoryScope::User, {W + 300, 0})), 10u);
  EXPECT_TRUE(fs::exists(segment(dir, "a_user", 0)));
  EXPECT_TRUE(fs::exists(dir.wal() / "notes.txt"));
}

TEST(WalManager, TenantAndScopeAreValidatedBeforeAnyPathIsBuilt) {
  TempDir dir;
  auto m = open_wal(dir);
  const std::string too_long(129, 'a');
  for (const std::string& tenant : {std::string("../evil"), std::string("a/b"), std::string(""),
                                    std::string("x y"), too_long}) {
    auto r = m->append(make_entry(tenant, MemoryScope::User, {W, 0}));
    ASSERT_FALSE(r) << tenant;
    EXPECT_TRUE(r.error().is<OrviError::InvalidTenantId>()) << r.error().message();
  }
  // A value outside the enum, which a cast can produce. The tenant is valid here, so the error
  // comes from the scope check and is of another type.
  auto r = m->append(make_entry("t1", static_cast<MemoryScope>(9), {W, 0}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<OrviError::InputValidation>());
  EXPECT_EQ(m->partition_count(), 0u);
  EXPECT_TRUE(fs::is_empty(dir.wal()));
  // Only the log directory itself may be in the parent. A path built from "../evil" would have put
  // a file beside it, where the check on the log directory alone would not see it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WalManager, ConcurrentAppendsLoseNothing) {
  TempDir dir;
  WalOptions options;
  options.rotation_bytes = 4096;  // rotate often while threads append
  const WalHmacKey key = key_of(kKeyHex);
  constexpr int kThreads = 8, kPer = 300;
  {
    auto m = open_wal(dir, key, options);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop variable changes, and then ends,
      // while the threads are still running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPer; ++i) {
          const MemoryScope scope = (i % 2) ? MemoryScope::User : MemoryScope::Org;
          // Eight threads share three tenants, so each partition has at least two writers: threads
          // 0, 3 and 6 all write to t0. The payload "thread:index" is unique and shows afterwards
          // whether an entry was lost or doubled.
          ASSERT_TRUE(m->append(make_entry("t" + std::to_string(t % 3), scope, {W + i, 0},
                                           std::to_string(t) + ":" + std::to_string(i))));
          // True for i = 0, 97, 194 and 291, so each thread syncs four times while the others
          // append and rotate.
          if (i % 97 == 0) {
            ASSERT_TRUE(m->sync());
          }
          (void)m->collectable_bytes();  // keeps a sum while others append
        }
      });
    }
    for (auto& th : threads) th.join();
    // The kept sum equals the sealed segments on disk, whatever appends
    // were in flight while it was taken.
    std::uint64_t sealed = 0;
    for (const auto& e : fs::directory_iterator(dir.wal())) {
      const std::string name = e.path().filename().string();
      const std::string stem = name.substr(0, name.find('.'));
      // Works the partition out from the file name: t1_org.000002.wal gives tenant t1 and scope
      // Org. Cutting at the first underscore is correct only because these tenant names contain
      // none.
      const auto part = m->partition(
          {stem.substr(0, stem.find('_')), stem.ends_with("_org") ? MemoryScope::Org : MemoryScope::User});
      ASSERT_NE(part, nullptr) << name;
      if (WalPartition::segment_file_name(part->key(), part->active_segment()) != name) {
        sealed += fs::file_size(e.path());
      }
    }
    // Makes sure that rotation took place; otherwise the comparison that follows could hold as 0
    // == 0 and prove nothing.
    EXPECT_GT(sealed, 0u);
    EXPECT_EQ(m->collectable_bytes(), sealed);
  }
  auto m = open_wal(dir, key, options);
  EXPECT_TRUE(m->issues_at_open().empty());
  const auto all = replay(*m);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPer));
  std::set<std::string> payloads;
  std::map<std::pair<std::string, int>, std::set<std::uint64_t>> seqs;
  for (const WalEntry& e : all) {
    payloads.insert(e.data);
    const std::pair<std::string, int> k{e.tenant_id.value, static_cast<int>(e.scope)};
    // insert reports false for a value already in the set, so two threads given the same sequence
    // in one partition would fail here.
    EXPECT_TRUE(seqs[k].insert(e.sequence).second);
  }
  EXPECT_EQ(payloads.size(), all.size());
  for (const auto& [k, s] : seqs) EXPECT_EQ(*s.rbegin() + 1, s.size());  // 0..n-1, no gaps
}

}  // namespace
}  // namespace halvane
