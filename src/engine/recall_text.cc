/*
 * Splits UTF-8 text into lower-cased alphanumeric words, measures how many of a cue's words occur
 * in another text, and orders scored recall items. Text passes from the word splitter through the
 * lower-caser into a set, so the overlap ignores case, word order and repetition. Lower-casing
 * tries a plain ASCII pass first and turns to ICU when it meets a byte beyond ASCII. No state is
 * kept between calls.
 */
#include "engine/recall_text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

namespace halvane {

namespace {

bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool is_unicode_alphanumeric(char32_t c) {
  if (c < 0x80) return ascii_alnum(static_cast<unsigned char>(c));
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::string unicode_lowercase(std::string_view utf8) {
  std::string out;
  append_unicode_lowercase(out, utf8);
  return out;
}

void append_unicode_lowercase(std::string& out, std::string_view utf8) {
  // ASCII text lower-cases byte by byte: A-Z map to a-z and nothing else
  // changes (no ASCII character has a multi-character or contextual mapping).
  // One pass maps the bytes and notes any byte beyond ASCII; such a text is
  // mapped again by the general case mapper.
  const std::size_t at = out.size();
  // Growing `out` may move its buffer, so `utf8` must not be a view into `out`.
  out.resize(at + utf8.size());
  char* dst = out.data() + at;
  unsigned char any = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    any |= c;
    // The unsigned cast folds both range checks into one: 'Q' (81) gives 16 and becomes 113, 'q',
    // while '@' (64) gives -1, which wraps to 255 and stays as it is.
    dst[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
  }
  if (any < 0x80) return;
  // Drops the bytes of the ASCII pass, since the full mapper appends the whole text again.
  out.resize(at);
  append_unicode_lowercase_full(out, utf8);
}

void append_unicode_lowercase_full(std::string& out, std::string_view utf8) {
  const std::size_t at = out.size();
  out.reserve(at + utf8.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  // The root locale: language-neutral full mappings (no Turkish dotless i).
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())),
                            sink, nullptr, err);
  // The sink may already have appended part of the result, so it is cut off before the input is
  // added unchanged.
  if (U_FAILURE(err)) {
    out.resize(at);
    out.append(utf8);
  }
}

std::vector<std::string> unicode_words(std::string_view utf8, std::size_t min_bytes) {
  std::vector<std::string> words;
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto n = static_cast<std::int32_t>(utf8.size());
  std::int32_t start = -1;  // byte offset of the current run, -1 outside one
  auto close_run = [&](std::int32_t end) {
    if (start >= 0 && static_cast<std::size_t>(end - start) >= min_bytes) {
      words.push_back(unicode_lowercase(utf8.substr(static_cast<std::size_t>(start),
                                                    static_cast<std::size_t>(end - start))));
    }
    start = -1;
  };
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT yields a negative value for ill-formed bytes; the sign is tested before the cast to
    // an unsigned type would hide it.
    const bool alnum = c >= 0 && is_unicode_alphanumeric(static_cast<char32_t>(c));
    if (alnum) {
      if (start < 0) start = at;
    } else {
      close_run(at);
    }
  }
  // A run that reaches the end of the text has no separator after it to close it.
  close_run(n);
  return words;
}

TokenSet tokens(std::string_view text) {
  TokenSet set;
  for (std::string& w : unicode_words(text, kMinTokenBytes)) set.insert(std::move(w));
  return set;
}

float token_overlap(std::string_view cue, std::string_view text) {
  const TokenSet cue_tokens = tokens(cue);
  if (cue_tokens.empty()) return 0.0f;
  const TokenSet text_tokens = tokens(text);
  std::size_t hits = 0;
  // A set counts 0 or 1, so the share stays within 0 and 1: cue "red red fox" against "Fox den"
  // gives 1 hit of 2 tokens, 0.5.
  for (const std::string& t : cue_tokens) hits += text_tokens.count(t);
  return static_cast<float>(hits) / static_cast<float>(cue_tokens.size());
}

bool epistemic_item_before(const EpistemicRecallItem& a, const EpistemicRecallItem& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;  // numbers before NaN
  // NaN differs even from itself, so without the a_nan test two NaN scores would never reach the
  // id comparison.
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.record.event_id < b.record.event_id;
}

void sort_epistemic_items(std::vector<EpistemicRecallItem>& items) {
  std::stable_sort(items.begin(), items.end(), epistemic_item_before);
}

}  // namespace halvane
