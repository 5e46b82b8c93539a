// Character classes of the BERT normalizer and pre-tokenizer.
//
// The model's tokenizer classifies characters by the general categories of
// Unicode 8.0, while utf8proc and Oniguruma carry newer tables. Characters
// assigned later (and three whose category changed since) are listed here
// with their Unicode 8.0 class, so both give the same answers.
#pragma once

#include <string>

namespace halvane {

// Unicode White_Space.
bool is_unicode_white_space(char32_t c);
// White space for the BERT normalizer: White_Space plus tab, LF and CR.
bool bert_is_whitespace(char32_t c);
// Control, format, private-use and surrogate characters (tab, LF and CR
// excepted): removed by the normalizer's cleaning.
bool bert_is_control(char32_t c);
// Non-spacing marks: removed after canonical decomposition when stripping accents.
bool bert_is_nonspacing_mark(char32_t c);
// The CJK ideograph blocks that get white space around them.
bool bert_is_chinese_char(char32_t c);
// An Oniguruma character class (with brackets) of the characters that the
// pre-tokenizer isolates: Unicode punctuation and the ASCII symbols
// !"#$%&'()*+,-./:;<=>?@[\]^_`{|}~.
std::string bert_punctuation_class();

}  // namespace halvane
