// Small UTF-8 text helpers of the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace halvane {

// The text without Unicode white space at either end.
std::string_view trim_unicode_whitespace(std::string_view utf8);
// The first `max_chars` characters (code points) of a UTF-8 text.
std::string_view utf8_first_chars(std::string_view utf8, std::size_t max_chars);
// A decimal number of ASCII digits only (no sign, no space, not empty)
// within 64 bits; nothing for anything else.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view digits);

}  // namespace halvane
