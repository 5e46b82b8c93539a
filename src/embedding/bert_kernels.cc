/*
 * Computes softmax, the erf GELU, layer normalisation and the attention of one head, in AVX-512
 * and AVX2 bodies, with a portable body for all but attention. The functions after the unnamed
 * namespace lower the requested level to what the CPU runs and then pick a body. Attention
 * transposes the keys into the caller's scratch, scores a block of queries against them, runs the
 * softmax over those scores and mixes the value rows into ctx. No state is kept between calls, but
 * scratch is overwritten, so concurrent calls each need their own.
 */
#include "embedding/bert_kernels.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "embedding/bert_simd.h"

namespace halvane {

namespace {

using simd::exp256;
using simd::exp512;
using simd::gelu256;
using simd::gelu512;
using simd::kExpMin;
using simd::kSqrtHalf;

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
      // Subtracting the row's maximum leaves every exponent at or below 0, so for finite scores
      // exp cannot overflow and the sum is at least 1. Scores 1000 and 999 become 1 and 0.368,
      // which divided by 1.368 give 0.731 and 0.269.
      const float d = row[j] - mx;
      // A score further below the maximum than kExpMin gets a weight of exactly 0, so a key pushed
      // down by a large negative bias adds nothing to the sum.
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

HV_AVX512 void softmax_rows_avx512(float* s, std::size_t rows, std::size_t n, std::size_t stride,
                                   const float* bias) {
  const std::size_t full = n / 16 * 16;
  // One bit for each value after the last full vector: n = 20 gives full = 16 and the mask 0b1111.
  // When n is a multiple of 16 the mask is 0 and the tail steps are skipped.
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
      // The masked loads do not touch memory past n and put 0 in the lanes that are off.
      const __m512 v = _mm512_add_ps(_mm512_maskz_loadu_ps(tail, row + full), _mm512_maskz_loadu_ps(tail, bias + full));
      _mm512_mask_storeu_ps(row + full, tail, v);
      // Lanes past n hold 0 and must stay out of the maximum. If every score were -200, a stray 0
      // would win, all the exponentials would vanish and the division would be by 0.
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
      // Lanes past n now hold exp(0 - m), which would inflate the sum, so they are cleared before
      // the add.
      const __m512 e = _mm512_maskz_mov_ps(tail, exp512(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, row + full), m)));
      _mm512_mask_storeu_ps(row + full, tail, e);
      sum = _mm512_add_ps(sum, e);
    }
    const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(sum));
    for (std::size_t j = 0; j < full; j += 16) _mm512_storeu_ps(row + j, _mm512_mul_ps(_mm512_loadu_ps(row + j), inv));
    if (tail) _mm512_mask_storeu_ps(row + full, tail, _mm512_mul_ps(_mm512_maskz_loadu_ps(tail, row + full), inv));
  }
}

HV_AVX512 void gelu_erf_avx512(float* x, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(x + i, gelu512(_mm512_loadu_ps(x + i)));
  if (i < n) {
    // Between 1 and 15 values remain here: n = 35 stops the loop at i = 32 and gives the mask
    // 0b111. The masked store leaves the memory after x[n - 1] as it was.
    const __mmask16 tail = static_cast<__mmask16>((1u << (n - i)) - 1u);
    _mm512_mask_storeu_ps(x + i, tail, gelu512(_mm512_maskz_loadu_ps(tail, x + i)));
  }
}

// Centres each row, scales it to unit variance, then applies the gain g and the offset b per
// column. The row {1, 3} has mean 2, deviations -1 and 1 and variance 1, so with a negligible eps
// it becomes -g[0] + b[0] and g[1] + b[1]. dst may be the same pointer as src, because the mean is
// finished before the first write and later steps read the deviations from out.
void layer_norm_portable(const float* src, float* dst, std::size_t n, std::size_t h, const float* g, const float* b,
                         float eps) {
  for (std::size_t r = 0; r < n; ++r) {
    const float* in = src + r * h;
    float* out = dst + r * h;
    float sum = 0.0f;
    for (std::size_t j = 0; j < h; ++j) sum += in[j];
    const float mean = sum / static_cast<float>(h);
    float sq = 0.0f;
    for (std::size_t j = 0; j < h; ++j) {
      out[j] = in[j] - mean;
      sq += out[j] * out[j];
    }
    // A positive eps inside the root keeps the factor finite for a row of equal values; its
    // deviations are 0, so the output is just b.
    const float inv = 1.0f / std::sqrt(sq / static_cast<float>(h) + eps);
    for (std::size_t j = 0; j < h; ++j) out[j] = out[j] * inv * g[j] + b[j];
  }
}

