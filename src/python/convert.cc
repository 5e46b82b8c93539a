#include "python/convert.h"

#include "core/json.h"
#include "python/args.h"
#include "python/errors.h"

namespace halvane::python {

bool parse_scope(const std::string& text, MemoryScope& out) {
  if (auto s = enum_from_name<MemoryScope>(text)) {
    out = *s;
    return true;
  }
  raise_value_error("Invalid scope: " + text);
  return false;
}

bool parse_mem_type(const std::string& text, MemoryType& out) {
  if (auto t = enum_from_name<MemoryType>(text)) {
    out = *t;
    return true;
  }
  raise_value_error("Invalid mem_type: " + text);
  return false;
}

bool parse_event_id(const std::string& text, EventId& out) {
  auto id = EventId::parse(text);
  if (!id) {
    raise_value_error("Invalid event_id: " + id.error());
    return false;
  }
  out = *id;
  return true;
}

bool parse_opt_event_id(const std::optional<std::string>& text, std::optional<EventId>& out) {
  if (!text) return true;
  EventId id;
  if (!parse_event_id(*text, id)) return false;
  out = id;
  return true;
}

bool to_event_id(const BoundArgs& a, std::size_t i, EventId& out) {
  std::string text;
  return to_str(a, i, text) && parse_event_id(text, out);
}

bool to_event_id_and_tenant(const BoundArgs& a, std::size_t id_arg, std::size_t tenant_arg,
                            EventId& id, std::string& tenant) {
  std::string text;
  if (!to_str(a, id_arg, text) || !to_str(a, tenant_arg, tenant)) return false;
  return parse_event_id(text, id) && validate_tenant(tenant);
}

bool parse_event_id_list(const std::vector<std::string>& texts, std::vector<EventId>& out) {
  std::vector<EventId> ids;
  ids.reserve(texts.size());
  for (const std::string& t : texts) {
    EventId id;
    if (!parse_event_id(t, id)) return false;
    ids.push_back(id);
  }
  out = std::move(ids);
  return true;
}

std::vector<EventId> parse_event_ids_lenient(const std::vector<std::string>& texts) {
  std::vector<EventId> ids;
  ids.reserve(texts.size());
  for (const std::string& t : texts) {
    if (auto id = EventId::parse(t)) ids.push_back(*id);
  }
  return ids;
}

PyObject* event_id_to_str(const EventId& id) {
  std::string text = id.to_string();
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* event_ids_to_strings(const std::vector<EventId>& ids) {
  return new_list_of(ids, event_id_to_str);
}

namespace {

PyObject* none() { Py_RETURN_NONE; }

}  // namespace

// ---------------------------------------------------------------------------
// DictBuilder

DictBuilder& DictBuilder::set(const char* key, PyObject* value) {
  if (!ok_) {
    Py_XDECREF(value);
    return *this;
  }
  if (value == nullptr || PyDict_SetItemString(dict_, key, value) != 0) ok_ = false;
  Py_XDECREF(value);
  return *this;
}

DictBuilder& DictBuilder::set_str(const char* key, std::string_view v) { return set(key, new_str(v)); }

DictBuilder& DictBuilder::set_opt_str(const char* key, const std::optional<std::string>& v) {
  return set(key, v ? new_str(*v) : none());
}

PyObject* DictBuilder::finish() {
  if (!ok_) return nullptr;
  PyObject* d = dict_;
  dict_ = nullptr;
  return d;
}

// ---------------------------------------------------------------------------
// Records

PyObject* record_to_pydict(const CausalRecord& r) {
  DictBuilder d;
  d.set("event_id", event_id_to_str(r.event_id));
  d.set_str("tenant_id", r.tenant_id.value);
  d.set("run_id", r.run_id ? new_str(r.run_id->value) : none());
  d.set_str("scope", text_name(r.scope));
  d.set_str("mem_type", text_name(r.mem_type));
  d.set_opt_str("pack_id", r.pack_id);
  d.set_str("payload", to_json_string(r.payload));
  d.set("tags", new_str_list(r.tags));
  d.set_str("actor", r.actor);
  d.set("caused_by", event_ids_to_strings(r.caused_by));
  d.set("risk_score", r.risk_score ? PyFloat_FromDouble(*r.risk_score) : none());
  d.set_f64("importance", r.importance);
  d.set("deleted_at", r.deleted_at ? PyLong_FromUnsignedLongLong(r.deleted_at->wall_ms) : none());
  d.set_u64("ts", r.timestamp.wall_ms);
  return d.finish();
}

PyObject* records_to_pylist(const std::vector<CausalRecord>& records) {
  return new_list_of(records, record_to_pydict);
}

}  // namespace halvane::python
