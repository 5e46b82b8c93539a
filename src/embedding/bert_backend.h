// The local sentence-embedding model: sentence-transformers/all-MiniLM-L6-v2,
// a BERT encoder run on the CPU, turning a text into a 384-element unit vector
// by masked mean pooling and L2 normalisation.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embedding/bert_model.h"
#include "embedding/embedder.h"
#include "embedding/hub.h"
#include "embedding/tokenizer.h"

namespace halvane {

// The word by which the database's `embedding` argument selects this backend;
// it also begins the model id.
inline constexpr std::string_view kLocalBackendName = "local";
inline constexpr std::string_view kLocalModelRepo = "sentence-transformers/all-MiniLM-L6-v2";
inline constexpr std::string_view kLocalModelRevision = "main";

struct BertEmbedderOptions {
  // Where the model files come from; nothing: HubOptions::from_environment().
  std::optional<HubOptions> hub;
  std::string repo = std::string(kLocalModelRepo);
  std::string revision = std::string(kLocalModelRevision);
  // Threads for the arithmetic of one pass, the caller's included; 0: the
  // machine's hardware threads, at most 8. Small inputs use fewer.
  unsigned threads = 0;
  // Which bodies run the arithmetic (tests and benches compare them).
  BertKernels kernels = BertKernels::Fastest;
  // The instruction set they may use, capped by the CPU; nothing: the one
  // in force (embed_isa(), which reads HALVANE_EMBED_ISA).
  std::optional<EmbedIsa> isa;
};

class BertEmbedder final : public Embedder {
 public:
  static constexpr std::size_t kDimension = 384;
  static constexpr std::size_t kMaxTokens = 512;
  // The most tokens one batched pass takes (a single longer text still runs).
  // Small enough that a pass's activations stay in the second-level cache
  // while the packed weights stream past them: at 2048 a batch ran slower
  // than one text at a time on 1-2 threads.
  static constexpr std::size_t kBatchTokens = 256;

  // Builds the embedder, fetching "config.json", "tokenizer.json" and
  // "model.safetensors" through the hub cache (downloading on first use).
  static EmbedResult<std::shared_ptr<BertEmbedder>> create(const BertEmbedderOptions& options = {});
  // Builds it from local copies of the three files.
  static EmbedResult<std::shared_ptr<BertEmbedder>> from_files(const std::filesystem::path& config,
                                                               const std::filesystem::path& tokenizer,
                                                               const std::filesystem::path& weights,
                                                               unsigned threads = 0,
                                                               BertKernels kernels = BertKernels::Fastest,
                                                               EmbedIsa isa = embed_isa());

  // Trims white space, tokenizes (at most 512 tokens, special ones included,
  // the beginning kept), runs the encoder and pools. Calls are serialised.
  EmbedResult<std::vector<float>> embed(std::string_view text) const override;
  // Tokenizes every text as embed does and runs the valid ones through the
  // model together, in passes of at most kBatchTokens tokens; each result
  // is embed's to within rounding (cosine above 0.99999). Failures are per
  // text, with embed's errors. Serialised with embed.
  std::vector<EmbedResult<std::vector<float>>> embed_batch(std::span<const std::string_view> texts) const override;
  std::size_t dimension() const override { return kDimension; }
  // "local:sentence-transformers/all-MiniLM-L6-v2"
  std::string model_id() const override;

  // Threads of one pass, the caller's included.
  unsigned threads() const;

  // Where the model's packed products come from (BertModel::panels()).
  BertPanels panels() const { return model_->panels(); }
  // Whether the products run on the tile units (BertModel::tiled()).
  bool tiled() const { return model_->tiled(); }
  // The instruction set the arithmetic runs on (BertModel::isa()).
  EmbedIsa isa() const { return model_->isa(); }

  // The encoding embed would run (text trimmed the same way).
  EmbedResult<Encoding> tokenize(std::string_view text) const;

 private:
  BertEmbedder() = default;
  // Tokenizes the trimmed, non-empty text, checking the token limit.
  EmbedResult<Encoding> encode_locked(std::string_view trimmed) const;
  EmbedResult<std::vector<float>> run(const Encoding& enc) const;
  // Masked mean pooling and L2 normalisation of one sequence's hidden rows.
  EmbedResult<std::vector<float>> pool(const float* hidden, const Encoding& enc) const;

  // Guards everything below and the model's pass (its pool and workspace).
  mutable std::mutex mu_;
  std::unique_ptr<Tokenizer> tokenizer_;
  std::unique_ptr<BertModel> model_;
  mutable BertWorkspace ws_;
  mutable std::vector<float> hidden_;
  mutable std::vector<std::uint32_t> zeros_;  // token type ids of every pass
};

// `text` without leading and trailing Unicode White_Space characters.
std::string_view trim_white_space(std::string_view text);

}  // namespace halvane