// h a multiple of 16.
HV_AVX512 void layer_norm_avx512(const float* src, float* dst, std::size_t n, std::size_t h, const float* g,
                                 const float* b, float eps) {
  for (std::size_t r = 0; r < n; ++r) {
    const float* in = src + r * h;
    float* out = dst + r * h;
    // Two running sums let consecutive additions overlap instead of each waiting for the one
    // before. The values are added in another order than in the portable body, so the last bits of
    // the results can differ.
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
    std::size_t j = 0;
    for (; j + 32 <= h; j += 32) {
      s0 = _mm512_add_ps(s0, _mm512_loadu_ps(in + j));
      s1 = _mm512_add_ps(s1, _mm512_loadu_ps(in + j + 16));
    }
    // As h is a multiple of 16, the loop leaves either nothing or exactly one vector: h = 48 stops
    // at j = 32 with 16 values to go.
    if (j < h) s0 = _mm512_add_ps(s0, _mm512_loadu_ps(in + j));
    const __m512 mean = _mm512_set1_ps(_mm512_reduce_add_ps(_mm512_add_ps(s0, s1)) / static_cast<float>(h));
    __m512 q0 = _mm512_setzero_ps(), q1 = _mm512_setzero_ps();
    for (j = 0; j + 32 <= h; j += 32) {
      const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(in + j), mean);
      const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(in + j + 16), mean);
      q0 = _mm512_fmadd_ps(d0, d0, q0);
      q1 = _mm512_fmadd_ps(d1, d1, q1);
    }
    if (j < h) {
      const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(in + j), mean);
      q0 = _mm512_fmadd_ps(d0, d0, q0);
    }
    const float var = _mm512_reduce_add_ps(_mm512_add_ps(q0, q1)) / static_cast<float>(h);
    const __m512 inv = _mm512_set1_ps(1.0f / std::sqrt(var + eps));
    // The deviations are computed again from src, not kept from the variance pass. Each step loads
    // its 16 inputs before storing to the same columns, so dst may equal src, but a dst shifted by
    // part of a row would overwrite inputs still to be read.
    for (j = 0; j < h; j += 16) {
      const __m512 d = _mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(in + j), mean), inv);
      _mm512_storeu_ps(out + j, _mm512_fmadd_ps(d, _mm512_loadu_ps(g + j), _mm512_loadu_ps(b + j)));
    }
  }
}

