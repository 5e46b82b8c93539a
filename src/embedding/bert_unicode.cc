/*
 * Classifies single characters for BERT text cleaning and builds the matching punctuation class as
 * regex text. The control, mark and punctuation answers take the kLegacy table first, and the
 * library's own category counts only for characters outside it. White space and CJK tests compare
 * against fixed ranges and use neither source. Nothing here keeps state beyond constant tables, so
 * the functions can be called in any order.
 */
#include "embedding/bert_unicode.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace halvane {

namespace {

enum LegacyClass : std::uint8_t { kOrdinary, kPunct, kMark };

// Both ends are inclusive. The ranges in kLegacy must stay in ascending order and must not
// overlap, because legacy() checks a single candidate range; a misplaced entry can hide itself or
// others.
struct LegacyRange {
  char32_t lo, hi;
  LegacyClass cls;
};

// Characters whose Unicode 8.0 class differs from the current tables: those
// assigned after 8.0 (ordinary characters then) and three reclassified ones.
constexpr LegacyRange kLegacy[] = {
    {0x61D, 0x61D, kOrdinary}, {0x7FD, 0x7FD, kOrdinary}, {0x890, 0x891, kOrdinary},
    {0x898, 0x89F, kOrdinary}, {0x8CA, 0x8E2, kOrdinary}, {0x9FD, 0x9FE, kOrdinary},
    {0xA76, 0xA76, kOrdinary}, {0xAFA, 0xAFF, kOrdinary}, {0xB55, 0xB55, kOrdinary},
    {0xC04, 0xC04, kOrdinary}, {0xC3C, 0xC3C, kOrdinary}, {0xC77, 0xC77, kOrdinary},
    {0xC84, 0xC84, kOrdinary}, {0xD00, 0xD00, kOrdinary}, {0xD3B, 0xD3C, kOrdinary},
    {0xD81, 0xD81, kOrdinary}, {0xEBA, 0xEBA, kOrdinary}, {0xECE, 0xECE, kOrdinary},
    {0x166D, 0x166D, kPunct}, {0x1734, 0x1734, kMark}, {0x180F, 0x180F, kOrdinary},
    {0x1885, 0x1886, kOrdinary}, {0x1ABF, 0x1ACE, kOrdinary}, {0x1B7D, 0x1B7E, kOrdinary},
    {0x1DF6, 0x1DFB, kOrdinary}, {0x2E43, 0x2E4F, kOrdinary}, {0x2E52, 0x2E5D, kOrdinary},
    {0xA82C, 0xA82C, kOrdinary}, {0xA8C5, 0xA8C5, kOrdinary}, {0xA8FF, 0xA8FF, kOrdinary},
    {0xA9BD, 0xA9BD, kOrdinary}, {0x10D24, 0x10D27, kOrdinary}, {0x10EAB, 0x10EAD, kOrdinary},
    {0x10EFD, 0x10EFF, kOrdinary}, {0x10F46, 0x10F50, kOrdinary}, {0x10F55, 0x10F59, kOrdinary},
    {0x10F82, 0x10F89, kOrdinary}, {0x11070, 0x11070, kOrdinary}, {0x11073, 0x11074, kOrdinary},
    {0x110C2, 0x110C2, kOrdinary}, {0x110CD, 0x110CD, kOrdinary}, {0x111C9, 0x111C9, kPunct},
    {0x111CF, 0x111CF, kOrdinary}, {0x1123E, 0x1123E, kOrdinary}, {0x11241, 0x11241, kOrdinary},
    {0x1133B, 0x1133B, kOrdinary}, {0x11438, 0x1143F, kOrdinary}, {0x11442, 0x11444, kOrdinary},
    {0x11446, 0x11446, kOrdinary}, {0x1144B, 0x1144F, kOrdinary}, {0x1145A, 0x1145B, kOrdinary},
    {0x1145D, 0x1145E, kOrdinary}, {0x11660, 0x1166C, kOrdinary}, {0x116B9, 0x116B9, kOrdinary},
    {0x1182F, 0x11837, kOrdinary}, {0x11839, 0x1183B, kOrdinary}, {0x1193B, 0x1193C, kOrdinary},
    {0x1193E, 0x1193E, kOrdinary}, {0x11943, 0x11946, kOrdinary}, {0x119D4, 0x119D7, kOrdinary},
    {0x119DA, 0x119DB, kOrdinary}, {0x119E0, 0x119E0, kOrdinary}, {0x119E2, 0x119E2, kOrdinary},
    {0x11A01, 0x11A0A, kOrdinary}, {0x11A33, 0x11A38, kOrdinary}, {0x11A3B, 0x11A47, kOrdinary},
    {0x11A51, 0x11A56, kOrdinary}, {0x11A59, 0x11A5B, kOrdinary}, {0x11A8A, 0x11A96, kOrdinary},
    {0x11A98, 0x11A9C, kOrdinary}, {0x11A9E, 0x11AA2, kOrdinary}, {0x11C30, 0x11C36, kOrdinary},
    {0x11C38, 0x11C3D, kOrdinary}, {0x11C3F, 0x11C3F, kOrdinary}, {0x11C41, 0x11C45, kOrdinary},
    {0x11C70, 0x11C71, kOrdinary}, {0x11C92, 0x11CA7, kOrdinary}, {0x11CAA, 0x11CB0, kOrdinary},
    {0x11CB2, 0x11CB3, kOrdinary}, {0x11CB5, 0x11CB6, kOrdinary}, {0x11D31, 0x11D36, kOrdinary},
    {0x11D3A, 0x11D3A, kOrdinary}, {0x11D3C, 0x11D3D, kOrdinary}, {0x11D3F, 0x11D45, kOrdinary},
    {0x11D47, 0x11D47, kOrdinary}, {0x11D90, 0x11D91, kOrdinary}, {0x11D95, 0x11D95, kOrdinary},
    {0x11D97, 0x11D97, kOrdinary}, {0x11EF3, 0x11EF4, kOrdinary}, {0x11EF7, 0x11EF8, kOrdinary},
    {0x11F00, 0x11F01, kOrdinary}, {0x11F36, 0x11F3A, kOrdinary}, {0x11F40, 0x11F40, kOrdinary},
    {0x11F42, 0x11F42, kOrdinary}, {0x11FFF, 0x11FFF, kOrdinary}, {0x12FF1, 0x12FF2, kOrdinary},
    {0x13430, 0x13440, kOrdinary}, {0x13447, 0x13455, kOrdinary}, {0x16E97, 0x16E9A, kOrdinary},
    {0x16F4F, 0x16F4F, kOrdinary}, {0x16FE2, 0x16FE2, kOrdinary}, {0x16FE4, 0x16FE4, kOrdinary},
    {0x1CF00, 0x1CF2D, kOrdinary}, {0x1CF30, 0x1CF46, kOrdinary}, {0x1E000, 0x1E006, kOrdinary},
    {0x1E008, 0x1E018, kOrdinary}, {0x1E01B, 0x1E021, kOrdinary}, {0x1E023, 0x1E024, kOrdinary},
    {0x1E026, 0x1E02A, kOrdinary}, {0x1E08F, 0x1E08F, kOrdinary}, {0x1E130, 0x1E136, kOrdinary},
    {0x1E2AE, 0x1E2AE, kOrdinary}, {0x1E2EC, 0x1E2EF, kOrdinary}, {0x1E4EC, 0x1E4EF, kOrdinary},
    {0x1E944, 0x1E94A, kOrdinary}, {0x1E95E, 0x1E95F, kOrdinary},
};

// Finds the first range that starts after c and tests the one before it, so a character ahead of
// the table or in a gap gives null. For U+08A0 the search stops at 0x8CA and steps back to
// 0x898-0x89F, which ends too early, hence null.
const LegacyRange* legacy(char32_t c) {
  const auto* it = std::upper_bound(std::begin(kLegacy), std::end(kLegacy), c,
                                    [](char32_t v, const LegacyRange& r) { return v < r.lo; });
  if (it == std::begin(kLegacy)) return nullptr;
  --it;
  return c <= it->hi ? it : nullptr;
}

utf8proc_category_t category(char32_t c) {
  return static_cast<utf8proc_category_t>(utf8proc_category(static_cast<utf8proc_int32_t>(c)));
}

}  // namespace

