// Bloom filter over byte-string keys: "certainly absent" or "maybe present".
// Used for the event ids of a table file (kept in its summary and in the
// manifest) and for the engine's idempotency keys.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace halvane {

class BloomFilter {
 public:
  // Text of the error returned by from_bytes for a malformed byte form.
  static constexpr std::string_view kInvalidData = "invalid bloom filter data";
  static constexpr uint32_t kNumHashes = 7;
  // Bits of the engine's idempotency filter (with_capacity(1,000,000)).
  static constexpr uint64_t kIdempotencyBits = 10'000'000;

  // max(64, 10 * max(n, 1)) bits and 7 probes, all clear.
  static BloomFilter with_capacity(uint64_t n);

  // XXH3-64 of the key with seed 0 and with seed 42.
  static std::pair<uint64_t, uint64_t> hash_pair(const void* key, size_t len);
  static std::pair<uint64_t, uint64_t> hash_pair(std::string_view key) {
    return hash_pair(key.data(), key.size());
  }
  static std::pair<uint64_t, uint64_t> hash_pair(std::span<const uint8_t> key) {
    return hash_pair(key.data(), key.size());
  }

  void insert(std::string_view key) { insert_hashes(hash_pair(key)); }
  void insert(std::span<const uint8_t> key) { insert_hashes(hash_pair(key)); }
  bool may_contain(std::string_view key) const { return may_contain_hashes(hash_pair(key)); }
  bool may_contain(std::span<const uint8_t> key) const {
    return may_contain_hashes(hash_pair(key));
  }
  // The probe steps of insert / may_contain on a precomputed hash_pair, for
  // callers that fill a filter in bulk. A filter of zero bits (only possible
  // when read back from damaged bytes) ignores inserts and answers true.
  void insert_hashes(std::pair<uint64_t, uint64_t> h);
  bool may_contain_hashes(std::pair<uint64_t, uint64_t> h) const;

  // Byte form: num_bits (u64 LE), num_hashes (u32 LE), then the bit bytes.
  std::vector<uint8_t> to_bytes() const;
  // Reads the byte form; bytes after the bit array are ignored. Fails with
  // kInvalidData when the header or the bit array is incomplete.
  static Expected<BloomFilter, std::string> from_bytes(std::span<const uint8_t> bytes);

  uint64_t num_bits() const { return num_bits_; }
  uint32_t num_hashes() const { return num_hashes_; }
  // Bit j lives in byte j / 8 under the mask 1 << (j % 8).
  const std::vector<uint8_t>& bits() const { return bits_; }

  friend bool operator==(const BloomFilter&, const BloomFilter&) = default;

 private:
  BloomFilter(uint64_t num_bits, uint32_t num_hashes, std::vector<uint8_t> bits)
      : bits_(std::move(bits)), num_bits_(num_bits), num_hashes_(num_hashes) {}

  std::vector<uint8_t> bits_;
  uint64_t num_bits_ = 0;
  uint32_t num_hashes_ = 0;
};

}  // namespace halvane
