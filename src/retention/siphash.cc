/*
 * Computes SipHash by folding the input into four 64-bit words, one little-endian 8-byte block at
 * a time, then a final block holding the leftover bytes and length, and mixing and xoring the
 * words down to 64 bits.
 */
#include "retention/siphash.h"

#include <bit>

namespace halvane {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t m, unsigned c_rounds) {
    v3 ^= m;
    for (unsigned i = 0; i < c_rounds; ++i) round();
    v0 ^= m;
  }
};

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::uint64_t siphash(unsigned c_rounds, unsigned d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> data) {
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  const std::size_t n = data.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le64(data.data() + i), c_rounds);

  // With n = 11, whole is 8: bytes 8 to 10 fill the low three bytes and 11 goes in the top byte.
  // An empty tail still leaves this length block to absorb.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
  for (std::size_t i = 0; i < n % 8; ++i) {
    last |= static_cast<std::uint64_t>(data[whole + i]) << (8 * i);
  }
  s.absorb(last, c_rounds);

  s.v2 ^= 0xFF;
  for (unsigned i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace halvane
