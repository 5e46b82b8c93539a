// Write policy: reading TOML documents, rule conditions, and the evaluator.

// The allocation counter below replaces operator new with malloc; GCC's
// pairing check cannot see that the replacement delete matches it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/record.h"
#include "policy/evaluator.h"
#include "policy/policy.h"
#include "policy/rule.h"

// ---- allocation counting (for the write path's "allocates nothing") ----
namespace {
// Thread-local, so a test that turns counting on counts the allocations of its own thread and not
// those of others. The plain constant initialiser matters: operator new reads this flag even while
// globals such as kRiskRule are being built before main, and by then it already holds false.
thread_local bool g_count_allocs = false;
// Tests set this to zero before they raise the flag and compare it after they lower it. Nothing in
// the operators resets it, so a count left by an earlier section would leak into the next.
thread_local std::size_t g_allocs = 0;
}  // namespace

// Every form of operator new and delete is replaced, so that whatever the
// library allocates with one form (std::stable_sort's buffer comes from the
// nothrow form) is freed by its pair here: malloc and free throughout.
namespace {
// Shared by every operator new below; reports failure as null and leaves the choice between
// throwing and returning it to the caller. The count goes up before the memory is requested, so a
// failed attempt counts as well.
void* counted_alloc(std::size_t n, std::size_t align) noexcept {
  if (g_count_allocs) ++g_allocs;
  // malloc(0) may return null, which the throwing forms would take for exhaustion and the nothrow
  // forms would pass on as failure. One byte guarantees a real, distinct pointer for an empty
  // request.
  if (n == 0) n = 1;
  // malloc already aligns for std::max_align_t, so only stricter alignments need the call below.
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up.
  // With n = 100 and align = 64 the sum is 163, the integer division gives 2 and the block is 128
  // bytes.
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}
// The ordinary forms of operator new may not return null, so a null from counted_alloc becomes
// std::bad_alloc here.
void* counted_alloc_or_throw(std::size_t n, std::size_t align) {
  if (void* p = counted_alloc(n, align)) return p;
  throw std::bad_alloc();
}
// The alignment the forms without an align_val_t pass on. It equals the limit tested in
// counted_alloc, which sends them to malloc.
constexpr std::size_t kPlain = alignof(std::max_align_t);
std::size_t al(std::align_val_t a) { return static_cast<std::size_t>(a); }
}  // namespace

// The single and array forms both go straight to the counting helper instead of one calling the
// other, so one new expression adds exactly one to the count.
void* operator new(std::size_t n) { return counted_alloc_or_throw(n, kPlain); }
void* operator new[](std::size_t n) { return counted_alloc_or_throw(n, kPlain); }
// Calls the non-throwing helper directly: this form is noexcept, and an exception leaving it would
// end the process. A null result is the failure signal its callers test for.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, kPlain); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, kPlain); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc_or_throw(n, al(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc_or_throw(n, al(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n, al(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n, al(a));
}
// free accepts null as well as blocks from both malloc and aligned_alloc, so the delete forms can
// ignore the size and alignment they are given. They leave g_allocs alone: only allocations are
// counted, not releases.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace halvane {
namespace {

// A complete [meta] table. A TOML header stays open until the next header, so a plain root key
// such as `rules = []` placed after this text would land inside meta. The closing newline lets a
// test append further headers directly, as the "rules as one table" case does.
constexpr const char* kMeta = "[meta]\nid = \"p1\"\nversion = \"1\"\ndescription = \"d\"\n";

// A document whose rules come first (so they stay in the root table).
std::string doc(const std::string& rules) { return rules + "\n" + kMeta; }

// The text of one [[rules]] element with the given condition keys.
std::string rule_toml(const std::string& name, const std::string& label,
                      const std::string& condition, const std::string& extra = "") {
  // The strings are pasted in without escaping, so a quote or backslash in an argument must
  // already be valid TOML. Without extra, the lines are fixed: header 1, name 2, on_violation 3,
  // message 4, condition from 5. The tests that check line numbers in reports rely on this. The
  // condition comes last, so it may open nested headers of its own.
  return "[[rules]]\nname = \"" + name + "\"\non_violation = \"" + label +
         "\"\nmessage = \"msg " + name + "\"\n" + extra + condition + "\n";
}

// A failed read is recorded with its message, but the test runs on with an empty Policy. Callers
// that index into rules therefore have to check the size first. The conditional in the streamed
// text keeps error() from being called on a good result.
Policy must_read(const std::string& text) {
  auto p = Policy::from_toml(text);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
  return p ? std::move(*p) : Policy{};
}

// If the document is accepted after all, the marker string makes the comparison fail with a
// readable difference instead of asking a good result for its error.
std::string read_error(const std::string& text) {
  auto p = Policy::from_toml(text);
  if (p) return "<read fine>";
  return p.error().message;
}

// The last line of a report: the message itself.
std::string last_line(const std::string& report) {
  // Reports end in a newline, so that one is dropped before the last remaining newline is looked
  // for. "a\nb\n" gives "b". A report of a single line, such as the one for a fault without a
  // place, has no newline left and comes back complete.
  std::string s = report;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
}

// One condition, read from TOML keys the way a rule table holds them.
PolicyCheck check_of(const std::string& condition) {
  // The condition is wrapped in a single BLOCK rule, so it passes through the same reading code as
  // a real document. If the read failed, must_read has already recorded it, and the default check
  // returned here only keeps the caller from indexing an empty list.
  Policy p = must_read(doc(rule_toml("r", "BLOCK", condition)));
  return p.rules.empty() ? PolicyCheck{} : p.rules[0].check;
}

// The defaults are part of what tests expect: tenant "t1" picks the tenant slot, and Workspace is
// the scope the block_scope conditions compare with. Risk score, cost and capabilities are left as
// make_new sets them, and tests fill in what they need.
CausalRecord record(JsonValue payload = JsonValue::object(), std::string tenant = "t1") {
  return CausalRecord::make_new(TenantId(std::move(tenant)), MemoryScope::Workspace,
                                MemoryType::LongTerm, std::move(payload));
}

// Text that does not parse is recorded as a test failure and replaced by a default value, so a
// typing error in a test's JSON shows here and not only as an odd result further on.
JsonValue json(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value());
  return v ? std::move(*v) : JsonValue();
}

// ===========================================================================
// Reading documents
// ===========================================================================

