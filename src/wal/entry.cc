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

// Room for a frame of an entry whose data is `data_bytes` bytes (written as
// up to four characters each).
std::size_t frame_bound(const TenantId& tenant, std::size_t data_bytes, std::size_t parents) {
  return kFrameOverheadBytes + WalHmacKey::kTagBytes + 256 + tenant.value.size() +
         4 * data_bytes + 40 * parents;
}

// The entry's members before "data", with its text's opening brace.
void write_entry_head(std::uint64_t sequence, HybridTimestamp timestamp, const EventId& event_id,
                      const TenantId& tenant_id, MemoryScope scope, WalOperation operation,
                      std::string& out) {
  out += "{\"sequence\":";
  json_append_u64(out, sequence);
  out += ",\"timestamp\":";
  timestamp.append_json(out);
  out += ",\"event_id\":\"";
  event_id.append_to(out);
  out += "\",\"tenant_id\":";
  json_append_string(out, tenant_id.value);
  // The names of scopes and operations need no escapes.
  out += ",\"scope\":\"";
  out += text_name(scope);
  out += "\",\"operation\":\"";
  out += text_name(operation);
  out += "\",\"data\":";
}

// The members after "data", with the closing brace.
void write_entry_tail(const std::optional<DecisionLabel>& policy_decision,
                      const std::vector<EventId>& causal_parents, std::string& out) {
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

// Completes the frame whose length field is at `start` and whose JSON text
// follows it to the end of `out`: the length, the CRC and the tag. On
// failure `out` is cut back to `start`.
Result<void> seal_frame(const WalHmacKey* key, std::size_t start, std::string& out) {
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

}  // namespace

std::uint32_t wal_crc32(std::string_view data) {
  // libdeflate's CRC-32 is the same function as zlib's (gzip's), computed
  // with carry-less multiplication where the processor has it: several times
  // faster on the few kilobytes of a frame.
  return libdeflate_crc32(0, data.data(), data.size());
}

void WalEntry::write_json(std::string& out) const {
  write_entry_head(sequence, timestamp, event_id, tenant_id, scope, operation, out);
  json_append_byte_array(out, data);
  write_entry_tail(policy_decision, causal_parents, out);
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
  out.reserve(start + frame_bound(entry.tenant_id, entry.data.size(), entry.causal_parents.size()));
  out.append(kFrameLengthBytes, '\0');
  entry.write_json(out);
  return seal_frame(key, start, out);
}

Result<void> append_insert_frame(const CausalRecord& record, std::string_view payload_text,
                                 HybridTimestamp timestamp, std::uint64_t sequence,
                                 const WalHmacKey* key, std::string& out,
                                 std::size_t& record_bytes) {
  const std::size_t start = out.size();
  // A record's text is about its payload and 1 KiB of members.
  out.reserve(start +
              frame_bound(record.tenant_id, 1024 + payload_text.size(), record.caused_by.size()));
  out.append(kFrameLengthBytes, '\0');
  write_entry_head(sequence, timestamp, record.event_id, record.tenant_id, record.scope,
                   WalOperation::Insert, out);
  record_bytes = record.serialize_byte_array(out, payload_text);
  write_entry_tail(record.decision, record.caused_by, out);
  return seal_frame(key, start, out);
}

Result<std::string> encode_frame(const WalEntry& entry, const WalHmacKey* key) {
  std::string out;
  HV_TRY(append_frame(entry, key, out));
  return out;
}

}  // namespace halvane
