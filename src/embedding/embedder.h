// The text-embedder interface. The engine holds exactly one embedder, shared by
// every host thread, so implementations must be safe to call concurrently.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedding/error.h"

namespace halvane {

class Embedder {
 public:
  virtual ~Embedder() = default;

  // The vector of `text` (UTF-8); on success it has dimension() elements.
  virtual EmbedResult<std::vector<float>> embed(std::string_view text) const = 0;
  // The result of embed for each of `texts`, in order. Implementations may
  // run the texts together; each result equals what embed would return up
  // to rounding. This one embeds them one at a time.
  virtual std::vector<EmbedResult<std::vector<float>>> embed_batch(std::span<const std::string_view> texts) const {
    std::vector<EmbedResult<std::vector<float>>> out;
    out.reserve(texts.size());
    for (std::string_view t : texts) out.push_back(embed(t));
    return out;
  }
  // The length of every vector embed returns.
  virtual std::size_t dimension() const = 0;
  // A short, stable name of the model, reported to users.
  virtual std::string model_id() const = 0;
};

}  // namespace halvane
