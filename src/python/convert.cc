/*
 * Turns Python text arguments into engine ids and enum values, and engine records into Python
 * dicts. The strict parsers set a ValueError and return false. Record conversion first gathers one
 * new reference per field in an array, then fill_template clones a prepared dict and stores the
 * array in it, so an array index and a key-table index must mean the same field. Keys, templates
 * and enum-name strings sit in function statics filled on first use without a lock of their own,
 * so that code needs the interpreter lock; rendering payload texts does not.
 */
#include "python/convert.h"

#include <cstring>
#include <utility>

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

// Without a text this succeeds and leaves `out` as it was, so the caller passes in an empty one to
// mean no id.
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

// Ids collect in a local vector that is moved out at the end, so a failure leaves `out` untouched;
// an empty input gives an empty list.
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

// Calls EventId::parse directly because parse_event_id would leave a Python error pending for a
// skipped text. Positions do not carry over: of three texts with a bad second one, the third
// becomes ids[1].
std::vector<EventId> parse_event_ids_lenient(const std::vector<std::string>& texts) {
  std::vector<EventId> ids;
  ids.reserve(texts.size());
  for (const std::string& t : texts) {
    if (auto id = EventId::parse(t)) ids.push_back(*id);
  }
  return ids;
}

PyObject* event_id_to_str(const EventId& id) {
  // The text is 36 ASCII characters, written straight into a compact str.
  constexpr Py_ssize_t kIdChars = 36;
  // The maximum character 127 selects the ASCII layout of one byte per character, which is what
  // lets write_to fill the buffer as plain chars.
  PyObject* str = PyUnicode_New(kIdChars, 127);
  if (str == nullptr) return nullptr;
  id.write_to(reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(str)));
  return str;
}

PyObject* event_ids_to_strings(const std::vector<EventId>& ids) {
  return new_list_of(ids, event_id_to_str);
}

// ---------------------------------------------------------------------------
// DictBuilder

DictBuilder& DictBuilder::set(const char* key, PyObject* value) {
  // After a failed step the value is still released, since `set` owns it whatever happens; callers
  // can therefore chain calls and test just the result of finish.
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
  return set(key, v ? new_str(*v) : Py_NewRef(Py_None));
}

PyObject* DictBuilder::finish() {
  if (!ok_) return nullptr;
  // Ownership passes to the caller: with dict_ cleared the destructor releases nothing. The
  // builder is spent afterwards, so no `set` may follow.
  PyObject* d = dict_;
  dict_ = nullptr;
  return d;
}

// ---------------------------------------------------------------------------
// Records

namespace {

// The keys of the record dict, then those the recall form adds, in order.
constexpr const char* kRecordKeys[] = {
    "event_id", "tenant_id",  "run_id",     "scope",  "mem_type", "pack_id",
    "payload",  "tags",       "actor",      "caused_by", "risk_score", "importance",
    "deleted_at", "ts",       "score",      "pinned", "score_breakdown"};
// The first 14 keys form the plain record; 14 + 3 = 17 adds score, pinned and score_breakdown.
// Both forms share one key table, so a new record key shifts the recall keys and the indexes used
// in record_values and ranked with them.
constexpr std::size_t kRecordFields = 14;
constexpr std::size_t kRankedFields = 17;
constexpr const char* kBreakdownKeys[] = {"similarity", "recency", "causal_proximity",
                                          "importance", "tag_overlap"};
constexpr std::size_t kBreakdownFields = 5;

// Interned keys and the templates the dicts are cloned from: made once, the
// first time a record is converted (with the interpreter lock held), and kept
// for the life of the process.
struct DictShapes {
  PyObject* record_keys[kRankedFields] = {};
  PyObject* breakdown_keys[kBreakdownFields] = {};
  PyObject* record = nullptr;     // the 14 record keys, each holding None
  PyObject* ranked = nullptr;     // the 17 keys of the recall form
  PyObject* breakdown = nullptr;  // the 5 breakdown keys
  bool ok = false;
};

PyObject* template_dict(PyObject* const* keys, std::size_t n) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    if (PyDict_SetItem(d, keys[i], Py_None) != 0) {
      Py_DECREF(d);
      return nullptr;
    }
  }
  return d;
}

