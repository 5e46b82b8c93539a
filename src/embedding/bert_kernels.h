// Element-wise kernels of the BERT forward pass: the attention softmax and
// the erf-form GELU. Each picks an AVX-512 body when the CPU has one and a
// portable body otherwise; the two agree to within a few units in the last
// place (the vector body evaluates exp and erf by polynomials). Pure
// functions of their arguments, safe from any thread.
#pragma once

#include <cstddef>

namespace halvane {

// For each of `rows` rows of `n` scores at `s` (rows `stride` floats apart):
// add `bias` (n values; a masked key holds the lowest float), then replace
// the row by its softmax. A key whose biased score lies far below the row's
// maximum gets weight 0.
void softmax_rows(float* s, std::size_t rows, std::size_t n, std::size_t stride, const float* bias);

// x ← x · ½ · (1 + erf(x / √2)) for `n` values.
void gelu_erf(float* x, std::size_t n);

// Whether the vector bodies run on this CPU.
bool bert_kernels_vectorised();

// The most rows dot_rows takes; more rows are better served by a blocked
// matrix product.
inline constexpr std::size_t kDotMaxRows = 32;

// y[r][c] += Σᵢ x[r][i] · w[c][i] for r < n and c0 ≤ c < c1, reading the
// weight rows `w` ([.., in], row-major) in place, without packing them:
// for the few rows of one text this beats a general matrix product, whose
// packing of the weights costs more than the arithmetic. Needs the vector
// bodies and `in` a multiple of 16; returns false (doing nothing) otherwise.
bool dot_rows(const float* x, std::size_t n, std::size_t in, const float* w, std::size_t c0, std::size_t c1,
              float* y, std::size_t ldy);

}  // namespace halvane
