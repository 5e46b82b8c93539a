#include "embedding/bert_kernels.h"

// GCC 12 flags its own AVX-512 reduction intrinsics as reading an
// uninitialised value (they start from _mm512_undefined).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvane {

namespace {

// Below this, exp underflows in single precision; such weights are 0.
constexpr float kExpMin = -87.0f;
constexpr float kExpMax = 88.0f;

// erf(z) ≈ 1 − t·(a1 + t·(a2 + t·(a3 + t·(a4 + t·a5))))·exp(−z²), t = 1/(1 + p·z),
// z ≥ 0: the classic five-term rational approximation (absolute error below
// 1.5e-7), accurate enough for single precision.
constexpr float kErfP = 0.3275911f;
constexpr float kErfA1 = 0.254829592f;
constexpr float kErfA2 = -0.284496736f;
constexpr float kErfA3 = 1.421413741f;
constexpr float kErfA4 = -1.453152027f;
constexpr float kErfA5 = 1.061405429f;
constexpr float kSqrtHalf = 0.70710678118654752f;

void softmax_rows_portable(float* s, std::size_t rows, std::size_t n, std::size_t stride, const float* bias) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = s + r * stride;
    float mx = std::numeric_limits<float>::lowest();
    for (std::size_t j = 0; j < n; ++j) {
      row[j] += bias[j];
      mx = std::max(mx, row[j]);
    }
    float sum = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
      const float d = row[j] - mx;
      row[j] = d < kExpMin ? 0.0f : std::exp(d);
      sum += row[j];
    }
    const float inv = 1.0f / sum;
    for (std::size_t j = 0; j < n; ++j) row[j] *= inv;
  }
}

void gelu_erf_portable(float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * kSqrtHalf));
}

#define HV_AVX512 __attribute__((target("avx512f,avx512dq,fma")))

// exp(x) for x ≤ kExpMax; 0 below kExpMin. x = k·ln2 + r with |r| ≤ ln2/2,
// exp(r) by its Taylor series to r⁷/7!, scaled by 2^k.
HV_AVX512 inline __m512 exp512(__m512 x) {
  const __mmask16 live = _mm512_cmp_ps_mask(x, _mm512_set1_ps(kExpMin), _CMP_GE_OQ);
  x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(kExpMin)), _mm512_set1_ps(kExpMax));
  const __m512 k = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(k, _mm512_set1_ps(0.693145751953125f), x);
  r = _mm512_fnmadd_ps(k, _mm512_set1_ps(1.428606765330187045e-06f), r);
  __m512 p = _mm512_set1_ps(1.0f / 5040.0f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 720.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  return _mm512_maskz_mov_ps(live, _mm512_scalef_ps(p, k));
}

HV_AVX512 void softmax_rows_avx512(float* s, std::size_t rows, std::size_t n, std::size_t stride,
                                   const float* bias) {
  const std::size_t full = n / 16 * 16;
  const __mmask16 tail = static_cast<__mmask16>((1u << (n - full)) - 1u);
  const __m512 lowest = _mm512_set1_ps(std::numeric_limits<float>::lowest());
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = s + r * stride;
    __m512 mx = lowest;
    for (std::size_t j = 0; j < full; j += 16) {
      const __m512 v = _mm512_add_ps(_mm512_loadu_ps(row + j), _mm512_loadu_ps(bias + j));
      _mm512_storeu_ps(row + j, v);
      mx = _mm512_max_ps(mx, v);
    }
    if (tail) {
      const __m512 v = _mm512_add_ps(_mm512_maskz_loadu_ps(tail, row + full), _mm512_maskz_loadu_ps(tail, bias + full));
      _mm512_mask_storeu_ps(row + full, tail, v);
      mx = _mm512_mask_max_ps(mx, tail, mx, v);
    }
    const __m512 m = _mm512_set1_ps(_mm512_reduce_max_ps(mx));
    __m512 sum = _mm512_setzero_ps();
    for (std::size_t j = 0; j < full; j += 16) {
      const __m512 e = exp512(_mm512_sub_ps(_mm512_loadu_ps(row + j), m));
      _mm512_storeu_ps(row + j, e);
      sum = _mm512_add_ps(sum, e);
    }
    if (tail) {
      const __m512 e = _mm512_maskz_mov_ps(tail, exp512(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, row + full), m)));
      _mm512_mask_storeu_ps(row + full, tail, e);
      sum = _mm512_add_ps(sum, e);
    }
    const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(sum));
    for (std::size_t j = 0; j < full; j += 16) _mm512_storeu_ps(row + j, _mm512_mul_ps(_mm512_loadu_ps(row + j), inv));
    if (tail) _mm512_mask_storeu_ps(row + full, tail, _mm512_mul_ps(_mm512_maskz_loadu_ps(tail, row + full), inv));
  }
}