TEST(PolicyToml, ReportsTheFirstFaultWithTheExactText) {
  // The two strings sit on either side of the nesting limit: 79 open brackets are accepted and 80
  // are refused. Keeping both pins the exact boundary, so a limit moved by one in either direction
  // fails the test.
  const std::string deep79 = "x = " + std::string(79, '[') + std::string(79, ']');
  const std::string deep80 = "x = " + std::string(80, '[') + std::string(80, ']');
  // One broken document with the message expected for it.
  struct Case {
    const char* what;
    std::string text;
    std::string message;  // last line of the report
  };
  // Several documents hold two faults, and the expected text fixes which one wins. A wrong value
  // is met while keys are being read, and missing keys are looked for afterwards: `message = 5` is
  // reported before the absent name. In positional conditions the tag is not counted:
  // ["kill_switch", "s"] has length 1 where 2 are needed. 4294967296 is 2^32, one more than a u32
  // can hold.
  const Case cases[] = {
      {"empty text", "", "missing field `meta`"},
      {"meta only", kMeta, "missing field `rules`"},
      {"meta missing after rules", "rules = []", "missing field `meta`"},
      {"rules as one table", std::string(kMeta) + "[rules]\nname = \"x\"\n",
       "invalid type: map, expected a sequence"},
      {"rules as a string", "rules = \"x\"\n" + std::string(kMeta),
       "invalid type: string \"x\", expected a sequence"},
      {"rule not a table", doc("rules = [1]"),
       "invalid type: integer `1`, expected struct PolicyRuleToml"},
      {"meta not a table", "meta = 1\nrules = []",
       "invalid type: integer `1`, expected struct PolicyMeta"},
      {"meta lacks id", "rules = []\n[meta]\nversion = \"1\"\ndescription = \"d\"\n",
       "missing field `id`"},
      {"meta lacks description", "rules = []\n[meta]\nid = \"a\"\nversion = \"1\"\n",
       "missing field `description`"},
      {"version a number", "rules = []\n[meta]\nid = \"a\"\nversion = 2\ndescription = \"d\"\n",
       "invalid type: integer `2`, expected a string"},
      {"label in lower case", doc(rule_toml("r", "block", "type = \"no_side_effects\"")),
       "unknown variant `block`, expected one of `ALLOW`, `CHALLENGE`, `DEGRADE`, `SANDBOX`, "
       "`BLOCK`"},
      {"label a number", doc("[[rules]]\nname = \"r\"\non_violation = 3\nmessage = \"m\""),
       "wanted string or table"},
      {"rule lacks name, label and message", doc("[[rules]]\ntype = \"no_side_effects\""),
       "missing field `name`"},
      {"rule lacks label", doc("[[rules]]\nname = \"r\"\nmessage = \"m\""),
       "missing field `on_violation`"},
      {"rule lacks type", doc("[[rules]]\nname = \"r\"\non_violation = \"BLOCK\"\nmessage = \"m\""),
       "missing field `type`"},
      {"wrong message type before missing name", doc("[[rules]]\nmessage = 5"),
       "invalid type: integer `5`, expected a string"},
      {"mode outside the three", doc(rule_toml("r", "BLOCK", "type = \"no_side_effects\"",
                                               "modes = [\"manual\", \"Auto\"]\n")),
       "unknown variant `Auto`, expected one of `manual`, `semi_auto`, `auto`"},
      {"modes not a list", doc(rule_toml("r", "BLOCK", "type = \"no_side_effects\"",
                                         "modes = \"auto\"\n")),
       "invalid type: string \"auto\", expected a sequence"},
      {"type with a capital", doc(rule_toml("r", "BLOCK", "type = \"Risk_cap\"")),
       "unknown variant `Risk_cap`, expected one of `risk_cap`, `budget_cap`, "
       "`block_capability`, `no_side_effects`, `rate_limit`, `block_scope`, `field_predicate`, "
       "`kill_switch`, `regime_gate`, `position_limit`, `any_of`, `all_of`"},
      {"type not a string", doc(rule_toml("r", "BLOCK", "type = 1")),
       "invalid type: integer `1`, expected variant identifier"},
      {"type as a table", doc(rule_toml("r", "BLOCK", "type = { no_side_effects = {} }")),
       "invalid type: map, expected variant identifier"},
      {"kind key missing", doc(rule_toml("r", "BLOCK", "type = \"kill_switch\"\nsignal = \"s\"")),
       "missing field `max_value`"},
      {"wrong value before missing key",
       doc(rule_toml("r", "BLOCK", "type = \"kill_switch\"\nmax_value = \"x\"")),
       "invalid type: string \"x\", expected f64"},
      {"negative u64", doc(rule_toml("r", "BLOCK", "type = \"budget_cap\"\nmax_cents = -1")),
       "invalid value: integer `-1`, expected u64"},
      {"float u64", doc(rule_toml("r", "BLOCK", "type = \"rate_limit\"\nmax_per_second = 1.0")),
       "invalid type: floating point `1.0`, expected u64"},
      {"u32 overflow",
       doc(rule_toml("r", "BLOCK", "type = \"position_limit\"\nmax_open = 4294967296")),
       "invalid value: integer `4294967296`, expected u32"},
      {"operator with two keys",
       doc(rule_toml("r", "BLOCK",
                     "type = \"field_predicate\"\nfield = \"a\"\noperator = { gte = {}, lt = {} }"
                     "\nvalue = 1")),
       "invalid value: map, expected map with a single key"},
      {"operator a number",
       doc(rule_toml("r", "BLOCK", "type = \"field_predicate\"\nfield = \"a\"\noperator = 1\n"
                                   "value = 1")),
       "invalid type: integer `1`, expected string or map"},
      {"operator unknown",
       doc(rule_toml("r", "BLOCK", "type = \"field_predicate\"\nfield = \"a\"\noperator = \"GT\"\n"
                                   "value = 1")),
       "unknown variant `GT`, expected one of `eq`, `ne`, `lt`, `lte`, `gt`, `gte`, `contains`, "
       "`not_contains`"},
      {"operator table with a value",
       doc(rule_toml("r", "BLOCK", "type = \"field_predicate\"\nfield = \"a\"\n"
                                   "operator = { gt = 1 }\nvalue = 1")),
       "invalid type: integer `1`, expected unit variant"},
      {"nested rules not a list", doc(rule_toml("r", "BLOCK", "type = \"any_of\"\nrules = 1")),
       "invalid type: integer `1`, expected a sequence"},
      {"nested condition not a table",
       doc(rule_toml("r", "BLOCK", "type = \"any_of\"\nrules = [true]")),
       "invalid type: boolean `true`, expected internally tagged enum PolicyCheck"},
      {"positional condition empty", doc(rule_toml("r", "BLOCK", "type = \"all_of\"\nrules = [[]]")),
       "missing field `type`"},
      {"positional condition short",
       doc(rule_toml("r", "BLOCK", "type = \"all_of\"\nrules = [[\"kill_switch\", \"s\"]]")),
       "invalid length 1, expected struct variant PolicyCheck::KillSwitch with 2 elements"},
      {"positional condition long",
       doc(rule_toml("r", "BLOCK", "type = \"all_of\"\nrules = [[\"risk_cap\", 1.0, 2.0]]")),
       "invalid length 2, expected 1 element in sequence"},
      {"nested missing type",
       doc(rule_toml("r", "BLOCK", "type = \"any_of\"\nrules = [{ max_risk = 1.0 }]")),
       "missing field `type`"},
      {"duplicate key in the root", "a = 1\na = 2\n", "duplicate key `a` in document root"},
      {"duplicate key in a table", "[meta]\nid = \"a\"\nid = \"b\"\n",
       "duplicate key `id` in table `meta`"},
      {"duplicate table header", "[meta]\n[meta]\n", "duplicate key `meta` in document root"},
      {"duplicate key in a rule", "[[rules]]\nname = \"a\"\n[[rules]]\nname = \"b\"\nname = \"c\"\n",
       "duplicate key `name` in table `rules`"},
      {"duplicate key in an inline table", "x = { a = { b = 1, b = 2 } }\n",
       "duplicate key `b` in table `x.a`"},
      {"table over a value", "a = 1\n[a.b]\n", "duplicate key `a` in document root"},
      {"inline array depth 80", doc("rules = []\n" + deep80), "recursion limit exceeded"},
      {"syntax fault before the depth fault", doc("rules = [1 2]\n" + deep80),
       "Error while parsing array: expected comma or closing ']', saw '2'"},
      {"inline table depth 80",
       doc("rules = []\nx = " + [] {
             // Builds 80 inline tables inside one another, {a={a=...1...}}, to show that tables
             // meet the same depth limit as arrays. Doing it in a lambda called on the spot keeps
             // the text inside the case list.
             std::string s;
             for (int i = 0; i < 80; ++i) s += "{a=";
             s += "1";
             return s + std::string(80, '}');
           }()),
       "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    // Only the message is compared here; the position and the quoted line have a test of their own
    // below. EXPECT lets the remaining cases run after a mismatch, and the label tells which
    // document failed.
    EXPECT_EQ(last_line(read_error(c.text)), c.message) << c.what;
  }
  // Depth 79 still reads (and the extra key is skipped).
  EXPECT_TRUE(Policy::from_toml(doc("rules = []\n" + deep79)).has_value());
}

TEST(PolicyToml, ReportLayout) {
  // Placed faults quote the line with carets under the value.
  EXPECT_EQ(read_error("rules = []\n[meta]\nid = \"a\"\nversion = 2\ndescription = \"d\"\n"),
            "TOML parse error at line 4, column 11\n"
            "  |\n"
            "4 | version = 2\n"
            "  |           ^\n"
            "invalid type: integer `2`, expected a string\n");
  // The value on the third line starts after the 15 characters `on_violation = `, hence column 16.
  // The seven carets cover the five letters and both quotes, so the marked range is the literal as
  // written and not just its content.
  EXPECT_EQ(read_error(doc(rule_toml("r", "block", "type = \"no_side_effects\""))),
            "TOML parse error at line 3, column 16\n"
            "  |\n"
            "3 | on_violation = \"block\"\n"
            "  |                ^^^^^^^\n"
            "unknown variant `block`, expected one of `ALLOW`, `CHALLENGE`, `DEGRADE`, "
            "`SANDBOX`, `BLOCK`\n");
  // A duplicate is placed at the second key, not at the first one and not at its value, which is
  // why the column is 1.
  EXPECT_EQ(read_error("a = 1\na = 2\n"),
            "TOML parse error at line 2, column 1\n"
            "  |\n"
            "2 | a = 2\n"
            "  | ^\n"
            "duplicate key `a` in document root\n");
  // A missing field of a table is placed at the table.
  EXPECT_EQ(read_error(doc("[[rules]]\nname = \"r\"\non_violation = \"BLOCK\"\nmessage = \"m\"")),
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | [[rules]]\n"
            "  | ^^^^^^^^^\n"
            "missing field `type`\n");
  // The root has no place: the message alone.
  EXPECT_EQ(read_error(""), "missing field `meta`\n");
  // Here [meta] is present and good, so the fault belongs to the root table alone and the report
  // has no position or quoted line.
  EXPECT_EQ(read_error(kMeta), "missing field `rules`\n");
  // Columns count code points, line numbers widen the gutter.
  std::string text(9, '\n');
  text += "x = \"\xC3\xA9\xC3\xA9\" y\n";
  // The first 50 characters are the heading with its newline (39), the gutter line (5) and "10 |
  // x" (6). Stopping there checks position and gutter width without fixing the wording of the
  // message.
  EXPECT_EQ(read_error(text).substr(0, 50),
            "TOML parse error at line 10, column 10\n   |\n10 | x");
}

// A header path creates one nested table per part, so its length is a depth that the document
// controls. The test asks for an ordinary error at 100001 parts, where recursion without a limit
// could exhaust the stack and end the process.
TEST(PolicyToml, HugeHeaderPathIsRefusedNotCrashed) {
  std::string header = "[a";
  for (int i = 0; i < 100000; ++i) header += ".a";
  header += "]\n";
  EXPECT_EQ(last_line(read_error(doc("rules = []\n" + header))), "recursion limit exceeded");
  // A syntax fault before it is still reported first.
  EXPECT_EQ(last_line(read_error("rules = [\n1 2]\n" + header)),
            "Error while parsing array: expected comma or closing ']', saw '2'");
  // The same path split across headers nests just as deep.
  std::string nested = "rules = []\n" + std::string(kMeta);
  // The headers grow by one part each time: [x], [x.x] and so on up to 300 parts. Each adds a
  // single level to the tree built so far, so the limit has to hold for the accumulated depth of
  // the document.
  std::string path = "x";
  for (int i = 0; i < 300; ++i) {
    nested += "[" + path + "]\n";
    path += ".x";
  }
  EXPECT_EQ(last_line(read_error(nested)), "recursion limit exceeded");
}

// One long document covers the tolerant side of the reader: keys in any order inside a rule,
// unknown keys at the root, in a rule and in meta, and keys that belong to another kind of
// condition. The unused `max_risk = "ignored"` even has the wrong type, which shows that skipped
// keys are not type-checked.
TEST(PolicyToml, ReadsRulesInDocumentOrderAndSkipsUnknownKeys) {
  const std::string text =
      "\xEF\xBB\xBF"  // byte-order mark
      "extra = { anything = [1, 2] }\n"
      "[[rules]]\n"
      "type = \"risk_cap\"\n"
      "max_risk = 1\n"           // an integer for a float key
      "capability = \"other\"\n"  // a key of another kind
      "message = \"m1\"\n"
      "on_violation = \"SANDBOX\"\n"
      "name = \"same\"\n"
      "[[rules]]\n"
      "name = \"same\"\n"
      "on_violation = { CHALLENGE = {} }\n"
      "message = \"m2\"\n"
      "modes = [\"auto\", \"manual\", \"auto\"]\n"
      "type = \"no_side_effects\"\n"
      "max_risk = \"ignored\"\n"
      "[[rules]]\n"
      "name = \"third\"\n"
      "on_violation = \"BLOCK\"\n"
      "message = \"m3\"\n"
      "modes = []\n"
      "type = \"regime_gate\"\n"
      "allowed_regimes = []\n"
      "[meta]\n"
      "id = \"pol\"\n"
      "version = \"v2.1\"\n"
      "description = \"\"\n"
      "owner = \"ops\"\n";
  Policy p = must_read(text);
  EXPECT_EQ(p.meta.id, "pol");
  EXPECT_EQ(p.meta.version, "v2.1");
  EXPECT_EQ(p.meta.description, "");
  // ASSERT and not EXPECT, because the lines below index three rules and would read past the end
  // of a shorter list.
  ASSERT_EQ(p.rules.size(), 3u);

  // The first two rules share a name and both survive: names are not unique keys, and the messages
  // m1 and m2 tell the rules apart.
  EXPECT_EQ(p.rules[0].name, "same");
  EXPECT_EQ(p.rules[0].message, "m1");
  EXPECT_EQ(p.rules[0].on_violation, DecisionLabel::Sandbox);
  // An absent modes key and an empty list are different values. Absent leaves the optional unset,
  // and the rule is not limited by mode; the third rule's empty list is present and, as
  // ModesFilterRules shows, matches no mode.
  EXPECT_FALSE(p.rules[0].modes.has_value());
  // get_if returns null for another alternative, so the kind is asserted before the field is read.
  // The pointer refers into p and is valid only as long as p is.
  const auto* cap = std::get_if<PolicyCheck::RiskCap>(&p.rules[0].check.kind);
  ASSERT_NE(cap, nullptr);
  EXPECT_EQ(cap->max_risk, 1.0);

  EXPECT_EQ(p.rules[1].message, "m2");
  // The label was written as `{ CHALLENGE = {} }`, a table with one key and an empty value, and
  // reads the same as the plain string would.
  EXPECT_EQ(p.rules[1].on_violation, DecisionLabel::Challenge);
  ASSERT_TRUE(p.rules[1].modes.has_value());
  // The list is kept as written, with its order and its repeated entry; nothing sorts it or
  // removes duplicates.
  EXPECT_EQ(*p.rules[1].modes, (std::vector<AutonomyMode>{AutonomyMode::Auto, AutonomyMode::Manual,
                                                           AutonomyMode::Auto}));
  // The code agrees with the type's place, counted from 0, in the list quoted by the unknown-type
  // message: risk_cap 0, budget_cap 1, block_capability 2, no_side_effects 3.
  EXPECT_EQ(p.rules[1].check.code(), 3u);

  ASSERT_TRUE(p.rules[2].modes.has_value());
  EXPECT_TRUE(p.rules[2].modes->empty());
  EXPECT_EQ(p.rules[2].check.type_name(), "regime_gate");

  // Root keys are read in the order of the text: the rules' fault comes first.
  EXPECT_EQ(last_line(read_error("rules = 1\nmeta = 2\n")),
            "invalid type: integer `1`, expected a sequence");
  // The same two faults in the opposite order give the other message, so the result depends on the
  // text and not on a fixed order of the fields.
  EXPECT_EQ(last_line(read_error("meta = 2\nrules = 1\n")),
            "invalid type: integer `2`, expected struct PolicyMeta");
  // An empty rule list reads.
  EXPECT_TRUE(must_read(doc("rules = []")).rules.empty());
}

TEST(PolicyToml, ConditionForms) {
  // Both operator forms read the same.
  auto op_of = [](const std::string& op) {
    PolicyCheck c = check_of("type = \"field_predicate\"\nfield = \"a.b\"\noperator = " + op +
                             "\nvalue = 10");
    const auto* fp = std::get_if<PolicyCheck::FieldPredicate>(&c.kind);
    EXPECT_NE(fp, nullptr);
    // The fallback is an operator that none of the expectations below asks for, so a condition
    // that failed to read cannot pass by accident.
    return fp ? fp->op : PredicateOp::Eq;
  };
  EXPECT_EQ(op_of("\"gte\""), PredicateOp::Gte);
  EXPECT_EQ(op_of("{ gte = {} }"), PredicateOp::Gte);
  EXPECT_EQ(op_of("\"not_contains\""), PredicateOp::NotContains);

  // Positional nested conditions, and tables nested in tables.
  PolicyCheck any = check_of(
      "type = \"any_of\"\nrules = [[\"kill_switch\", \"daily_loss_pct\", 5.0], "
      "{ type = \"all_of\", rules = [[\"no_side_effects\"], { type = \"position_limit\", "
      "max_open = 3 }] }]");
  // The document mixes both spellings at two levels. A positional condition is a list with the
  // type first and the fields after it in order, so ["kill_switch", "daily_loss_pct", 5.0] gives
  // signal and then max_value. A type without fields is a list of one.
  const auto* a = std::get_if<PolicyCheck::AnyOf>(&any.kind);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->rules.size(), 2u);
  const auto* ks = std::get_if<PolicyCheck::KillSwitch>(&a->rules[0].kind);
  ASSERT_NE(ks, nullptr);
  EXPECT_EQ(ks->signal, "daily_loss_pct");
  EXPECT_EQ(ks->max_value, 5.0);
  const auto* all = std::get_if<PolicyCheck::AllOf>(&a->rules[1].kind);
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(all->rules.size(), 2u);
  EXPECT_EQ(all->rules[1].type_name(), "position_limit");

  // Header-defined nested conditions.
  Policy p = must_read(
      "[[rules]]\nname = \"n\"\non_violation = \"BLOCK\"\nmessage = \"m\"\ntype = \"all_of\"\n"
      "[[rules.rules]]\ntype = \"risk_cap\"\nmax_risk = 0.5\n"
      "[[rules.rules]]\ntype = \"budget_cap\"\nmax_cents = 100\n" +
      std::string(kMeta));
  // Each [[rules.rules]] header adds an element to the nested list of the latest [[rules]]
  // element, so the document has one rule holding two conditions and not three rules.
  ASSERT_EQ(p.rules.size(), 1u);
  const auto* hdr = std::get_if<PolicyCheck::AllOf>(&p.rules[0].check.kind);
  ASSERT_NE(hdr, nullptr);
  EXPECT_EQ(hdr->rules.size(), 2u);
}

