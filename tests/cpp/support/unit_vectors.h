// Random unit vectors for the vector index tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace halvane::testing {

// A vector of `d` normal draws scaled to length 1.
inline std::vector<float> random_unit(std::mt19937& rng, size_t d) {
  std::normal_distribution<float> nd;
  std::vector<float> v(d);
  float s = 0;
  for (auto& x : v) {
    x = nd(rng);
    s += x * x;
  }
  s = std::sqrt(s);
  for (auto& x : v) x /= s;
  return v;
}

}  // namespace halvane::testing
