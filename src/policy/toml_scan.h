// A structural pass over TOML text that runs before toml++ sees it.
//
// toml++ validates and reads the document, but two of our error reports need
// facts it does not give: where nesting becomes too deep (toml++ allows 256
// nested values, we stop inline arrays/tables at depth 80, and a long enough
// header path overflows its recursive destructor), and which table a key was
// defined twice in (toml++ names only the key as written). This pass walks the
// keys, headers and inline containers of the text -- values are skipped, not
// checked -- and reports the first of each of those events. It assumes the
// text before an event is valid TOML, which the caller checks with toml++
// (on the text before the too-deep point only, when there is one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane {

// A place in the text: 1-based line and column, columns counted in Unicode
// code points (as toml++ counts them).
struct TomlTextPos {
  std::uint32_t line = 1;
  std::uint32_t column = 1;

  friend bool operator<(const TomlTextPos& a, const TomlTextPos& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  }
};

struct TomlScanEvent {
  TomlTextPos begin;               // the faulty bracket or key
  TomlTextPos end;                 // one past it (same line)
  std::size_t offset = 0;          // byte offset of begin
  std::string key;                 // duplicate key: the key, decoded
  std::vector<std::string> table;  // duplicate key: keys of the table holding it
};

struct TomlScanResult {
  // The first key defined twice (where toml++ will report a redefinition).
  std::optional<TomlScanEvent> duplicate;
  // The first place nesting passes a limit; the pass stops there.
  std::optional<TomlScanEvent> too_deep;
};

// Inline arrays and inline tables may nest this deep (the outermost one is
// depth 1); one more level is refused.
inline constexpr std::uint32_t kTomlMaxInlineDepth = 79;
// Bound on key segments plus inline containers on the path to any value.
inline constexpr std::uint32_t kTomlMaxKeyDepth = 256;

TomlScanResult scan_toml_structure(std::string_view text);

}  // namespace halvane
