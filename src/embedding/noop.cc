/*
 * Builds a fresh vector of dimension_ zeros on each call.
 */
#include "embedding/noop.h"

namespace halvane {

EmbedResult<std::vector<float>> NoOpEmbedder::embed(std::string_view /*text*/) const {
  return std::vector<float>(dimension_, 0.0f);
}

}  // namespace halvane
