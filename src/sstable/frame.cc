/*
 * Writes and verifies the envelope around a table body. Writing goes header, body, trailer, either
 * through assemble() or piecewise with a body CRC carried along by crc32_ieee_extend. check_frame
 * reads the same layout back at fixed offsets, so any change to append_header or append_trailer
 * must be matched there.
 */
#include "sstable/frame.h"

#include <algorithm>
#include <array>
#include <climits>
#include <zlib.h>

namespace halvane::sst_frame {

uint32_t crc32_ieee(const void* data, uint64_t len) { return crc32_ieee_extend(0, data, len); }

uint32_t crc32_ieee_extend(uint32_t crc_so_far, const void* data, uint64_t len) {
  uLong crc = crc_so_far;
  const auto* p = static_cast<const Bytef*>(data);
  while (len > 0) {
    // zlib takes the length as a uInt, so longer input is fed in pieces with the CRC carried
    // between them; with a 32-bit uInt, 5 GiB takes three calls. Zero length skips the loop and
    // returns crc_so_far unchanged.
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
  // This optional field moves the body length from offset 32 to offset 40, which is why
  // check_frame picks its offset by version.
  if (h.version == kRowVersion) put_u64(out, h.uncompressed_len);
  put_u64(out, body_len);
}

void append_trailer(std::string& out, uint32_t body_crc) {
  put_u32(out, body_crc);
  out.append(kMagic, sizeof kMagic);
}

namespace {

std::array<uint8_t, 8> magic_at(std::string_view file, size_t pos) {
  std::array<uint8_t, 8> m{};
  for (size_t i = 0; i < 8; ++i) m[i] = static_cast<uint8_t>(file[pos + i]);
  return m;
}

bool is_magic(std::string_view file, size_t pos) {
  return file.compare(pos, 8, std::string_view(kMagic, 8)) == 0;
}

}  // namespace

SstResult<CheckedFrame> check_frame(std::string_view file) {
  const uint64_t size = file.size();
  // With 60 bytes present, the fixed-offset header reads below stay in range, the furthest ending
  // at byte 48, and size - 8 cannot wrap.
  if (size < kMinFileSize) return unexpected(SstError::unexpected_eof(size));
  if (!is_magic(file, 0)) return unexpected(SstError::invalid_magic(magic_at(file, 0)));

  const uint32_t version = get_u32(file.data() + 8);
  if (version != kRowVersion && version != kPaxVersion) {
    return unexpected(SstError::version_mismatch(kRowVersion, version));
  }
  const bool row = version == kRowVersion;
  const uint64_t header = row ? kRowHeader : kPaxHeader;
  const uint64_t body_len = get_u64(file.data() + (row ? 40 : 32));

  // The body length is not covered by the CRC: compare it with the file size
  // before anything is sized by it, without overflowing.
  if (body_len > UINT64_MAX - header - kTrailer || size < body_len + header + kTrailer) {
    // Reports where the body would have ended, saturated at the maximum: a 60-byte version 1 file
    // claiming a body of 100 bytes gives 148.
    const uint64_t end = body_len > UINT64_MAX - header ? UINT64_MAX : body_len + header;
    return unexpected(SstError::unexpected_eof(end));
  }
  if (!is_magic(file, size - 8)) return unexpected(SstError::invalid_magic(magic_at(file, size - 8)));
  // The body is a view into `file`, not a copy, so the returned frame must not outlive the
  // caller's buffer.
  const std::string_view body = file.substr(header, body_len);
  const uint32_t stored = get_u32(file.data() + size - kTrailer);
  const uint32_t computed = crc32_ieee(body.data(), body.size());
  if (stored != computed) return unexpected(SstError::checksum_mismatch(stored, computed));
  return CheckedFrame{version, get_u32(file.data() + 12), row ? get_u64(file.data() + 32) : 0,
                      body};
}

std::string assemble(const FrameHeader& h, std::string_view body) {
  const bool row = h.version == kRowVersion;
  std::string out;
  // Reserving the exact final size avoids regrowing the string, and copying a large body again,
  // while the parts are appended.
  out.reserve((row ? kRowHeader : kPaxHeader) + body.size() + kTrailer);
  append_header(out, h, body.size());
  out.append(body);
  append_trailer(out, crc32_ieee(body.data(), body.size()));
  return out;
}

}  // namespace halvane::sst_frame
