#include "embedding/bert_tiles.h"

#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "embedding/bert_simd.h"

#define HV_AMX __attribute__((target("avx512f,avx512dq,avx512bw,avx512bf16,fma,amx-tile,amx-bf16")))

namespace halvane {

namespace {

constexpr std::size_t kPanel = PackedLinear::kPanel;
constexpr std::size_t kRowsPerTile = TiledLinear::kRows;
constexpr std::size_t kDepthPerTile = TiledLinear::kDepth;
constexpr std::size_t kTile = kRowsPerTile * kDepthPerTile;  // values per tile

// The tile configuration every product uses: palette 1, all eight tiles of
// 16 rows of 64 bytes. Tiles 0-3 hold the sums (two row blocks × the two
// column halves of a panel), 4-5 activations, 6-7 weights.
struct alignas(64) TileConfig {
  std::uint8_t palette = 1;
  std::uint8_t start_row = 0;
  std::uint8_t reserved[14] = {};
  std::uint16_t colsb[16] = {64, 64, 64, 64, 64, 64, 64, 64};
  std::uint8_t rows[16] = {16, 16, 16, 16, 16, 16, 16, 16};
};
static_assert(sizeof(TileConfig) == 64);

// 16 bfloat16 values as floats.
HV_AMX inline __m512 widen(__m256i h) { return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16)); }

bool detect() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512dq") ||
      !__builtin_cpu_supports("avx512bw") || !__builtin_cpu_supports("fma")) {
    return false;
  }
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  if (((d >> 22) & 1u) == 0 || ((d >> 24) & 1u) == 0) return false;  // AMX-BF16, AMX-TILE
  if (__get_cpuid_count(7, 1, &a, &b, &c, &d) == 0 || ((a >> 5) & 1u) == 0) return false;  // AVX512-BF16
  // Linux hands out the tile data state only to processes that ask for it.
  constexpr long kRequestPermission = 0x1023;  // ARCH_REQ_XCOMP_PERM
  constexpr long kTileData = 18;               // XFEATURE_XTILEDATA
  return syscall(SYS_arch_prctl, kRequestPermission, kTileData) == 0;
}

HV_AMX void split_rows(const float* x, std::size_t n, std::size_t in, std::size_t r0, std::size_t r1,
                       std::uint16_t* out) {
  for (std::size_t r = r0; r < std::min(n, r1); ++r) {
    const float* src = x + r * in;
    std::uint16_t* dst = out + r / kRowsPerTile * 2 * in * kRowsPerTile + r % kRowsPerTile * kDepthPerTile;
    for (std::size_t i = 0; i < in; i += 16) {
      const __m512 v = _mm512_loadu_ps(src + i);
      const __m256i h = reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(v));
      const __m256i l = reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(_mm512_sub_ps(v, widen(h))));
      std::uint16_t* d = dst + i / kDepthPerTile * 2 * kTile + i % kDepthPerTile;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), h);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + kTile), l);
    }
  }
  for (std::size_t r = std::max(n, r0); r < r1; ++r) {
    std::uint16_t* dst = out + r / kRowsPerTile * 2 * in * kRowsPerTile + r % kRowsPerTile * kDepthPerTile;
    for (std::size_t t = 0; t < 2 * in / kDepthPerTile; ++t) {
      std::memset(dst + t * kTile, 0, kDepthPerTile * sizeof(std::uint16_t));
    }
  }
}

// The weights of 32 inputs of one panel (src: [32][kPanel] floats) into
// its four tiles at dst: high halves of columns 0-15, of 16-31, then the
// low halves. Tile row i holds, for each of its 16 columns, the weights of
// inputs 2i and 2i+1 side by side.
HV_AMX void split_step(const float* src, std::uint16_t* dst) {
  // Element 2c+j of a tile row comes from input 2i+j of column c; after the
  // conversion of inputs 2i (low 16) and 2i+1 (high 16), that is c + 16j.
  alignas(64) static constexpr std::uint16_t kPairs[32] = {0, 16, 1, 17, 2,  18, 3,  19, 4,  20, 5,  21, 6,  22, 7,  23,
                                                           8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31};
  const __m512i pairs = _mm512_load_si512(kPairs);
  for (std::size_t i = 0; i < kRowsPerTile; ++i) {
    for (std::size_t half = 0; half < 2; ++half) {
      const __m512 r0 = _mm512_loadu_ps(src + 2 * i * kPanel + half * 16);
      const __m512 r1 = _mm512_loadu_ps(src + (2 * i + 1) * kPanel + half * 16);
      const __m512i h = reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(r1, r0));
      const __m512 lo0 = _mm512_sub_ps(r0, widen(_mm512_extracti64x4_epi64(h, 0)));
      const __m512 lo1 = _mm512_sub_ps(r1, widen(_mm512_extracti64x4_epi64(h, 1)));
      const __m512i l = reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(lo1, lo0));
      _mm512_storeu_si512(dst + half * kTile + i * kDepthPerTile, _mm512_permutexvar_epi16(pairs, h));
      _mm512_storeu_si512(dst + (2 + half) * kTile + i * kDepthPerTile, _mm512_permutexvar_epi16(pairs, l));
    }
  }
}

}  // namespace

