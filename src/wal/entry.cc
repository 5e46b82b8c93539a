#include "wal/entry.h"

#include <zlib.h>

#include <cstring>

namespace halvane {

namespace {

constexpr std::array<std::string_view, 9> kEntryFields{
    "sequence", "timestamp", "event_id",        "tenant_id",     "scope",
    "operation", "data",     "policy_decision", "causal_parents"};

// The JSON text of every byte value, made once by the JSON layer: payloads
// are written as arrays of byte values, so this is the hot loop of framing.
struct ByteText {
  std::uint8_t len;
  char text[3];
};

const std::array<ByteText, 256>& byte_texts() {
  static const std::array<ByteText, 256> texts = [] {
    std::array<ByteText, 256> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
      std::string s;
      json_append_u64(s, i);
      t[i].len = static_cast<std::uint8_t>(s.size());
      std::memcpy(t[i].text, s.data(), s.size());
    }
    return t;
  }();
  return texts;
}

void append_byte_array(std::string& out, std::string_view bytes) {
  const auto& texts = byte_texts();
  const std::size_t start = out.size();
  out.resize(start + 2 + bytes.size() * 4);
  char* p = out.data() + start;
  *p++ = '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const ByteText& t = texts[static_cast<unsigned char>(bytes[i])];
    std::memcpy(p, t.text, 3);
    p += t.len;
    *p++ = ',';
  }
  if (!bytes.empty()) --p;  // the last comma
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

void put_le32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::uint32_t wal_crc32(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32_z(0L, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

void WalEntry::write_json(std::string& out) const {
  JsonWriter w(out);
  w.begin_object();
  w.key("sequence").u64(sequence);
  w.key("timestamp");
  timestamp.serialize(w);
  w.key("event_id");
  event_id.serialize(w);
  w.key("tenant_id");
  tenant_id.serialize(w);
  w.key("scope");
  write_enum(w, scope);
  w.key("operation");
  write_enum(w, operation);
  thread_local std::string array;
  array.clear();
  append_byte_array(array, data);
  w.key("data").raw(array);
  w.key("policy_decision");
  write_optional_enum(w, policy_decision);
  w.key("causal_parents");
  write_event_id_list(w, causal_parents);
  w.end_object();
}

std::string WalEntry::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

JsonResult<WalEntry> WalEntry::from_json(std::string_view text) {
  static const JsonStructSpec kSpec{"struct WalEntry", "struct WalEntry with 9 elements",
                                    kEntryFields, kEntryFields.size()};
  WalEntry e;
  JsonReader r(text);
  std::vector<bool> seen;
  HV_TRY(json_read_struct(r, kSpec, seen, [&](std::size_t i, JsonReader& rr) -> JsonResult<void> {
    switch (i) {
      case 0: {
        HV_TRY_ASSIGN(e.sequence, rr.read_u64());
        return {};
      }
      case 1: {
        HV_TRY_ASSIGN(e.timestamp, HybridTimestamp::deserialize(rr));
        return {};
      }
      case 2: {
        HV_TRY_ASSIGN(e.event_id, EventId::deserialize(rr));
        return {};
      }
      case 3: {
        HV_TRY_ASSIGN(e.tenant_id, TenantId::deserialize(rr));
        return {};
      }
      case 4: {
        HV_TRY_ASSIGN(e.scope, read_enum<MemoryScope>(rr));
        return {};
      }
      case 5: {
        HV_TRY_ASSIGN(e.operation, read_enum<WalOperation>(rr));
        return {};
      }
      case 6: {
        e.data.clear();
        return rr.read_array("a sequence", [&](JsonReader& er) -> JsonResult<void> {
          HV_TRY_ASSIGN(std::uint8_t b, er.read_u8());
          e.data.push_back(static_cast<char>(b));
          return {};
        });
      }
      case 7: {
        HV_TRY_ASSIGN(e.policy_decision, read_optional_enum<DecisionLabel>(rr));
        return {};
      }
      default: {
        e.causal_parents.clear();
        return read_event_id_list(rr, e.causal_parents);
      }
    }
  }));
  for (std::size_t i = 0; i < kEntryFields.size(); ++i) {
    if (i == 7) continue;  // policy_decision: absent means none
    if (!seen[i]) return unexpected(r.error(json_msg_missing_field(kEntryFields[i])));
  }
  HV_TRY(r.finish());
  return e;
}

Result<void> append_frame(const WalEntry& entry, const WalHmacKey* key, std::string& out) {
  const std::size_t start = out.size();
  out.append(kFrameLengthBytes, '\0');
  entry.write_json(out);
  const std::size_t json_len = out.size() - start - kFrameLengthBytes;
  if (json_len > kMaxFrameJsonBytes) {
    out.resize(start);
    return unexpected(OrviError::internal("WAL entry too large: " + std::to_string(json_len) +
                                          " bytes of JSON (the frame length field holds at most " +
                                          std::to_string(kMaxFrameJsonBytes) + ")"));
  }
  put_le32(out.data() + start, static_cast<std::uint32_t>(json_len));
  const std::uint32_t crc =
      wal_crc32(std::string_view(out.data() + start + kFrameLengthBytes, json_len));
  char crc_bytes[4];
  put_le32(crc_bytes, crc);
  out.append(crc_bytes, 4);
  if (key != nullptr) {
    std::uint8_t tag[WalHmacKey::kTagBytes];
    if (!key->tag(std::string_view(out.data() + start, out.size() - start), tag)) {
      out.resize(start);
      return unexpected(OrviError::internal("WAL HMAC: failed to compute the frame tag"));
    }
    out.append(reinterpret_cast<const char*>(tag), sizeof tag);
  }
  return {};
}

Result<std::string> encode_frame(const WalEntry& entry, const WalHmacKey* key) {
  std::string out;
  HV_TRY(append_frame(entry, key, out));
  return out;
}

}  // namespace halvane
