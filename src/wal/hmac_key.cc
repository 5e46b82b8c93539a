/*
 * Turns hexadecimal key text into an HMAC-SHA256 state and uses it to tag and check data. Text
 * goes from parse through from_hex to from_bytes, which builds the Impl that copies of a key
 * share. That Impl is const once built, so tag duplicates its context, and verify recomputes the
 * tag through tag.
 */
#include "wal/hmac_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace halvane {

// The key bytes and an HMAC state keyed once; each tag works on a copy, so
// no state is shared between frames or threads.
struct WalHmacKey::Impl {
  std::vector<std::uint8_t> key;
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* keyed = nullptr;

  // A failed library call leaves keyed null instead of throwing; tag and verify then return false.
  explicit Impl(std::string_view bytes) : key(bytes.begin(), bytes.end()) {
    mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return;
    keyed = EVP_MAC_CTX_new(mac);
    if (keyed == nullptr) return;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(keyed, key.data(), key.size(), params) != 1) {
      EVP_MAC_CTX_free(keyed);
      keyed = nullptr;
    }
  }
  ~Impl() {
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_free(mac);
    // Wiped here because the vector frees its memory without clearing it.
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

namespace {

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Expected<WalHmacKey, std::string> WalHmacKey::from_hex(std::string_view text) {
  // An even length also keeps text[i + 1] below in range.
  if (text.size() % 2 != 0) return unexpected(std::string("invalid HMAC hex key: odd-length hex string"));
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(static_cast<unsigned char>(text[i]));
    int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (hi < 0 || lo < 0) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return unexpected(std::string("invalid HMAC hex key: invalid digit found in string"));
    }
    // The first digit is the high half: "4f" gives 4 and 15, so 64 + 15 = 79.
    bytes.push_back(static_cast<char>((hi << 4) | lo));
  }
  // Empty text has an even length and skips the loop, so it is caught here.
  if (bytes.empty()) return unexpected(std::string("HMAC key must not be empty"));
  WalHmacKey key = from_bytes(bytes);
  // The Impl holds its own copy by now.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

Result<std::optional<WalHmacKey>> WalHmacKey::parse(const std::optional<std::string>& text) {
  // Only absent text means no key; empty text goes on to from_hex and fails.
  if (!text) return std::optional<WalHmacKey>();
  auto key = from_hex(*text);
  if (!key) return unexpected(OrviError::internal("WAL HMAC key: " + key.error()));
  return std::optional<WalHmacKey>(std::move(*key));
}

std::optional<std::string> WalHmacKey::read_env() {
  const char* v = std::getenv(kEnvVar);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

WalHmacKey WalHmacKey::from_bytes(std::string_view bytes) {
  return WalHmacKey(std::make_shared<const Impl>(bytes));
}

std::size_t WalHmacKey::size() const { return impl_->key.size(); }

bool WalHmacKey::tag(std::string_view data, std::uint8_t out[kTagBytes]) const {
  if (impl_->keyed == nullptr) return false;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(impl_->keyed);
  if (ctx == nullptr) return false;
  std::size_t len = 0;
  // Short-circuiting stops at the first failed step, yet the duplicate is freed either way.
  bool ok = EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
            EVP_MAC_final(ctx, out, &len, kTagBytes) == 1 && len == kTagBytes;
  EVP_MAC_CTX_free(ctx);
  return ok;
}

// Reads kTagBytes bytes at expected, so the caller must supply that many; a tag that cannot be
// computed counts as a mismatch.
bool WalHmacKey::verify(std::string_view data, const std::uint8_t* expected) const {
  std::uint8_t actual[kTagBytes];
  if (!tag(data, actual)) return false;
  return CRYPTO_memcmp(actual, expected, kTagBytes) == 0;
}

}  // namespace halvane
