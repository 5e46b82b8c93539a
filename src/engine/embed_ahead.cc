/*
 * Hands out embeddings in record order from a window computed in one batch. take moves a cursor
 * forward and calls fill when the record lies outside the window; fill leaves an empty slot for a
 * record that is already embedded or has no text.
 */
#include "engine/embed_ahead.h"

#include <algorithm>
#include <utility>

namespace halvane {

// A window of 0 is raised to 1: otherwise fill would make no slot and take would index an empty
// vector.
EmbedAhead::EmbedAhead(std::span<const CausalRecord> records, TextOf text_of,
                       std::shared_ptr<const Embedder> embedder, std::shared_ptr<EmbeddingCache> cache,
                       std::size_t window)
    : records_(records),
      text_of_(std::move(text_of)),
      embedder_(std::move(embedder)),
      cache_(std::move(cache)),
      window_(std::max<std::size_t>(1, window)) {}

std::optional<EmbedResult<std::vector<float>>> EmbedAhead::take(const EventId& id) {
  std::size_t at = cursor_;
  while (at < records_.size() && !(records_[at].event_id == id)) ++at;
  // A miss leaves the cursor where it was, so an unknown id does not use up the records after it.
  if (at == records_.size()) return std::nullopt;
  cursor_ = at + 1;
  if (at < begin_ || at >= begin_ + results_.size()) fill(at);
  std::optional<EmbedResult<std::vector<float>>> out = std::move(results_[at - begin_]);
  results_[at - begin_].reset();
  return out;
}

void EmbedAhead::fill(std::size_t from) {
  begin_ = from;
  results_.clear();
  std::vector<std::size_t> slots;
  std::vector<std::string_view> texts;
  std::size_t at = from;
  // The window counts texts, not records: with a window of 2 and records text, embedded, text,
  // text, the loop stops after three records, and the middle slot stays empty.
  for (; at < records_.size() && texts.size() < window_; ++at) {
    const CausalRecord& r = records_[at];
    if (r.embedding) continue;
    if (std::optional<std::string_view> text = text_of_(r)) {
      slots.push_back(at - from);
      texts.push_back(*text);
    }
  }
  results_.resize(at - from);
  std::vector<EmbedResult<std::vector<float>>> got = embed_cached_batch(*embedder_, cache_.get(), texts);
  for (std::size_t i = 0; i < got.size(); ++i) results_[slots[i]] = std::move(got[i]);
}

}  // namespace halvane
