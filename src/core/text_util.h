// Small UTF-8 text helpers of the engine.
#pragma once

#include <cstddef>
#include <string_view>

namespace halvane {

// The text without Unicode white space at either end.
std::string_view trim_unicode_whitespace(std::string_view utf8);
// The first `max_chars` characters (code points) of a UTF-8 text.
std::string_view utf8_first_chars(std::string_view utf8, std::size_t max_chars);

}  // namespace halvane