// A failed attempt keeps what it made: the null checks let the next call resume at the first
// missing piece, and `ok` is set once the three templates exist.
const DictShapes* dict_shapes() {
  static DictShapes shapes;
  if (shapes.ok) return &shapes;
  for (std::size_t i = 0; i < kRankedFields; ++i) {
    if (shapes.record_keys[i] == nullptr) {
      shapes.record_keys[i] = PyUnicode_InternFromString(kRecordKeys[i]);
      if (shapes.record_keys[i] == nullptr) return nullptr;
    }
  }
  for (std::size_t i = 0; i < kBreakdownFields; ++i) {
    if (shapes.breakdown_keys[i] == nullptr) {
      shapes.breakdown_keys[i] = PyUnicode_InternFromString(kBreakdownKeys[i]);
      if (shapes.breakdown_keys[i] == nullptr) return nullptr;
    }
  }
  if (shapes.record == nullptr) shapes.record = template_dict(shapes.record_keys, kRecordFields);
  if (shapes.ranked == nullptr) shapes.ranked = template_dict(shapes.record_keys, kRankedFields);
  if (shapes.breakdown == nullptr) {
    shapes.breakdown = template_dict(shapes.breakdown_keys, kBreakdownFields);
  }
  shapes.ok = shapes.record != nullptr && shapes.ranked != nullptr && shapes.breakdown != nullptr;
  return shapes.ok ? &shapes : nullptr;
}

// A dict with the template's keys, in its order, holding `values` (new
// references, all consumed; a nullptr among them fails the whole dict, with
// the error it set).
PyObject* fill_template(PyObject* tmpl, PyObject* const* keys, PyObject** values, std::size_t n) {
  PyObject* d = nullptr;
  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) ok = ok && values[i] != nullptr;
  if (ok) d = PyDict_Copy(tmpl);
  for (std::size_t i = 0; i < n; ++i) {
    // The keys are present already, so storing replaces None and keeps the template's order. After
    // a failure d is null and the loop goes on just to release the remaining values.
    if (d != nullptr && PyDict_SetItem(d, keys[i], values[i]) != 0) Py_CLEAR(d);
    Py_XDECREF(values[i]);
  }
  return d;
}

// The str of an enum's name: names are static text, so one str per name
// (interned, kept for the life of the process), found by the text's address.
PyObject* name_str(std::string_view name) {
  struct Entry {
    const char* data;
    std::size_t size;
    PyObject* str;
  };
  static Entry entries[64];
  static std::size_t used = 0;
  for (std::size_t i = 0; i < used; ++i) {
    if (entries[i].data == name.data() && entries[i].size == name.size()) {
      Py_INCREF(entries[i].str);
      return entries[i].str;
    }
  }
  PyObject* str = new_str(name);
  // With the 64 entries used up the str is returned uncached, which is slower but gives the same
  // text.
  if (str == nullptr || used == std::size(entries)) return str;
  // Interning may replace `str` by an equal object that exists already, so the entry is stored
  // afterwards. The entry keeps this reference and the INCREF below makes the caller's.
  PyUnicode_InternInPlace(&str);
  entries[used++] = Entry{name.data(), name.size(), str};
  Py_INCREF(str);
  return str;
}

PyObject* none() { Py_RETURN_NONE; }

}  // namespace

RecordConverter::~RecordConverter() {
  Py_XDECREF(tenant_.str);
  Py_XDECREF(actor_.str);
}

