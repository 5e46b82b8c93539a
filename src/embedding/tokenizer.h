// The tokenizer of a BERT-style `tokenizer.json`: added (special) tokens,
// the BERT normalizer, the BERT pre-tokenizer (an Oniguruma pattern),
// the WordPiece model, truncation, and the template or BERT post-processor.
// It encodes one sequence at a time, never padded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"

namespace halvane {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;
  std::vector<std::string> tokens;
};

struct TruncationParams {
  enum class Strategy : std::uint8_t { LongestFirst, OnlyFirst, OnlySecond };
  enum class Direction : std::uint8_t { Right, Left };
  std::size_t max_length = 512;
  Strategy strategy = Strategy::LongestFirst;
  std::size_t stride = 0;
  Direction direction = Direction::Right;  // Right keeps the beginning
};

class Tokenizer {
 public:
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  static Expected<std::unique_ptr<Tokenizer>, std::string> from_json(std::string_view json_text);
  static Expected<std::unique_ptr<Tokenizer>, std::string> from_file(
      const std::filesystem::path& path);

  // Replaces the truncation read from the file (nothing: no truncation).
  Expected<void, std::string> set_truncation(std::optional<TruncationParams> params);
  const std::optional<TruncationParams>& truncation() const { return truncation_; }

  // Encodes one UTF-8 text. With `add_special_tokens` the post-processor's
  // tokens ([CLS] ... [SEP]) are added and truncation leaves room for them.
  Expected<Encoding, std::string> encode(std::string_view text, bool add_special_tokens) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  // How many tokens the post-processor adds to one sequence.
  std::size_t num_special_tokens() const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::optional<TruncationParams> truncation_;
};

}  // namespace halvane