TEST(PolicyToml, PredicateValuesKeepTheirJsonKind) {
  auto value_of = [](const std::string& v) {
    PolicyCheck c =
        check_of("type = \"field_predicate\"\nfield = \"k\"\noperator = \"eq\"\nvalue = " + v);
    const auto* fp = std::get_if<PolicyCheck::FieldPredicate>(&c.kind);
    // The fallback is a string that matches no kind or value expected below, so a failed read
    // shows up as a mismatch.
    return fp ? fp->value : JsonValue("<none>");
  };
  // Integers split by sign: 5 is unsigned and -5 signed, while 5.0 stays a float. The kind matters
  // later because eq treats 5 and 5.0 as different values.
  EXPECT_EQ(value_of("5").kind(), JsonKind::UInt);
  EXPECT_EQ(value_of("-5").kind(), JsonKind::Int);
  EXPECT_EQ(value_of("5.0").kind(), JsonKind::Float);
  // JSON has no infinity, so a predicate value of inf becomes null. A limit held as a double, such
  // as max_risk, does keep an infinity, as the next test checks.
  EXPECT_TRUE(value_of("inf").is_null());
  EXPECT_TRUE(value_of("-inf").is_null());
  EXPECT_EQ(value_of("true"), JsonValue(true));
  EXPECT_EQ(value_of("\"s\""), JsonValue("s"));
  EXPECT_EQ(value_of("[1, \"a\", { b = 2.5 }]"), json("[1, \"a\", {\"b\": 2.5}]"));
  // JSON has no date type either; a TOML date-time turns into a string with the same text.
  EXPECT_EQ(value_of("1979-05-27T07:32:00Z"), JsonValue("1979-05-27T07:32:00Z"));
}

