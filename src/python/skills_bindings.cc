// The skill-registry module functions. They work only on plain Python values
// and never touch a database: every dict argument becomes a native JSON value
// through the host's json.dumps, every returned dict comes back through
// json.loads (so its keys are sorted). They raise only ValueError and
// TypeError and keep the interpreter lock for their whole run.
#include <string>
#include <vector>

#include "core/json.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/methods.h"
#include "skills/conviction.h"
#include "skills/entry.h"
#include "skills/lifecycle.h"

namespace halvane::python {

namespace {

// ---------------------------------------------------------------------------
// The dict bridge

// A new reference to json.<name> (the host caches the module after the first
// import).
PyObject* json_function(const char* name) {
  // A missing attribute gives null with the AttributeError set. The function holds what it needs
  // itself, so the module reference can be dropped before returning.
  PyObject* json = PyImport_ImportModule("json");
  if (json == nullptr) return nullptr;
  PyObject* fn = PyObject_GetAttrString(json, name);
  Py_DECREF(json);
  return fn;
}

// json.dumps(obj) parsed as a native JSON value. Exceptions of json.dumps
// pass unchanged; text that does not parse (NaN, Infinity, nesting too deep)
// is a ValueError.
bool pydict_to_json_value(PyObject* obj, JsonValue& out) {
  PyObject* dumps = json_function("dumps");
  if (dumps == nullptr) return false;
  PyObject* text = PyObject_CallOneArg(dumps, obj);
  Py_DECREF(dumps);
  if (text == nullptr) return false;
  std::string utf8;
  // The type check comes first because utf8_of is meant for a str. json.dumps is looked up at run
  // time, so what it returns is checked and not assumed.
  const bool ok = PyUnicode_Check(text) && utf8_of(text, utf8);
  Py_DECREF(text);
  if (!ok) {
    // A failed utf8_of may have left its own error, which is kept. When the type check failed
    // nothing is pending, and returning false without an error would make the host raise
    // SystemError.
    if (!PyErr_Occurred()) raise_type_error("json.dumps did not return a str");
    return false;
  }
  auto parsed = parse_json(utf8);
  if (!parsed) {
    raise_value_error("dict\u2192json parse failed: " + parsed.error().to_string());
    return false;
  }
  // out is written on success only, so after a failure it still holds what the caller put there.
  out = std::move(parsed).value();
  return true;
}

// json.loads of the value's compact text (key-sorted objects).
PyObject* json_value_to_py(const JsonValue& v) {
  // Returns a new reference, or null with the error set. The value is rebuilt from text, so the
  // Python object shares nothing with the native one and the caller may change it freely.
  const std::string text = to_json_string(v);
  PyObject* loads = json_function("loads");
  if (loads == nullptr) return nullptr;
  PyObject* s = new_str(text);
  if (s == nullptr) {
    Py_DECREF(loads);
    return nullptr;
  }
  PyObject* result = PyObject_CallOneArg(loads, s);
  Py_DECREF(s);
  Py_DECREF(loads);
  return result;
}

// ---------------------------------------------------------------------------
// Arguments

// A dict argument (dict or subclass), borrowed.
bool dict_arg(const BoundArgs& a, std::size_t i, PyObject*& out) {
  // Uses PyDict_Check, so None and other mappings are refused. The pointer is borrowed from the
  // call's arguments and must not be released or kept beyond the call.
  if (!PyDict_Check(a[i])) return cannot_convert_arg(a, i, "PyDict");
  out = a[i];
  return true;
}

bool text_arg(const BoundArgs& a, std::size_t i, std::string& out) {
  // None is refused here too; optional text goes through opt_text_arg, which hands this function
  // to to_optional as its converter.
  if (!PyUnicode_Check(a[i])) return cannot_convert_arg(a, i, "PyString");
  return utf8_of(a[i], out);
}

bool opt_text_arg(const BoundArgs& a, std::size_t i, std::optional<std::string>& out) {
  return to_optional(a, i, out, text_arg);
}

// Converts a dict argument and reads a record from it; a reader failure is a
// ValueError "<prefix><reader message>".
template <class T, class Read>
bool read_record(PyObject* dict, Read&& read, const char* prefix, T& out) {
  JsonValue v;
  if (!pydict_to_json_value(dict, v)) return false;
  // The two failures look different to the caller: an error from json.dumps or the JSON parser
  // arrives without the prefix, while a reader's complaint starts with it, as in "entry parse
  // failed: ...". The prefix thus tells that the dict was valid JSON but not a valid record.
  auto r = read(v);
  if (!r) {
    raise_value_error(std::string(prefix) + r.error().to_string());
    return false;
  }
  out = std::move(r).value();
  return true;
}

// The maturity weights: None, or a tuple of exactly three numbers.
bool maturity_weights_arg(const BoundArgs& a, std::size_t i, MaturityWeights& out) {
  // The defaults are set first, so an omitted argument leaves a complete set of weights and not
  // whatever the caller had in out.
  out = MaturityWeights{};
  if (!a.given(i)) return true;
  PyObject* t = a[i];
  if (!PyTuple_Check(t)) return cannot_convert_arg(a, i, "PyTuple");
  const Py_ssize_t n = PyTuple_GET_SIZE(t);
  // The length is checked before any element is read, because PyTuple_GET_ITEM does no bounds
  // check. A pair such as (0.5, 0.5) gives "expected tuple of length 3, but got tuple of length
  // 2".
  if (n != 3) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 3, but got tuple of length %zd", n);
    return false;
  }
  double values[3];
  for (Py_ssize_t k = 0; k < 3; ++k) {
    const double d = PyFloat_AsDouble(PyTuple_GET_ITEM(t, k));
    // PyFloat_AsDouble returns -1.0 both for an error and for a real -1.0, so only a pending
    // exception counts as failure. A weight of -1.0 therefore passes this step, while a str in the
    // tuple ends the conversion with an error for this argument.
    if (d == -1.0 && PyErr_Occurred()) return rename_type_error(a.name(i));
    values[k] = d;
  }
  // Assigned only when all three conversions succeeded, so a bad third element does not leave two
  // new weights beside a default one. The tuple order is empirical, theoretical, user.
  out = MaturityWeights{values[0], values[1], values[2]};
  return true;
}

// ---------------------------------------------------------------------------
// Tiers and re-examination

PyObject* skill_tier_for_score(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  static const Signature sig{"skill_tier_for_score", {"score"}, 1};
  BoundArgs a;
  double score = 0.0;
  // bind must come first, since to_f64 reads the slot it fills; the || stops at the first failure,
  // whose exception is the one raised.
  if (!a.bind(sig, args, nargs, kwnames) || !to_f64(a, 0, score)) return nullptr;
  return new_str(text_name(tier_for_score(score)));
}

PyObject* skill_reexamine_threshold_breached(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  static const Signature sig{"skill_reexamine_threshold_breached",
                             {"previous_score", "current_score"}, 2};
  BoundArgs a;
  double previous = 0.0;
  double current = 0.0;
  if (!a.bind(sig, args, nargs, kwnames) || !to_f64(a, 0, previous) || !to_f64(a, 1, current)) {
    return nullptr;
  }
  // The order of the two scores matters, as the question is about a fall. By the documented rule,
  // 0.70 followed by 0.60 drops only 0.10 but passes the 0.65 boundary, so it counts; swapped, the
  // same numbers are a rise.
  return PyBool_FromLong(reexamine_threshold_breached(previous, current) ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Lifecycle

PyObject* skill_available_actions(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static const Signature sig{"skill_available_actions", {"state"}, 1};
  BoundArgs a;
  std::string text;
  if (!a.bind(sig, args, nargs, kwnames) || !text_arg(a, 0, text)) return nullptr;
  auto state = parse_lifecycle_state(text);
  // An unknown state name is a ValueError with the parser's own text. raise_value_error returns
  // null, so it can be returned directly.
  if (!state) return raise_value_error(state.error());
  return new_list_of(available_actions(*state),
                     [](TransitionAction action) { return new_str(text_name(action)); });
}

PyObject* skill_apply_transition(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static const Signature sig{
      "skill_apply_transition",
      {"entry_dict", "action", "actor", "reason", "proposal_eid", "superseded_by_eid"},
      3};
  // Problems are reported in a fixed order: argument types, then the contents of the entry dict,
  // then the action name, then whether the transition is allowed. A call with both a malformed
  // entry and an unknown action therefore reports the entry.
  BoundArgs a;
  PyObject* entry_dict = nullptr;
  std::string action_text;
  TransitionArgs targs;
  if (!a.bind(sig, args, nargs, kwnames) || !dict_arg(a, 0, entry_dict) ||
      !text_arg(a, 1, action_text) || !text_arg(a, 2, targs.actor) ||
      !opt_text_arg(a, 3, targs.reason) || !opt_text_arg(a, 4, targs.proposal_eid) ||
      !opt_text_arg(a, 5, targs.superseded_by_eid)) {
    return nullptr;
  }
  SkillRegistryEntry entry;
  if (!read_record(entry_dict, read_skill_registry_entry, "entry parse failed: ", entry)) {
    return nullptr;
  }
  auto action = parse_transition_action(action_text);
  if (!action) return raise_value_error(action.error());
  // The current time is passed in, so apply_transition gets its clock from this call and Python
  // callers cannot set it.
  auto outcome = apply_transition(entry, *action, targs, DateTime::now());
  if (!outcome) return raise_value_error(outcome.error().message());

  PyObject* result = PyDict_New();
  if (result == nullptr) return nullptr;
  // put takes over the reference in value. PyDict_SetItemString adds one of its own, so ours is
  // dropped whether or not the insertion worked. A null value means its conversion already set an
  // error, and put just reports false.
  auto put = [&](const char* key, PyObject* value) {
    if (value == nullptr) return false;
    const int rc = PyDict_SetItemString(result, key, value);
    Py_DECREF(value);
    return rc == 0;
  };
  // The && chain stops at the first failure, so no further Python code runs while an exception is
  // pending. None gets an extra reference because put drops one. "supersede" is present even when
  // empty, so callers can read all three keys without checking.
  const bool ok =
      put("entry", json_value_to_py(to_json_value(outcome->entry))) &&
      put("record", json_value_to_py(to_json_value(outcome->record))) &&
      put("supersede", outcome->supersede ? json_value_to_py(to_json_value(*outcome->supersede))
                                          : (Py_INCREF(Py_None), Py_None));
  // A partly filled dict is dropped, so the caller gets either the three entries or the exception.
  if (!ok) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

PyObject* skill_transition_tags(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static const Signature sig{"skill_transition_tags", {"record_dict"}, 1};
  BoundArgs a;
  PyObject* record_dict = nullptr;
  if (!a.bind(sig, args, nargs, kwnames) || !dict_arg(a, 0, record_dict)) return nullptr;
  // Takes a record dict of the kind that skill_apply_transition returns under "record", and reads
  // it back into the native type before deriving the tags.
  TransitionRecord record;
  if (!read_record(record_dict, read_transition_record, "record parse failed: ", record)) {
    return nullptr;
  }
  return new_str_list(transition_tags(record));
}

// As a METH_NOARGS function it can ignore both parameters: the host rejects calls with arguments
// before getting here.
PyObject* skill_registry_step(PyObject*, PyObject*) { return new_str(kSkillRegistryStep); }

PyObject* skill_lifecycle_transition_step(PyObject*, PyObject*) {
  return new_str(kLifecycleTransitionStep);
}

// ---------------------------------------------------------------------------
// Conviction and maturity

PyObject* skill_compute_maturity(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static const Signature sig{"skill_compute_maturity",
                             {"entry_dict", "payload_dict", "weights"}, 2};
  BoundArgs a;
  PyObject* entry_dict = nullptr;
  PyObject* payload_dict = nullptr;
  MaturityWeights weights;
  if (!a.bind(sig, args, nargs, kwnames) || !dict_arg(a, 0, entry_dict) ||
      !dict_arg(a, 1, payload_dict) || !maturity_weights_arg(a, 2, weights)) {
    return nullptr;
  }
  JsonValue entry_value;
  JsonValue payload;
  // Both dicts are converted before the entry is read, so a payload that json.dumps refuses is
  // reported ahead of a malformed entry. The payload stays plain JSON and has no reader of its own
  // here.
  if (!pydict_to_json_value(entry_dict, entry_value) ||
      !pydict_to_json_value(payload_dict, payload)) {
    return nullptr;
  }
  auto entry = read_skill_registry_entry(entry_value);
  if (!entry) return raise_value_error("entry parse failed: " + entry.error().to_string());
  // Maturity is computed as of now, so the same inputs can be given different times on different
  // calls.
  return json_value_to_py(
      to_json_value(compute_maturity(*entry, payload, weights, DateTime::now())));
}

PyObject* skill_compute_conviction(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  static const Signature sig{"skill_compute_conviction", {"components_dict", "weights_dict"}, 1};
  BoundArgs a;
  PyObject* components_dict = nullptr;
  PyObject* weights_dict = nullptr;
  if (!a.bind(sig, args, nargs, kwnames) || !dict_arg(a, 0, components_dict)) return nullptr;
  // Weights that were not given leave weights_dict null, which is the mark tested below for
  // keeping the defaults. An empty dict is not null and does go through the reader.
  if (a.given(1) && !dict_arg(a, 1, weights_dict)) return nullptr;
  ConvictionComponents components;
  if (!read_record(components_dict, read_conviction_components, "components parse failed: ",
                   components)) {
    return nullptr;
  }
  // The defaults stand only when no dict was given; otherwise the value returned by the reader
  // replaces them as a whole. If reading fails the call ends, so the defaults are never used in
  // place of bad weights.
  ConvictionWeights weights = ConvictionWeights::defaults();
  if (weights_dict != nullptr &&
      !read_record(weights_dict, read_conviction_weights, "weights parse failed: ", weights)) {
    return nullptr;
  }
  return json_value_to_py(to_json_value(compute_conviction(components, weights)));
}

PyObject* skill_load_weights_from_payloads(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  static const Signature sig{"skill_load_weights_from_payloads", {"payloads"}, 1};
  BoundArgs a;
  if (!a.bind(sig, args, nargs, kwnames)) return nullptr;
  if (!PyList_Check(a[0])) {
    cannot_convert_arg(a, 0, "PyList");
    return nullptr;
  }
  // Hold the list while its dicts go through json.dumps (which may run
  // arbitrary code on the items).
  PyObject* list = a[0];
  Py_INCREF(list);
  std::vector<JsonValue> payloads;
  bool ok = true;
  // The size is read again on every pass because the json.dumps call in the body may run code that
  // shortens the list; a length saved beforehand could then index past its end. ok ends the loop
  // at the first item that fails.
  for (Py_ssize_t k = 0; ok && k < PyList_GET_SIZE(list); ++k) {
    PyObject* item = PyList_GET_ITEM(list, k);
    // PyList_GET_ITEM lends its reference, and code run by json.dumps could remove the item from
    // the list, so the item is held for the length of its conversion.
    Py_INCREF(item);
    // Items that are not dicts are passed over without an error: [{"a": 1}, 5, {"b": 2}] gives two
    // payloads, in list order. A dict that cannot be converted fails the whole call instead.
    if (PyDict_Check(item)) {
      JsonValue v;
      ok = pydict_to_json_value(item, v);
      if (ok) payloads.push_back(std::move(v));
    }
    Py_DECREF(item);
  }
  // Released before ok is tested, so the success and the failure path both give the reference
  // back.
  Py_DECREF(list);
  if (!ok) return nullptr;
  // An empty list, or one without dicts, is no error and reaches this call as an empty vector.
  return json_value_to_py(to_json_value(load_weights_from_payloads(payloads)));
}

PyObject* skill_default_conviction_weights(PyObject*, PyObject*) {
  // Each call builds a new dict, so a caller may change the result and pass it to
  // skill_compute_conviction without affecting later calls.
  return json_value_to_py(to_json_value(ConvictionWeights::defaults()));
}

}  // namespace

// The order of these calls is the order in which register_all adds the functions to the module.
// The entries keep the name and docstring pointers, so both must outlive the module, as string
// literals do. register_all creates the functions with a null self, which is why the first
// parameter is unnamed throughout.
void add_skill_functions(MethodTable& t) {
  t.push_back(fastcall("skill_tier_for_score", skill_tier_for_score,
                       "skill_tier_for_score(score)\n--\n\n"
                       "The tier of a score: \"crystallized\" from 0.85, \"gold\" from 0.65,\n"
                       "\"silver\" from 0.40, else \"hypothesis\"."));
  t.push_back(fastcall("skill_reexamine_threshold_breached", skill_reexamine_threshold_breached,
                       "skill_reexamine_threshold_breached(previous_score, current_score)\n--\n\n"
                       "Whether a fall in score calls for re-examination: a drop of 0.20 or\n"
                       "more, or a fall from at or above a tier boundary to below it."));
  t.push_back(fastcall("skill_available_actions", skill_available_actions,
                       "skill_available_actions(state)\n--\n\n"
                       "The lifecycle actions allowed from a state, in table order."));
  t.push_back(fastcall("skill_compute_maturity", skill_compute_maturity,
                       "skill_compute_maturity(entry_dict, payload_dict, weights=None)\n--\n\n"
                       "Empirical, theoretical, user and composite maturity of a registry\n"
                       "entry with its payload; weights is an (empirical, theoretical, user)\n"
                       "tuple, default (0.40, 0.30, 0.30)."));
  t.push_back(fastcall("skill_apply_transition", skill_apply_transition,
                       "skill_apply_transition(entry_dict, action, actor, reason=None, "
                       "proposal_eid=None, superseded_by_eid=None)\n--\n\n"
                       "Apply one lifecycle transition to a registry entry. Returns\n"
                       "{\"entry\", \"record\", \"supersede\"}: the changed entry, the transition\n"
                       "record and, for a supersession, its side record (else None)."));
  t.push_back(fastcall("skill_transition_tags", skill_transition_tags,
                       "skill_transition_tags(record_dict)\n--\n\n"
                       "The six tags under which a transition record is filed as an event."));
  t.push_back(noargs("skill_registry_step", skill_registry_step,
                     "skill_registry_step()\n--\n\n"
                     "The event step name of the skill registry."));
  t.push_back(noargs("skill_lifecycle_transition_step", skill_lifecycle_transition_step,
                     "skill_lifecycle_transition_step()\n--\n\n"
                     "The event step name of a lifecycle transition."));
  t.push_back(fastcall("skill_compute_conviction", skill_compute_conviction,
                       "skill_compute_conviction(components_dict, weights_dict=None)\n--\n\n"
                       "The conviction score of a skill candidate from its seven evidence\n"
                       "components, with the given or the default weights."));
  t.push_back(fastcall("skill_load_weights_from_payloads", skill_load_weights_from_payloads,
                       "skill_load_weights_from_payloads(payloads)\n--\n\n"
                       "The default conviction weights overridden by weight-skill payloads\n"
                       "({\"enforce_rules\": {\"component\": name, \"value\": number}}), in order."));
  t.push_back(noargs("skill_default_conviction_weights", skill_default_conviction_weights,
                     "skill_default_conviction_weights()\n--\n\n"
                     "The default conviction weights (the calibration priors)."));
}

}  // namespace halvane::python
