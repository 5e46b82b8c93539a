// VectorPoint: the point type of the HNSW graphs and the arithmetic shared by
// the exact scans.
#pragma once

#include <span>

namespace halvane {

// Dot product of two vectors of the same length, accumulated in float from
// the first element to the last.
float dot_product(std::span<const float> a, std::span<const float> b);

// Distance between two points: the largest finite float when their lengths
// differ, otherwise 1 - clamp(dot, -1, 1). A dot product that is not a number
// (possible only through overflow) counts as the largest distance.
float vector_point_distance(std::span<const float> a, std::span<const float> b);

// True when every element is finite (no NaN, no infinity).
bool all_finite(std::span<const float> v);

}  // namespace halvane