HV_AVX2 void softmax_rows_avx2(float* s, std::size_t rows, std::size_t n, std::size_t stride, const float* bias) {
  const std::size_t full = n / 8 * 8;
  const __m256i tail = simd::tail_mask256(n - full);
  // The AVX2 mask is a whole vector rather than an integer that can be tested, so a separate flag
  // says whether there is a tail.
  const bool has_tail = full < n;
  const __m256 lowest = _mm256_set1_ps(std::numeric_limits<float>::lowest());
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = s + r * stride;
    __m256 mx = lowest;
    for (std::size_t j = 0; j < full; j += 8) {
      const __m256 v = _mm256_add_ps(_mm256_loadu_ps(row + j), _mm256_loadu_ps(bias + j));
      _mm256_storeu_ps(row + j, v);
      mx = _mm256_max_ps(mx, v);
    }
    if (has_tail) {
      const __m256 v = _mm256_add_ps(_mm256_maskload_ps(row + full, tail), _mm256_maskload_ps(bias + full, tail));
      _mm256_maskstore_ps(row + full, tail, v);
      // The masked loads put 0 in the lanes past n; the blend replaces it with the lowest float so
      // that it cannot become the maximum of a row of negative scores.
      mx = _mm256_max_ps(mx, _mm256_blendv_ps(lowest, v, _mm256_castsi256_ps(tail)));
    }
    const __m256 m = _mm256_set1_ps(simd::hmax256(mx));
    __m256 sum = _mm256_setzero_ps();
    for (std::size_t j = 0; j < full; j += 8) {
      const __m256 e = exp256(_mm256_sub_ps(_mm256_loadu_ps(row + j), m));
      _mm256_storeu_ps(row + j, e);
      sum = _mm256_add_ps(sum, e);
    }
    if (has_tail) {
      // ANDing with the mask clears the exponentials of the lanes past n, which would otherwise be
      // counted in the sum.
      const __m256 e = _mm256_and_ps(_mm256_castsi256_ps(tail),
                                     exp256(_mm256_sub_ps(_mm256_maskload_ps(row + full, tail), m)));
      _mm256_maskstore_ps(row + full, tail, e);
      sum = _mm256_add_ps(sum, e);
    }
    const __m256 inv = _mm256_set1_ps(1.0f / simd::hsum256(sum));
    for (std::size_t j = 0; j < full; j += 8) _mm256_storeu_ps(row + j, _mm256_mul_ps(_mm256_loadu_ps(row + j), inv));
    if (has_tail) _mm256_maskstore_ps(row + full, tail, _mm256_mul_ps(_mm256_maskload_ps(row + full, tail), inv));
  }
}

HV_AVX2 void gelu_erf_avx2(float* x, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, gelu256(_mm256_loadu_ps(x + i)));
  if (i < n) {
    const __m256i tail = simd::tail_mask256(n - i);
    _mm256_maskstore_ps(x + i, tail, gelu256(_mm256_maskload_ps(x + i, tail)));
  }
}

// h a multiple of 8.
HV_AVX2 void layer_norm_avx2(const float* src, float* dst, std::size_t n, std::size_t h, const float* g,
                             const float* b, float eps) {
  for (std::size_t r = 0; r < n; ++r) {
    const float* in = src + r * h;
    float* out = dst + r * h;
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    std::size_t j = 0;
    for (; j + 16 <= h; j += 16) {
      s0 = _mm256_add_ps(s0, _mm256_loadu_ps(in + j));
      s1 = _mm256_add_ps(s1, _mm256_loadu_ps(in + j + 8));
    }
    // With h a multiple of 8 at most one vector is left: h = 24 stops the loop at j = 16.
    if (j < h) s0 = _mm256_add_ps(s0, _mm256_loadu_ps(in + j));
    const __m256 mean = _mm256_set1_ps(simd::hsum256(_mm256_add_ps(s0, s1)) / static_cast<float>(h));
    __m256 q0 = _mm256_setzero_ps(), q1 = _mm256_setzero_ps();
    for (j = 0; j + 16 <= h; j += 16) {
      const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(in + j), mean);
      const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(in + j + 8), mean);
      q0 = _mm256_fmadd_ps(d0, d0, q0);
      q1 = _mm256_fmadd_ps(d1, d1, q1);
    }
    if (j < h) {
      const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(in + j), mean);
      q0 = _mm256_fmadd_ps(d0, d0, q0);
    }
    const float var = simd::hsum256(_mm256_add_ps(q0, q1)) / static_cast<float>(h);
    const __m256 inv = _mm256_set1_ps(1.0f / std::sqrt(var + eps));
    for (j = 0; j < h; j += 8) {
      const __m256 d = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(in + j), mean), inv);
      _mm256_storeu_ps(out + j, _mm256_fmadd_ps(d, _mm256_loadu_ps(g + j), _mm256_loadu_ps(b + j)));
    }
  }
}

// Rows of queries handled together: their score chains interleave.
constexpr std::size_t kQueryBlock = 4;

// Rounds up to a multiple of 16: 1 and 16 give 16, 17 gives 32, and 0 stays 0.
std::size_t padded(std::size_t n) { return (n + 15) / 16 * 16; }

