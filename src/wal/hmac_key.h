// The optional key of the write-ahead log: frames written under a key carry
// an HMAC-SHA256 tag over their length, JSON text and CRC. The key comes from
// ORVI_WAL_HMAC_KEY as hexadecimal text; its bytes are never shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace halvane {

class WalHmacKey {
 public:
  static constexpr std::size_t kTagBytes = 32;
  static constexpr const char* kEnvVar = "ORVI_WAL_HMAC_KEY";

  // Decodes hexadecimal key text (an even number of the digits 0-9, a-f,
  // A-F, nothing else). Failures: "invalid HMAC hex key: odd-length hex
  // string", "invalid HMAC hex key: invalid digit found in string",
  // "HMAC key must not be empty".
  static Expected<WalHmacKey, std::string> from_hex(std::string_view text);

  // The configured key text to the log key: absent text means no key; a
  // failure of from_hex becomes Internal "WAL HMAC key: <reason>". The text
  // may hold any bytes (an environment value that is not valid UTF-8 fails
  // as a non-hexadecimal digit rather than silently disabling tags).
  static Result<std::optional<WalHmacKey>> parse(const std::optional<std::string>& text);

  // The raw value of ORVI_WAL_HMAC_KEY, unchanged, or nothing when unset.
  static std::optional<std::string> read_env();

  // A key of raw bytes (at least one).
  static WalHmacKey from_bytes(std::string_view bytes);

  std::size_t size() const;

  // The 32-byte HMAC-SHA256 tag of `data`. False only when the crypto
  // library fails (out of memory).
  bool tag(std::string_view data, std::uint8_t out[kTagBytes]) const;
  // Constant-time comparison of the tag of `data` with `expected`.
  bool verify(std::string_view data, const std::uint8_t* expected) const;

 private:
  struct Impl;
  explicit WalHmacKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace halvane