bool TiledLinear::supported() {
  static const bool kSupported = detect();
  return kSupported;
}

void TiledLinear::convert_into(const PackedLinear& l, std::uint16_t* tiles) {
  const std::size_t depth = l.in() / kDepth;
  for (std::size_t p = 0; p < l.panels(); ++p) {
    for (std::size_t kb = 0; kb < depth; ++kb) {
      split_step(l.panel(p) + kb * kDepth * kPanel, tiles + (p * depth + kb) * 4 * kTile);
    }
  }
}

TiledLinear TiledLinear::view(const std::uint16_t* tiles, const float* bias, std::size_t out, std::size_t in) {
  TiledLinear t;
  t.in_ = in;
  t.out_ = out;
  t.bias_ = bias;
  t.w_ = tiles;
  return t;
}

TiledLinear TiledLinear::from(const PackedLinear& l) {
  void* mem = std::aligned_alloc(64, tile_values(l.out(), l.in()) * sizeof(std::uint16_t));
  if (mem == nullptr) throw std::bad_alloc();
  std::unique_ptr<std::uint16_t[], Free> owned(static_cast<std::uint16_t*>(mem));
  convert_into(l, owned.get());
  TiledLinear t = view(owned.get(), l.bias(), l.out(), l.in());
  t.owned_ = std::move(owned);
  return t;
}

void TiledLinear::split(const float* x, std::size_t n, std::size_t in, std::size_t r0, std::size_t r1,
                        std::uint16_t* xs) {
  split_rows(x, n, in, r0, r1, xs);
}

void TiledLinear::product(const float* x, std::size_t n, std::size_t p0, std::size_t p1, float* y, std::size_t ldy,
                          const float* residual, bool gelu, std::uint16_t* scratch) const {
  const std::size_t rows = padded_rows(n);
  split(x, n, in_, 0, rows, scratch);
  product_split(scratch, n, p0, p1, y, ldy, residual, gelu, reinterpret_cast<float*>(scratch + 2 * rows * in_));
}

