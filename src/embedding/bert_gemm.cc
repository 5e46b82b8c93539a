#include "embedding/bert_gemm.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "embedding/bert_simd.h"

namespace halvane {

namespace {

using simd::gelu512;

// How far ahead of its use a weight line is fetched into the first-level
// cache, in panel rows (128 bytes each).
constexpr std::size_t kAhead = 24;

// R rows of x against one panel: 2·R accumulators of 16 columns; each
// weight vector is loaded once and each x value broadcast once. The x rows
// are read in place (they stay in the near caches while the panels stream
// past), then bias, residual and GELU are applied on the way out. Meanwhile
// `pf_lines` cache lines from `pf` (a share of the next panel) are fetched
// into the second-level cache, so that memory keeps pace with arithmetic.
template <int R>
HV_AVX512 void panel_tile(const float* x, std::size_t ldx, std::size_t in, const float* panel, const float* bias,
                          float* y, std::size_t ldy, const float* res, bool gelu, const char* pf,
                          std::size_t pf_lines) {
  __m512 a0[R], a1[R];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) a0[r] = a1[r] = _mm512_setzero_ps();
  const float* p = panel;
  // One step of the sum, fetching `lines` lines of the next panel (0 to 2).
  auto step = [&](std::size_t k, const char* pf, int lines) HV_AVX512 {
    _mm_prefetch(reinterpret_cast<const char*>(p + kAhead * PackedLinear::kPanel), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p + kAhead * PackedLinear::kPanel + 16), _MM_HINT_T0);
    if (lines > 0) _mm_prefetch(pf, _MM_HINT_T1);
    if (lines > 1) _mm_prefetch(pf + 64, _MM_HINT_T1);
    const __m512 b0 = _mm512_load_ps(p);
    const __m512 b1 = _mm512_load_ps(p + 16);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const __m512 xv = _mm512_set1_ps(x[r * ldx + k]);
      a0[r] = _mm512_fmadd_ps(xv, b0, a0[r]);
      a1[r] = _mm512_fmadd_ps(xv, b1, a1[r]);
    }
    p += PackedLinear::kPanel;
  };
  // The share of the next panel is fetched during the first steps, one or
  // two lines a step; the rest of the steps fetch nothing more.
  std::size_t k = 0;
  if (pf_lines > in) {
    for (; k < pf_lines / 2 && k < in; ++k, pf += 128) step(k, pf, 2);
  } else {
    for (; k < pf_lines; ++k, pf += 64) step(k, pf, 1);
  }
  for (; k < in; ++k) step(k, nullptr, 0);
  const __m512 bias0 = _mm512_loadu_ps(bias);
  const __m512 bias1 = _mm512_loadu_ps(bias + 16);
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    __m512 v0 = _mm512_add_ps(a0[r], bias0);
    __m512 v1 = _mm512_add_ps(a1[r], bias1);
    if (res != nullptr) {
      v0 = _mm512_add_ps(v0, _mm512_loadu_ps(res + r * ldy));
      v1 = _mm512_add_ps(v1, _mm512_loadu_ps(res + r * ldy + 16));
    }
    if (gelu) {
      v0 = gelu512(v0);
      v1 = gelu512(v1);
    }
    _mm512_storeu_ps(y + r * ldy, v0);
    _mm512_storeu_ps(y + r * ldy + 16, v1);
  }
}

using Tile = void (*)(const float*, std::size_t, std::size_t, const float*, const float*, float*, std::size_t,
                      const float*, bool, const char*, std::size_t);
constexpr Tile kTiles[PackedLinear::kTileRows + 1] = {
    nullptr,        panel_tile<1>, panel_tile<2>, panel_tile<3>,  panel_tile<4>,  panel_tile<5>, panel_tile<6>,
    panel_tile<7>, panel_tile<8>, panel_tile<9>, panel_tile<10>, panel_tile<11>, panel_tile<12>};

