// The toml++ boundary of the policy reader: parsing a document into a toml++
// tree with our syntax reports, locating nodes, describing values for
// type errors, converting values to JSON, and formatting the final report.
// Internal to src/policy (the public entry point is Policy::from_toml).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "core/json.h"
#include "core/result.h"
#include "policy/toml_scan.h"

namespace halvane {

// One fault of a policy document, before it becomes report text.
struct TomlFault {
  std::string message;
  bool placed = false;             // begin/end locate it in the text
  TomlTextPos begin;
  TomlTextPos end;                 // exclusive; may lie on a later line
  std::vector<std::string> keys;   // for unplaced faults: keys leading to it

  static TomlFault at(std::string message, const toml::node& where);
  static TomlFault at(std::string message, const toml::key& where);
  static TomlFault unplaced(std::string message, std::vector<std::string> keys = {});
};

// The report text. Placed faults:
//   TOML parse error at line L, column C
//     |
//   L | <the line>
//     |     ^^^^
//   <message>
// Unplaced ones: the message, then "in `a.b`" when keys are known. Every line
// ends with a line feed.
std::string format_toml_fault(std::string_view text, const TomlFault& fault);

// Parses TOML text (a leading byte-order mark already removed) into a tree.
// Syntax faults carry toml++'s description, except a key defined twice
// ("duplicate key `k` in table `a.b`" / "... in document root") and nesting
// past the limits ("recursion limit exceeded"); the first fault in document
// order wins.
Expected<toml::table, TomlFault> parse_toml_document(std::string_view text);

// The keys of a table in the order of their first occurrence in the text.
std::vector<std::pair<const toml::key*, const toml::node*>> toml_entries_in_order(
    const toml::table& t);

// A value described for "invalid type: {}, expected {}" messages:
// string "x", integer `5`, floating point `1.5`, boolean `true`, sequence,
// map, datetime `1979-05-27T07:32:00Z`.
std::string describe_toml_value(const toml::node& n);

// TOML value -> JSON value: strings, integers (non-negative as u64, negative
// as i64), floats (non-finite ones as null), booleans, arrays and tables
// (objects) element by element; dates and times as their TOML text.
JsonValue toml_to_json(const toml::node& n);

}  // namespace halvane