// ½·x·(1 + erf(x/√2)). With q = t·poly(t)·exp(−z²) for z = |x|/√2:
// 1 + erf(z) = 2 − q for x ≥ 0 and q for x < 0, with no cancellation.
HV_AVX512 inline __m512 gelu512(__m512 x) {
  const __m512 z = _mm512_mul_ps(_mm512_abs_ps(x), _mm512_set1_ps(kSqrtHalf));
  const __m512 t = _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_fmadd_ps(z, _mm512_set1_ps(kErfP), _mm512_set1_ps(1.0f)));
  __m512 p = _mm512_set1_ps(kErfA5);
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(kErfA4));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(kErfA3));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(kErfA2));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(kErfA1));
  p = _mm512_mul_ps(p, t);
  const __m512 q = _mm512_mul_ps(p, exp512(_mm512_mul_ps(_mm512_sub_ps(_mm512_setzero_ps(), z), z)));
  const __mmask16 neg = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_LT_OQ);
  const __m512 one_plus_erf = _mm512_mask_mov_ps(_mm512_sub_ps(_mm512_set1_ps(2.0f), q), neg, q);
  return _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), x), one_plus_erf);
}

HV_AVX512 void gelu_erf_avx512(float* x, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(x + i, gelu512(_mm512_loadu_ps(x + i)));
  if (i < n) {
    const __mmask16 tail = static_cast<__mmask16>((1u << (n - i)) - 1u);
    _mm512_mask_storeu_ps(x + i, tail, gelu512(_mm512_maskz_loadu_ps(tail, x + i)));
  }
}

// Up to R rows of x against the weight rows c0 .. c1, two weight rows at a
// time: 2·R accumulators, each weight vector loaded once per tile.
template <int R>
HV_AVX512 void dot_tile(const float* x, std::size_t in, const float* w, std::size_t c0, std::size_t c1, float* y,
                        std::size_t ldy) {
  std::size_t c = c0;
  for (; c + 2 <= c1; c += 2) {
    const float* w0 = w + c * in;
    const float* w1 = w0 + in;
    __m512 a0[R], a1[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) a0[r] = a1[r] = _mm512_setzero_ps();
    // The pair of weight rows after next is fetched while this one is used:
    // for a short text the weights, not the arithmetic, set the pace.
    const float* next = c + 6 <= c1 ? w0 + 4 * in : w0;
    for (std::size_t i = 0; i < in; i += 16) {
      _mm_prefetch(reinterpret_cast<const char*>(next + i), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(next + in + i), _MM_HINT_T0);
      const __m512 u = _mm512_loadu_ps(w0 + i);
      const __m512 v = _mm512_loadu_ps(w1 + i);
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const __m512 xv = _mm512_loadu_ps(x + r * in + i);
        a0[r] = _mm512_fmadd_ps(xv, u, a0[r]);
        a1[r] = _mm512_fmadd_ps(xv, v, a1[r]);
      }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      y[r * ldy + c] += _mm512_reduce_add_ps(a0[r]);
      y[r * ldy + c + 1] += _mm512_reduce_add_ps(a1[r]);
    }
  }
  if (c < c1) {
    const float* w0 = w + c * in;
    __m512 a0[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) a0[r] = _mm512_setzero_ps();
    for (std::size_t i = 0; i < in; i += 16) {
      const __m512 u = _mm512_loadu_ps(w0 + i);
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) a0[r] = _mm512_fmadd_ps(_mm512_loadu_ps(x + r * in + i), u, a0[r]);
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) y[r * ldy + c] += _mm512_reduce_add_ps(a0[r]);
  }
}

constexpr std::size_t kTileRows = 12;

void dot_rows_avx512(const float* x, std::size_t n, std::size_t in, const float* w, std::size_t c0,
                     std::size_t c1, float* y, std::size_t ldy) {
  using Tile = void (*)(const float*, std::size_t, const float*, std::size_t, std::size_t, float*, std::size_t);
  static constexpr Tile kTiles[kTileRows + 1] = {nullptr,       dot_tile<1>,  dot_tile<2>, dot_tile<3>, dot_tile<4>,
                                                 dot_tile<5>,   dot_tile<6>,  dot_tile<7>, dot_tile<8>, dot_tile<9>,
                                                 dot_tile<10>, dot_tile<11>, dot_tile<12>};
  // Weight rows in blocks that stay in the core's cache while every row
  // tile of x passes over them.
  constexpr std::size_t kColBlock = 64;
  for (std::size_t cb = c0; cb < c1; cb += kColBlock) {
    const std::size_t ce = std::min(c1, cb + kColBlock);
    for (std::size_t r = 0; r < n; r += kTileRows) {
      const std::size_t rows = std::min(kTileRows, n - r);
      kTiles[rows](x + r * in, in, w, cb, ce, y + r * ldy, ldy);
    }
  }
}

#undef HV_AVX512

bool detect_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
}

const bool kHaveAvx512 = detect_avx512();

}  // namespace

bool bert_kernels_vectorised() { return kHaveAvx512; }

bool dot_rows(const float* x, std::size_t n, std::size_t in, const float* w, std::size_t c0, std::size_t c1,
              float* y, std::size_t ldy) {
  if (!kHaveAvx512 || in % 16 != 0 || n > kDotMaxRows) return false;
  dot_rows_avx512(x, n, in, w, c0, c1, y, ldy);
  return true;
}

void softmax_rows(float* s, std::size_t rows, std::size_t n, std::size_t stride, const float* bias) {
  if (kHaveAvx512) {
    softmax_rows_avx512(s, rows, n, stride, bias);
  } else {
    softmax_rows_portable(s, rows, n, stride, bias);
  }
}

void gelu_erf(float* x, std::size_t n) {
  if (kHaveAvx512) {
    gelu_erf_avx512(x, n);
  } else {
    gelu_erf_portable(x, n);
  }
}

}  // namespace halvane