// Consecutive texts A, A, B create two strs: the second A reuses the slot's. The slot keeps one
// reference and the caller gets another. slot.text is a view, so the characters of the previous
// record must still be there for the comparison.
PyObject* RecordConverter::repeated(Repeat& slot, std::string_view text) {
  if (slot.str == nullptr || slot.text != text) {
    Py_XDECREF(slot.str);
    slot.str = new_str(text);
    slot.text = text;
    if (slot.str == nullptr) return nullptr;
  }
  Py_INCREF(slot.str);
  return slot.str;
}

// v[n] belongs to kRecordKeys[n]. Failures are not checked here; a null entry is left for
// fill_template to find, which also releases the others.
void RecordConverter::record_values(const CausalRecord& r, const std::string* payload_text,
                                    PyObject** v) {
  v[0] = event_id_to_str(r.event_id);
  v[1] = repeated(tenant_, r.tenant_id.value);
  v[2] = r.run_id ? new_str(r.run_id->value) : none();
  v[3] = name_str(text_name(r.scope));
  v[4] = name_str(text_name(r.mem_type));
  v[5] = r.pack_id ? new_str(*r.pack_id) : none();
  v[6] = payload_text != nullptr ? new_str(*payload_text) : new_str(to_json_string(r.payload));
  v[7] = new_str_list(r.tags);
  v[8] = repeated(actor_, r.actor);
  v[9] = event_ids_to_strings(r.caused_by);
  v[10] = r.risk_score ? PyFloat_FromDouble(*r.risk_score) : none();
  v[11] = PyFloat_FromDouble(r.importance);
  v[12] = r.deleted_at ? PyLong_FromUnsignedLongLong(r.deleted_at->wall_ms) : none();
  v[13] = PyLong_FromUnsignedLongLong(r.timestamp.wall_ms);
}

PyObject* RecordConverter::record(const CausalRecord& r, const std::string* payload_text) {
  const DictShapes* shapes = dict_shapes();
  if (shapes == nullptr) return nullptr;
  PyObject* values[kRecordFields];
  record_values(r, payload_text, values);
  return fill_template(shapes->record, shapes->record_keys, values, kRecordFields);
}

PyObject* RecordConverter::ranked(const CausalRecord& r, const std::string* payload_text,
                                  double score, bool pinned, const double (&breakdown)[5]) {
  const DictShapes* shapes = dict_shapes();
  if (shapes == nullptr) return nullptr;
  PyObject* parts[kBreakdownFields];
  // breakdown[n] goes under kBreakdownKeys[n], so breakdown[2] is causal_proximity.
  for (std::size_t i = 0; i < kBreakdownFields; ++i) parts[i] = PyFloat_FromDouble(breakdown[i]);
  PyObject* values[kRankedFields];
  record_values(r, payload_text, values);
  values[14] = PyFloat_FromDouble(score);
  values[15] = PyBool_FromLong(pinned ? 1 : 0);
  // If this inner dict fails, values[16] is null and the outer fill_template releases the other 16
  // values and returns nullptr.
  values[16] = fill_template(shapes->breakdown, shapes->breakdown_keys, parts, kBreakdownFields);
  return fill_template(shapes->ranked, shapes->record_keys, values, kRankedFields);
}

PyObject* record_to_pydict(const CausalRecord& r) { return RecordConverter().record(r, nullptr); }

PyObject* records_to_pylist(const std::vector<CausalRecord>& records) {
  RecordConverter convert;
  return new_list_of(records, [&](const CausalRecord& r) { return convert.record(r, nullptr); });
}

WithPayloadTexts<CausalRecord> with_payload_texts(std::vector<CausalRecord> records) {
  return with_payload_texts(std::move(records),
                            [](const CausalRecord& r) -> const CausalRecord& { return r; });
}

PyObject* records_to_pylist(const WithPayloadTexts<CausalRecord>& records) {
  RecordConverter convert;
  std::size_t i = 0;
  return new_list_of(records.items, [&](const CausalRecord& r) {
    // i++ pairs payloads with items by position, which relies on new_list_of visiting the items
    // once each in order and on one payload per item.
    return convert.record(r, &records.payloads[i++]);
  });
}

}  // namespace halvane::python
