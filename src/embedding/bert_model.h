// A BERT encoder on the CPU: configuration from `config.json`, weights taken
// from a memory-mapped safetensors file. On CPUs with AVX2 and FMA or with
// AVX-512 the weights of every linear layer are used in the panel layout of
// bert_gemm.h (query, key and value stacked into one product; one layout
// for both), mapped from the panels file beside the weights (bert_panels.h;
// made on the first load); on the portable path (bert_isa.h), or when that
// file cannot be had, the products go to OpenBLAS on the mapped weights. On CPUs with tile matrix units the products run on the
// split-bfloat16 tiles of bert_tiles.h (about twice as fast as the fp32
// vector kernel), mapped the same way from "model.tiles" beside the weights;
// without that file the fp32 panels run. Either way no weight is copied into
// private memory. Attention, softmax, layer norm and GELU use the
// kernels of bert_kernels.h. Each step is split into as many pool tasks as
// its work is worth, so a short text wakes few threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "embedding/bert_gemm.h"
#include "embedding/bert_isa.h"
#include "embedding/bert_panels.h"
#include "embedding/bert_tiles.h"
#include "embedding/compute_pool.h"
#include "embedding/safetensors.h"

namespace halvane {

enum class BertActivation : std::uint8_t { Gelu, GeluTanh, Relu };

struct BertConfig {
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t intermediate_size = 0;
  BertActivation hidden_act = BertActivation::Gelu;  // "gelu" is the erf form
  std::uint64_t max_position_embeddings = 0;
  std::uint64_t type_vocab_size = 0;
  double layer_norm_eps = 1e-12;
};

// Parses `config.json`. Unknown keys are ignored; the sizes above, hidden_act
// and layer_norm_eps are required; position_embedding_type must be "absolute"
// when given.
Expected<BertConfig, std::string> parse_bert_config(std::string_view json_text);

// Scratch buffers of one forward pass, reused across calls so that a pass
// allocates nothing once they have grown to the largest input seen. Owned by
// one caller at a time; `scores` holds one attention buffer per pool slot.
// `qkv` holds the query, key and value rows side by side ([n, 3·hidden]).
struct BertWorkspace {
  std::vector<float> x, qkv, ctx, tmp, inter, mask_bias;
  std::vector<std::vector<float>> scores;
  // A tiled product's input split into bfloat16 halves, and per pool slot
  // the sums of one panel.
  std::vector<std::uint16_t> tiled_input;
  std::vector<std::vector<float>> tiled_sums;
  std::vector<std::size_t> starts;  // first row of each sequence, then the total
  // Attention work: one sequence's head over the queries first ≤ i < last.
  struct AttentionUnit {
    std::size_t seq, head, first, last;
  };
  std::vector<AttentionUnit> attn_units;
  // A vector product's blocks: rows r0 ≤ r < r1 by panels p0 ≤ p < p1.
  struct ProductBlock {
    std::size_t r0, r1, p0, p1;
  };
  std::vector<ProductBlock> blocks;
};

// One input sequence of a batch: token ids, token type ids and the attention
// mask (1: attend, 0: padding), all of the same length.
struct BertSequence {
  std::span<const std::uint32_t> ids, type_ids, mask;
};

// Which bodies run the products and the attention: the fastest the
// instruction set allows (the tiled products where there are tile units),
// the fp32 vector products even there, or the portable ones (OpenBLAS and
// plain C++) everywhere, which tests compare them with.
enum class BertKernels : std::uint8_t { Fastest, Vector, Portable };

// Where a model's packed products come from: none (the portable products
// on the mapped weights), a panels file found valid, or one built by this
// load.
enum class BertPanels : std::uint8_t { None, Reused, Built };

// Threads for the arithmetic of one forward pass (the caller's included):
// the machine's hardware threads, at most 8.
unsigned default_compute_threads();

class BertModel {
 public:
  // Checks that every weight the configuration needs is present with the
  // right shape (names with or without a "bert." prefix).
  // The arithmetic of each forward pass is spread over `threads` threads and
  // runs on the bodies of `isa` (capped by the CPU; bert_isa.h): the packed
  // products of bert_gemm.h from AVX2 up, the tiled ones at Amx.
  static Expected<std::unique_ptr<BertModel>, std::string> build(
      std::shared_ptr<const SafetensorsFile> weights, const BertConfig& config,
      unsigned threads = default_compute_threads(), BertKernels kernels = BertKernels::Fastest,
      EmbedIsa isa = embed_isa());