// One head, d = 16·D: Kᵀ is laid out [d][np] so that 16 scores of one query
// come from d broadcast-multiply-adds; the weights then mix the rows of V.
template <int D>
HV_AVX512 void attention_avx512(const float* q, const float* k, const float* v, std::size_t ld, std::size_t n,
                                std::size_t first, std::size_t last, float scale, const float* bias, float* ctx,
                                std::size_t ldc, float* scratch) {
  constexpr std::size_t d = 16 * D;
  const std::size_t np = padded(n);
  float* kt = scratch;
  // The score rows of one query block follow the d·np floats of Kᵀ, and each new block overwrites
  // them.
  float* s = scratch + d * np;
  // Kᵀ by gathers down the key rows, 16 keys at a time; keys past n are 0.
  const __m512i lanes = _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                           _mm512_set1_epi32(static_cast<int>(ld)));
  for (std::size_t jb = 0; jb < np; jb += 16) {
    // The last block may hold fewer than 16 keys: n = 20 gives np = 32, and at jb = 16 only four
    // lanes are live. The others take 0 from the gather's source operand and read no memory, so k
    // needs no padding rows.
    const __mmask16 live = n - jb >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (n - jb)) - 1u);
    const float* kb = k + jb * ld;
    for (std::size_t c = 0; c < d; ++c) {
      // Lane i reads kb[i·ld + c], so one gather collects input c of 16 consecutive keys. The
      // indices are 32-bit, so 15·ld has to fit in an int.
      _mm512_storeu_ps(kt + c * np + jb, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), live, lanes, kb + c, 4));
    }
  }
  const __m512 sc = _mm512_set1_ps(scale);
  for (std::size_t i0 = first; i0 < last; i0 += kQueryBlock) {
    const std::size_t rows = std::min(kQueryBlock, last - i0);
    const float* qr[kQueryBlock];
    #pragma GCC unroll 4
    // A short last block repeats its final query so that the loops below keep a fixed count of
    // four. With first = 0 and last = 6 the second block has rows = 2 and points at queries 4, 5,
    // 5 and 5; the results of the repeats are not stored.
    for (std::size_t r = 0; r < kQueryBlock; ++r) qr[r] = q + std::min(i0 + r, last - 1) * ld;
    for (std::size_t jb = 0; jb < np; jb += 16) {
      __m512 a0[kQueryBlock], a1[kQueryBlock];
      #pragma GCC unroll 4
      for (std::size_t r = 0; r < kQueryBlock; ++r) a0[r] = a1[r] = _mm512_setzero_ps();
      // Even and odd inputs go into separate sums, giving eight independent chains over the four
      // queries. Reading c + 1 stays in range because d is a multiple of 16.
      for (std::size_t c = 0; c < d; c += 2) {
        const __m512 k0 = _mm512_loadu_ps(kt + c * np + jb);
        const __m512 k1 = _mm512_loadu_ps(kt + (c + 1) * np + jb);
        #pragma GCC unroll 4
        for (std::size_t r = 0; r < kQueryBlock; ++r) {
          a0[r] = _mm512_fmadd_ps(_mm512_set1_ps(qr[r][c]), k0, a0[r]);
          a1[r] = _mm512_fmadd_ps(_mm512_set1_ps(qr[r][c + 1]), k1, a1[r]);
        }
      }
      for (std::size_t r = 0; r < rows; ++r) {
        _mm512_storeu_ps(s + r * np + jb, _mm512_mul_ps(_mm512_add_ps(a0[r], a1[r]), sc));
      }
    }
    // The softmax covers n keys while its rows lie np apart, so the scores of the zero padding
    // keys take no share of the weights.
    softmax_rows_avx512(s, rows, n, np, bias);
    __m512 acc[kQueryBlock][D];
    #pragma GCC unroll 4
    for (std::size_t r = 0; r < kQueryBlock; ++r) {
      #pragma GCC unroll 4
      for (int e = 0; e < D; ++e) acc[r][e] = _mm512_setzero_ps();
    }
    for (std::size_t j = 0; j < n; ++j) {
      __m512 vv[D];
      #pragma GCC unroll 4
      for (int e = 0; e < D; ++e) vv[e] = _mm512_loadu_ps(v + j * ld + 16 * e);
      #pragma GCC unroll 4
      for (std::size_t r = 0; r < kQueryBlock; ++r) {
        // Only the first `rows` score rows were written for this block, so the repeated queries
        // read the last of those rather than stale or unset scratch.
        const __m512 p = _mm512_set1_ps(s[std::min(r, rows - 1) * np + j]);
        #pragma GCC unroll 4
        for (int e = 0; e < D; ++e) acc[r][e] = _mm512_fmadd_ps(p, vv[e], acc[r][e]);
      }
    }
    // ctx is indexed by the absolute query number, so calls for separate ranges of queries write
    // separate rows of one ctx.
    for (std::size_t r = 0; r < rows; ++r) {
      #pragma GCC unroll 4
      for (int e = 0; e < D; ++e) _mm512_storeu_ps(ctx + (i0 + r) * ldc + 16 * e, acc[r][e]);
    }
  }
}