// A NaN limit compares false with everything: a rule holding one could never
// be violated. Wherever it stands in a condition the document is refused,
// placed at the NaN; the infinities and negative limits read as written.
TEST(PolicyToml, NaNInAConditionIsRefused) {
  // The message is the same wherever the NaN stands, so one string serves all cases and only the
  // position in the report differs.
  const std::string refused = "invalid value: floating point `NaN`, expected a number other than NaN";
  auto fp = [](const std::string& value) {
    return "type = \"field_predicate\"\nfield = \"x\"\noperator = \"gt\"\nvalue = " + value;
  };
  // The cases cover the three spellings, both limits held as doubles, and a predicate value at the
  // top level, in an array and in a table. The nested ones use the table form and the positional
  // form, down to two levels, since a check made only on a rule's outer condition would miss them.
  const std::pair<const char*, std::string> nan_cases[] = {
      {"risk cap", "type = \"risk_cap\"\nmax_risk = nan"},
      {"risk cap -nan", "type = \"risk_cap\"\nmax_risk = -nan"},
      {"risk cap +nan", "type = \"risk_cap\"\nmax_risk = +nan"},
      {"kill switch", "type = \"kill_switch\"\nsignal = \"loss\"\nmax_value = nan"},
      {"predicate value", fp("nan")},
      {"predicate value in an array", fp("[1.0, nan]")},
      {"predicate value in a table", fp("{ a = { b = nan } }")},
      {"nested table", "type = \"any_of\"\nrules = [{ type = \"risk_cap\", max_risk = nan }]"},
      {"nested positional", "type = \"all_of\"\nrules = [[\"kill_switch\", \"loss\", nan]]"},
      {"nested twice",
       "type = \"all_of\"\nrules = [[\"any_of\", [[\"position_limit\", 1], [\"risk_cap\", nan]]]]"},
      {"nested predicate", "type = \"any_of\"\nrules = [[\"field_predicate\", \"x\", \"eq\", nan]]"},
  };
  for (const auto& [what, condition] : nan_cases) {
    EXPECT_EQ(last_line(read_error(doc(rule_toml("r", "BLOCK", condition)))), refused) << what;
  }
  // A nested condition under a header of its own.
  EXPECT_EQ(last_line(read_error(
                "[[rules]]\nname = \"n\"\non_violation = \"BLOCK\"\nmessage = \"m\"\n"
                "type = \"any_of\"\n[[rules.rules]]\ntype = \"risk_cap\"\nmax_risk = nan\n" +
                std::string(kMeta))),
            refused);
  // Placed at the NaN itself.
  EXPECT_EQ(read_error(doc(rule_toml("r", "BLOCK", fp("[1.0, nan]")))),
            "TOML parse error at line 8, column 15\n"
            "  |\n"
            "8 | value = [1.0, nan]\n"
            "  |               ^^^\n" +
                refused + "\n");
  // Faults keep document order: a wrong type before the NaN is reported first.
  EXPECT_EQ(last_line(read_error(doc(rule_toml(
                "r", "BLOCK", "type = \"kill_switch\"\nsignal = 1\nmax_value = nan")))),
            "invalid type: integer `1`, expected a string");

  // Every other limit reads as written.
  auto limit_of = [](const std::string& condition) {
    PolicyCheck c = check_of(condition);
    if (const auto* r = std::get_if<PolicyCheck::RiskCap>(&c.kind)) return r->max_risk;
    if (const auto* k = std::get_if<PolicyCheck::KillSwitch>(&c.kind)) return k->max_value;
    // NaN is unequal to everything, itself included, so if the condition is of another kind or
    // failed to read, the EXPECT_EQ on the result is bound to fail.
    return std::nan("");
  };
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(limit_of("type = \"risk_cap\"\nmax_risk = -1.0"), -1.0);
  EXPECT_EQ(limit_of("type = \"risk_cap\"\nmax_risk = inf"), inf);
  EXPECT_EQ(limit_of("type = \"risk_cap\"\nmax_risk = -inf"), -inf);
  // An integer is accepted for a floating-point limit and converted, so -1 compares equal to -1.0.
  EXPECT_EQ(limit_of("type = \"kill_switch\"\nsignal = \"s\"\nmax_value = -1"), -1.0);
  EXPECT_EQ(limit_of("type = \"kill_switch\"\nsignal = \"s\"\nmax_value = +inf"), inf);
  // A NaN in a key the condition does not use is skipped with the key.
  EXPECT_TRUE(Policy::from_toml(doc(rule_toml("r", "BLOCK",
                                              "type = \"risk_cap\"\nmax_risk = 0.5\nmax_value = nan")))
                  .has_value());
}

