#include "wal/entry.h"

#include <libdeflate.h>

#include <cstring>

namespace halvane {

WalEntry WalEntry::insert_of(const CausalRecord& record, HybridTimestamp timestamp,
                             std::string data) {
  WalEntry entry;
  entry.timestamp = timestamp;
  entry.event_id = record.event_id;
  entry.tenant_id = record.tenant_id;
  entry.scope = record.scope;
  entry.operation = WalOperation::Insert;
  entry.data = std::move(data);
  entry.policy_decision = record.decision;
  entry.causal_parents = record.caused_by;
  return entry;
}

namespace {

constexpr std::array<std::string_view, 9> kEntryFields{
    "sequence", "timestamp", "event_id",        "tenant_id",     "scope",
    "operation", "data",     "policy_decision", "causal_parents"};

void put_le32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::uint32_t wal_crc32(std::string_view data) {
  // libdeflate's CRC-32 is the same function as zlib's (gzip's), computed
  // with carry-less multiplication where the processor has it: several times
  // faster on the few kilobytes of a frame.
  return libdeflate_crc32(0, data.data(), data.size());
}

void WalEntry::write_json(std::string& out) const {
  // Written straight into the buffer: the payload bytes make this the hot
  // loop of every logged change.
  out += "{\"sequence\":";
  json_append_u64(out, sequence);
  out += ",\"timestamp\":";
  timestamp.append_json(out);
  out += ",\"event_id\":\"";
  event_id.append_to(out);
  out += "\",\"tenant_id\":";
  json_append_string(out, tenant_id.value);
  out += ",\"scope\":";
  json_append_string(out, text_name(scope));
  out += ",\"operation\":";
  json_append_string(out, text_name(operation));
  out += ",\"data\":";
  json_append_byte_array(out, data);
  out += ",\"policy_decision\":";
  if (policy_decision)
    json_append_string(out, text_name(*policy_decision));
  else
    out += "null";
  out += ",\"causal_parents\":[";
  for (std::size_t i = 0; i < causal_parents.size(); ++i) {
    if (i) out += ',';
    out += '"';
    causal_parents[i].append_to(out);
    out += '"';
  }
  out += "]}";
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
  std::uint64_t seen = 0;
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
        return rr.read_byte_array(e.data);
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
    if (!((seen >> i) & 1u)) return unexpected(r.error(json_msg_missing_field(kEntryFields[i])));
  }
  HV_TRY(r.finish());
  return e;
}

Result<void> append_frame(const WalEntry& entry, const WalHmacKey* key, std::string& out) {
  const std::size_t start = out.size();
  // Room for the whole frame at once (payload bytes take up to 4 characters).
  out.reserve(start + kFrameOverheadBytes + WalHmacKey::kTagBytes + 256 +
              entry.tenant_id.value.size() + 4 * entry.data.size() +
              40 * entry.causal_parents.size());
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
