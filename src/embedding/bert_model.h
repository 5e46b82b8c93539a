// A BERT encoder on the CPU: configuration from `config.json`, weights taken
// in place from a memory-mapped safetensors file, matrix products on OpenBLAS
// and element-wise work on Eigen.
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

// Scratch buffers of one forward pass, reused across calls.
struct BertWorkspace {
  std::vector<float> x, q, k, v, ctx, tmp, inter, scores, mask_bias;
};

// Threads for the arithmetic of one forward pass (the caller's included):
// the machine's hardware threads, at most 8.
unsigned default_compute_threads();

class BertModel {
 public:
  // Checks that every weight the configuration needs is present with the
  // right shape (names with or without a "bert." prefix).
  // The arithmetic of each forward pass is spread over `threads` threads.
  static Expected<std::unique_ptr<BertModel>, std::string> build(
      std::shared_ptr<const SafetensorsFile> weights, const BertConfig& config,
      unsigned threads = default_compute_threads());

  const BertConfig& config() const { return config_; }

  // Last hidden states of one sequence, row-major [n, hidden_size], into
  // `out`. `mask` holds 1 for tokens to attend to and 0 for padding. Not
  // reentrant with the same workspace.
  Expected<void, std::string> forward(std::span<const std::uint32_t> ids,
                                      std::span<const std::uint32_t> type_ids,
                                      std::span<const std::uint32_t> mask, BertWorkspace& ws,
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

  struct LinearJob {
    const Linear* l;
    const float* x;
    std::size_t in, out;
    float* y;
  };

  BertModel() = default;
  // y = x·Wᵀ + b for each job, the output columns split over the pool.
  void linear(std::initializer_list<LinearJob> jobs, std::size_t n) const;
  // x = LayerNorm(x + add) row by row (add may be null), rows split over the pool.
  void add_norm(const Norm& nrm, float* x, const float* add, std::size_t n) const;

  std::shared_ptr<const SafetensorsFile> weights_;
  BertConfig config_;
  F32Tensor word_, pos_, type_;
  Norm emb_norm_;
  std::vector<Layer> layers_;
  std::unique_ptr<ComputePool> pool_;
};

}  // namespace halvane
