// One write-ahead-log entry, its JSON text and the frame that wraps it on
// disk:
//
//   u32 N (little-endian) | N bytes of compact JSON | u32 CRC-32 of the JSON
//   | 32-byte HMAC-SHA256 tag over the preceding N + 8 bytes (only with a key)
//
// A segment file is nothing but frames laid back to back from offset 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/record.h"
#include "core/types.h"
#include "wal/hmac_key.h"

namespace halvane {

// Kinds of change. Only Insert, SoftDelete and Supersede are written; Update
// and Commit are read and ignored by recovery.
enum class WalOperation : std::uint8_t { Insert, Update, SoftDelete, Supersede, Commit };

template <>
struct EnumTraits<WalOperation> {
  static constexpr std::array<std::string_view, 5> names{"Insert", "Update", "SoftDelete",
                                                         "Supersede", "Commit"};
};

struct WalEntry {
  // Position in its (tenant, scope) partition; assigned by WalManager::append.
  std::uint64_t sequence = 0;
  // Time of the change: recovery orders by it, collection compares it with
  // the flushed high-water mark.
  HybridTimestamp timestamp;
  EventId event_id;
  TenantId tenant_id;
  MemoryScope scope = MemoryScope::User;
  WalOperation operation = WalOperation::Insert;
  // Payload bytes (an inserted record's compact JSON; a small JSON object for
  // soft deletes and supersessions). Written as a JSON array of byte values.
  std::string data;
  std::optional<DecisionLabel> policy_decision;
  std::vector<EventId> causal_parents;

  // The entry that logs the insertion of `record` at `timestamp`, carrying
  // `data` (the record's compact JSON).
  static WalEntry insert_of(const CausalRecord& record, HybridTimestamp timestamp,
                            std::string data);

  // The compact JSON text: the nine keys in declaration order.
  void write_json(std::string& out) const;
  std::string to_json() const;
  // Reads the JSON text of one frame: keys in any order, unknown keys
  // skipped, a repeated key refused, every key but "policy_decision"
  // required; the positional array of the nine values is accepted too.
  static JsonResult<WalEntry> from_json(std::string_view text);

  bool operator==(const WalEntry&) const = default;
};

inline constexpr std::size_t kFrameLengthBytes = 4;
inline constexpr std::size_t kFrameCrcBytes = 4;
// Length and CRC around the JSON text.
inline constexpr std::size_t kFrameOverheadBytes = kFrameLengthBytes + kFrameCrcBytes;
// The largest JSON text a frame's 32-bit length can describe.
inline constexpr std::uint64_t kMaxFrameJsonBytes = 0xFFFFFFFFull;

// Appends the frame of `entry` to `out` (with a tag when `key` is given).
// Fails with Internal only for an entry whose JSON text would not fit the
// 32-bit length field; `out` is then left as it was.
Result<void> append_frame(const WalEntry& entry, const WalHmacKey* key, std::string& out);
// Appends the frame of WalEntry::insert_of(record, timestamp, <the record's
// compact text>) under `sequence`: the same bytes as append_frame makes for
// that entry, written in one pass with no record text or entry in between.
// `payload_text` is the payload's compact text (as CausalRecord::serialize
// takes it). `record_bytes` is set to the record text's length, also when
// the frame fails (as append_frame does).
Result<void> append_insert_frame(const CausalRecord& record, std::string_view payload_text,
                                 HybridTimestamp timestamp, std::uint64_t sequence,
                                 const WalHmacKey* key, std::string& out,
                                 std::size_t& record_bytes);
// The frame alone.
Result<std::string> encode_frame(const WalEntry& entry, const WalHmacKey* key);

// The CRC-32 (IEEE 802.3, reflected, initial value and final XOR all ones;
// zlib's crc32) of `data`.
std::uint32_t wal_crc32(std::string_view data);

}  // namespace halvane
