/*
 * Turns the bound arguments of a Python write call into typed fields, and those into a causal
 * record. Extraction fills a WriteArgs by parameter name, head parsing applies defaults and parses
 * the scope, memory type and payload, and a check step validates the numbers and parent ids before
 * the record is assembled. The steps that can refuse input return false, which ends the sequence,
 * so assembly relies on the checks having run first.
 */
#include "python/write_args.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <utility>

#include "python/convert.h"
#include "python/errors.h"

namespace halvane::python {

namespace {

enum class WriteField : std::uint8_t {
  None,
  TenantId,
  RunId,
  MemType,
  Scope,
  Payload,
  Tags,
  CausedBy,
  IdempotencyKey,
  Actor,
  PackId,
  RiskScore,
  ImportanceHint,
};

// The match is exact and case-sensitive. A name outside the table gives None, which
// extract_write_args passes over without an error.
WriteField field_named(const char* p) {
  struct Named {
    const char* name;
    WriteField field;
  };
  static constexpr Named kNames[] = {
      {"tenant_id", WriteField::TenantId},   {"run_id", WriteField::RunId},
      {"mem_type", WriteField::MemType},     {"scope", WriteField::Scope},
      {"payload", WriteField::Payload},      {"tags", WriteField::Tags},
      {"caused_by", WriteField::CausedBy},   {"idempotency_key", WriteField::IdempotencyKey},
      {"actor", WriteField::Actor},          {"pack_id", WriteField::PackId},
      {"risk_score", WriteField::RiskScore}, {"importance_hint", WriteField::ImportanceHint},
  };
  for (const Named& n : kNames) {
    if (std::strcmp(p, n.name) == 0) return n.field;
  }
  return WriteField::None;
}

using FieldTable = std::array<WriteField, BoundArgs::kMaxParams>;

// The field behind each parameter of `sig`, worked out on the first call with
// that signature. Signatures are static objects of their methods; the cache
// is only touched with the interpreter lock held.
const FieldTable& fields_of(const Signature& sig) {
  // A deque keeps references to its elements valid when emplace_back grows it, so tables handed
  // out earlier survive the caching of another signature; a vector could move them. The key is the
  // signature's address, not its contents.
  static std::deque<std::pair<const Signature*, FieldTable>> known;
  for (const auto& [s, table] : known) {
    if (s == &sig) return table;
  }
  // Value-initialization zeroes the slots, and zero is WriteField::None, so positions past the
  // last parameter name no field.
  FieldTable table{};
  for (std::size_t i = 0; i < sig.params.size() && i < table.size(); ++i) {
    table[i] = field_named(sig.params[i]);
  }
  return known.emplace_back(&sig, table).second;
}

// An absent value passes. NaN and both infinities are refused, with the field's name in the
// message.
bool finite_or_refuse(const std::optional<double>& v, const char* name) {
  if (!v || std::isfinite(*v)) return true;
  raise_value_error(std::string(name) + " must be a finite number");
  return false;
}

}  // namespace

bool extract_write_args(const BoundArgs& a, const Signature& sig, WriteArgs& w) {
  // The index i serves both `a` and this table, so `sig` must list its parameters in the order in
  // which `a` was bound.
  const FieldTable& fields = fields_of(sig);
  // Signature order, so the first wrongly typed argument is the one named.
  // An absent argument and None leave the field empty.
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (!a.given(i)) continue;
    bool ok = true;
    switch (fields[i]) {
      case WriteField::TenantId: ok = to_opt_str(a, i, w.tenant_id); break;
      case WriteField::RunId: ok = to_opt_str(a, i, w.run_id); break;
      case WriteField::MemType: ok = to_opt_str(a, i, w.mem_type); break;
      case WriteField::Scope: ok = to_opt_str(a, i, w.scope); break;
      case WriteField::Payload: {
        std::string_view text;
        ok = to_str_view(a, i, text);
        // Assigned after the conversion succeeds, so a payload of the wrong type leaves the field
        // empty.
        if (ok) w.payload = text;
        break;
      }
      case WriteField::Tags: ok = to_opt_str_list(a, i, w.tags); break;
      case WriteField::CausedBy: ok = to_opt_str_list(a, i, w.caused_by); break;
      case WriteField::IdempotencyKey: ok = to_opt_str(a, i, w.idempotency_key); break;
      case WriteField::Actor: ok = to_opt_str(a, i, w.actor); break;
      case WriteField::PackId: ok = to_opt_str(a, i, w.pack_id); break;
      case WriteField::RiskScore: ok = to_opt_f64(a, i, w.risk_score); break;
      case WriteField::ImportanceHint: ok = to_opt_f64(a, i, w.importance_hint); break;
      case WriteField::None: break;
    }
    // Fields read before the failing one stay set in `w`, so its contents are incomplete after
    // false.
    if (!ok) return false;
  }
  return true;
}