// The run stops at U+200A: the zero-width space U+200B is a format character, so bert_is_control
// claims it instead.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool bert_is_whitespace(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || is_unicode_white_space(c);
}

// Vertical tab, form feed and U+0085 are control characters here and white space in
// bert_is_whitespace, so the order in which a caller asks the two decides what happens to them.
bool bert_is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  // None of the table's classes is a control class, so a hit settles the answer: U+0890, a format
  // character in newer tables, is not control here.
  if (legacy(c) != nullptr) return false;
  switch (category(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
      return true;
    default:
      return false;
  }
}

bool bert_is_nonspacing_mark(char32_t c) {
  // The table has to be asked before utf8proc: U+1734 is a mark through its kMark entry, while the
  // later mark U+08CA is refused.
  if (const LegacyRange* r = legacy(c)) return r->cls == kMark;
  return category(c) == UTF8PROC_CATEGORY_MN;
}

bool bert_is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

std::string bert_punctuation_class() {
  auto hex = [](char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
    return std::string(buf);
  };
  // \p{P} leaves out ASCII symbols such as $, +, <, ^ and ~, so the four ASCII ranges add them.
  std::string include = R"(\p{P}\x21-\x2F\x3A-\x40\x5B-\x60\x7B-\x7E)";
  std::string exclude;
  // Writes each range as text such as \x{2E43}-\x{2E4F}, or \x{A76} for a single character. Marks
  // go to the exclude list with the ordinary ones, since neither is punctuation.
  for (const LegacyRange& r : kLegacy) {
    std::string range = hex(r.lo);
    if (r.hi != r.lo) range += "-" + hex(r.hi);
    (r.cls == kPunct ? include : exclude) += range;
  }
  // The intersection drops excluded characters even where \p{P} covers them. Added punctuation
  // survives it because the table's ranges are disjoint, so no character is in both lists.
  return "[[" + include + "]&&[^" + exclude + "]]";
}

}  // namespace halvane