// ===========================================================================
// Conditions
// ===========================================================================

struct ConditionCase {
  const char* what;
  std::string condition;  // TOML keys of the condition
  // Either hook may be left empty with nullptr, which means that the record or the context stays
  // as it was created.
  std::function<void(CausalRecord&)> on_record;
  std::function<void(PolicyContext&)> on_context;
  bool violated;
};

void run_cases(const std::vector<ConditionCase>& cases) {
  for (const ConditionCase& c : cases) {
    // Every case gets its own check, record and context, so nothing set by one case can affect the
    // next and the order of the list does not matter.
    PolicyCheck check = check_of(c.condition);
    CausalRecord r = record();
    PolicyContext ctx;
    // Calling an empty std::function throws std::bad_function_call, hence the test before each
    // call.
    if (c.on_record) c.on_record(r);
    if (c.on_context) c.on_context(ctx);
    EXPECT_EQ(is_violated(check, r, ctx), c.violated) << c.what << ": " << c.condition;
  }
}

auto risk(double v) {
  // The helpers from here to regime return a lambda that runs long after the helper has returned,
  // so the value is captured by copy; a reference to the parameter would dangle.
  return [v](CausalRecord& r) { r.risk_score = v; };
}
auto cost(std::uint32_t v) {
  return [v](CausalRecord& r) { r.est_cost_cents = v; };
}
auto spend(std::uint64_t v) {
  return [v](PolicyContext& c) { c.cumulative_spend_cents = v; };
}
auto caps(std::vector<std::string> v) {
  return [v](CausalRecord& r) { r.capabilities = v; };
}
auto payload(std::string text) {
  // The text is parsed when the case runs, not when the table is built, so a parse failure is
  // recorded while that case is being set up.
  return [text](CausalRecord& r) { r.payload = json(text); };
}
auto regime(std::string v) {
  return [v](PolicyContext& c) { c.current_regime = v; };
}

TEST(PolicyConditions, CapsScopesAndCapabilities) {
  // With this spend a plain 64-bit sum wraps. Adding a cost of 1 gives 0, below a cap of 100.
  // Adding 4294967295 gives 4294967294, far below the cap 9223372036854775807. Both cases must
  // still count as over budget.
  const std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
  // Risk, budget and rate fire only above their limit: 60 + 40 = 100 passes a cap of 100 and 61 +
  // 40 = 101 does not. Capability and scope names are compared exactly, case included.
  // no_side_effects tests prefixes instead: "spend:" fires with nothing after the colon, "spend"
  // without a colon does not.
  run_cases({
      {"no score counts as 0", "type = \"risk_cap\"\nmax_risk = 0.0", nullptr, nullptr, false},
      {"no score over a negative cap", "type = \"risk_cap\"\nmax_risk = -0.1", nullptr, nullptr,
       true},
      {"at the cap", "type = \"risk_cap\"\nmax_risk = 0.5", risk(0.5), nullptr, false},
      {"over the cap", "type = \"risk_cap\"\nmax_risk = 0.5", risk(0.51), nullptr, true},
      {"infinite cap never fires", "type = \"risk_cap\"\nmax_risk = inf", risk(1e300), nullptr,
       false},
      {"-inf cap always fires", "type = \"risk_cap\"\nmax_risk = -inf", risk(-1e300), nullptr,
       true},
      {"budget 60 + 40", "type = \"budget_cap\"\nmax_cents = 100", cost(60), spend(40), false},
      {"budget 61 + 40", "type = \"budget_cap\"\nmax_cents = 100", cost(61), spend(40), true},
      {"no cost, spend 101", "type = \"budget_cap\"\nmax_cents = 100", nullptr, spend(101), true},
      {"sum passes 2^64", "type = \"budget_cap\"\nmax_cents = 100", cost(1), spend(u64max), true},
      {"sum passes 2^64 with max cap", "type = \"budget_cap\"\nmax_cents = 9223372036854775807",
       cost(4294967295u), spend(u64max), true},
      {"capability exact", "type = \"block_capability\"\ncapability = \"net:send\"",
       caps({"a", "net:send"}), nullptr, true},
      {"capability other case", "type = \"block_capability\"\ncapability = \"net:send\"",
       caps({"Net:send"}), nullptr, false},
      {"capability with suffix", "type = \"block_capability\"\ncapability = \"net:send\"",
       caps({"net:sendx"}), nullptr, false},
      {"prefix alone", "type = \"no_side_effects\"", caps({"spend:"}), nullptr, true},
      {"writes: prefix", "type = \"no_side_effects\"", caps({"read", "writes:db"}), nullptr, true},
      {"network prefix", "type = \"no_side_effects\"", caps({"network:external:send/api"}),
       nullptr, true},
      {"no colon", "type = \"no_side_effects\"", caps({"spend", "writes"}), nullptr, false},
      {"network without send", "type = \"no_side_effects\"", caps({"network:external"}), nullptr,
       false},
      {"no capabilities", "type = \"no_side_effects\"", nullptr, nullptr, false},
      {"rate 0", "type = \"rate_limit\"\nmax_per_second = 0", nullptr, nullptr, false},
      {"rate over", "type = \"rate_limit\"\nmax_per_second = 5", nullptr,
       [](PolicyContext& c) { c.current_rate = 6; }, true},
      {"scope name", "type = \"block_scope\"\nscope = \"workspace\"", nullptr, nullptr, true},
      {"scope capitalised", "type = \"block_scope\"\nscope = \"Workspace\"", nullptr, nullptr,
       false},
      {"other scope", "type = \"block_scope\"\nscope = \"user\"", nullptr, nullptr, false},
  });
}

