/*
 * Sizes, fills, queries and serialises a bit array addressed by two hashes of a key. One hash is
 * the start and the other the step of a walk over bit positions; insert_hashes and
 * may_contain_hashes must take the same walk, or inserted keys could be reported absent. The byte
 * form carries the bit and probe counts because the walk depends on both.
 */
#include "sstable/bloom.h"

#include <algorithm>
#include <xxhash.h>

namespace halvane {

namespace {

// ceil(bits / 8) without overflowing for bit counts near 2^64.
uint64_t byte_len(uint64_t num_bits) { return num_bits / 8 + (num_bits % 8 != 0 ? 1 : 0); }

void put_le(std::vector<uint8_t>& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_le(const uint8_t* p, int width) {
  uint64_t v = 0;
  // The cast comes before the shift because a promoted int cannot be shifted by 32 or more.
  for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

BloomFilter BloomFilter::with_capacity(uint64_t n) {
  const uint64_t keys = std::max<uint64_t>(n, 1);
  // 10 bits per key; saturate instead of wrapping for absurd capacities.
  const uint64_t wanted = keys > UINT64_MAX / 10 ? UINT64_MAX : keys * 10;
  // Seven keys give 70 bits in 9 bytes; six or fewer are raised to 64 bits.
  const uint64_t num_bits = std::max<uint64_t>(64, wanted);
  return BloomFilter(num_bits, kNumHashes, std::vector<uint8_t>(byte_len(num_bits), 0));
}

// A filter read back by from_bytes is only usable with the seeds it was filled with, so changing
// them invalidates stored filters.
std::pair<uint64_t, uint64_t> BloomFilter::hash_pair(const void* key, size_t len) {
  return {XXH3_64bits_withSeed(key, len, 0), XXH3_64bits_withSeed(key, len, 42)};
}

void BloomFilter::insert_hashes(std::pair<uint64_t, uint64_t> h) {
  if (num_bits_ == 0) return;
  uint64_t pos = h.first;
  for (uint32_t i = 0; i < num_hashes_; ++i) {
    // With 64 bits and the pair (70, 5) the walk visits bits 6, 11, 16 and so on; bit 11 is mask 8
    // in byte 1. The sum itself wraps at 2^64 before the modulo.
    const uint64_t j = pos % num_bits_;
    bits_[j / 8] |= static_cast<uint8_t>(1u << (j % 8));
    pos += h.second;
  }
}

bool BloomFilter::may_contain_hashes(std::pair<uint64_t, uint64_t> h) const {
  if (num_bits_ == 0) return true;
  uint64_t pos = h.first;
  for (uint32_t i = 0; i < num_hashes_; ++i) {
    const uint64_t j = pos % num_bits_;
    // One clear bit proves absence, since an insert sets every bit on its walk.
    if ((bits_[j / 8] & (1u << (j % 8))) == 0) return false;
    pos += h.second;
  }
  return true;
}

std::vector<uint8_t> BloomFilter::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(12 + bits_.size());
  put_le(out, num_bits_, 8);
  put_le(out, num_hashes_, 4);
  out.insert(out.end(), bits_.begin(), bits_.end());
  return out;
}

Expected<BloomFilter, std::string> BloomFilter::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 12) return unexpected(std::string(kInvalidData));
  const uint64_t num_bits = get_le(bytes.data(), 8);
  const uint32_t num_hashes = static_cast<uint32_t>(get_le(bytes.data() + 8, 4));
  const uint64_t len = byte_len(num_bits);
  // Compared as "len > available" so that a huge bit count cannot wrap.
  if (len > bytes.size() - 12) return unexpected(std::string(kInvalidData));
  std::vector<uint8_t> bits(bytes.begin() + 12, bytes.begin() + 12 + static_cast<ptrdiff_t>(len));
  return BloomFilter(num_bits, num_hashes, std::move(bits));
}

}  // namespace halvane
