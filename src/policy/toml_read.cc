/*
 * Turns TOML text into a toml++ table or a TomlFault, and helps callers read the table and report
 * faults in it. parse_toml_document scans the structure first, then lets toml++ parse, and
 * converts its exceptions into faults using what the scan found. format_toml_fault later renders a
 * fault against the text, which must be the same text that was parsed, since a fault carries only
 * positions. The remaining functions list a table's entries in document order, describe a value
 * for a message, or convert it to JSON.
 */
#include "policy/toml_read.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "core/types.h"

namespace halvane {
namespace {

// Gives toml++ positions the scanner's type, so that the two can be compared with each other.
TomlTextPos to_pos(const toml::source_position& p) {
  return TomlTextPos{static_cast<std::uint32_t>(p.line), static_cast<std::uint32_t>(p.column)};
}

TomlFault fault_at_region(std::string message, const toml::source_region& r) {
  if (r.begin.line == 0) return TomlFault::unplaced(std::move(message));
  TomlFault f;
  f.message = std::move(message);
  f.placed = true;
  f.begin = to_pos(r.begin);
  f.end = to_pos(r.end);
  return f;
}

TomlFault fault_at_pos(std::string message, TomlTextPos begin, TomlTextPos end) {
  TomlFault f;
  f.message = std::move(message);
  f.placed = true;
  f.begin = begin;
  f.end = end;
  return f;
}

// Only the start of the error's region is used. The end is set one column further, which yields a
// single caret.
TomlFault syntax_fault(const toml::parse_error& e) {
  const TomlTextPos p = to_pos(e.source().begin);
  return fault_at_pos(std::string(e.description()), p, {p.line, p.column + 1});
}

// toml++ reports every key defined twice (and every table extended that may
// not be) as one of these.
bool is_redefinition(std::string_view description) {
  // The match is on toml++'s message wording. If that wording changes, duplicates are reported in
  // toml++'s own words instead of as a duplicate key.
  return description.find("cannot redefine existing") != std::string_view::npos ||
         description.find("into existing inline table") != std::string_view::npos;
}

// Key `id` repeated in table a, b gives "duplicate key `id` in table `a.b`".
std::string duplicate_key_message(const TomlScanEvent& ev) {
  std::string m = "duplicate key `";
  m += ev.key;
  m += '`';
  if (ev.table.empty()) {
    m += " in document root";
    return m;
  }
  m += " in table `";
  for (std::size_t i = 0; i < ev.table.size(); ++i) {
    if (i > 0) m += '.';
    m += ev.table[i];
  }
  m += '`';
  return m;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
// once and the carets line up with characters.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Lines count from 1. A line past the end gives an empty view, and a trailing carriage return is
// dropped so that it does not reach the output.
std::string_view line_of(std::string_view text, std::uint32_t line) {
  std::size_t off = 0;
  for (std::uint32_t l = 1; l < line; ++l) {
    std::size_t nl = text.find('\n', off);
    if (nl == std::string_view::npos) return {};
    off = nl + 1;
  }
  std::size_t end = text.find('\n', off);
  std::string_view s = text.substr(off, end == std::string_view::npos ? text.size() - off : end - off);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

std::string datetime_text(const toml::node& n) {
  std::ostringstream os;
  if (const auto* d = n.as_date())
    os << d->get();
  else if (const auto* t = n.as_time())
    os << t->get();
  else if (const auto* dt = n.as_date_time())
    os << dt->get();
  return os.str();
}

}  // namespace

TomlFault TomlFault::at(std::string message, const toml::node& where) {
  return fault_at_region(std::move(message), where.source());
}

TomlFault TomlFault::at(std::string message, const toml::key& where) {
  return fault_at_region(std::move(message), where.source());
}

// The key path stands in for a position: it is printed only when the fault is unplaced.
TomlFault TomlFault::unplaced(std::string message, std::vector<std::string> keys) {
  TomlFault f;
  f.message = std::move(message);
  f.keys = std::move(keys);
  return f;
}

std::string format_toml_fault(std::string_view text, const TomlFault& fault) {
  std::string out;
  if (fault.placed) {
    const std::string line_no = std::to_string(fault.begin.line);
    const std::string pad(line_no.size(), ' ');
    const std::string_view line = line_of(text, fault.begin.line);
    const std::size_t col = fault.begin.column > 0 ? fault.begin.column - 1 : 0;
    const std::size_t width = code_points(line);
    const std::size_t room = width > col ? width - col : 0;
    std::size_t carets = room;
    if (fault.end.line == fault.begin.line && fault.end.column > fault.begin.column)
      carets = std::min<std::size_t>(fault.end.column - fault.begin.column, room);
    // A fault at or past the end of the line has no room left, but still needs one caret to show
    // the place.
    if (carets == 0) carets = 1;

    out += "TOML parse error at line ";
    out += line_no;
    out += ", column ";
    out += std::to_string(fault.begin.column);
    out += '\n';
    out += pad;
    out += " |\n";
    out += line_no;
    out += " | ";
    out += line;
    out += '\n';
    out += pad;
    out += " | ";
    out.append(col, ' ');
    out.append(carets, '^');
    out += '\n';
  }
  out += fault.message;
  out += '\n';
  if (!fault.placed && !fault.keys.empty()) {
    out += "in `";
    for (std::size_t i = 0; i < fault.keys.size(); ++i) {
      if (i > 0) out += '.';
      out += fault.keys[i];
    }
    out += "`\n";
  }
  return out;
}

Expected<toml::table, TomlFault> parse_toml_document(std::string_view text) {
  const TomlScanResult scan = scan_toml_structure(text);
  // toml++ says that something was redefined; the scan knows which key, in which table, and its
  // extent. The scan's version is used only when both agree.
  auto fault_of = [&](const toml::parse_error& e) {
    if (scan.duplicate && is_redefinition(e.description()))
      return fault_at_pos(duplicate_key_message(*scan.duplicate), scan.duplicate->begin,
                          scan.duplicate->end);
    return syntax_fault(e);
  };
  if (scan.too_deep) {
    // The text is not handed to toml++ whole: past this point a long enough
    // header path would exhaust its stack. A fault before the point still
    // comes first; toml++ reports the cut itself as an end-of-file.
    const TomlScanEvent& deep = *scan.too_deep;
    try {
      (void)toml::parse(text.substr(0, deep.offset));
    } catch (const toml::parse_error& e) {
      // An end-of-file error comes from cutting the text, not from the document, so it must not
      // hide the depth fault.
      const bool cut = e.description().find("end-of-file") != std::string_view::npos;
      if (!cut && to_pos(e.source().begin) < deep.begin) return unexpected(fault_of(e));
    }
    return unexpected(fault_at_pos("recursion limit exceeded", deep.begin, deep.end));
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return unexpected(fault_of(e));
  }
}

// A toml++ table iterates sorted by key, so entries are sorted again by the position of their
// keys. The pointers refer into `t`, which must outlive the result and stay unmodified.
std::vector<std::pair<const toml::key*, const toml::node*>> toml_entries_in_order(
    const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  out.reserve(t.size());
  for (const auto& [k, v] : t) out.emplace_back(&k, &v);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return to_pos(a.first->source().begin) < to_pos(b.first->source().begin);
  });
  return out;
}

std::string describe_toml_value(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string " + debug_quote(n.as_string()->get());
    case toml::node_type::integer:
      return json_describe(JsonValue(n.as_integer()->get()));
    case toml::node_type::floating_point: {
      const double d = n.as_floating_point()->get();
      // JSON has no NaN or infinity, so these are worded here before the rest goes to
      // json_describe.
      if (std::isnan(d)) return "floating point `NaN`";
      if (std::isinf(d)) return d > 0 ? "floating point `inf`" : "floating point `-inf`";
      return json_describe(JsonValue(d));
    }
    case toml::node_type::boolean:
      return json_describe(JsonValue(n.as_boolean()->get()));
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "datetime `" + datetime_text(n) + "`";
    default:
      return "none";
  }
}

JsonValue toml_to_json(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return JsonValue(n.as_string()->get());
    case toml::node_type::integer:
      return JsonValue(n.as_integer()->get());
    case toml::node_type::floating_point: {
      const double d = n.as_floating_point()->get();
      // NaN and infinities become null, so a caller that must reject them has to check the TOML
      // node before converting.
      return std::isfinite(d) ? JsonValue(d) : JsonValue(nullptr);
    }
    case toml::node_type::boolean:
      return JsonValue(n.as_boolean()->get());
    case toml::node_type::array: {
      const toml::array& a = *n.as_array();
      JsonArray out;
      out.reserve(a.size());
      for (const toml::node& e : a) out.push_back(toml_to_json(e));
      return JsonValue(std::move(out));
    }
    case toml::node_type::table: {
      JsonObject out;
      for (const auto& [k, v] : *n.as_table()) out.insert_or_assign(std::string(k.str()), toml_to_json(v));
      return JsonValue(std::move(out));
    }
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      // JSON has no date type; dates and times become strings in their printed form, and compare
      // as text from here on.
      return JsonValue(datetime_text(n));
    default:
      return JsonValue(nullptr);
  }
}

}  // namespace halvane
