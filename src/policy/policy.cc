// Reading a policy document: the walk over the toml++ tree, in document
// order, with the reader's error texts.
#include "policy/policy.h"

#include <cmath>
#include <functional>
#include <span>
#include <utility>

#include "core/json.h"
#include "policy/toml_read.h"

namespace halvane {
namespace {

// A reader's result: the value, or the first fault with its place in the text. Readers pass faults
// up unformatted; Policy::from_toml turns the one that reaches it into the final message.
template <class T>
using Read = Expected<T, TomlFault>;
using Entry = std::pair<const toml::key*, const toml::node*>;

// Condition kinds: the variant names used in messages and each kind's keys in
// declaration order.
constexpr std::array<std::string_view, 12> kVariantNames{
    "RiskCap",        "BudgetCap",  "BlockCapability", "NoSideEffects", "RateLimit", "BlockScope",
    "FieldPredicate", "KillSwitch", "RegimeGate",      "PositionLimit", "AnyOf",     "AllOf"};

// The key lists per kind. A key's position in its list is the `field` number that read_field
// switches on and the position of its value in the tuple form, so reordering a list means changing
// read_field as well and alters which tuples are accepted.
constexpr std::string_view kMaxRisk[] = {"max_risk"};
constexpr std::string_view kMaxCents[] = {"max_cents"};
constexpr std::string_view kCapability[] = {"capability"};
constexpr std::string_view kMaxPerSecond[] = {"max_per_second"};
constexpr std::string_view kScope[] = {"scope"};
constexpr std::string_view kPredicate[] = {"field", "operator", "value"};
constexpr std::string_view kKillSwitch[] = {"signal", "max_value"};
constexpr std::string_view kRegimes[] = {"allowed_regimes"};
constexpr std::string_view kMaxOpen[] = {"max_open"};
constexpr std::string_view kRules[] = {"rules"};

// `kind` is an index into PolicyCheck::kTypeNames, as read_kind returns it. This switch, make_kind
// and kVariantNames must all keep that same order; a new kind has to be added to each of them, and
// before the default, which here covers both 10 and 11.
std::span<const std::string_view> kind_fields(std::size_t kind) {
  switch (kind) {
    case 0: return kMaxRisk;
    case 1: return kMaxCents;
    case 2: return kCapability;
    case 3: return {};
    case 4: return kMaxPerSecond;
    case 5: return kScope;
    case 6: return kPredicate;
    case 7: return kKillSwitch;
    case 8: return kRegimes;
    case 9: return kMaxOpen;
    default: return kRules;
  }
}

// Creates the empty alternative for a kind index. read_field later finds out which kind it is
// filling from the alternative held here, not from the index.
PolicyCheck::Kind make_kind(std::size_t kind) {
  switch (kind) {
    case 0: return PolicyCheck::RiskCap{};
    case 1: return PolicyCheck::BudgetCap{};
    case 2: return PolicyCheck::BlockCapability{};
    case 3: return PolicyCheck::NoSideEffects{};
    case 4: return PolicyCheck::RateLimit{};
    case 5: return PolicyCheck::BlockScope{};
    case 6: return PolicyCheck::FieldPredicate{};
    case 7: return PolicyCheck::KillSwitch{};
    case 8: return PolicyCheck::RegimeGate{};
    case 9: return PolicyCheck::PositionLimit{};
    case 10: return PolicyCheck::AnyOf{};
    default: return PolicyCheck::AllOf{};
  }
}

TomlFault invalid_type(const toml::node& n, std::string_view expected) {
  return TomlFault::at(json_msg_invalid_type(describe_toml_value(n), expected), n);
}

TomlFault invalid_value(const toml::node& n, std::string_view expected) {
  return TomlFault::at(json_msg_invalid_value(describe_toml_value(n), expected), n);
}

// An absent key has no position, so the fault is placed at the table or array that should have
// held it.
TomlFault missing_field(std::string_view field, const toml::node& container) {
  return TomlFault::at(json_msg_missing_field(field), container);
}

// ---- scalar readers ----

Read<std::string> read_string(const toml::node& n) {
  if (const auto* s = n.as_string()) return s->get();
  return unexpected(invalid_type(n, "a string"));
}

// Whole numbers are accepted too, so `max_risk = 1` reads as 1.0. Integers beyond 2^53 may be
// rounded by the conversion: 9007199254740993 becomes 9007199254740992.
Read<double> read_f64(const toml::node& n) {
  if (const auto* f = n.as_floating_point()) return f->get();
  if (const auto* i = n.as_integer()) return static_cast<double>(i->get());
  return unexpected(invalid_type(n, "f64"));
}

// A NaN compares false with everything, so a condition holding one could never
// be violated: a policy that only looks protective. It is refused at load,
// wherever it stands in a condition; every other float (negative, infinite)
// is taken as written.
constexpr std::string_view kNotNaN = "a number other than NaN";

Read<double> read_limit(const toml::node& n) {
  HV_TRY_ASSIGN(double d, read_f64(n));
  if (std::isnan(d)) return unexpected(invalid_value(n, kNotNaN));
  return d;
}

// The first NaN float in a value, in document order (arrays and tables
// searched through), or null.
const toml::node* first_nan(const toml::node& n) {
  if (const auto* f = n.as_floating_point()) return std::isnan(f->get()) ? &n : nullptr;
  if (const auto* a = n.as_array()) {
    for (const toml::node& e : *a)
      if (const toml::node* hit = first_nan(e)) return hit;
  } else if (const auto* t = n.as_table()) {
    for (const Entry& e : toml_entries_in_order(*t))
      if (const toml::node* hit = first_nan(*e.second)) return hit;
  }
  return nullptr;
}

// A wrong type and a number out of range give different messages: with a maximum of UINT32_MAX,
// 5.0 is an invalid type, while -1 and 4294967296 are invalid values.
Read<std::uint64_t> read_unsigned(const toml::node& n, std::uint64_t max,
                                  std::string_view expected) {
  const auto* i = n.as_integer();
  if (i == nullptr) return unexpected(invalid_type(n, expected));
  const std::int64_t v = i->get();
  // The sign is tested first because the cast would turn -1 into a huge number. TOML integers are
  // signed 64-bit, so with UINT64_MAX as the maximum only the sign can refuse a value, and the
  // largest readable limit is 9223372036854775807.
  if (v < 0 || static_cast<std::uint64_t>(v) > max) return unexpected(invalid_value(n, expected));
  return static_cast<std::uint64_t>(v);
}

// An enumeration: a string naming the value, or a table with exactly one key
// naming it whose value is an empty table. `other` reports any other type.
Read<std::size_t> read_variant(const toml::node& n, std::span<const std::string_view> names,
                               const std::function<TomlFault(const toml::node&)>& other) {
  // names.size() stands for "not found", one past the last valid index. Callers cast a found index
  // straight to their enum, so `names` has to list the values in enumerator order, numbered from
  // 0.
  auto index_of = [&](std::string_view text) -> std::size_t {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == text) return i;
    return names.size();
  };
  if (const auto* s = n.as_string()) {
    const std::size_t i = index_of(s->get());
    if (i == names.size())
      return unexpected(TomlFault::at(json_msg_unknown_variant(s->get(), names), n));
    return i;
  }
  if (const auto* t = n.as_table()) {
    if (t->size() != 1) return unexpected(invalid_value(n, "map with a single key"));
    const auto entry = *t->begin();  // a pair of references into the table
    const toml::key& key = entry.first;
    const toml::node& value = entry.second;
    const std::size_t i = index_of(key.str());
    if (i == names.size())
      return unexpected(TomlFault::at(json_msg_unknown_variant(key.str(), names), key));
    const auto* inner = value.as_table();
    if (inner == nullptr || !inner->empty()) return unexpected(invalid_type(value, "unit variant"));
    return i;
  }
  return unexpected(other(n));
}

TomlFault wanted_string_or_table(const toml::node& n) {
  return TomlFault::at("wanted string or table", n);
}

Read<std::vector<std::string>> read_string_list(const toml::node& n) {
  const auto* a = n.as_array();
  if (a == nullptr) return unexpected(invalid_type(n, "a sequence"));
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const toml::node& e : *a) {
    HV_TRY_ASSIGN(std::string s, read_string(e));
    out.push_back(std::move(s));
  }
  return out;
}

