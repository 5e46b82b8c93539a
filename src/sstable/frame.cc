#include "sstable/frame.h"

#include <algorithm>
#include <climits>
#include <zlib.h>

namespace halvane::sst_frame {

uint32_t crc32_ieee(const void* data, uint64_t len) { return crc32_ieee_extend(0, data, len); }

uint32_t crc32_ieee_extend(uint32_t crc_so_far, const void* data, uint64_t len) {
  uLong crc = crc_so_far;
  const auto* p = static_cast<const Bytef*>(data);
  while (len > 0) {
    const uInt chunk = static_cast<uInt>(std::min<uint64_t>(len, UINT_MAX / 2));
    crc = ::crc32(crc, p, chunk);
    p += chunk;
    len -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

void append_header(std::string& out, const FrameHeader& h, uint64_t body_len) {
  out.append(kMagic, sizeof kMagic);
  put_u32(out, h.version);
  put_u32(out, h.record_count);
  put_u64(out, h.min_ts_packed);
  put_u64(out, h.max_ts_packed);
  if (h.version == kRowVersion) put_u64(out, h.uncompressed_len);
  put_u64(out, body_len);
}

void append_trailer(std::string& out, uint32_t body_crc) {
  put_u32(out, body_crc);
  out.append(kMagic, sizeof kMagic);
}

std::string assemble(const FrameHeader& h, std::string_view body) {
  const bool row = h.version == kRowVersion;
  std::string out;
  out.reserve((row ? kRowHeader : kPaxHeader) + body.size() + kTrailer);
  append_header(out, h, body.size());
  out.append(body);
  append_trailer(out, crc32_ieee(body.data(), body.size()));
  return out;
}

}  // namespace halvane::sst_frame
