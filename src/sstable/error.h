// The error type of all table-file code (table files, manifest persistence,
// atomic replacement). The storage engine wraps it into its own error with a
// prefix naming the operation.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/result.h"

namespace halvane {

class SstError {
 public:
  enum class Kind : uint8_t {
    InvalidMagic,
    VersionMismatch,
    ChecksumMismatch,
    UnexpectedEof,
    Decompress,
    Compress,
    Json,
    Arrow,
    Io,
  };

  static SstError invalid_magic(const std::array<uint8_t, 8>& found);
  static SstError version_mismatch(uint32_t expected, uint32_t found);
  static SstError checksum_mismatch(uint32_t stored, uint32_t computed);
  static SstError unexpected_eof(uint64_t offset);
  static SstError decompress(std::string text);
  static SstError compress(std::string text);
  static SstError json(std::string text);
  static SstError arrow(std::string text);
  // An operating-system error, by errno.
  static SstError io(int errnum);
  // An I/O failure without an errno ("path has no parent", ...).
  static SstError io(std::string text);

  Kind kind() const { return kind_; }
  // Payload accessors; each is meaningful only for the kinds named.
  const std::array<uint8_t, 8>& magic() const { return magic_; }  // InvalidMagic
  uint32_t expected() const { return a_; }   // VersionMismatch; ChecksumMismatch: stored CRC
  uint32_t found() const { return b_; }      // VersionMismatch; ChecksumMismatch: computed CRC
  uint64_t offset() const { return offset_; }  // UnexpectedEof
  int errnum() const { return errnum_; }     // Io: 0 when the error has no errno
  const std::string& text() const { return text_; }  // Decompress .. Io: the inner text

  // The display text, for example "crc32 mismatch: expected 0000abcd, got 12345678".
  std::string message() const;

 private:
  explicit SstError(Kind k) : kind_(k) {}
  Kind kind_;
  std::array<uint8_t, 8> magic_{};
  uint32_t a_ = 0;
  uint32_t b_ = 0;
  uint64_t offset_ = 0;
  int errnum_ = 0;
  std::string text_;
};

template <class T>
using SstResult = Expected<T, SstError>;

}  // namespace halvane
