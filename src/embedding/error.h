// The error of an embedder: what went wrong while building a text embedder or
// while turning a text into a vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "core/result.h"

namespace halvane {

class EmbeddingError {
 public:
  // Variants in declaration order.
  enum class Kind : std::uint8_t { EmptyText, InputTooLong, ModelLoad, Tokenizer, Inference, Io };
  static constexpr Kind EmptyText = Kind::EmptyText;
  static constexpr Kind InputTooLong = Kind::InputTooLong;
  static constexpr Kind ModelLoad = Kind::ModelLoad;
  static constexpr Kind Tokenizer = Kind::Tokenizer;
  static constexpr Kind Inference = Kind::Inference;
  static constexpr Kind Io = Kind::Io;

  static EmbeddingError empty_text() { return EmbeddingError(Kind::EmptyText); }
  static EmbeddingError input_too_long(std::size_t tokens, std::size_t max) {
    EmbeddingError e(Kind::InputTooLong);
    e.tokens_ = tokens;
    e.max_ = max;
    return e;
  }
  static EmbeddingError model_load(std::string message) {
    return EmbeddingError(Kind::ModelLoad, std::move(message));
  }
  static EmbeddingError tokenizer(std::string message) {
    return EmbeddingError(Kind::Tokenizer, std::move(message));
  }
  static EmbeddingError inference(std::string message) {
    return EmbeddingError(Kind::Inference, std::move(message));
  }
  static EmbeddingError io(std::error_code ec) {
    EmbeddingError e(Kind::Io);
    e.os_ = ec;
    return e;
  }

  Kind kind() const { return kind_; }
  // InputTooLong only.
  std::size_t tokens() const { return tokens_; }
  std::size_t max() const { return max_; }
  // The message text of ModelLoad, Tokenizer and Inference.
  const std::string& detail() const { return detail_; }
  // The operating-system error of Io.
  std::error_code os_error() const { return os_; }

  // The display text, e.g. "input too long: 600 tokens exceeds max 512".
  std::string message() const;

  bool operator==(const EmbeddingError&) const = default;

 private:
  explicit EmbeddingError(Kind k, std::string detail = {}) : kind_(k), detail_(std::move(detail)) {}

  Kind kind_;
  std::size_t tokens_ = 0;
  std::size_t max_ = 0;
  std::string detail_;
  std::error_code os_;
};

template <class T>
using EmbedResult = Expected<T, EmbeddingError>;

}  // namespace halvane
