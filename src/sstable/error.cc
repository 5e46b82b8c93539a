/*
 * Builds table-file errors through one factory per kind and turns them into display text. Each
 * factory fills only the fields its kind uses and leaves the rest at their defaults; message()
 * then switches on the kind to pick the matching fields, so a new kind needs both a factory and a
 * case there.
 */
#include "sstable/error.h"

#include <cstdio>
#include <utility>

#include "core/error.h"

namespace halvane {

SstError SstError::invalid_magic(const std::array<uint8_t, 8>& found) {
  SstError e(Kind::InvalidMagic);
  e.magic_ = found;
  return e;
}

SstError SstError::version_mismatch(uint32_t expected, uint32_t found) {
  SstError e(Kind::VersionMismatch);
  e.a_ = expected;
  e.b_ = found;
  return e;
}

// Shares a_ and b_ with version_mismatch, so only the kind tells which meaning the two numbers
// have.
SstError SstError::checksum_mismatch(uint32_t stored, uint32_t computed) {
  SstError e(Kind::ChecksumMismatch);
  e.a_ = stored;
  e.b_ = computed;
  return e;
}

SstError SstError::unexpected_eof(uint64_t offset) {
  SstError e(Kind::UnexpectedEof);
  e.offset_ = offset;
  return e;
}

#define HV_SST_TEXT_ERROR(fn, kind)         \
  SstError SstError::fn(std::string text) { \
    SstError e(Kind::kind);                 \
    e.text_ = std::move(text);              \
    return e;                               \
  }
HV_SST_TEXT_ERROR(decompress, Decompress)
HV_SST_TEXT_ERROR(compress, Compress)
HV_SST_TEXT_ERROR(json, Json)
HV_SST_TEXT_ERROR(arrow, Arrow)
#undef HV_SST_TEXT_ERROR

SstError SstError::io(int errnum) {
  // The system's text is fetched here, so message() treats both forms of Io error alike.
  SstError e(Kind::Io);
  e.errnum_ = errnum;
  e.text_ = os_error_text(errnum);
  return e;
}

SstError SstError::io(std::string text) {
  SstError e(Kind::Io);
  e.text_ = std::move(text);
  return e;
}

std::string SstError::message() const {
  switch (kind_) {
    case Kind::InvalidMagic: {
      std::string s = "invalid magic: expected ORVISST1, got [";
      for (size_t i = 0; i < magic_.size(); ++i) {
        if (i) s += ", ";
        // Each byte is printed as a decimal number, so unprintable bytes stay legible: an 'O'
        // shows as 79.
        s += std::to_string(magic_[i]);
      }
      s += ']';
      return s;
    }
    case Kind::VersionMismatch:
      return "version mismatch: expected " + std::to_string(a_) + ", got " + std::to_string(b_);
    case Kind::ChecksumMismatch: {
      char buf[64];
      // The longest result is 47 characters plus the terminator, which fits the 64-byte buffer.
      std::snprintf(buf, sizeof buf, "crc32 mismatch: expected %08x, got %08x", a_, b_);
      return buf;
    }
    case Kind::UnexpectedEof:
      return "unexpected EOF reading SSTable at byte " + std::to_string(offset_);
    case Kind::Decompress:
      return "lz4 decompression failed: " + text_;
    case Kind::Compress:
      return "lz4 compression failed: " + text_;
    case Kind::Json:
      return "json encode/decode failed: " + text_;
    case Kind::Arrow:
      return "arrow columnar encode/decode failed: " + text_;
    case Kind::Io:
      return "io error: " + text_;
  }
  // Reached only if kind_ holds no listed value; leaving out a default case lets compilers warn
  // about an unhandled kind.
  return {};
}

}  // namespace halvane
