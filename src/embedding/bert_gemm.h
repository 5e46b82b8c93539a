// The matrix products of the BERT forward pass on CPUs with AVX-512 or AVX2
// and FMA: the weights of a linear layer are packed into panels of 32 output
// columns ([in][32] floats each, 64-byte aligned), and a register-blocked
// kernel multiplies rows of activations by one panel at a time (AVX-512: up
// to 12 rows by the whole panel; AVX2: up to 6 rows by each half of 16
// columns), adding bias and residual and applying the erf GELU before it
// stores. Both read the one layout; nothing is repacked per call and
// nothing is allocated. Every output is the same sum in the same order
// whatever the blocks of rows and panels a call is given.
//
// The panels either belong to the PackedLinear (pack()) or are a view of
// memory someone else keeps alive (view(), over a shared file mapping; see
// bert_panels.h). A PackedLinear is immutable once made; product() may run
// on any number of threads at once (each writing its own rows and columns
// of y).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <span>

#include "embedding/bert_isa.h"

namespace halvane {

class PackedLinear {
 public:
  static constexpr std::size_t kPanel = 32;    // output columns per panel
  static constexpr std::size_t kTileRows = 12;  // rows per kernel call

  // One weight matrix [out, in] (row-major) and its bias [out]; the parts
  // of a pack are stacked by output column (q, k and v into one product).
  struct Part {
    const float* w;
    const float* b;
    std::size_t out;
  };

  // Whether a kernel runs at `isa` capped by this CPU (AVX2 with FMA or
  // above).
  static bool supported(EmbedIsa isa = embed_isa());

  // Packs the parts, all of `in` inputs. `in` and every part's out must be
  // multiples of 16 and their sum of out a multiple of kPanel; the caller
  // checks supported() and the sizes (fits()).
  static PackedLinear pack(std::span<const Part> parts, std::size_t in);
  // Writes the packing of `parts` into caller memory: `panels` (64-byte
  // aligned, out·in floats) and `bias` (out floats).
  static void pack_into(std::span<const Part> parts, std::size_t in, float* panels, float* bias);
  // A PackedLinear over panels and bias written by pack_into(); the memory
  // must outlive it.
  static PackedLinear view(const float* panels, const float* bias, std::size_t out, std::size_t in);
  static bool fits(std::size_t out, std::size_t in) { return in % 16 == 0 && out % kPanel == 0 && in > 0; }

  std::size_t in() const { return in_; }
  std::size_t out() const { return out_; }
  std::size_t panels() const { return out_ / kPanel; }
  // Panel p's weights ([in][kPanel]) and the bias of all columns.
  const float* panel(std::size_t p) const { return panels_ + p * in_ * kPanel; }
  const float* bias() const { return bias_; }

  // For rows r0 ≤ r < r1 and the output columns of panels p0 ≤ p < p1:
  //   y[r][c] = bias[c] + Σᵢ x[r][i]·W[c][i] (+ residual[r][c]), then the erf
  // GELU when `gelu`. x rows are `ldx` floats apart, y and residual rows ldy.
  // Runs the AVX-512 kernel where `isa` (capped by the CPU) allows it, else
  // the AVX2 one; needs supported(isa).
  void product(const float* x, std::size_t ldx, std::size_t r0, std::size_t r1, std::size_t p0, std::size_t p1,
               float* y, std::size_t ldy, const float* residual, bool gelu, EmbedIsa isa = embed_isa()) const;

 private:
  void product_avx2(const float* x, std::size_t ldx, std::size_t r0, std::size_t r1, std::size_t p0,
                    std::size_t p1, float* y, std::size_t ldy, const float* residual, bool gelu) const;
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  std::size_t in_ = 0, out_ = 0;
  const float* panels_ = nullptr;         // panels() × in × kPanel
  const float* bias_ = nullptr;           // out
  std::unique_ptr<float[], Free> owned_;  // pack(): the panels, then the bias
};

}  // namespace halvane
