// Conversions between Python values and engine values, shared by every
// method: scope and memory-type names, event ids, and the dict forms of
// records and recall results. All run with the interpreter lock held, except
// with_payload_texts (pure C++, meant for the engine work). The dict keys,
// the dict templates and the str of each enum name are made once and kept for
// the life of the process; the interpreter lock guards their making.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "core/types.h"
#include "python/args.h"
#include "python/py.h"

namespace halvane::python {

// Exact, case-sensitive names; ValueError "Invalid scope: {}" /
// "Invalid mem_type: {}" with the text as given.
bool parse_scope(const std::string& text, MemoryScope& out);
bool parse_mem_type(const std::string& text, MemoryType& out);

// One id in any form the UUID parser accepts (32 digits, hyphenated, braced,
// "urn:uuid:"); ValueError "Invalid event_id: {}" with the parser's
// description of the fault.
bool parse_event_id(const std::string& text, EventId& out);
// An optional id text, parsed as above when given.
bool parse_opt_event_id(const std::optional<std::string>& text, std::optional<EventId>& out);
// A str argument holding one event id: TypeError for another type, then
// ValueError as above.
bool to_event_id(const BoundArgs& a, std::size_t i, EventId& out);
// An event-id argument and a tenant-id argument: both must be str (TypeError)
// before the id is parsed and then the tenant checked, in that order.
bool to_event_id_and_tenant(const BoundArgs& a, std::size_t id_arg, std::size_t tenant_arg,
                            EventId& id, std::string& tenant);
// Every text, in order; the first bad one raises as above and nothing is
// returned.
bool parse_event_id_list(const std::vector<std::string>& texts, std::vector<EventId>& out);
// The ids that parse, in order; the others are skipped silently.
std::vector<EventId> parse_event_ids_lenient(const std::vector<std::string>& texts);

// A list of hyphenated lower-case id texts (new reference).
PyObject* event_ids_to_strings(const std::vector<EventId>& ids);
PyObject* event_id_to_str(const EventId& id);

// The record dict: event_id, tenant_id, run_id, scope, mem_type, pack_id,
// payload (compact JSON text), tags, actor, caused_by, risk_score,
// importance, deleted_at (wall ms or None), ts (wall ms of `timestamp`), in
// this order. New reference, or nullptr with the host's error.
PyObject* record_to_pydict(const CausalRecord& record);
// A list of record dicts.
PyObject* records_to_pylist(const std::vector<CausalRecord>& records);

// Records with the compact JSON text of each payload, rendered by
// `with_payload_texts` in the engine work (pure C++, run with the
// interpreter lock released) so that the conversion under the lock only
// copies the text into a str.
template <class Item>
struct WithPayloadTexts {
  std::vector<Item> items;
  std::vector<std::string> payloads;  // one per item, in order
};
// `record_of(item)` names the record of an item.
template <class Item, class RecordOf>
WithPayloadTexts<Item> with_payload_texts(std::vector<Item> items, RecordOf record_of) {
  WithPayloadTexts<Item> out;
  out.payloads.reserve(items.size());
  for (const Item& item : items) out.payloads.push_back(to_json_string(record_of(item).payload));
  out.items = std::move(items);
  return out;
}
WithPayloadTexts<CausalRecord> with_payload_texts(std::vector<CausalRecord> records);
PyObject* records_to_pylist(const WithPayloadTexts<CausalRecord>& records);

// Converts many records into dicts of the shape above (and the recall form
// with three more keys) with the keys made once per process, each dict
// cloned from a template that already holds its keys (no growth while
// filled), and the str of a tenant, actor or enum name reused while it
// repeats. Needs the interpreter lock for its whole life; the records
// converted must outlive it.
class RecordConverter {
 public:
  RecordConverter() = default;
  ~RecordConverter();
  RecordConverter(const RecordConverter&) = delete;
  RecordConverter& operator=(const RecordConverter&) = delete;

  // The record dict; `payload_text` is the payload's compact JSON text when
  // the caller rendered it already (nullptr: rendered here).
  PyObject* record(const CausalRecord& r, const std::string* payload_text);
  // The record dict followed by "score", "pinned" and "score_breakdown"
  // (similarity, recency, causal_proximity, importance, tag_overlap).
  PyObject* ranked(const CausalRecord& r, const std::string* payload_text, double score,
                   bool pinned, const double (&breakdown)[5]);

 private:
  // A str for `text`, shared with the previous call of the same slot while
  // the text repeats (new reference).
  struct Repeat {
    std::string_view text;
    PyObject* str = nullptr;
  };
  static PyObject* repeated(Repeat& slot, std::string_view text);
  // Fills values[0..14) (new references; nullptr marks a failure).
  void record_values(const CausalRecord& r, const std::string* payload_text, PyObject** values);

  Repeat tenant_;
  Repeat actor_;
};

// Building dicts with keys in a fixed order.
class DictBuilder {
 public:
  DictBuilder() : dict_(PyDict_New()), ok_(dict_ != nullptr) {}
  ~DictBuilder() { Py_XDECREF(dict_); }
  DictBuilder(const DictBuilder&) = delete;
  DictBuilder& operator=(const DictBuilder&) = delete;

  // Each takes the value (a new reference; nullptr marks a failure).
  DictBuilder& set(const char* key, PyObject* value);
  DictBuilder& set_u64(const char* key, std::uint64_t v) { return set(key, PyLong_FromUnsignedLongLong(v)); }
  DictBuilder& set_bool(const char* key, bool v) { return set(key, PyBool_FromLong(v ? 1 : 0)); }
  DictBuilder& set_f64(const char* key, double v) { return set(key, PyFloat_FromDouble(v)); }
  DictBuilder& set_str(const char* key, std::string_view v);
  DictBuilder& set_opt_str(const char* key, const std::optional<std::string>& v);

  // The dict (new reference), or nullptr when a step failed.
  PyObject* finish();

 private:
  PyObject* dict_;
  bool ok_;
};

}  // namespace halvane::python