// ---- conditions ----

Read<void> read_field(PolicyCheck::Kind& kind, std::size_t field, const toml::node& v);
// Declared ahead because conditions nest: read_field reads the list of an AnyOf or AllOf through
// read_check_list, which reads each element through read_check_from or read_check_tuple, and those
// call read_field again.
Read<std::vector<PolicyCheck>> read_check_list(const toml::node& n);

std::string count_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element" : " elements");
}

// The `type` text: a string only.
Read<std::size_t> read_kind(const toml::node& type) {
  // Tables are turned away here although read_variant would take them. As only strings get past
  // this line, read_variant never calls its `other` argument, which is why an empty function can
  // be passed.
  if (!type.is_string()) return unexpected(invalid_type(type, "variant identifier"));
  return read_variant(type, PolicyCheck::kTypeNames, nullptr);
}

// A condition from the keys of a table: `type` names the kind, the kind's
// keys follow in any order, keys the kind does not use are ignored. Faults of
// values come in document order, then the first missing key.
Read<PolicyCheck> read_check_from(const std::vector<Entry>& entries, const toml::node& where) {
  // The type is searched for first because the other keys may stand before it and cannot be read
  // until the kind is known. `where` is the table the keys came from; for a rule's own condition
  // that is the whole rule.
  const toml::node* type = nullptr;
  for (const Entry& e : entries) {
    if (e.first->str() == "type") {
      type = e.second;
      break;
    }
  }
  if (type == nullptr) return unexpected(missing_field("type", where));
  HV_TRY_ASSIGN(std::size_t kind, read_kind(*type));
  const auto fields = kind_fields(kind);
  PolicyCheck check(make_kind(kind));
  // Tracks presence apart from the values, since a default such as a zero limit would look the
  // same as one that was written.
  std::vector<bool> seen(fields.size(), false);
  for (const Entry& e : entries) {
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f] == e.first->str()) {
        seen[f] = true;
        HV_TRY(read_field(check.kind, f, *e.second));
        break;
      }
    }
  }
  // Runs only after every given value was read, so a kind 7 condition with a badly typed `signal`
  // and no `max_value` reports the type fault, not the missing key.
  for (std::size_t f = 0; f < fields.size(); ++f)
    if (!seen[f]) return unexpected(missing_field(fields[f], where));
  return check;
}