TEST(PolicyConditions, FieldPredicates) {
  auto fp = [](const std::string& op, const std::string& value) {
    return "type = \"field_predicate\"\nfield = \"x\"\noperator = \"" + op + "\"\nvalue = " + value;
  };
  // The cases separate two kinds of comparison. eq and ne look at the JSON kind too, so 5 and 5.0
  // differ; the ordering operators compare numeric values, so 10.0 satisfies gte 10. A string such
  // as "11" is not converted to a number and fails gt. Object keys may come in any order, array
  // elements may not.
  std::vector<ConditionCase> cases = {
      {"eq 5 vs 5", fp("eq", "5"), payload(R"({"x": 5})"), nullptr, true},
      {"eq 5 vs 5.0", fp("eq", "5"), payload(R"({"x": 5.0})"), nullptr, false},
      {"ne 5 vs 5.0", fp("ne", "5"), payload(R"({"x": 5.0})"), nullptr, true},
      {"ne 5 vs 5", fp("ne", "5"), payload(R"({"x": 5})"), nullptr, false},
      {"eq -5 vs -5", fp("eq", "-5"), payload(R"({"x": -5})"), nullptr, true},
      {"eq arrays", fp("eq", "[1, \"a\"]"), payload(R"({"x": [1, "a"]})"), nullptr, true},
      {"eq arrays order", fp("eq", "[1, \"a\"]"), payload(R"({"x": ["a", 1]})"), nullptr, false},
      {"eq objects", fp("eq", "{ b = 1, a = true }"), payload(R"({"x": {"a": true, "b": 1}})"),
       nullptr, true},
      {"eq string case", fp("eq", "\"Go\""), payload(R"({"x": "go"})"), nullptr, false},
      {"gt string 11", fp("gt", "10"), payload(R"({"x": "11"})"), nullptr, false},
      {"gt 11", fp("gt", "10"), payload(R"({"x": 11})"), nullptr, true},
      {"gt 10", fp("gt", "10"), payload(R"({"x": 10})"), nullptr, false},
      {"gte 10", fp("gte", "10"), payload(R"({"x": 10})"), nullptr, true},
      {"gte 10.0 mixed kinds", fp("gte", "10"), payload(R"({"x": 10.0})"), nullptr, true},
      {"lt -1", fp("lt", "0"), payload(R"({"x": -1})"), nullptr, true},
      {"lte 0.5", fp("lte", "0.5"), payload(R"({"x": 0.5})"), nullptr, true},
      {"contains empty", fp("contains", "\"\""), payload(R"({"x": "abc"})"), nullptr, true},
      {"contains run", fp("contains", "\"bc\""), payload(R"({"x": "abcd"})"), nullptr, true},
      {"contains none", fp("contains", "\"cb\""), payload(R"({"x": "abcd"})"), nullptr, false},
      {"not_contains number", fp("not_contains", "\"a\""), payload(R"({"x": 5})"), nullptr, true},
      {"not_contains present", fp("not_contains", "\"a\""), payload(R"({"x": "cat"})"), nullptr,
       false},
      {"key is not a path", fp("eq", "1"), payload(R"({"x.y": 1, "x": {"y": 2}})"), nullptr, false},
  };
  // A payload that is not an object, or lacks the key, never violates.
  for (const char* op : {"eq", "ne", "lt", "lte", "gt", "gte", "contains", "not_contains"}) {
    // Eight operators times four payloads add 32 cases. The negative operators are the point: with
    // no value to look at, ne and not_contains could easily come out as true, yet they must stay
    // quiet. By contrast, not_contains fires on a value that is present but is not a string.
    for (const char* p : {"[1, 2]", "\"x\"", "null", "{\"y\": 1}"}) {
      cases.push_back({"payload without the key", fp(op, "\"q\""), payload(p), nullptr, false});
    }
  }
  run_cases(cases);
}

TEST(PolicyConditions, ContextConditionsAndCombinators) {
  // The boundaries differ between kinds. A signal equal to its maximum is fine, but position_limit
  // fires as soon as the count reaches max_open, so 3 of 3 is a violation and a limit of 0 fires
  // with no positions open. An empty all_of is not violated, although "all of nothing" is often
  // taken as true. An empty regime list rejects a known regime, while an unset regime passes.
  run_cases({
      {"signal at max", "type = \"kill_switch\"\nsignal = \"loss\"\nmax_value = 5.0", nullptr,
       [](PolicyContext& c) { c.kill_switch_signals["loss"] = 5.0; }, false},
      {"signal over max", "type = \"kill_switch\"\nsignal = \"loss\"\nmax_value = 5.0", nullptr,
       [](PolicyContext& c) { c.kill_switch_signals["loss"] = 5.01; }, true},
      {"signal NaN", "type = \"kill_switch\"\nsignal = \"loss\"\nmax_value = 5.0", nullptr,
       [](PolicyContext& c) { c.kill_switch_signals["loss"] = std::nan(""); }, false},
      {"signal absent", "type = \"kill_switch\"\nsignal = \"loss\"\nmax_value = 5.0", nullptr,
       [](PolicyContext& c) { c.kill_switch_signals["other"] = 9.0; }, false},
      {"regime C", "type = \"regime_gate\"\nallowed_regimes = [\"A\", \"B\"]", nullptr, regime("C"),
       true},
      {"regime a", "type = \"regime_gate\"\nallowed_regimes = [\"A\", \"B\"]", nullptr, regime("a"),
       true},
      {"regime A", "type = \"regime_gate\"\nallowed_regimes = [\"A\", \"B\"]", nullptr, regime("A"),
       false},
      {"no regime", "type = \"regime_gate\"\nallowed_regimes = [\"A\", \"B\"]", nullptr, nullptr,
       false},
      {"empty list", "type = \"regime_gate\"\nallowed_regimes = []", nullptr, regime("A"), true},
      {"2 positions of 3", "type = \"position_limit\"\nmax_open = 3", nullptr,
       [](PolicyContext& c) { c.open_position_count = 2; }, false},
      {"3 positions of 3", "type = \"position_limit\"\nmax_open = 3", nullptr,
       [](PolicyContext& c) { c.open_position_count = 3; }, true},
      {"limit 0", "type = \"position_limit\"\nmax_open = 0", nullptr, nullptr, true},
      {"empty any_of", "type = \"any_of\"\nrules = []", nullptr, nullptr, false},
      {"empty all_of", "type = \"all_of\"\nrules = []", nullptr, nullptr, false},
      {"all_of one of two",
       "type = \"all_of\"\nrules = [[\"risk_cap\", 0.5], [\"budget_cap\", 100]]", risk(0.9),
       nullptr, false},
      {"all_of both",
       "type = \"all_of\"\nrules = [[\"risk_cap\", 0.5], [\"budget_cap\", 100]]",
       [](CausalRecord& r) {
         // Both values exceed their limits, 0.9 over 0.5 and 101 over 100, so both parts of the
         // all_of hold; the case before it sets only the score and must pass.
         r.risk_score = 0.9;
         r.est_cost_cents = 101;
       },
       nullptr, true},
      {"any_of in all_of",
       "type = \"all_of\"\nrules = [[\"any_of\", [[\"position_limit\", 0], [\"rate_limit\", 1]]], "
       "[\"risk_cap\", 0.5]]",
       risk(0.9), nullptr, true},
  });
}

TEST(PolicyConditions, EvaluationAllocatesNothing) {
  // Judging stops at the first violation, so the record and context below are chosen to violate
  // none of the nine rules and each condition really runs. The names are long enough to exceed the
  // small buffer inside common std::string implementations, so a copy made during evaluation would
  // allocate and be counted.
  const std::string rules =
      rule_toml("a", "BLOCK", "type = \"risk_cap\"\nmax_risk = 0.9") +
      rule_toml("b", "BLOCK", "type = \"budget_cap\"\nmax_cents = 1000") +
      rule_toml("c", "BLOCK", "type = \"block_capability\"\ncapability = \"a-rather-long-capability\"") +
      rule_toml("d", "BLOCK", "type = \"no_side_effects\"") +
      rule_toml("e", "BLOCK", "type = \"block_scope\"\nscope = \"org\"") +
      rule_toml("f", "BLOCK",
                "type = \"field_predicate\"\nfield = \"a-rather-long-field-name\"\noperator = "
                "\"eq\"\nvalue = { nested = [1, 2, 3] }") +
      rule_toml("g", "BLOCK", "type = \"kill_switch\"\nsignal = \"a-rather-long-signal-name\"\nmax_value = 1.0") +
      rule_toml("h", "BLOCK", "type = \"regime_gate\"\nallowed_regimes = [\"calm\"]") +
      rule_toml("i", "BLOCK",
                "type = \"any_of\"\nrules = [[\"position_limit\", 10], [\"rate_limit\", 5]]");
  PolicyEvaluator ev;
  ev.set_global(must_read(doc(rules)));
  // Gives another tenant a slot, so choosing a policy for r is a lookup among tenant slots that
  // finds no match and falls back to the global policy.
  ev.set_tenant(TenantId("other"), must_read(doc("rules = []")));
  // The nested array is [1, 2] against the rule's [1, 2, 3], so the eq has to go down into both
  // values before it finds them different.
  CausalRecord r = record(json(R"({"a-rather-long-field-name": {"nested": [1, 2]}, "z": 1})"));
  r.risk_score = 0.3;
  r.est_cost_cents = 10;
  r.capabilities = {"read:a-rather-long-capability-name", "compute"};
  PolicyContext ctx;
  ctx.current_regime = "calm";
  ctx.kill_switch_signals["a-rather-long-signal-name"] = 0.5;
  ctx.cumulative_spend_cents = 100;

  CausalRecord other = r;
  // This tenant has no slot either and gets the same global policy, but its long, different id
  // means that a choice made for r cannot simply be reused.
  other.tenant_id = TenantId("another-tenant-with-a-long-name");
  ASSERT_TRUE(ev.judge(r, ctx).has_value());  // a thread's first evaluation sets it up

  g_allocs = 0;
  g_count_allocs = true;
  Result<DecisionLabel> d = ev.judge(r, ctx);
  // Switching tenants and changing slots re-chooses the policy, still without allocating.
  Result<DecisionLabel> d2 = ev.judge(other, ctx);
  // Counting is off while the slot is cleared, because only the write path is held to the rule;
  // changing slots and building the TenantId may allocate. It goes back on before the next judge,
  // which then meets the changed slots.
  g_count_allocs = false;
  ev.clear_tenant(TenantId("other"));
  g_count_allocs = true;
  Result<DecisionLabel> d3 = ev.judge(r, ctx);
  g_count_allocs = false;
  // The results are checked only after counting has stopped, since the assertions may allocate and
  // would spoil the count.
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, DecisionLabel::Allow);
  EXPECT_TRUE(d2.has_value());
  EXPECT_TRUE(d3.has_value());
  EXPECT_EQ(g_allocs, 0u);

  // The counter works: the full decision allocates its policies_applied list.
  g_allocs = 0;
  // Without this part the test would also pass if the replaced operators were never linked in or
  // the flag had no effect.
  g_count_allocs = true;
  auto full = ev.evaluate(r, ctx);
  g_count_allocs = false;
  ASSERT_TRUE(full.has_value());
  EXPECT_GT(g_allocs, 0u);
}