// Scores of QB queries (rows of q at qr) against JB·8 keys from jb on, Kᵀ
// laid out [d][np]: for each key, the products of its even inputs summed in
// one sum and those of its odd inputs in another, in input order, then
// (even + odd)·scale. Only the first `rows` queries are stored, rows of s np
// floats apart. Every score is the same sum whatever QB and JB.
template <int QB, int JB>
HV_AVX2 inline void query_scores(const float* const* qr, const float* kt, std::size_t np, std::size_t d,
                                 std::size_t jb, std::size_t rows, __m256 sc, float* s) {
  __m256 a0[QB][JB], a1[QB][JB];
#pragma GCC unroll 4
  for (int r = 0; r < QB; ++r) {
#pragma GCC unroll 4
    for (int g = 0; g < JB; ++g) a0[r][g] = a1[r][g] = _mm256_setzero_ps();
  }
  // Inputs are taken in pairs, so d must be even; both callers pass a multiple of 8.
  for (std::size_t c = 0; c < d; c += 2) {
    __m256 k0[JB], k1[JB];
#pragma GCC unroll 4
    for (int g = 0; g < JB; ++g) {
      k0[g] = _mm256_loadu_ps(kt + c * np + jb + 8 * g);
      k1[g] = _mm256_loadu_ps(kt + (c + 1) * np + jb + 8 * g);
    }
#pragma GCC unroll 4
    for (int r = 0; r < QB; ++r) {
      const __m256 x0 = _mm256_set1_ps(qr[r][c]);
      const __m256 x1 = _mm256_set1_ps(qr[r][c + 1]);
#pragma GCC unroll 4
      for (int g = 0; g < JB; ++g) {
        a0[r][g] = _mm256_fmadd_ps(x0, k0[g], a0[r][g]);
        a1[r][g] = _mm256_fmadd_ps(x1, k1[g], a1[r][g]);
      }
    }
  }
  for (std::size_t r = 0; r < rows; ++r) {
#pragma GCC unroll 4
    for (int g = 0; g < JB; ++g) {
      _mm256_storeu_ps(s + r * np + jb + 8 * g, _mm256_mul_ps(_mm256_add_ps(a0[r][g], a1[r][g]), sc));
    }
  }
}