// The positional form of a nested condition: the type text, then the values
// of the kind's keys in declaration order.
Read<PolicyCheck> read_check_tuple(const toml::array& a) {
  if (a.empty()) return unexpected(missing_field("type", a));
  HV_TRY_ASSIGN(std::size_t kind, read_kind(*a.get(0)));
  const auto fields = kind_fields(kind);
  PolicyCheck check(make_kind(kind));
  const std::size_t given = a.size() - 1;
  // Bounded by both lengths, so that values present are read before the count is judged: a bad
  // value is reported ahead of a wrong length. The value of field f sits at f + 1 because the type
  // text takes position 0.
  for (std::size_t f = 0; f < given && f < fields.size(); ++f)
    HV_TRY(read_field(check.kind, f, *a.get(f + 1)));
  // The type text is not counted. Kind 7 with just a signal has given 1 against 2 fields and
  // reports "struct variant PolicyCheck::KillSwitch with 2 elements".
  if (given < fields.size()) {
    std::string expected = "struct variant PolicyCheck::";
    expected += kVariantNames[kind];
    expected += " with " + count_text(fields.size());
    return unexpected(TomlFault::at(json_msg_invalid_length(given, expected), a));
  }
  // Surplus values are refused, unlike unused keys in the table form. Kind 3 has no fields, so a
  // single value after its type gives length 1 against "0 elements in sequence".
  if (given > fields.size()) {
    return unexpected(TomlFault::at(
        json_msg_invalid_length(given, count_text(fields.size()) + " in sequence"), a));
  }
  return check;
}

Read<std::vector<PolicyCheck>> read_check_list(const toml::node& n) {
  const auto* a = n.as_array();
  if (a == nullptr) return unexpected(invalid_type(n, "a sequence"));
  std::vector<PolicyCheck> out;
  out.reserve(a->size());
  for (const toml::node& e : *a) {
    Read<PolicyCheck> c = [&]() -> Read<PolicyCheck> {
      // Elements may mix both forms within one list. A toml++ table iterates in key order, so the
      // entries are put back in document order to report the first fault as written.
      if (const auto* t = e.as_table()) return read_check_from(toml_entries_in_order(*t), e);
      if (const auto* arr = e.as_array()) return read_check_tuple(*arr);
      return unexpected(invalid_type(e, "internally tagged enum PolicyCheck"));
    }();
    if (!c) return unexpected(std::move(c).error());
    out.push_back(std::move(*c));
  }
  return out;
}

