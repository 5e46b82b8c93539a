/*
 * Plain scalar loops that turn dot products into distances and check vectors for non-finite
 * values.
 */
#include "vector_hnsw/point.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvane {

float dot_product(std::span<const float> a, std::span<const float> b) {
  float dot = 0.0f;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) dot += a[i] * b[i];
  return dot;
}

float vector_point_distance(std::span<const float> a, std::span<const float> b) {
  constexpr float kFar = std::numeric_limits<float>::max();
  if (a.size() != b.size()) return kFar;
  const float dot = dot_product(a, b);
  // Tested before the clamp, which would let NaN through.
  if (std::isnan(dot)) return kFar;
  // Stays within [0, 2]: a dot of 0.25 gives 0.75, and 1.5 is clamped to give 0.
  return 1.0f - std::clamp(dot, -1.0f, 1.0f);
}

bool all_finite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace halvane