// The same on AVX2, d = 8·D: Kᵀ laid out [d][np8] (copied, keys past n 0),
// 8 scores of a query from d broadcast-multiply-adds; queries in blocks of
// QB so that the QB·D sums of the second step stay in the 16 registers.
template <int D, int QB>
HV_AVX2 void attention_avx2(const float* q, const float* k, const float* v, std::size_t ld, std::size_t n,
                            std::size_t first, std::size_t last, float scale, const float* bias, float* ctx,
                            std::size_t ldc, float* scratch) {
  constexpr std::size_t d = 8 * D;
  // Keys are padded to 8 here, not 16: n = 20 gives 24, where padded() gives 32. The scratch size
  // is computed from the larger figure and so covers this layout.
  const std::size_t np = (n + 7) / 8 * 8;
  float* kt = scratch;
  float* s = scratch + d * np;
  // Kᵀ by blocks of 8 keys × 8 inputs.
  for (std::size_t j0 = 0; j0 < np; j0 += 8) {
#pragma GCC unroll 8
    for (int e = 0; e < D; ++e) {
      __m256 r[8];
#pragma GCC unroll 8
      for (std::size_t i = 0; i < 8; ++i) {
        // Rows past the last key are made of zeros rather than loaded, so nothing beyond the n
        // rows of k is read.
        r[i] = j0 + i < n ? _mm256_loadu_ps(k + (j0 + i) * ld + 8 * e) : _mm256_setzero_ps();
      }
      simd::transpose8x8(r);
#pragma GCC unroll 8
      // After the transpose r[i] holds input 8·e + i of eight keys, which is a piece of row 8·e +
      // i of Kᵀ.
      for (std::size_t i = 0; i < 8; ++i) _mm256_storeu_ps(kt + (8 * e + i) * np + j0, r[i]);
    }
  }
  // The head's V rows side by side: every block of queries walks all of
  // them, and in place they lie a whole row of Q, K and V apart.
  float* vc = s + kQueryBlock * np;
  for (std::size_t j = 0; j < n; ++j) {
#pragma GCC unroll 8
    for (int e = 0; e < D; ++e) _mm256_storeu_ps(vc + j * d + 8 * e, _mm256_loadu_ps(v + j * ld + 8 * e));
  }
  const __m256 sc = _mm256_set1_ps(scale);
  for (std::size_t i0 = first; i0 < last; i0 += QB) {
    const std::size_t rows = std::min<std::size_t>(QB, last - i0);
    const float* qr[QB];
#pragma GCC unroll 4
    // As in the AVX-512 body, a short last block points its spare entries at the final query, and
    // only `rows` results are stored.
    for (int r = 0; r < QB; ++r) qr[r] = q + std::min<std::size_t>(i0 + r, last - 1) * ld;
    // Groups of JB·8 keys at a time, so that 2·QB·JB = 8 sums are under
    // way at once (enough to keep both FMA pipes busy); the rest 8 at a time.
    constexpr int JB = 4 / QB > 0 ? 4 / QB : 1;
    // With QB = 1 a group is 32 keys, so n = 50 (np = 56) takes one group of 32 and then three
    // single vectors of 8. np is a multiple of 8, so the second loop ends exactly at np.
    std::size_t jb = 0;
    for (; jb + 8 * JB <= np; jb += 8 * JB) query_scores<QB, JB>(qr, kt, np, d, jb, rows, sc, s);
    for (; jb < np; jb += 8) query_scores<QB, 1>(qr, kt, np, d, jb, rows, sc, s);
    softmax_rows_avx2(s, rows, n, np, bias);
    // The pairings of D and QB in attention_head()'s table keep QB·D at 8 or less, which leaves
    // registers for the value row and the weight. QB must also not exceed kQueryBlock, since the
    // score area ahead of vc has only that many rows.
    __m256 acc[QB][D];
#pragma GCC unroll 4
    for (int r = 0; r < QB; ++r) {
#pragma GCC unroll 8
      for (int e = 0; e < D; ++e) acc[r][e] = _mm256_setzero_ps();
    }
    for (std::size_t j = 0; j < n; ++j) {
      __m256 vv[D];
#pragma GCC unroll 8
      for (int e = 0; e < D; ++e) vv[e] = _mm256_loadu_ps(vc + j * d + 8 * e);
#pragma GCC unroll 4
      for (int r = 0; r < QB; ++r) {
        const __m256 p = _mm256_set1_ps(s[std::min<std::size_t>(r, rows - 1) * np + j]);
#pragma GCC unroll 8
        for (int e = 0; e < D; ++e) acc[r][e] = _mm256_fmadd_ps(p, vv[e], acc[r][e]);
      }
    }
    for (std::size_t r = 0; r < rows; ++r) {
#pragma GCC unroll 8
      for (int e = 0; e < D; ++e) _mm256_storeu_ps(ctx + (i0 + r) * ldc + 8 * e, acc[r][e]);
    }
  }
}

}  // namespace

