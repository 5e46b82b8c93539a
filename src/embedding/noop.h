// The embedder used when no model is loaded: every text maps to zeros.
#pragma once

#include <cstddef>
#include <string_view>

#include "embedding/embedder.h"

namespace halvane {

class NoOpEmbedder final : public Embedder {
 public:
  static constexpr std::string_view kModelId = "noop";
  static constexpr std::size_t kDefaultDimension = 384;

  explicit NoOpEmbedder(std::size_t dimension = kDefaultDimension) : dimension_(dimension) {}

  // Never fails; ignores the text (an empty one included).
  EmbedResult<std::vector<float>> embed(std::string_view text) const override;
  std::size_t dimension() const override { return dimension_; }
  std::string model_id() const override { return std::string(kModelId); }

 private:
  std::size_t dimension_;
};

}  // namespace halvane