// The AVX2 kernel reads the same panels in two halves of 16 columns: R ≤ 6
// rows against one half keep 2·R accumulators of 8 columns, the half's two
// weight vectors and a broadcast x value in the 16 registers. The halves
// are 64-byte lines one panel row (128 bytes) apart; a half panel of 384
// inputs (24 KiB) stays in the first-level cache while the row tiles pass.
constexpr std::size_t kAvx2Rows = 6;
constexpr std::size_t kAvx2Ahead = 16;

template <int R>
HV_AVX2 void half_panel_tile(const float* x, std::size_t ldx, std::size_t in, const float* half, const float* bias,
                             float* y, std::size_t ldy, const float* res, bool gelu, const char* pf,
                             std::size_t pf_lines) {
  __m256 a0[R], a1[R];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) a0[r] = a1[r] = _mm256_setzero_ps();
  const float* p = half;
  auto step = [&](std::size_t k) HV_AVX2 {
    _mm_prefetch(reinterpret_cast<const char*>(p + kAvx2Ahead * PackedLinear::kPanel), _MM_HINT_T0);
    const __m256 b0 = _mm256_load_ps(p);
    const __m256 b1 = _mm256_load_ps(p + 8);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const __m256 xv = _mm256_broadcast_ss(x + r * ldx + k);
      a0[r] = _mm256_fmadd_ps(xv, b0, a0[r]);
      a1[r] = _mm256_fmadd_ps(xv, b1, a1[r]);
    }
    p += PackedLinear::kPanel;
  };
  // The share of the next panel is fetched one line every other step (at
  // most half as many lines as there are steps).
  std::size_t k = 0;
  for (; k + 2 <= in && pf_lines > 0; k += 2, --pf_lines, pf += 64) {
    _mm_prefetch(pf, _MM_HINT_T1);
    step(k);
    step(k + 1);
  }
  for (; k < in; ++k) step(k);
  const __m256 bias0 = _mm256_loadu_ps(bias);
  const __m256 bias1 = _mm256_loadu_ps(bias + 8);
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    __m256 v0 = _mm256_add_ps(a0[r], bias0);
    __m256 v1 = _mm256_add_ps(a1[r], bias1);
    if (res != nullptr) {
      v0 = _mm256_add_ps(v0, _mm256_loadu_ps(res + r * ldy));
      v1 = _mm256_add_ps(v1, _mm256_loadu_ps(res + r * ldy + 8));
    }
    if (gelu) {
      v0 = simd::gelu256(v0);
      v1 = simd::gelu256(v1);
    }
    _mm256_storeu_ps(y + r * ldy, v0);
    _mm256_storeu_ps(y + r * ldy + 8, v1);
  }
}

using HalfTile = void (*)(const float*, std::size_t, std::size_t, const float*, const float*, float*, std::size_t,
                          const float*, bool, const char*, std::size_t);
constexpr HalfTile kHalfTiles[kAvx2Rows + 1] = {nullptr,            half_panel_tile<1>, half_panel_tile<2>,
                                                half_panel_tile<3>, half_panel_tile<4>, half_panel_tile<5>,
                                                half_panel_tile<6>};


}  // namespace

bool PackedLinear::supported(EmbedIsa isa) { return std::min(isa, cpu_embed_isa()) >= EmbedIsa::Avx2; }

PackedLinear PackedLinear::pack(std::span<const Part> parts, std::size_t in) {
  std::size_t out = 0;
  for (const Part& part : parts) out += part.out;
  const std::size_t count = out * in + out;
  void* mem = std::aligned_alloc(64, (count * sizeof(float) + 63) / 64 * 64);
  if (mem == nullptr) throw std::bad_alloc();
  std::unique_ptr<float[], Free> owned(static_cast<float*>(mem));
  pack_into(parts, in, owned.get(), owned.get() + out * in);
  PackedLinear pl = view(owned.get(), owned.get() + out * in, out, in);
  pl.owned_ = std::move(owned);
  return pl;
}

