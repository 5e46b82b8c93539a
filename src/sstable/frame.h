// The frame shared by both table-file layouts (internal to the sstable code):
//   magic "ORVISST1" | version u32 | record count u32 | min write_ts u64 |
//   max write_ts u64 | [v1: uncompressed length u64] | body length u64 |
//   body | CRC-32 of the body u32 | magic
// All integers little-endian.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "sstable/error.h"

namespace halvane::sst_frame {

inline constexpr char kMagic[8] = {'O', 'R', 'V', 'I', 'S', 'S', 'T', '1'};
inline constexpr uint32_t kRowVersion = 1;
inline constexpr uint32_t kPaxVersion = 2;
// Header bytes before the body, and the whole overhead around it.
inline constexpr uint64_t kRowHeader = 48;
inline constexpr uint64_t kPaxHeader = 40;
inline constexpr uint64_t kTrailer = 12;  // CRC + closing magic
inline constexpr uint64_t kMinFileSize = kRowHeader + kTrailer;  // 60

inline void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
inline void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
inline uint32_t get_u32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}
inline uint64_t get_u64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

// CRC-32 (IEEE 802.3, as in gzip and PNG) of any length of bytes.
uint32_t crc32_ieee(const void* data, uint64_t len);
// Continues a CRC-32 over more bytes (crc32_ieee_extend(0, ..) == crc32_ieee).
uint32_t crc32_ieee_extend(uint32_t crc_so_far, const void* data, uint64_t len);

struct FrameHeader {
  uint32_t version;
  uint32_t record_count;
  uint64_t min_ts_packed;
  uint64_t max_ts_packed;
  uint64_t uncompressed_len;  // version 1 only
};

// The bytes before a body of `body_len` bytes, and those after a body with
// this CRC; assemble() is header, body, trailer.
void append_header(std::string& out, const FrameHeader& h, uint64_t body_len);
void append_trailer(std::string& out, uint32_t body_crc);

// A file image whose frame passed every check, and what the header says.
struct CheckedFrame {
  uint32_t version;
  uint32_t record_count;     // the header's, not yet compared with the body
  uint64_t uncompressed_len;  // version 1 only (not covered by the CRC)
  std::string_view body;
};
// Checks a complete file image, in this order: length of at least 60 bytes,
// opening magic, version (1 or 2), body length against the file length,
// closing magic, CRC-32 of the body.
SstResult<CheckedFrame> check_frame(std::string_view file);

// Assembles a complete file around `body`.
std::string assemble(const FrameHeader& h, std::string_view body);

}  // namespace halvane::sst_frame
