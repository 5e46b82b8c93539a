/*
 * Trims, cuts and parses text given as views. Trimming and cutting share one decoder that advances
 * at least one byte per call, so malformed input cannot stall them, and both return views into the
 * caller's buffer rather than copies.
 */
#include "core/text_util.h"

#include "core/epistemic.h"

namespace halvane {

namespace {

// Decodes the code point starting at s[i]; advances i. Malformed bytes count
// as one character each.
char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  // Keeps the payload bits of the lead byte; continuation bytes add six bits each, so E2 82 AC
  // goes 0x2, 0x82, 0x20AC.
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      c = b0;
      break;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += len;
  return c;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_unicode_whitespace(decode_at(s, next))) break;
    begin = next;
  }
  std::size_t end = begin;  // end of the last non-white character
  // For "  a b " begin is 2 and end moves to 3, then to 5, giving "a b"; white space in the middle
  // leaves end alone until more text follows.
  for (std::size_t i = begin; i < s.size();) {
    const char32_t c = decode_at(s, i);
    if (!is_unicode_whitespace(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string_view utf8_first_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) decode_at(s, i);
  return s.substr(0, i);
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // 18446744073709551615 passes; with a last digit of 6 the addition overflows.
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

}  // namespace halvane