void PackedLinear::pack_into(std::span<const Part> parts, std::size_t in, float* panels, float* bias) {
  // Output column c of the stack: its part's row, and where it lands.
  std::size_t c = 0;
  for (const Part& part : parts) {
    std::memcpy(bias + c, part.b, part.out * sizeof(float));
    for (std::size_t o = 0; o < part.out; ++o, ++c) {
      float* dst = panels + (c / kPanel) * in * kPanel + c % kPanel;
      const float* src = part.w + o * in;
      for (std::size_t i = 0; i < in; ++i) dst[i * kPanel] = src[i];
    }
  }
}

PackedLinear PackedLinear::view(const float* panels, const float* bias, std::size_t out, std::size_t in) {
  PackedLinear pl;
  pl.in_ = in;
  pl.out_ = out;
  pl.panels_ = panels;
  pl.bias_ = bias;
  return pl;
}

void PackedLinear::product(const float* x, std::size_t ldx, std::size_t r0, std::size_t r1, std::size_t p0,
                           std::size_t p1, float* y, std::size_t ldy, const float* residual, bool gelu,
                           EmbedIsa isa) const {
  if (r1 <= r0 || p1 <= p0) return;
  isa = std::min(isa, cpu_embed_isa());
  if (isa < EmbedIsa::Avx512) {
    product_avx2(x, ldx, r0, r1, p0, p1, y, ldy, residual, gelu);
    return;
  }
  // Row tiles of nearly equal size, none above kTileRows. Each panel meets
  // every row tile in turn; the tiles share out fetching the next panel.
  const std::size_t n = r1 - r0;
  const std::size_t tiles = (n + kTileRows - 1) / kTileRows;
  const std::size_t panel_lines = in_ * kPanel * sizeof(float) / 64;
  for (std::size_t p = p0; p < p1; ++p) {
    const float* panel = panels_ + p * in_ * kPanel;
    const char* next = reinterpret_cast<const char*>(panel + in_ * kPanel);
    const std::size_t c = p * kPanel;
    for (std::size_t t = 0; t < tiles; ++t) {
      const std::size_t a = r0 + n * t / tiles;
      const std::size_t l0 = panel_lines * t / tiles, l1 = p + 1 < p1 ? panel_lines * (t + 1) / tiles : l0;
      kTiles[r0 + n * (t + 1) / tiles - a](x + a * ldx, ldx, in_, panel, bias_ + c, y + a * ldy + c, ldy,
                                           residual == nullptr ? nullptr : residual + a * ldy + c, gelu,
                                           next + l0 * 64, l1 - l0);
    }
  }
}

void PackedLinear::product_avx2(const float* x, std::size_t ldx, std::size_t r0, std::size_t r1, std::size_t p0,
                                std::size_t p1, float* y, std::size_t ldy, const float* residual, bool gelu) const {
  // Row tiles of nearly equal size, none above kAvx2Rows; each half panel
  // meets every row tile in turn. Meanwhile the passes share out fetching
  // the next panel into the second-level cache, so that the first pass
  // over it need not wait on memory.
  const std::size_t n = r1 - r0;
  const std::size_t tiles = (n + kAvx2Rows - 1) / kAvx2Rows;
  const std::size_t passes = 2 * tiles;
  const std::size_t panel_lines = in_ * kPanel * sizeof(float) / 64;
  for (std::size_t p = p0; p < p1; ++p) {
    const float* panel = panels_ + p * in_ * kPanel;
    const char* next = reinterpret_cast<const char*>(panel + in_ * kPanel);
    for (std::size_t half = 0; half < 2; ++half) {
      const std::size_t c = p * kPanel + half * kPanel / 2;
      for (std::size_t t = 0; t < tiles; ++t) {
        const std::size_t a = r0 + n * t / tiles;
        const std::size_t pass = half * tiles + t;
        const std::size_t l0 = panel_lines * pass / passes, l1 = p + 1 < p1 ? panel_lines * (pass + 1) / passes : l0;
        kHalfTiles[r0 + n * (t + 1) / tiles - a](x + a * ldx, ldx, in_, panel + half * kPanel / 2, bias_ + c,
                                                 y + a * ldy + c, ldy,
                                                 residual == nullptr ? nullptr : residual + a * ldy + c, gelu,
                                                 next + l0 * 64, l1 - l0);
      }
    }
  }
}

}  // namespace halvane
