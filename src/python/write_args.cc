#include "python/write_args.h"

#include <cmath>
#include <cstring>

#include "python/convert.h"
#include "python/errors.h"

namespace halvane::python {

namespace {

std::size_t index_of(const Signature& sig, const char* name) {
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (std::strcmp(sig.params[i], name) == 0) return i;
  }
  return sig.params.size();
}

bool finite_or_refuse(const std::optional<double>& v, const char* name) {
  if (!v || std::isfinite(*v)) return true;
  raise_value_error(std::string(name) + " must be a finite number");
  return false;
}

}  // namespace

bool extract_write_args(const BoundArgs& a, const Signature& sig, WriteArgs& w) {
  auto opt_str = [&](const char* name, std::optional<std::string>& out) {
    return to_opt_str(a, index_of(sig, name), out);
  };
  auto opt_list = [&](const char* name, std::optional<std::vector<std::string>>& out) {
    return to_opt_str_list(a, index_of(sig, name), out);
  };
  auto opt_f64 = [&](const char* name, std::optional<double>& out) {
    return to_opt_f64(a, index_of(sig, name), out);
  };
  // Signature order, so the first wrongly typed argument is the one named.
  for (const char* p : sig.params) {
    bool ok = true;
    if (std::strcmp(p, "tenant_id") == 0) ok = opt_str(p, w.tenant_id);
    else if (std::strcmp(p, "run_id") == 0) ok = opt_str(p, w.run_id);
    else if (std::strcmp(p, "mem_type") == 0) ok = opt_str(p, w.mem_type);
    else if (std::strcmp(p, "scope") == 0) ok = opt_str(p, w.scope);
    else if (std::strcmp(p, "payload") == 0) ok = opt_str(p, w.payload);
    else if (std::strcmp(p, "tags") == 0) ok = opt_list(p, w.tags);
    else if (std::strcmp(p, "caused_by") == 0) ok = opt_list(p, w.caused_by);
    else if (std::strcmp(p, "idempotency_key") == 0) ok = opt_str(p, w.idempotency_key);
    else if (std::strcmp(p, "actor") == 0) ok = opt_str(p, w.actor);
    else if (std::strcmp(p, "pack_id") == 0) ok = opt_str(p, w.pack_id);
    else if (std::strcmp(p, "risk_score") == 0) ok = opt_f64(p, w.risk_score);
    else if (std::strcmp(p, "importance_hint") == 0) ok = opt_f64(p, w.importance_hint);
    if (!ok) return false;
  }
  return true;
}

bool parse_write_kinds(const WriteArgs& w, WriteHead& out) {
  return parse_scope(w.scope.value_or("workspace"), out.scope) &&
         parse_mem_type(w.mem_type.value_or("session"), out.mem_type);
}

JsonResult<JsonValue> parse_write_payload(const WriteArgs& w) {
  return parse_json(w.payload ? std::string_view(*w.payload) : std::string_view("{}"));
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
  out.payload = std::move(*payload);
  return true;
}

bool check_write_fields(const WriteArgs& w, std::vector<EventId>& parents) {
  if (!finite_or_refuse(w.risk_score, "risk_score")) return false;
  if (!finite_or_refuse(w.importance_hint, "importance_hint")) return false;
  return !w.caused_by || parse_event_id_list(*w.caused_by, parents);
}

bool build_write_record(const WriteArgs& w, WriteHead head, TenantId tenant, CausalRecord& out) {
  std::vector<EventId> parents;
  if (!check_write_fields(w, parents)) return false;
  out = make_write_record(w, std::move(head), std::move(tenant), std::move(parents));
  return true;
}

CausalRecord make_write_record(const WriteArgs& w, WriteHead head, TenantId tenant,
                               std::vector<EventId> parents) {
  CausalRecord r =
      CausalRecord::make_new(std::move(tenant), head.scope, head.mem_type, std::move(head.payload));
  if (w.run_id) r.run_id = RunId(*w.run_id);
  if (w.tags) r.tags = *w.tags;
  r.actor = w.actor.value_or("system");
  if (w.pack_id) r.pack_id = *w.pack_id;
  if (w.risk_score) r.risk_score = *w.risk_score;
  if (w.importance_hint) {
    r.importance_hint = *w.importance_hint;
    r.importance = *w.importance_hint;
  }
  if (w.idempotency_key) r.idempotency_key = *w.idempotency_key;
  r.caused_by = std::move(parents);
  return r;
}

}  // namespace halvane::python