HV_AMX void TiledLinear::product_split(const std::uint16_t* xs, std::size_t n, std::size_t p0, std::size_t p1,
                                       float* y, std::size_t ldy, const float* residual, bool gelu,
                                       float* acc) const {
  if (n == 0 || p1 <= p0) return;
  const std::size_t rows = padded_rows(n);
  const TileConfig cfg;
  _tile_loadconfig(&cfg);
  const std::size_t depth = in_ / kDepth;
  const std::size_t lda = kDepth * sizeof(std::uint16_t);
  const std::size_t blocks = rows / kRows;
  // Passes over each run of inputs: one per pair of row blocks, one for a
  // last single block.
  const std::size_t groups = (blocks + 1) / 2;
  constexpr std::size_t kLinesPerStep = 4 * kTile * sizeof(std::uint16_t) / 64;  // weights of 32 inputs
  for (std::size_t p = p0; p < p1; ++p) {
    const std::uint16_t* w = w_ + p * depth * 4 * kTile;
    // With several passes over each panel, the next panel's weights are
    // fetched into the second-level cache while this one is multiplied:
    // each pass over an input step fetches its share of the same step of
    // the next panel. (A single pass gains nothing from it: its fetches
    // only crowd the weights it is loading.)
    const char* next =
        p + 1 < p1 && groups > 1 ? reinterpret_cast<const char*>(w + depth * 4 * kTile) : nullptr;
    auto fetch_next = [&](std::size_t group, std::size_t kb) HV_AMX {
      if (next == nullptr) return;
      const char* step = next + kb * kLinesPerStep * 64;
      for (std::size_t line = kLinesPerStep * group / groups; line < kLinesPerStep * (group + 1) / groups; ++line) {
        _mm_prefetch(step + line * 64, _MM_HINT_T1);
      }
    };
    // A run of kChunk inputs' weight tiles (16 KiB) meets every row block
    // while it sits in the first-level cache; the partial sums go out to
    // acc and come back for the next run.
    for (std::size_t c0 = 0; c0 < depth; c0 += kChunk) {
      const std::size_t c1 = std::min(depth, c0 + kChunk);
      // Two row blocks at a time: four sums (tiles 0-3: row blocks × column
      // halves), the blocks' activations in tiles 4-5, the weights in 6-7.
      std::size_t rb = 0;
      for (; rb + 2 <= blocks; rb += 2) {
        const std::uint16_t* a0 = xs + rb * 2 * in_ * kRows;
        const std::uint16_t* a1 = a0 + 2 * in_ * kRows;
        float* s0 = acc + rb * kRows * kPanel;
        float* s1 = s0 + kRows * kPanel;
        if (c0 == 0) {
          _tile_zero(0);
          _tile_zero(1);
          _tile_zero(2);
          _tile_zero(3);
        } else {
          _tile_loadd(0, s0, kPanel * sizeof(float));
          _tile_loadd(1, s0 + 16, kPanel * sizeof(float));
          _tile_loadd(2, s1, kPanel * sizeof(float));
          _tile_loadd(3, s1 + 16, kPanel * sizeof(float));
        }
        for (std::size_t kb = c0; kb < c1; ++kb) {
          fetch_next(rb / 2, kb);
          const std::uint16_t* b = w + kb * 4 * kTile;
          const std::uint16_t* ah0 = a0 + kb * 2 * kTile;
          const std::uint16_t* ah1 = a1 + kb * 2 * kTile;
          // high · high
          _tile_loadd(4, ah0, lda);
          _tile_loadd(6, b, 64);
          _tile_dpbf16ps(0, 4, 6);
          _tile_loadd(7, b + kTile, 64);
          _tile_dpbf16ps(1, 4, 7);
          _tile_loadd(5, ah1, lda);
          _tile_dpbf16ps(2, 5, 6);
          _tile_dpbf16ps(3, 5, 7);
          // low · high
          _tile_loadd(4, ah0 + kTile, lda);
          _tile_dpbf16ps(0, 4, 6);
          _tile_dpbf16ps(1, 4, 7);
          _tile_loadd(5, ah1 + kTile, lda);
          _tile_dpbf16ps(2, 5, 6);
          _tile_dpbf16ps(3, 5, 7);
          // high · low
          _tile_loadd(4, ah0, lda);
          _tile_loadd(6, b + 2 * kTile, 64);
          _tile_dpbf16ps(0, 4, 6);
          _tile_loadd(7, b + 3 * kTile, 64);
          _tile_dpbf16ps(1, 4, 7);
          _tile_loadd(5, ah1, lda);
          _tile_dpbf16ps(2, 5, 6);
          _tile_dpbf16ps(3, 5, 7);
        }
        _tile_stored(0, s0, kPanel * sizeof(float));
        _tile_stored(1, s0 + 16, kPanel * sizeof(float));
        _tile_stored(2, s1, kPanel * sizeof(float));
        _tile_stored(3, s1 + 16, kPanel * sizeof(float));
      }
      // A last single row block: two sums.
      if (rb < blocks) {
        const std::uint16_t* a0 = xs + rb * 2 * in_ * kRows;
        float* s0 = acc + rb * kRows * kPanel;
        if (c0 == 0) {
          _tile_zero(0);
          _tile_zero(1);
        } else {
          _tile_loadd(0, s0, kPanel * sizeof(float));
          _tile_loadd(1, s0 + 16, kPanel * sizeof(float));
        }
        for (std::size_t kb = c0; kb < c1; ++kb) {
          fetch_next(groups - 1, kb);
          const std::uint16_t* b = w + kb * 4 * kTile;
          const std::uint16_t* ah0 = a0 + kb * 2 * kTile;
          _tile_loadd(4, ah0, lda);
          _tile_loadd(6, b, 64);
          _tile_loadd(7, b + kTile, 64);
          _tile_dpbf16ps(0, 4, 6);
          _tile_dpbf16ps(1, 4, 7);
          _tile_loadd(5, ah0 + kTile, lda);
          _tile_dpbf16ps(0, 5, 6);
          _tile_dpbf16ps(1, 5, 7);
          _tile_loadd(6, b + 2 * kTile, 64);
          _tile_loadd(7, b + 3 * kTile, 64);
          _tile_dpbf16ps(0, 4, 6);
          _tile_dpbf16ps(1, 4, 7);
        }
        _tile_stored(0, s0, kPanel * sizeof(float));
        _tile_stored(1, s0 + 16, kPanel * sizeof(float));
      }
    }
    const std::size_t col = p * kPanel;
    const __m512 bias0 = _mm512_loadu_ps(bias_ + col);
    const __m512 bias1 = _mm512_loadu_ps(bias_ + col + 16);
    for (std::size_t r = 0; r < n; ++r) {
      const float* a = acc + r * kPanel;
      __m512 v0 = _mm512_add_ps(_mm512_loadu_ps(a), bias0);
      __m512 v1 = _mm512_add_ps(_mm512_loadu_ps(a + 16), bias1);
      if (residual != nullptr) {
        v0 = _mm512_add_ps(v0, _mm512_loadu_ps(residual + r * ldy + col));
        v1 = _mm512_add_ps(v1, _mm512_loadu_ps(residual + r * ldy + col + 16));
      }
      if (gelu) {
        v0 = simd::gelu512(v0);
        v1 = simd::gelu512(v1);
      }
      _mm512_storeu_ps(y + r * ldy + col, v0);
      _mm512_storeu_ps(y + r * ldy + col + 16, v1);
    }
  }
  _tile_release();
}

}  // namespace halvane
