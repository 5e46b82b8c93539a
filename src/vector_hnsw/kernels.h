// Dot-product kernels of the HNSW graphs, chosen once for the processor the
// engine runs on (SSE2 on any x86-64, AVX or AVX-512 where present).
//
// The batch kernel gives, for each of its vectors, exactly the float that the
// single kernel gives: the same products summed in the same order, only
// several sums in flight at once. So distances do not depend on whether a
// search measured them one by one or in batches. Thread-safe, no state.
#pragma once

#include <cstddef>

namespace halvane {

// Inner product of `a` and `b`, `n` floats each.
float graph_dot(const float* a, const float* b, size_t n);

// out[k] = graph_dot(a, b[k], n) for k = 0..3.
void graph_dot4(const float* a, const float* const b[4], size_t n, float out[4]);

}  // namespace halvane
