// Epistemic recall support: the Unicode word splitter shared by every text
// match of recall, the cue tokenizer and overlap measure, and the result item
// of epistemic recall with its fixed order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/epistemic.h"
#include "core/record.h"

namespace halvane {

// ---------------------------------------------------------------------------
// Unicode words
// ---------------------------------------------------------------------------

// Whether the code point is alphabetic (the Unicode Alphabetic property) or
// numeric (general category Nd, Nl or No).
bool is_unicode_alphanumeric(char32_t c);

// Full Unicode lower-casing of a UTF-8 text (multi-character mappings and the
// final-sigma rule included); ill-formed bytes pass through unchanged.
std::string unicode_lowercase(std::string_view utf8);
// Appends unicode_lowercase(utf8) to `out`.
void append_unicode_lowercase(std::string& out, std::string_view utf8);
// The same mapping through the general Unicode case mapper alone, without
// the shortcut for ASCII text; the reference the shortcut is tested against.
void append_unicode_lowercase_full(std::string& out, std::string_view utf8);

// The maximal runs of alphanumeric characters of `utf8` that are at least
// `min_bytes` long (measured before lower-casing), each lower-cased, in text
// order, repetitions included. Every other character (ill-formed bytes too)
// separates runs.
std::vector<std::string> unicode_words(std::string_view utf8, std::size_t min_bytes);

// ---------------------------------------------------------------------------
// Cue tokens and overlap
// ---------------------------------------------------------------------------

// Shortest token, in bytes.
inline constexpr std::size_t kMinTokenBytes = 2;

using TokenSet = std::unordered_set<std::string>;

// The distinct words of at least two bytes, lower-cased.
TokenSet tokens(std::string_view text);

// The share of the cue's distinct tokens that are also tokens of `text`; 0
// when the cue has no token (the text is then not examined).
float token_overlap(std::string_view cue, std::string_view text);

// ---------------------------------------------------------------------------
// Epistemic recall items
// ---------------------------------------------------------------------------

struct EpistemicRecallExplanation {
  bool exact_subject_match = false;
  float subject_overlap = 0.0f;
  float cue_overlap = 0.0f;
  float confidence_contribution = 0.0f;
  float recency_contribution = 0.0f;
  std::vector<std::string> reasons;

  bool operator==(const EpistemicRecallExplanation&) const = default;
};

struct EpistemicRecallItem {
  CausalRecord record;
  EpistemicEnvelope envelope;
  float score = 0.0f;
  EpistemicRecallExplanation explanation;
};

// The order of epistemic recall results: higher score first, equal scores
// by ascending event id. A score that is not a number ranks after every
// number (NaN scores among themselves by event id), so the comparison is a
// strict weak order whatever the scores.
bool epistemic_item_before(const EpistemicRecallItem& a, const EpistemicRecallItem& b);

// Stable sort of the items by epistemic_item_before.
void sort_epistemic_items(std::vector<EpistemicRecallItem>& items);

}  // namespace halvane