  const BertConfig& config() const { return config_; }

  unsigned threads() const { return pool_->size(); }
  // Whether the products run on the tile units (bert_tiles.h).
  bool tiled() const { return tiles_ != nullptr; }
  BertPanels panels() const { return panels_origin_; }
  // The instruction set the arithmetic runs on: `isa` of build() capped by
  // the CPU, Portable for BertKernels::Portable and at most Avx512 for
  // BertKernels::Vector.
  EmbedIsa isa() const { return isa_; }

  // Last hidden states of one sequence, row-major [n, hidden_size], into
  // `out`. `mask` holds 1 for tokens to attend to and 0 for padding. Not
  // reentrant with the same workspace, nor concurrently on one model (the
  // model's pool runs one pass at a time).
  Expected<void, std::string> forward(std::span<const std::uint32_t> ids,
                                      std::span<const std::uint32_t> type_ids,
                                      std::span<const std::uint32_t> mask, BertWorkspace& ws,
                                      std::vector<float>& out) const;
  // Last hidden states of several sequences in one pass, their rows stacked
  // in input order into `out` ([sum of lengths, hidden_size]; sequence i
  // starts at row ws.starts[i]). The sequences are packed without padding:
  // every product over tokens runs over all of them at once and attention
  // stays within each sequence, so each sequence's rows equal those of a
  // pass over it alone up to rounding. Any invalid sequence fails the batch.
  Expected<void, std::string> forward_batch(std::span<const BertSequence> seqs, BertWorkspace& ws,
                                            std::vector<float>& out) const;

 private:
  struct Linear {
    F32Tensor w;  // [out, in]
    F32Tensor b;  // [out]
  };
  struct Norm {
    F32Tensor g, b;
  };
  struct Layer {
    Linear q, k, v, attn_out;
    Norm attn_norm;
    Linear inter, out;
    Norm out_norm;
  };

  // The same layer packed for the vector product kernel (views into
  // panels_) and, where tile units run them, its tiled products (into
  // tiles_; null otherwise), each in the order below.
  enum Product : std::size_t { kQkv, kAttnOut, kInter, kOut, kProducts };
  struct PackedLayer {
    const PackedLinear* packed[kProducts];
    const TiledLinear* tiled[kProducts];
  };

  struct LinearJob {
    const Linear* l;
    const float* x;
    std::size_t in, out;
    float* y;
    std::size_t ldy;                  // floats between rows of y (and residual)
    const float* residual = nullptr;  // added to y when given ([n, out])
    bool activate = false;            // apply the hidden activation to y
  };

  BertModel() = default;
  // How many tasks `work` multiply-adds are worth: one per ~kMinTaskWork,
  // at most one per pool thread.
  std::size_t tasks_for(std::size_t work) const;
  // y = x·Wᵀ + b (+ residual, then activation) for each job over n rows,
  // split by output columns or, for many rows, by rows.
  void linear(std::initializer_list<LinearJob> jobs, std::size_t n) const;
  // y = x·Wᵀ + b (+ residual, then activation) over n rows by the packed
  // kernel, split into blocks of panels and rows.
  void packed_linear(const PackedLayer& layer, Product which, const float* x, std::size_t n, float* y,
                     const float* residual, bool activate, BertWorkspace& ws) const;
  // dst = LayerNorm(src) row by row (dst may be src).
  void norm_rows(const Norm& nrm, const float* src, float* dst, std::size_t n) const;
  void activate(float* y, std::size_t count) const;

  std::shared_ptr<const SafetensorsFile> weights_;
  BertConfig config_;
  F32Tensor word_, pos_, type_;
  Norm emb_norm_;
  std::vector<Layer> layers_;
  std::unique_ptr<const PanelsFile> panels_;
  BertPanels panels_origin_ = BertPanels::None;
  std::vector<PackedLayer> packed_;  // empty: the portable products
  std::unique_ptr<const PanelsFile> tiles_;  // the tiled products; null: none
  EmbedIsa isa_ = EmbedIsa::Portable;
  std::unique_ptr<ComputePool> pool_;
};

}  // namespace halvane