void layer_norm_rows(const float* src, float* dst, std::size_t n, std::size_t h, const float* g, const float* b,
                     float eps, EmbedIsa isa) {
  isa = std::min(isa, cpu_embed_isa());
  // Amx also takes the AVX-512 body. At these levels a width that is not a multiple of 16, such as
  // h = 24, goes to the portable body and not to AVX2, because the next branch asks for exactly
  // that level.
  if (isa >= EmbedIsa::Avx512 && h % 16 == 0) {
    layer_norm_avx512(src, dst, n, h, g, b, eps);
  } else if (isa == EmbedIsa::Avx2 && h % 8 == 0) {
    layer_norm_avx2(src, dst, n, h, g, b, eps);
  } else {
    layer_norm_portable(src, dst, n, h, g, b, eps);
  }
}

// Kᵀ, the scores of a block of queries and (AVX2) a copy of the head's V.
std::size_t attention_scratch_floats(std::size_t n, std::size_t d) { return (2 * d + kQueryBlock) * padded(n); }

// Computes the context rows first ≤ i < last of one head over n keys and values, with rows of q, k
// and v ld floats apart. A false result means that neither ctx nor scratch was touched and the
// caller has to get the rows another way.
bool attention_head(const float* q, const float* k, const float* v, std::size_t ld, std::size_t n, std::size_t d,
                    std::size_t first, std::size_t last, float scale, const float* bias, float* ctx,
                    std::size_t ldc, float* scratch, EmbedIsa isa) {
  isa = std::min(isa, cpu_embed_isa());
  // There is no portable body here, and an empty range of queries also returns false. The bodies
  // rely on this check, since they use last - 1 as the final valid query.
  if (isa == EmbedIsa::Portable || first >= last || last > n) return false;
  using Body = void (*)(const float*, const float*, const float*, std::size_t, std::size_t, std::size_t,
                        std::size_t, float, const float*, float*, std::size_t, float*);
  static constexpr Body kBodies[] = {attention_avx512<1>, attention_avx512<2>, attention_avx512<3>,
                                     attention_avx512<4>};
  // Both tables are indexed by d / 16 - 1, but D counts vectors of 8 floats here and of 16 above:
  // d = 48 selects attention_avx512<3> or attention_avx2<6, 1>.
  static constexpr Body kAvx2Bodies[] = {attention_avx2<2, 4>, attention_avx2<4, 2>, attention_avx2<6, 1>,
                                         attention_avx2<8, 1>};
  // Only widths 16, 32, 48 and 64 pass. Ruling out 0 matters because d / 16 - 1 would wrap around
  // as an index.
  if (d % 16 != 0 || d == 0 || d / 16 > std::size(kBodies)) return false;
  (isa == EmbedIsa::Avx2 ? kAvx2Bodies : kBodies)[d / 16 - 1](q, k, v, ld, n, first, last, scale, bias, ctx, ldc,
                                                              scratch);
  return true;
}

// Adds bias to each row and turns it into weights in place. Rows start `stride` floats apart and
// only their first n values change; n need not be a multiple of the vector width, as each body
// handles the tail.
void softmax_rows(float* s, std::size_t rows, std::size_t n, std::size_t stride, const float* bias, EmbedIsa isa) {
  isa = std::min(isa, cpu_embed_isa());
  if (isa >= EmbedIsa::Avx512) {
    softmax_rows_avx512(s, rows, n, stride, bias);
  } else if (isa == EmbedIsa::Avx2) {
    softmax_rows_avx2(s, rows, n, stride, bias);
  } else {
    softmax_rows_portable(s, rows, n, stride, bias);
  }
}

void gelu_erf(float* x, std::size_t n, EmbedIsa isa) {
  // The cap lets a caller pass any level without running instructions the CPU lacks.
  isa = std::min(isa, cpu_embed_isa());
  if (isa >= EmbedIsa::Avx512) {
    gelu_erf_avx512(x, n);
  } else if (isa == EmbedIsa::Avx2) {
    gelu_erf_avx2(x, n);
  } else {
    gelu_erf_portable(x, n);
  }
}

}  // namespace halvane