// ===========================================================================
// The evaluator
// ===========================================================================

Policy policy_with(const std::string& id, const std::string& rules) {
  // Like doc, but with an id chosen by the caller. An allowing decision lists the id in
  // policies_applied, which is how the tests below see which policy was used.
  return must_read(rules + "\n[meta]\nid = \"" + id + "\"\nversion = \"1\"\ndescription = \"\"\n");
}

// Built during static initialisation, so it already runs through the replaced operator new.
const std::string kRiskRule = rule_toml("risk", "BLOCK", "type = \"risk_cap\"\nmax_risk = 0.5");

TEST(PolicyEvaluator, NoPolicyAllowsEverything) {
  PolicyEvaluator ev;
  CausalRecord r = record();
  // Far above any cap used in these tests but finite, since a score that is not finite would be
  // refused even without a policy.
  r.risk_score = 100.0;
  auto d = ev.evaluate(r, PolicyContext{});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->decision, DecisionLabel::Allow);
  EXPECT_TRUE(d->policies_applied.empty());
  EXPECT_FALSE(d->violated_rule.has_value());
  EXPECT_FALSE(d->message.has_value());
  EXPECT_FALSE(ev.has_global());
  EXPECT_EQ(ev.tenant_count(), 0u);
}

TEST(PolicyEvaluator, TenantPolicyReplacesTheGlobalOne) {
  PolicyEvaluator ev;
  ev.set_global(policy_with("global", kRiskRule));
  // The tenant's policy has no rules, while the global one would refuse the 0.9 used below. The
  // allowed result therefore proves that the tenant policy stands in for the global one and is not
  // added to it.
  ev.set_tenant(TenantId("t1"), policy_with("t1-open", "rules = []"));

  CausalRecord mine = record(JsonValue::object(), "t1");
  mine.risk_score = 0.9;
  auto d = ev.evaluate(mine, PolicyContext{});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->policies_applied, std::vector<std::string>{"t1-open"});

  CausalRecord theirs = record(JsonValue::object(), "t2");
  theirs.risk_score = 0.9;
  auto e = ev.evaluate(theirs, PolicyContext{});
  ASSERT_FALSE(e.has_value());
  // The error carries the violation as a typed value, and the pointer is null when the error is of
  // another kind, hence the ASSERT before the fields are read.
  const auto* v = e.error().get_if<OrviError::PolicyViolation>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->rule_name, "risk");
  EXPECT_EQ(e.error().message(), "Policy violation: Block \xE2\x80\x94 msg risk");

  // A tenant id matches byte for byte only.
  CausalRecord upper = record(JsonValue::object(), "T1");
  // "T1" does not find the slot of "t1" and falls back to the global policy, which refuses the
  // score.
  upper.risk_score = 0.9;
  EXPECT_FALSE(ev.evaluate(upper, PolicyContext{}).has_value());

  // Clearing the tenant's slot brings the global policy back.
  EXPECT_TRUE(ev.clear_tenant(TenantId("t1")));
  // The return value tells whether there was a slot to remove, so the second call for the same
  // tenant gives false.
  EXPECT_FALSE(ev.clear_tenant(TenantId("t1")));
  EXPECT_FALSE(ev.evaluate(mine, PolicyContext{}).has_value());

  // And clearing the global one allows again.
  ev.clear_global();
  EXPECT_FALSE(ev.has_global());
  auto f = ev.evaluate(mine, PolicyContext{});
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->policies_applied.empty());
}

TEST(PolicyEvaluator, SlotsAndCounts) {
  PolicyEvaluator ev;
  ev.set_global(policy_with("first", "rules = []"));
  // Evaluating before the swap matters: if the evaluator remembered this policy and did not notice
  // set_global, the later evaluation would still report "first".
  auto first = ev.evaluate(record(), PolicyContext{});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->policies_applied, std::vector<std::string>{"first"});
  ev.set_global(policy_with("second", "rules = []"));
  EXPECT_TRUE(ev.has_global());
  auto d = ev.evaluate(record(), PolicyContext{});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->policies_applied, std::vector<std::string>{"second"});

  ev.set_tenant(TenantId("a"), policy_with("a1", "rules = []"));
  ev.set_tenant(TenantId("a"), policy_with("a2", "rules = []"));
  ev.set_tenant(TenantId("b"), policy_with("b1", "rules = []"));
  // Setting tenant "a" twice replaces its policy and does not add a slot, so only "a" and "b"
  // count.
  EXPECT_EQ(ev.tenant_count(), 2u);
  EXPECT_TRUE(ev.has_tenant(TenantId("a")));
  EXPECT_FALSE(ev.has_tenant(TenantId("c")));
  // The policy chosen for a tenant can be inspected without a record. "a" gives its latest policy
  // and "c", which has no slot, gives the global one.
  EXPECT_EQ(ev.applicable_policy(TenantId("a"))->meta.id, "a2");
  EXPECT_EQ(ev.applicable_policy(TenantId("c"))->meta.id, "second");
}

TEST(PolicyEvaluator, EvaluatorsDoNotShareChoices) {
  // Two engines in one process, used alternately from one thread.
  PolicyEvaluator a;
  // Both evaluators are set up in the same way and asked for the same tenant, so a remembered
  // choice that did not say which evaluator it came from would return the other's policy on the
  // alternating calls.
  PolicyEvaluator b;
  a.set_global(policy_with("a", "rules = []"));
  b.set_global(policy_with("b", "rules = []"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a.evaluate(record(), PolicyContext{})->policies_applied,
              std::vector<std::string>{"a"});
    EXPECT_EQ(b.evaluate(record(), PolicyContext{})->policies_applied,
              std::vector<std::string>{"b"});
  }
  {
    // Even if this object occupies memory used by an earlier evaluator, it has to start with no
    // policy. Telling evaluators apart by address alone would not ensure that.
    PolicyEvaluator c;  // a fresh evaluator, possibly at a reused address
    EXPECT_TRUE(c.evaluate(record(), PolicyContext{})->policies_applied.empty());
  }
  PolicyEvaluator d;
  EXPECT_TRUE(d.evaluate(record(), PolicyContext{})->policies_applied.empty());
}

