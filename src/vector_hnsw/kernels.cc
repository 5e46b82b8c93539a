#include "vector_hnsw/kernels.h"

#include <immintrin.h>

namespace halvane {
namespace {

// The tail past the last full block of 16, added one product at a time.
float add_tail(float sum, const float* a, const float* b, size_t from, size_t n) {
  for (size_t i = from; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Inner product on 4-float lanes (SSE2, present on every x86-64).
float dot_sse(const float* a, const float* b, size_t n) {
  __m128 s0 = _mm_setzero_ps();
  __m128 s1 = _mm_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
    s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4)));
  }
  __m128 h = _mm_add_ps(s0, s1);
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
  return add_tail(_mm_cvtss_f32(h), a, b, i, n);
}

void dot4_sse(const float* a, const float* const b[4], size_t n, float out[4]) {
  for (int k = 0; k < 4; ++k) out[k] = dot_sse(a, b[k], n);
}

// 8 lanes summed down to one, as every AVX-and-up kernel ends.
__attribute__((target("avx"))) float reduce8(__m256 s) {
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
  return _mm_cvtss_f32(h);
}

// Blocks of 16 floats: elements 0-7 of every block summed in lanes s0, 8-15
// in s1, then s0 + s1. Multiplies and adds stay separate instructions.
__attribute__((target("avx"))) float dot_avx(const float* a, const float* b, size_t n) {
  __m256 s0 = _mm256_setzero_ps();
  __m256 s1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
  }
  return add_tail(reduce8(_mm256_add_ps(s0, s1)), a, b, i, n);
}

__attribute__((target("avx"))) void dot4_avx(const float* a, const float* const b[4], size_t n,
                                             float out[4]) {
  __m256 lo[4], hi[4];
  for (int k = 0; k < 4; ++k) lo[k] = hi[k] = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 x0 = _mm256_loadu_ps(a + i);
    const __m256 x1 = _mm256_loadu_ps(a + i + 8);
    for (int k = 0; k < 4; ++k) {
      lo[k] = _mm256_add_ps(lo[k], _mm256_mul_ps(x0, _mm256_loadu_ps(b[k] + i)));
      hi[k] = _mm256_add_ps(hi[k], _mm256_mul_ps(x1, _mm256_loadu_ps(b[k] + i + 8)));
    }
  }
  for (int k = 0; k < 4; ++k) out[k] = add_tail(reduce8(_mm256_add_ps(lo[k], hi[k])), a, b[k], i, n);
}

// One 16-lane sum per vector: its lanes 0-7 and 8-15 are the AVX kernel's s0
// and s1, and its halves added are s0 + s1, so the result is the same float.
__attribute__((target("avx512f"))) __m256 halves_added(__m512 s) {
  const __m256 lo = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, _mm512_castps_pd(s), 0));
  const __m256 hi = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, _mm512_castps_pd(s), 1));
  return _mm256_add_ps(lo, hi);
}

__attribute__((target("avx512f"))) void dot4_avx512(const float* a, const float* const b[4], size_t n,
                                                    float out[4]) {
  __m512 s0 = _mm512_setzero_ps();
  __m512 s1 = _mm512_setzero_ps();
  __m512 s2 = _mm512_setzero_ps();
  __m512 s3 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 x = _mm512_loadu_ps(a + i);
    s0 = _mm512_add_ps(s0, _mm512_mul_ps(x, _mm512_loadu_ps(b[0] + i)));
    s1 = _mm512_add_ps(s1, _mm512_mul_ps(x, _mm512_loadu_ps(b[1] + i)));
    s2 = _mm512_add_ps(s2, _mm512_mul_ps(x, _mm512_loadu_ps(b[2] + i)));
    s3 = _mm512_add_ps(s3, _mm512_mul_ps(x, _mm512_loadu_ps(b[3] + i)));
  }
  out[0] = add_tail(reduce8(halves_added(s0)), a, b[0], i, n);
  out[1] = add_tail(reduce8(halves_added(s1)), a, b[1], i, n);
  out[2] = add_tail(reduce8(halves_added(s2)), a, b[2], i, n);
  out[3] = add_tail(reduce8(halves_added(s3)), a, b[3], i, n);
}

using Dot = float (*)(const float*, const float*, size_t);
using Dot4 = void (*)(const float*, const float* const[4], size_t, float[4]);

struct Kernels {
  Dot dot;
  Dot4 dot4;
};

const Kernels& kernels() {
  static const Kernels k = [] {
    if (__builtin_cpu_supports("avx512f")) return Kernels{&dot_avx, &dot4_avx512};
    if (__builtin_cpu_supports("avx")) return Kernels{&dot_avx, &dot4_avx};
    return Kernels{&dot_sse, &dot4_sse};
  }();
  return k;
}

}  // namespace

float graph_dot(const float* a, const float* b, size_t n) { return kernels().dot(a, b, n); }

void graph_dot4(const float* a, const float* const b[4], size_t n, float out[4]) {
  kernels().dot4(a, b, n, out);
}

}  // namespace halvane
