// Batched embedding for loops over many records (re-embedding, import).
//
// Such a loop visits its records in order and asks for each one's vector;
// EmbedAhead answers from a window of results that it fills, a few hundred
// records at a time, with one embed_cached_batch call (one model pass for
// many texts instead of one each). Results, cache contents and recency order
// are those of embedding the texts one by one through the cache, up to the
// rounding of a batched pass.
//
// Not thread-safe: it belongs to the loop that made it. It reads `records`
// only while filling a window, so they must outlive it and keep their
// payloads; the loop may change other fields.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "embedding/cache.h"
#include "embedding/embedder.h"

namespace halvane {

class EmbedAhead {
 public:
  // The text a record would be embedded from; nothing when it has none.
  using TextOf = std::function<std::optional<std::string_view>(const CausalRecord&)>;
  static constexpr std::size_t kDefaultWindow = 256;

  EmbedAhead(std::span<const CausalRecord> records, TextOf text_of, std::shared_ptr<const Embedder> embedder,
             std::shared_ptr<EmbeddingCache> cache, std::size_t window = kDefaultWindow);

  // The result for the record with event id `id`, looked for from the record
  // after the last one asked for onwards. Nothing when it is not found there
  // or had no text: the caller then embeds it alone.
  std::optional<EmbedResult<std::vector<float>>> take(const EventId& id);

 private:
  // Embeds the texts of up to `window_` records without embedding from `from` on.
  void fill(std::size_t from);

  std::span<const CausalRecord> records_;
  TextOf text_of_;
  std::shared_ptr<const Embedder> embedder_;
  std::shared_ptr<EmbeddingCache> cache_;
  std::size_t window_;
  std::size_t cursor_ = 0;  // where the next look-up starts
  std::size_t begin_ = 0;   // records_[begin_, begin_ + results_.size()) are filled
  std::vector<std::optional<EmbedResult<std::vector<float>>>> results_;
};

}  // namespace halvane