// Reads the value of the kind's key number `field` into `kind`.
Read<void> read_field(PolicyCheck::Kind& kind, std::size_t field, const toml::node& v) {
  // NoSideEffects has no branch because it has no keys, so neither caller reaches this function
  // for it. In kinds with several keys the last `else` stands for the highest field number.
  if (auto* c = std::get_if<PolicyCheck::RiskCap>(&kind)) {
    HV_TRY_ASSIGN(c->max_risk, read_limit(v));
  } else if (auto* c = std::get_if<PolicyCheck::BudgetCap>(&kind)) {
    HV_TRY_ASSIGN(c->max_cents, read_unsigned(v, UINT64_MAX, "u64"));
  } else if (auto* c = std::get_if<PolicyCheck::BlockCapability>(&kind)) {
    HV_TRY_ASSIGN(c->capability, read_string(v));
  } else if (auto* c = std::get_if<PolicyCheck::RateLimit>(&kind)) {
    HV_TRY_ASSIGN(c->max_per_second, read_unsigned(v, UINT64_MAX, "u64"));
  } else if (auto* c = std::get_if<PolicyCheck::BlockScope>(&kind)) {
    HV_TRY_ASSIGN(c->scope, read_string(v));
  } else if (auto* c = std::get_if<PolicyCheck::FieldPredicate>(&kind)) {
    if (field == 0) {
      HV_TRY_ASSIGN(c->field, read_string(v));
    } else if (field == 1) {
      HV_TRY_ASSIGN(std::size_t op, read_variant(v, enum_names<PredicateOp>(), [](const toml::node& x) {
                      return invalid_type(x, "string or map");
                    }));
      c->op = static_cast<PredicateOp>(op);
    } else {
      // Searched before the conversion, while the node still has a position to report and because
      // JSON has no way to write a NaN.
      if (const toml::node* nan = first_nan(v)) return unexpected(invalid_value(*nan, kNotNaN));
      c->value = toml_to_json(v);
    }
  } else if (auto* c = std::get_if<PolicyCheck::KillSwitch>(&kind)) {
    if (field == 0) {
      HV_TRY_ASSIGN(c->signal, read_string(v));
    } else {
      HV_TRY_ASSIGN(c->max_value, read_limit(v));
    }
  } else if (auto* c = std::get_if<PolicyCheck::RegimeGate>(&kind)) {
    HV_TRY_ASSIGN(c->allowed_regimes, read_string_list(v));
  } else if (auto* c = std::get_if<PolicyCheck::PositionLimit>(&kind)) {
    HV_TRY_ASSIGN(std::uint64_t n, read_unsigned(v, UINT32_MAX, "u32"));
    // The UINT32_MAX bound above makes this narrowing lossless.
    c->max_open = static_cast<std::uint32_t>(n);
  } else if (auto* c = std::get_if<PolicyCheck::AnyOf>(&kind)) {
    HV_TRY_ASSIGN(c->rules, read_check_list(v));
  } else if (auto* c = std::get_if<PolicyCheck::AllOf>(&kind)) {
    HV_TRY_ASSIGN(c->rules, read_check_list(v));
  }
  return {};
}

// ---- the document ----

Read<PolicyMeta> read_meta(const toml::node& n) {
  const auto* t = n.as_table();
  if (t == nullptr) return unexpected(invalid_type(n, "struct PolicyMeta"));
  PolicyMeta meta;
  // `slots` and `names` run in parallel: index f ties a key to the member it fills and to its
  // `seen` flag. Other keys in the table are ignored, and missing ones are reported in the order
  // of `names`.
  std::string* slots[] = {&meta.id, &meta.version, &meta.description};
  constexpr std::string_view names[] = {"id", "version", "description"};
  bool seen[3] = {false, false, false};
  for (const Entry& e : toml_entries_in_order(*t)) {
    for (std::size_t f = 0; f < 3; ++f) {
      if (names[f] == e.first->str()) {
        seen[f] = true;
        HV_TRY_ASSIGN(*slots[f], read_string(*e.second));
        break;
      }
    }
  }
  for (std::size_t f = 0; f < 3; ++f)
    if (!seen[f]) return unexpected(missing_field(names[f], n));
  return meta;
}