bool parse_write_kinds(const WriteArgs& w, WriteHead& out) {
  // The && stops at a bad scope, so the memory type is not looked at and one error is reported.
  // Defaults replace absent values, not empty ones: a scope of "" goes to parse_scope as it is.
  return parse_scope(w.scope.value_or("workspace"), out.scope) &&
         parse_mem_type(w.mem_type.value_or("session"), out.mem_type);
}

JsonResult<JsonValue> parse_write_payload(const WriteArgs& w) {
  // An absent payload becomes an empty object, while an empty string is handed to the parser
  // unchanged.
  return parse_json(w.payload.value_or(std::string_view("{}")));
}

PyObject* raise_invalid_payload(const JsonError& error) {
  return raise_value_error("Invalid JSON payload: " + error.to_string());
}

bool parse_write_head(const WriteArgs& w, WriteHead& out) {
  if (!parse_write_kinds(w, out)) return false;
  auto payload = parse_write_payload(w);
  if (!payload) {
    raise_invalid_payload(payload.error());
    return false;
  }
  // Reached once all three parts have parsed. After a payload error, `out` already holds the new
  // scope and memory type.
  out.payload = std::move(*payload);
  return true;
}

bool check_write_fields(const WriteArgs& w, std::vector<EventId>& parents) {
  if (!finite_or_refuse(w.risk_score, "risk_score")) return false;
  if (!finite_or_refuse(w.importance_hint, "importance_hint")) return false;
  // Without caused_by the check succeeds and `parents` stays as the caller passed it.
  return !w.caused_by || parse_event_id_list(*w.caused_by, parents);
}

bool build_write_record(const WriteArgs& w, WriteHead head, TenantId tenant, CausalRecord& out) {
  std::vector<EventId> parents;
  if (!check_write_fields(w, parents)) return false;
  // make_write_record moves texts out of its argument, so it gets a copy and the caller's `w`
  // stays intact. `out` is assigned after the checks pass, so a refusal leaves it unchanged.
  out = make_write_record(WriteArgs(w), std::move(head), std::move(tenant), std::move(parents));
  return true;
}

// Does no validation itself. The tenant and the parents come from their own parameters;
// w.tenant_id and w.caused_by are not read here.
CausalRecord make_write_record(WriteArgs&& w, WriteHead head, TenantId tenant,
                               std::vector<EventId> parents) {
  CausalRecord r =
      CausalRecord::make_new(std::move(tenant), head.scope, head.mem_type, std::move(head.payload));
  if (w.run_id) r.run_id = RunId(std::move(*w.run_id));
  if (w.tags) r.tags = std::move(*w.tags);
  r.actor = w.actor ? std::move(*w.actor) : std::string("system");
  if (w.pack_id) r.pack_id = std::move(*w.pack_id);
  if (w.risk_score) r.risk_score = *w.risk_score;
  // A hint sets two fields: 0.5 is stored as the hint and also as the importance. Without one,
  // both keep what make_new gave them.
  if (w.importance_hint) {
    r.importance_hint = *w.importance_hint;
    r.importance = *w.importance_hint;
  }
  if (w.idempotency_key) r.idempotency_key = std::move(*w.idempotency_key);
  r.caused_by = std::move(parents);
  return r;
}

}  // namespace halvane::python
