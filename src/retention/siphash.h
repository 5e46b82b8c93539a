// SipHash, the keyed 64-bit hash of Aumasson and Bernstein, with a choice of
// round counts. The revocation digest uses SipHash-1-3 with both keys zero.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace halvane {

// SipHash-c-d of `data` under the 128-bit key (k0, k1): `c` compression
// rounds per 8-byte block, `d` finalisation rounds, the message length mod
// 256 in the top byte of the last block.
std::uint64_t siphash(unsigned c_rounds, unsigned d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> data);

// SipHash-1-3.
inline std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0 = 0,
                               std::uint64_t k1 = 0) {
  return siphash(1, 3, k0, k1, data);
}

inline std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  return siphash13(std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                   k0, k1);
}

}  // namespace halvane