// An empty array gives the same result as leaving `modes` out: a rule that applies in every mode.
Read<std::vector<AutonomyMode>> read_modes(const toml::node& n) {
  const auto* a = n.as_array();
  if (a == nullptr) return unexpected(invalid_type(n, "a sequence"));
  std::vector<AutonomyMode> out;
  out.reserve(a->size());
  for (const toml::node& e : *a) {
    HV_TRY_ASSIGN(std::size_t m, read_variant(e, enum_names<AutonomyMode>(), wanted_string_or_table));
    out.push_back(static_cast<AutonomyMode>(m));
  }
  return out;
}

Read<PolicyRule> read_rule(const toml::node& n) {
  const auto* t = n.as_table();
  if (t == nullptr) return unexpected(invalid_type(n, "struct PolicyRuleToml"));
  PolicyRule rule;
  bool has_name = false, has_label = false, has_message = false;
  // A rule and its condition share one table, so whatever is not a key of the rule itself is
  // collected here, still in document order, for read_check_from.
  std::vector<Entry> condition;
  for (const Entry& e : toml_entries_in_order(*t)) {
    const std::string_view key = e.first->str();
    if (key == "name") {
      has_name = true;
      HV_TRY_ASSIGN(rule.name, read_string(*e.second));
    } else if (key == "message") {
      has_message = true;
      HV_TRY_ASSIGN(rule.message, read_string(*e.second));
    } else if (key == "on_violation") {
      has_label = true;
      HV_TRY_ASSIGN(std::size_t label,
                    read_variant(*e.second, enum_names<DecisionLabel>(), wanted_string_or_table));
      rule.on_violation = static_cast<DecisionLabel>(label);
    } else if (key == "modes") {
      HV_TRY_ASSIGN(rule.modes, read_modes(*e.second));
    } else {
      condition.push_back(e);  // read after the rule's own keys
    }
  }
  // Own keys are settled before the condition is looked at: a rule with a NaN `max_risk` and no
  // `message` reports the missing message first.
  if (!has_name) return unexpected(missing_field("name", n));
  if (!has_label) return unexpected(missing_field("on_violation", n));
  if (!has_message) return unexpected(missing_field("message", n));
  HV_TRY_ASSIGN(rule.check, read_check_from(condition, n));
  return rule;
}

// The rules keep their order in the array, and evaluation depends on it, because the first
// violated rule decides. One faulty rule fails the whole list.
Read<std::vector<PolicyRule>> read_rules(const toml::node& n) {
  const auto* a = n.as_array();
  if (a == nullptr) return unexpected(invalid_type(n, "a sequence"));
  std::vector<PolicyRule> rules;
  rules.reserve(a->size());
  for (const toml::node& e : *a) {
    HV_TRY_ASSIGN(PolicyRule rule, read_rule(e));
    rules.push_back(std::move(rule));
  }
  return rules;
}

Read<Policy> read_policy(const toml::table& root) {
  // Optionals tell an absent section from an empty one: `rules = []` is accepted and gives a
  // policy without rules, while no `rules` at all is a fault. The sections may come in either
  // order, and other root keys are ignored.
  std::optional<PolicyMeta> meta;
  std::optional<std::vector<PolicyRule>> rules;
  for (const Entry& e : toml_entries_in_order(root)) {
    const std::string_view key = e.first->str();
    if (key == "meta") {
      HV_TRY_ASSIGN(meta, read_meta(*e.second));
    } else if (key == "rules") {
      HV_TRY_ASSIGN(rules, read_rules(*e.second));
    }
  }
  // The root table has no place of its own in the text.
  if (!meta) return unexpected(TomlFault::unplaced(json_msg_missing_field("meta")));
  if (!rules) return unexpected(TomlFault::unplaced(json_msg_missing_field("rules")));
  return Policy{std::move(*meta), std::move(*rules)};
}

}  // namespace

Expected<Policy, PolicyTomlError> Policy::from_toml(std::string_view text) {
  // Drops a UTF-8 byte order mark. `text` itself is shortened, so the parser and both
  // format_toml_fault calls work on the same characters and positions agree.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Expected<toml::table, TomlFault> doc = parse_toml_document(text);
  if (!doc) return unexpected(PolicyTomlError{format_toml_fault(text, doc.error())});
  // The syntax is parsed completely before any meaning is read, so a syntax error near the end
  // hides a wrong value at the start. The tree in `doc` has to live through this call, as the
  // readers walk it by pointer.
  Read<Policy> policy = read_policy(*doc);
  if (!policy) return unexpected(PolicyTomlError{format_toml_fault(text, policy.error())});
  return std::move(*policy);
}

}  // namespace halvane
