/*
 * Builds the display text of an embedding error from its kind and the fields that kind uses.
 */
#include "embedding/error.h"

namespace halvane {

std::string EmbeddingError::message() const {
  switch (kind_) {
    case Kind::EmptyText:
      return "empty text cannot be embedded";
    case Kind::InputTooLong:
      return "input too long: " + std::to_string(tokens_) + " tokens exceeds max " +
             std::to_string(max_);
    case Kind::ModelLoad:
      return "failed to load model: " + detail_;
    case Kind::Tokenizer:
      return "tokenizer error: " + detail_;
    case Kind::Inference:
      return "inference error: " + detail_;
    case Kind::Io:
      return "IO error: " + os_.message();
  }
  // Reached when kind_ holds a value outside the enumerators, since every listed case returns.
  return {};
}

}  // namespace halvane
