// Kernels of the BERT forward pass besides the weight products: the
// attention of one head, its softmax, layer norm and the erf-form GELU.
// Each runs the body of the instruction set `isa` names (bert_isa.h; by
// default the one in force), capped by what the CPU has: AVX-512, AVX2 with
// FMA, or portable C++. They agree to within a few units in the last place
// (the vector bodies evaluate exp and erf by polynomials and sum in another
// order). Pure functions of their arguments, safe from any thread.
#pragma once

#include <cstddef>

#include "embedding/bert_isa.h"

namespace halvane {

// For each of `rows` rows of `n` scores at `s` (rows `stride` floats apart):
// add `bias` (n values; a masked key holds the lowest float), then replace
// the row by its softmax. A key whose biased score lies far below the row's
// maximum gets weight 0.
void softmax_rows(float* s, std::size_t rows, std::size_t n, std::size_t stride, const float* bias,
                  EmbedIsa isa = embed_isa());

// x ← x · ½ · (1 + erf(x / √2)) for `n` values.
void gelu_erf(float* x, std::size_t n, EmbedIsa isa = embed_isa());

// dst = LayerNorm(src) for n rows of h values: (x − mean) / √(var + eps) · g + b,
// row by row (dst may be src).
void layer_norm_rows(const float* src, float* dst, std::size_t n, std::size_t h, const float* g, const float* b,
                     float eps, EmbedIsa isa = embed_isa());

// Floats of scratch memory attention_head needs for n tokens and head width d.
std::size_t attention_scratch_floats(std::size_t n, std::size_t d);

// One attention head over one sequence of n tokens, for the queries
// first ≤ i < last, entirely on the calling thread:
//   ctx[i] = Σⱼ softmax_j(q_i·k_j·scale + bias[j]) · v_j.
// Rows of q, k, v and ctx start at token 0, `ld` floats apart (ctx `ldc`);
// d values each. Needs a vector body (AVX2 or above), d one of 16, 32, 48,
// 64 and first < last ≤ n; returns false (doing nothing) otherwise.
bool attention_head(const float* q, const float* k, const float* v, std::size_t ld, std::size_t n, std::size_t d,
                    std::size_t first, std::size_t last, float scale, const float* bias, float* ctx,
                    std::size_t ldc, float* scratch, EmbedIsa isa = embed_isa());

}  // namespace halvane
