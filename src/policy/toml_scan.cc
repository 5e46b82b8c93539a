/*
 * Walks the text one statement at a time and builds a small tree of tables beside it, keeping just
 * enough state to tell whether a key may still be added. A header moves the current table, and
 * each key/value pair after it is entered there, with inline containers read by mutual recursion.
 * One cursor is shared by all the reading methods, so each must leave it where the next one
 * expects to start. A duplicate is recorded and the walk goes on, while a depth fault makes the
 * callers unwind until the main loop ends.
 */
#include "policy/toml_scan.h"
#include "core/text.h"

#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace halvane {
namespace {

// What the pass knows about one key: enough of TOML's table rules to tell a
// key defined twice, mirroring what toml++ accepts.
struct ScanNode {
  // Arrays written inline are entered as kValue too, so a later [[x]] cannot extend x = []. Only
  // [[x]] headers make a kTableArray.
  enum class Kind : std::uint8_t { kValue, kTable, kTableArray };

  explicit ScanNode(Kind k) : kind(k) {}

  Kind kind;
  // Lets one later [header] open the table itself, and lets dotted keys add to it. It is cleared
  // when that header comes.
  bool implicit = false;  // created as a parent of a [header] path
  // Further dotted keys may extend such a table, but a header naming it directly is a duplicate:
  // a.b = 1 followed by [a] is refused.
  bool dotted = false;    // created by a dotted key
  // Set only after the braces have been read, and checked on the way in, so tables nested inside
  // need no mark of their own.
  bool closed = false;    // inline table: cannot be extended later
  std::map<std::string, std::unique_ptr<ScanNode>, std::less<>> children;
  std::vector<std::unique_ptr<ScanNode>> elements;  // kTableArray
};

struct Segment {
  std::string name;
  std::size_t offset = 0;
  TomlTextPos begin;
  TomlTextPos end;
};

bool is_bare_key_char(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}



class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // Each pass consumes at least one byte or stops: when no key can be read, the skip to the line
  // end moves past the offending character. That skip also drops whatever follows a value on its
  // line.
  TomlScanResult run() {
    while (!eof() && !stopped()) {
      int c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        bump();
      } else if (c == '#') {
        skip_to_line_end();
      } else if (c == '[') {
        header();
      } else {
        key_value(current_, current_path_, current_depth_, 0);
        if (!stopped()) skip_to_line_end();
      }
    }
    return std::move(result_);
  }

 private:
  // ---- cursor ----
  bool eof() const { return i_ >= s_.size(); }
  // Bytes come back as 0 to 255 and the end of text as -1, so look-ahead past the end simply
  // matches no character and needs no separate check.
  int peek(std::size_t k = 0) const {
    return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : -1;
  }
  TomlTextPos pos() const { return {line_, col_}; }
  // Must not be called at the end of text. UTF-8 continuation bytes (10xxxxxx) leave the column
  // alone, so the two bytes C3 A9 of é advance it by one.
  void bump() {
    unsigned char c = static_cast<unsigned char>(s_[i_++]);
    if (c == '\n') {
      ++line_;
      col_ = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++col_;
    }
  }
  void skip_ws() {
    while (peek() == ' ' || peek() == '\t') bump();
  }
  void skip_to_line_end() {
    while (!eof() && peek() != '\n') bump();
  }
  void skip_blank() {  // white space, line breaks and comments
    for (;;) {
      int c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        bump();
      } else if (c == '#') {
        skip_to_line_end();
      } else {
        return;
      }
    }
  }
  // The recursive readers test this after each nested call, because a depth fault leaves the
  // cursor on the bracket and their loops would otherwise carry on from there.
  bool stopped() const { return result_.too_deep.has_value(); }
  void too_deep(std::size_t offset, TomlTextPos begin, TomlTextPos end) {
    TomlScanEvent& ev = result_.too_deep.emplace();
    ev.offset = offset;
    ev.begin = begin;
    ev.end = end;
  }
  // Only the first one counts; the pass goes on looking for nesting faults.
  void duplicate(const std::vector<std::string>& table, const Segment& seg) {
    if (result_.duplicate) return;
    TomlScanEvent& ev = result_.duplicate.emplace();
    ev.offset = seg.offset;
    ev.begin = seg.begin;
    ev.end = seg.end;
    ev.key = seg.name;
    ev.table = table;
  }

  // ---- strings ----
  // At the opening quote of a single-line string; decodes into out when given.
  void single_line_string(std::string* out) {
    // The opening quote decides the rules: a backslash is an escape only inside double quotes, and
    // only the same quote character closes the string.
    const int quote = peek();
    bump();
    while (!eof()) {
      int c = peek();
      if (c == quote) {
        bump();
        return;
      }
      if (c == '\n') return;  // unterminated: toml++ reports it
      if (c == '\\' && quote == '"') {
        bump();
        int e = peek();
        if (e < 0) return;
        bump();
        if (out == nullptr) continue;
        switch (e) {
          case 'b': *out += '\b'; break;
          case 't': *out += '\t'; break;
          case 'n': *out += '\n'; break;
          case 'f': *out += '\f'; break;
          case 'r': *out += '\r'; break;
          case '"': *out += '"'; break;
          case '\\': *out += '\\'; break;
          case 'u':
          case 'U': {
            const int digits = e == 'u' ? 4 : 8;
            std::uint32_t cp = 0;
            for (int k = 0; k < digits; ++k) {
              int h = hex_digit_value(peek());
              if (h < 0) break;
              cp = cp * 16 + static_cast<std::uint32_t>(h);
              bump();
            }
            append_utf8(*out, cp);
            break;
          }
          default:
            break;
        }
        continue;
      }
      if (out != nullptr) *out += static_cast<char>(c);
      bump();
    }
  }

  // At a value's opening quote: skips any of the four string forms.
  void skip_string() {
    const int quote = peek();
    // Two quotes followed by anything else are an empty single-line string, so all three
    // characters must match before the multi-line form is assumed.
    if (peek(1) != quote || peek(2) != quote) {
      single_line_string(nullptr);
      return;
    }
    bump();
    bump();
    bump();
    while (!eof()) {
      int c = peek();
      if (c == '\\' && quote == '"') {
        bump();
        if (!eof()) bump();
        continue;
      }
      if (c == quote && peek(1) == quote && peek(2) == quote) {
        bump();
        bump();
        bump();
        // Up to two more quotes belong to the content.
        for (int k = 0; k < 2 && peek() == quote; ++k) bump();
        return;
      }
      bump();
    }
  }

  // ---- keys ----
  // Reads a dotted key; false when no key starts here. Stops collecting once
  // the path is longer than any allowed depth (the caller then stops).
  bool key_path(std::vector<Segment>& segs) {
    segs.clear();
    for (;;) {
      skip_ws();
      Segment seg;
      seg.offset = i_;
      seg.begin = pos();
      int c = peek();
      if (c == '"' || c == '\'') {
        if (peek(1) == c && peek(2) == c) return false;  // multi-line strings are not keys
        single_line_string(&seg.name);
      } else if (is_bare_key_char(c)) {
        while (is_bare_key_char(peek())) {
          seg.name += static_cast<char>(peek());
          bump();
        }
      } else {
        return !segs.empty();
      }
      seg.end = pos();
      segs.push_back(std::move(seg));
      // Returning at 257 segments bounds the memory used for a very long key, and guarantees that
      // the segment at index 256 exists for the callers' fault report.
      if (segs.size() > kTomlMaxKeyDepth) return true;
      skip_ws();
      if (peek() != '.') return true;
      bump();
    }
  }

  // ---- statements ----
  void header() {
    bump();  // '['
    bool array = false;
    if (peek() == '[') {
      bump();
      array = true;
    }
    std::vector<Segment> segs;
    if (!key_path(segs)) {
      skip_to_line_end();
      return;
    }
    if (segs.size() > kTomlMaxKeyDepth) {
      too_deep(segs[kTomlMaxKeyDepth].offset, segs[kTomlMaxKeyDepth].begin,
               segs[kTomlMaxKeyDepth].end);
      return;
    }
    // The names are already held in segs, so the rest of the line can be passed before the tree is
    // updated and each return below leaves the cursor in the same place.
    skip_to_line_end();

    ScanNode* parent = &root_;
    std::vector<std::string> path;
    for (std::size_t k = 0; k + 1 < segs.size(); ++k) {
      auto it = parent->children.find(segs[k].name);
      if (it == parent->children.end()) {
        auto node = std::make_unique<ScanNode>(ScanNode::Kind::kTable);
        node->implicit = true;
        parent = parent->children.emplace(segs[k].name, std::move(node)).first->second.get();
      } else {
        ScanNode* n = it->second.get();
        // A header path may pass through tables made by headers or by dotted keys alike. Only a
        // plain value or an inline table blocks it.
        if (n->kind == ScanNode::Kind::kTable && !n->closed) {
          parent = n;
        } else if (n->kind == ScanNode::Kind::kTableArray && !n->elements.empty()) {
          // A path through an array of tables means its latest element. After a second [[p]],
          // [p.q] may appear again because it lands in a new element.
          parent = n->elements.back().get();
        } else {
          duplicate(path, segs[k]);
          orphan_table();
          return;
        }
      }
      path.push_back(segs[k].name);
    }

    const Segment& last = segs.back();
    ScanNode* target = nullptr;
    auto it = parent->children.find(last.name);
    if (it == parent->children.end()) {
      if (array) {
        auto arr = std::make_unique<ScanNode>(ScanNode::Kind::kTableArray);
        arr->elements.push_back(std::make_unique<ScanNode>(ScanNode::Kind::kTable));
        target = arr->elements.back().get();
        parent->children.emplace(last.name, std::move(arr));
      } else {
        target = parent->children
                     .emplace(last.name, std::make_unique<ScanNode>(ScanNode::Kind::kTable))
                     .first->second.get();
      }
    } else {
      ScanNode* n = it->second.get();
      if (array && n->kind == ScanNode::Kind::kTableArray) {
        n->elements.push_back(std::make_unique<ScanNode>(ScanNode::Kind::kTable));
        target = n->elements.back().get();
      } else if (!array && n->kind == ScanNode::Kind::kTable && n->implicit && !n->closed &&
                 only_tables(*n)) {
        // With the mark cleared, a second [a] is a duplicate. In the sequence [a.b], [a], [a] the
        // middle one is accepted and the last is refused.
        n->implicit = false;
        target = n;
      } else {
        duplicate(path, last);
        orphan_table();
        return;
      }
    }
    current_ = target;
    path.push_back(last.name);
    current_path_ = std::move(path);
    // An array element adds no depth of its own: [[a.b]] counts two, the same as [a.b].
    current_depth_ = static_cast<std::uint32_t>(segs.size());
  }

  // After a faulty header the keys that follow go to a table of their own.
  void orphan_table() {
    // The tables are kept until the scan ends because current_ points at one. current_path_ may
    // stay stale: a duplicate has been recorded by then, and later ones are dropped.
    orphans_.push_back(std::make_unique<ScanNode>(ScanNode::Kind::kTable));
    current_ = orphans_.back().get();
    current_depth_ = 0;
  }

  // Dotted keys can put values into an implicit table, and a header may not open it afterwards.
  // After [x.y.z], [x] and y.q = 1, the header [x.y] is refused because y holds the value q.
  static bool only_tables(const ScanNode& n) {
    for (const auto& [name, child] : n.children) {
      (void)name;
      if (child->kind == ScanNode::Kind::kValue) return false;
    }
    return true;
  }

  // A key/value pair into `table`, whose keys are `path`. Returns false when
  // no key could be read (nothing consumed).
  bool key_value(ScanNode* table, std::vector<std::string>& path, std::uint32_t key_depth,
                 std::uint32_t inline_depth) {
    std::vector<Segment> segs;
    if (!key_path(segs)) return false;
    if (key_depth + segs.size() > kTomlMaxKeyDepth) {
      // Picks the first segment past the limit. With key_depth 250 and ten segments, index 6 is
      // the one at depth 257. key_depth never exceeds 256 here, so the subtraction cannot wrap.
      const Segment& s = segs[kTomlMaxKeyDepth - key_depth];
      too_deep(s.offset, s.begin, s.end);
      return true;
    }
    skip_ws();
    if (peek() != '=') return true;  // toml++ reports it
    bump();
    skip_ws();

    const std::size_t path_size = path.size();
    ScanNode* t = table;
    bool ok = true;
    for (std::size_t k = 0; k + 1 < segs.size(); ++k) {
      auto it = t->children.find(segs[k].name);
      if (it == t->children.end()) {
        auto node = std::make_unique<ScanNode>(ScanNode::Kind::kTable);
        node->dotted = true;
        t = t->children.emplace(segs[k].name, std::move(node)).first->second.get();
      } else {
        ScanNode* n = it->second.get();
        // Narrower than the rule for headers: a table opened by its own [header] cannot be
        // extended by a dotted key from its parent.
        if (n->kind == ScanNode::Kind::kTable && !n->closed && (n->dotted || n->implicit)) {
          t = n;
        } else {
          duplicate(path, segs[k]);
          ok = false;
          break;
        }
      }
      path.push_back(segs[k].name);
    }
    const Segment& last = segs.back();
    if (ok && t->children.find(last.name) != t->children.end()) {
      duplicate(path, last);
      ok = false;
    }
    // The value is walked even after a fault, to stay in step with the text.
    std::unique_ptr<ScanNode> slot;
    // The value needs the full key path, even if the loop above broke off early. Under [t], a.b =
    // {c = 1, c = 2} reports c in table t, a, b.
    path.resize(path_size);
    for (std::size_t k = 0; k < segs.size(); ++k) path.push_back(segs[k].name);
    value(path, key_depth + static_cast<std::uint32_t>(segs.size()), inline_depth, slot);
    // The key is entered only after its value has been read, and a faulty one is not entered at
    // all, so the first definition stays in the tree.
    if (ok) {
      if (!slot) slot = std::make_unique<ScanNode>(ScanNode::Kind::kValue);
      t->children.emplace(last.name, std::move(slot));
    }
    path.resize(path_size);
    return true;
  }

  // Skips one value; an inline table is read into `slot` so that its own keys
  // are checked too.
  void value(std::vector<std::string>& path, std::uint32_t key_depth, std::uint32_t inline_depth,
             std::unique_ptr<ScanNode>& slot) {
    int c = peek();
    if (c == '"' || c == '\'') {
      skip_string();
      return;
    }
    if (c == '[' || c == '{') {
      const TomlTextPos b = pos();
      // inline_depth counts the containers already open: with 79 open, the next bracket gives 80
      // and is refused. Each container also uses one level of the key depth.
      if (inline_depth + 1 > kTomlMaxInlineDepth || key_depth + 1 > kTomlMaxKeyDepth) {
        too_deep(i_, b, {b.line, b.column + 1});
        return;
      }
      bump();
      if (c == '[') {
        array_body(path, key_depth + 1, inline_depth + 1);
      } else {
        slot = std::make_unique<ScanNode>(ScanNode::Kind::kTable);
        inline_table_body(*slot, path, key_depth + 1, inline_depth + 1);
        slot->closed = true;
      }
      return;
    }
    scalar();
  }

  void array_body(std::vector<std::string>& path, std::uint32_t key_depth,
                  std::uint32_t inline_depth) {
    for (;;) {
      skip_blank();
      int c = peek();
      if (c < 0) return;
      if (c == ']') {
        bump();
        return;
      }
      if (c == ',') {
        bump();
        continue;
      }
      const std::size_t before = i_;
      // Filled when the element is an inline table and then thrown away. Its own keys have been
      // checked by then, and no later key can reach into an array element.
      std::unique_ptr<ScanNode> element;
      value(path, key_depth, inline_depth, element);
      if (stopped()) return;
      if (i_ == before) bump();  // not a value: toml++ reports it
    }
  }

  void inline_table_body(ScanNode& table, std::vector<std::string>& path,
                         std::uint32_t key_depth, std::uint32_t inline_depth) {
    for (;;) {
      skip_blank();
      int c = peek();
      if (c < 0) return;
      if (c == '}') {
        bump();
        return;
      }
      if (c == ',') {
        bump();
        continue;
      }
      const std::size_t before = i_;
      key_value(&table, path, key_depth, inline_depth);
      if (stopped()) return;
      // A character that cannot start a key is stepped over, since the loop would otherwise never
      // end.
      if (i_ == before) bump();
    }
  }

  void scalar() {
    auto token = [this]() {
      const std::size_t start = i_;
      for (;;) {
        int c = peek();
        if (c < 0 || c == ',' || c == ']' || c == '}' || c == '#' || c == '\n' || c == '\r' ||
            c == ' ' || c == '\t') {
          break;
        }
        bump();
      }
      return s_.substr(start, i_ - start);
    };
    std::string_view first = token();
    // A date and a time may be separated by one space.
    if (first.size() == 10 && first[4] == '-' && first[7] == '-' && peek() == ' ' &&
        peek(1) >= '0' && peek(1) <= '9') {
      bump();
      token();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t col_ = 1;
  TomlScanResult result_;
  ScanNode root_{ScanNode::Kind::kTable};
  std::vector<std::unique_ptr<ScanNode>> orphans_;
  // Points at root_ or at a heap node owned through root_ or orphans_, so growing the containers
  // does not move its target. Moving the Scanner itself would.
  ScanNode* current_ = &root_;
  std::vector<std::string> current_path_;
  std::uint32_t current_depth_ = 0;
};

}  // namespace

TomlScanResult scan_toml_structure(std::string_view text) { return Scanner(text).run(); }

}  // namespace halvane
