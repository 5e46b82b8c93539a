// The matrix products of the BERT forward pass on CPUs with tile matrix
// units (AMX-BF16): every fp32 operand is split into two bfloat16 halves,
// a = a_hi + a_lo (a_hi the nearest bfloat16, a_lo the nearest bfloat16 of
// the remainder), and a·b is summed in fp32 as a_hi·b_hi + a_hi·b_lo +
// a_lo·b_hi. The dropped a_lo·b_lo term and the halves' rounding leave a
// relative error near 2⁻¹⁶ per product, far below what the embeddings'
// fidelity needs, at about twice the speed of the fp32 vector kernel (the
// tile unit does three bfloat16 products in less time than one fp32 one).
//
// The weights are those of a PackedLinear (bert_gemm.h), converted once: per
// panel of 32 output columns and per 32 inputs, four 16×32 bfloat16 tiles in
// the pair-interleaved layout the tile unit reads (high halves of columns
// 0-15 and 16-31, then the low halves). The model keeps them in a file beside
// its weights ("model.tiles", see bert_panels.h) mapped shared, as it keeps
// the fp32 panels, so no process holds a private copy; from() converts into
// memory of its own (tests). A TiledLinear is immutable once made; product() and product_split() may
// run on any number of threads at once, each with its own scratch or sums
// memory and writing its own columns of y. Each call loads the tile
// configuration and releases the tile state before it returns, so callers
// need no per-thread set-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "embedding/bert_gemm.h"

namespace halvane {

class TiledLinear {
 public:
  static constexpr std::size_t kRows = 16;   // activation rows per tile
  static constexpr std::size_t kDepth = 32;  // inputs per tile

  // Whether this CPU has the tile unit with bfloat16 products and the vector
  // bfloat16 conversions, and the kernel lets this process use tile state
  // (asked for on the first call).
  static bool supported();
  // Whether a PackedLinear of these sizes converts (inputs a multiple of 32).
  static bool fits(const PackedLinear& l) { return l.in() % kDepth == 0 && l.in() > 0; }

  // Converts the panels of `l` into memory the result owns; the bias stays a
  // view of l's, so l's memory must outlive the result. The caller checks
  // supported() and fits().
  static TiledLinear from(const PackedLinear& l);
  // uint16 values of the tiles of `out` columns over `in` inputs (as many
  // bytes as the fp32 panels take).
  static std::size_t tile_values(std::size_t out, std::size_t in) { return out * in * 2; }
  // Writes the tiles of l's panels into `tiles` (tile_values(l.out(), l.in())
  // values). The caller checks supported() and fits().
  static void convert_into(const PackedLinear& l, std::uint16_t* tiles);
  // A TiledLinear over tiles written by convert_into() and a bias of `out`
  // floats; the memory must outlive the result.
  static TiledLinear view(const std::uint16_t* tiles, const float* bias, std::size_t out, std::size_t in);

  std::size_t in() const { return in_; }
  std::size_t out() const { return out_; }
  std::size_t panels() const { return out_ / PackedLinear::kPanel; }

  // Weight tiles of this many inputs' runs (kChunk·kDepth inputs) are
  // reused by every row block before the next run.
  static constexpr std::size_t kChunk = 4;

  // Rows of n rounded up to whole tiles.
  static std::size_t padded_rows(std::size_t n) { return (n + kRows - 1) / kRows * kRows; }
  // uint16 values of the split of n rows of `in` inputs.
  static std::size_t split_values(std::size_t n, std::size_t in) { return 2 * padded_rows(n) * in; }
  // Floats of the sums product_split() keeps for n rows.
  static std::size_t sums_floats(std::size_t n) { return padded_rows(n) * PackedLinear::kPanel; }
  // uint16 values of scratch product() needs: the split and the sums.
  static std::size_t scratch_values(std::size_t n, std::size_t in) {
    return split_values(n, in) + 2 * sums_floats(n);
  }

  // Rows r0 ≤ r < r1 (r1 ≤ padded_rows(n)) of the split of x (n rows of
  // `in` floats) into xs (split_values(n, in) values), in the layout the
  // products load: per block of 16 rows and per 32 inputs, a tile of the
  // high halves, then one of the low halves. Rows from n on are zeros.
  // Calls on disjoint row ranges may run at once.
  static void split(const float* x, std::size_t n, std::size_t in, std::size_t r0, std::size_t r1,
                    std::uint16_t* xs);

  // For all rows 0 ≤ r < n and the output columns of panels p0 ≤ p < p1:
  //   y[r][c] = bias[c] + Σᵢ x[r][i]·W[c][i] (+ residual[r][c]), then the erf
  // GELU when `gelu`, where xs is the whole split of x (split()). y and
  // residual rows are ldy floats apart; `acc` holds sums_floats(n) floats of
  // the caller's (one per thread).
  void product_split(const std::uint16_t* xs, std::size_t n, std::size_t p0, std::size_t p1, float* y,
                     std::size_t ldy, const float* residual, bool gelu, float* acc) const;
  // The same on x itself (rows `in` floats apart), splitting it into
  // `scratch` (scratch_values(n, in()) values) first.
  void product(const float* x, std::size_t n, std::size_t p0, std::size_t p1, float* y, std::size_t ldy,
               const float* residual, bool gelu, std::uint16_t* scratch) const;

 private:
  struct Free {
    void operator()(std::uint16_t* p) const { std::free(p); }
  };
  std::size_t in_ = 0, out_ = 0;
  const float* bias_ = nullptr;                   // out floats, not owned
  const std::uint16_t* w_ = nullptr;              // panels × in/32 × 4 tiles of 512 values
  std::unique_ptr<std::uint16_t[], Free> owned_;  // w_'s memory after from(); else empty
};

}  // namespace halvane