TEST(PolicyEvaluator, FirstViolationWinsWhateverItsLabel) {
  PolicyEvaluator ev;
  // The record has Workspace scope, so "quiet" does not fire, while "first" and "second" both
  // would. Document order decides between them: the ALLOW rule is reported although a BLOCK rule
  // further down is violated too.
  ev.set_global(policy_with(
      "p", rule_toml("quiet", "ALLOW", "type = \"block_scope\"\nscope = \"user\"") +
               rule_toml("first", "ALLOW", "type = \"block_scope\"\nscope = \"workspace\"") +
               rule_toml("second", "BLOCK", "type = \"no_side_effects\"")));
  CausalRecord r = record();
  r.capabilities = {"writes:x"};
  auto e = ev.evaluate(r, PolicyContext{});
  // Even a violated rule labelled ALLOW gives an error from evaluate; the label travels inside the
  // error and does not turn it into success.
  ASSERT_FALSE(e.has_value());
  const auto* v = e.error().get_if<OrviError::PolicyViolation>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->rule_name, "first");
  EXPECT_EQ(v->decision, DecisionLabel::Allow);
  EXPECT_EQ(v->message, "msg first");
  auto j = ev.judge(r, PolicyContext{});
  ASSERT_FALSE(j.has_value());
  // judge returns less than evaluate on success but has to name the same rule on failure.
  EXPECT_EQ(j.error().get_if<OrviError::PolicyViolation>()->rule_name, "first");
}

TEST(PolicyEvaluator, ModesFilterRules) {
  PolicyEvaluator ev;
  // All three rules would fire, since no positions open already reaches a limit of 0. Only the
  // mode filter decides which one is reported, and the rule with the empty list must not show up
  // in any mode.
  ev.set_global(policy_with(
      "p", rule_toml("auto-only", "BLOCK", "type = \"position_limit\"\nmax_open = 0",
                     "modes = [\"auto\"]\n") +
               rule_toml("never", "BLOCK", "type = \"position_limit\"\nmax_open = 0",
                         "modes = []\n") +
               rule_toml("semi", "DEGRADE", "type = \"position_limit\"\nmax_open = 0",
                         "modes = [\"semi_auto\", \"semi_auto\"]\n")));
  PolicyContext ctx;
  EXPECT_TRUE(ev.judge(record(), ctx).has_value());  // manual: nothing applies
  ctx.mode = AutonomyMode::Auto;
  auto a = ev.judge(record(), ctx);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().get_if<OrviError::PolicyViolation>()->rule_name, "auto-only");
  // Changing the mode in the context is enough to select another rule; the policy is not loaded
  // again. The repeated "semi_auto" in the rule's list makes no difference.
  ctx.mode = AutonomyMode::SemiAuto;
  auto s = ev.judge(record(), ctx);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().get_if<OrviError::PolicyViolation>()->rule_name, "semi");
}

TEST(PolicyEvaluator, DryRunReportsViolations) {
  PolicyEvaluator ev;
  // dry_run reports a violation inside a successful decision, where evaluate and judge return an
  // error. It fails only when the input is refused, as the next test shows.
  auto none = ev.dry_run(record(), PolicyContext{});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->decision, DecisionLabel::Allow);
  EXPECT_TRUE(none->policies_applied.empty());

  ev.set_global(policy_with(
      "gp", rule_toml("box", "SANDBOX", "type = \"risk_cap\"\nmax_risk = 0.5")));
  CausalRecord r = record();
  r.risk_score = 0.7;
  auto d = ev.dry_run(r, PolicyContext{});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->decision, DecisionLabel::Sandbox);
  // After a violation the list stays empty and the rule name and message are filled in; when the
  // record passes, it is the other way round.
  EXPECT_TRUE(d->policies_applied.empty());
  EXPECT_EQ(d->violated_rule, std::optional<std::string>("box"));
  EXPECT_EQ(d->message, std::optional<std::string>("msg box"));

  r.risk_score = 0.3;
  auto ok = ev.dry_run(r, PolicyContext{});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->decision, DecisionLabel::Allow);
  EXPECT_EQ(ok->policies_applied, std::vector<std::string>{"gp"});
  EXPECT_FALSE(ok->violated_rule.has_value());
}

TEST(PolicyEvaluator, NonFiniteRiskScoreIsRefusedBeforeEvaluation) {
  PolicyEvaluator ev;
  // With this cap of 0.5, plain comparison would let NaN and minus infinity pass and report plus
  // infinity as a violation. The test wants one answer for all three, an input error, from
  // dry_run, evaluate and judge alike.
  ev.set_global(policy_with("gp", kRiskRule));
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    CausalRecord r = record();
    r.risk_score = bad;
    auto d = ev.dry_run(r, PolicyContext{});
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().is<OrviError::InputValidation>());
    EXPECT_EQ(d.error().message(), "Input validation failed: risk_score must be a finite number");
    EXPECT_TRUE(ev.evaluate(r, PolicyContext{}).error().is<OrviError::InputValidation>());
    EXPECT_TRUE(ev.judge(r, PolicyContext{}).error().is<OrviError::InputValidation>());
  }
  // Refused even with no policy loaded: the score could never be judged.
  PolicyEvaluator empty;
  CausalRecord r = record();
  r.risk_score = std::nan("");
  EXPECT_FALSE(empty.dry_run(r, PolicyContext{}).has_value());
}

TEST(PolicyEvaluator, SwapsAreAtomicUnderConcurrentEvaluation) {
  PolicyEvaluator ev;
  // The two policies give opposite results that are easy to recognise. The records carry no score,
  // which counts as 0 and stays under 10, so "allow" always passes; "deny" always fires because a
  // limit of 0 is reached with no positions open.
  Policy allow = policy_with("allow", rule_toml("never", "BLOCK", "type = \"risk_cap\"\nmax_risk = 10.0"));
  Policy deny = policy_with("deny", rule_toml("always", "CHALLENGE", "type = \"position_limit\"\nmax_open = 0"));
  ev.set_global(allow);
  std::atomic<bool> stop{false};
  // Readers count bad results here instead of asserting in their own threads, and the main thread
  // checks the total once at the end.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The lambda holds references to ev, stop and bad, which is sound because all readers are
    // joined before those locals go out of scope. Each reader builds a record of its own, so the
    // evaluator is the only policy state they share.
    readers.emplace_back([&] {
      CausalRecord r = record(JsonValue::object(), "shared");
      while (!stop.load()) {
        auto d = ev.evaluate(r, PolicyContext{});
        if (d.has_value()) {
          // Allowed by the global policy, the tenant's, or none at all.
          const auto& applied = d->policies_applied;
          // An empty list is a valid outcome, because the writer sometimes clears the global
          // policy while the tenant has no slot. Any other id, or more than one, means that a
          // reader saw something that was never installed.
          if (!applied.empty() && applied != std::vector<std::string>{"allow"} &&
              applied != std::vector<std::string>{"tenant"})
            ++bad;
        } else {
          const auto* v = d.error().get_if<OrviError::PolicyViolation>();
          // Only "deny" can refuse, so the rule name and the label must both be its own. A mix of
          // two policies, or an error of another kind, counts as bad.
          if (v == nullptr || v->rule_name != "always" || v->decision != DecisionLabel::Challenge)
            ++bad;
        }
      }
    });
  }
  // The different periods mix the states the readers can meet. At i = 0 the global policy is set
  // to deny, the tenant gets its slot and the global one is cleared again; at i = 1 allow is
  // installed and the tenant slot is removed. Clearing comes last in the loop, so it undoes the
  // set_global of the same round.
  for (int i = 0; i < 2000; ++i) {
    ev.set_global(i % 2 ? allow : deny);
    if (i % 3 == 0) ev.set_tenant(TenantId("shared"), policy_with("tenant", "rules = []"));
    if (i % 3 == 1) ev.clear_tenant(TenantId("shared"));
    if (i % 7 == 0) ev.clear_global();
  }
  // This has to come before the joins, since the readers loop until they see it. After the last
  // join no thread can touch bad any more and the total is final.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace halvane
