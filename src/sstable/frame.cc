#include "sstable/frame.h"

#include <algorithm>
#include <climits>
#include <zlib.h>

namespace halvane::sst_frame {

uint32_t crc32_ieee(const void* data, uint64_t len) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  const auto* p = static_cast<const Bytef*>(data);
  while (len > 0) {
    const uInt chunk = static_cast<uInt>(std::min<uint64_t>(len, UINT_MAX / 2));
    crc = ::crc32(crc, p, chunk);
    p += chunk;
    len -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

std::string assemble(const FrameHeader& h, std::string_view body) {
  const bool row = h.version == kRowVersion;
  std::string out;
  out.reserve((row ? kRowHeader : kPaxHeader) + body.size() + kTrailer);
  out.append(kMagic, sizeof kMagic);
  put_u32(out, h.version);
  put_u32(out, h.record_count);
  put_u64(out, h.min_ts_packed);
  put_u64(out, h.max_ts_packed);
  if (row) put_u64(out, h.uncompressed_len);
  put_u64(out, body.size());
  out.append(body);
  put_u32(out, crc32_ieee(body.data(), body.size()));
  out.append(kMagic, sizeof kMagic);
  return out;
}

}  // namespace halvane::sst_frame
