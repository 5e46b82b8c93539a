/*
 * Turns the arguments of a Python call into C++ values in two stages. Binding places each
 * positional or keyword object into the slot of its parameter and checks that the required ones
 * are there; the converters then read one slot each by index. On failure both stages return false
 * with a Python exception set, so a caller only has to pass the failure on. Type errors are
 * reworded to name the argument.
 */
#include "python/args.h"

#include <string>

namespace halvane::python {

namespace {

const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// TypeError "argument '<name>': <message>".
bool arg_type_error(const char* name, const std::string& message) {
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, message.c_str());
  return false;
}

bool cannot_convert(const char* name, PyObject* o, const char* target) {
  return arg_type_error(name, std::string("'") + type_name(o) + "' object cannot be converted to '" +
                                  target + "'");
}

}  // namespace

// Always returns false, so converters can return its result directly. Exceptions other than
// TypeError, such as one raised inside a user's __index__, pass through unchanged.
bool rename_type_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyObject *type, *value, *tb;
  // Fetching clears the pending exception, which has to happen before PyObject_Str runs other
  // Python code. Ownership of the three objects passes here, hence the releases below.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string message;
  if (value != nullptr) {
    PyObject* s = PyObject_Str(value);
    if (s != nullptr) {
      std::string text;
      if (utf8_of(s, text)) message = std::move(text);
      Py_DECREF(s);
    }
    // A failure while reading the old message is dropped, and the new error then carries an empty
    // message.
    PyErr_Clear();
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return arg_type_error(name, message);
}

// Copies by length, so embedded null characters survive. A str with lone surrogates has no UTF-8
// form and fails here with the exception set.
bool utf8_of(PyObject* str, std::string& out) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str, &n);
  if (p == nullptr) return false;
  out.assign(p, static_cast<std::size_t>(n));
  return true;
}

// Invalid UTF-8 becomes U+FFFD instead of an error, so text from the C++ side can always be shown.
// A null result is still possible when memory runs out.
PyObject* new_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* new_str_list(const std::vector<std::string>& items) {
  return new_list_of(items, [](const std::string& text) { return new_str(text); });
}

// ---------------------------------------------------------------------------
// Binding

bool BoundArgs::place_keyword(PyObject* key, PyObject* value, std::size_t npos) {
  const auto& params = sig_->params;
  // The names are interned on the first call that passes a keyword and then stay with the
  // signature. They are stored only when complete, and a failure part way releases those already
  // made.
  if (sig_->interned.size() != params.size()) {
    std::vector<PyObject*> names;
    for (const char* p : params) {
      PyObject* name = PyUnicode_InternFromString(p);
      if (name == nullptr) {
        for (PyObject* n : names) Py_DECREF(n);
        return false;
      }
      names.push_back(name);
    }
    sig_->interned = std::move(names);
  }
  // The interned name first; any other str of the same text after.
  std::size_t k = 0;
  while (k < params.size() && sig_->interned[k] != key) ++k;
  // Keywords written in source are normally interned, so comparing pointers usually settles it. A
  // key built at run time, as in f(**d), may be a different object with the same text.
  if (k == params.size()) {
    for (k = 0; k < params.size(); ++k) {
      if (PyUnicode_CompareWithASCIIString(key, params[k]) == 0) break;
    }
  }
  if (k < params.size()) {
    // Catches a parameter given both ways: with one positional argument, npos is 1, and a keyword
    // for parameter 0 is refused.
    if (k < npos || slots_[k] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig_->name,
                   params[k]);
      return false;
    }
    slots_[k] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig_->name, key);
  return false;
}

bool BoundArgs::check_required() {
  std::string missing;
  std::size_t count = 0;
  // Required parameters come first in the signature, so the count alone separates them from the
  // optional ones. All missing names are gathered into a single message.
  for (std::size_t k = 0; k < sig_->required; ++k) {
    if (slots_[k] != nullptr) continue;
    if (!missing.empty()) missing += ", ";
    missing += "'";
    missing += sig_->params[k];
    missing += "'";
    ++count;
  }
  if (count == 0) return true;
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required argument%s: %s", sig_->name, count,
               count == 1 ? "" : "s", missing.c_str());
  return false;
}

bool BoundArgs::bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  // slots_ is not cleared here, so use a fresh BoundArgs for each call, or objects from an earlier
  // call would count as given.
  sig_ = &sig;
  const std::size_t n = sig.params.size();
  // slots_ has a fixed size, so this check must come before anything is stored.
  if (n > kMaxParams) {
    PyErr_Format(PyExc_SystemError, "%s(): too many parameters", sig.name);
    return false;
  }
  if (static_cast<std::size_t>(nargs) > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional argument%s (%zd given)",
                 sig.name, n, n == 1 ? "" : "s", nargs);
    return false;
  }
  for (Py_ssize_t k = 0; k < nargs; ++k) slots_[k] = args[k];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In the vectorcall layout the keyword values follow the positional ones. For f(x, b=1),
      // nargs is 1 and the value of b is args[1 + 0].
      if (!place_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k],
                         static_cast<std::size_t>(nargs))) {
        return false;
      }
    }
  }
  // Comes last because a keyword may fill a required slot that the positional arguments left
  // empty.
  return check_required();
}

bool BoundArgs::bind(const Signature& sig, PyObject* args, PyObject* kwargs) {
  sig_ = &sig;
  const std::size_t n = sig.params.size();
  if (n > kMaxParams) {
    PyErr_Format(PyExc_SystemError, "%s(): too many parameters", sig.name);
    return false;
  }
  // Either container may be null, which counts as no arguments of that kind.
  const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  if (static_cast<std::size_t>(nargs) > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional argument%s (%zd given)",
                 sig.name, n, n == 1 ? "" : "s", nargs);
    return false;
  }
  for (Py_ssize_t k = 0; k < nargs; ++k) slots_[k] = PyTuple_GET_ITEM(args, k);
  if (kwargs != nullptr) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(key, value, static_cast<std::size_t>(nargs))) return false;
    }
  }
  return check_required();
}

// ---------------------------------------------------------------------------
// Conversions

bool cannot_convert_arg(const BoundArgs& a, std::size_t i, const char* target) {
  return cannot_convert(a.name(i), a[i], target);
}

bool to_str(const BoundArgs& a, std::size_t i, std::string& out) {
  PyObject* o = a[i];
  if (!PyUnicode_Check(o)) return cannot_convert(a.name(i), o, "str");
  return utf8_of(o, out);
}

bool to_path(const BoundArgs& a, std::size_t i, std::string& out, PathEmpty empty) {
  if (!to_str(a, i, out)) return false;
  const char* problem = nullptr;
  // The std::string can hold a null character, but a C path would end there and name a different
  // file, so it is refused whatever the value of empty.
  if (out.find('\0') != std::string::npos) {
    problem = "embedded null byte";
  } else if (out.empty() && empty == PathEmpty::Refused) {
    problem = "must not be empty";
  }
  if (problem == nullptr) return true;
  PyErr_Format(PyExc_ValueError, "argument '%s': %s", a.name(i), problem);
  return false;
}

bool to_str_view(const BoundArgs& a, std::size_t i, std::string_view& out) {
  PyObject* o = a[i];
  if (!PyUnicode_Check(o)) return cannot_convert(a.name(i), o, "str");
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (p == nullptr) return false;
  // The view points into the UTF-8 buffer cached in the str object, so it is valid only while that
  // object lives. Use to_str when the text must outlast the call.
  out = std::string_view(p, static_cast<std::size_t>(n));
  return true;
}

bool to_opt_str(const BoundArgs& a, std::size_t i, std::optional<std::string>& out) {
  return to_optional(a, i, out, to_str);
}

bool to_bool(const BoundArgs& a, std::size_t i, bool& out) {
  PyObject* o = a[i];
  // Strict on purpose of type: 1, 0 and None are refused rather than judged by truth value.
  if (!PyBool_Check(o)) return cannot_convert(a.name(i), o, "bool");
  out = o == Py_True;
  return true;
}

bool to_u64(const BoundArgs& a, std::size_t i, std::uint64_t& out) {
  PyObject* o = a[i];
  // Accepts int and objects with __index__, and refuses floats, so 1.5 is an error instead of
  // being cut to 1.
  PyObject* index = PyNumber_Index(o);
  if (index == nullptr) return rename_type_error(a.name(i));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // The error marker equals the largest valid value, 18446744073709551615, so only PyErr_Occurred
  // tells them apart. Negative numbers end here with an OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_opt_u64(const BoundArgs& a, std::size_t i, std::optional<std::uint64_t>& out) {
  return to_optional(a, i, out, to_u64);
}

bool to_u32(const BoundArgs& a, std::size_t i, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!to_u64(a, i, v)) return false;
  // Values from 4294967296 up to the 64-bit limit are caught here; larger and negative ones have
  // already failed in to_u64.
  if (v > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool to_i64(const BoundArgs& a, std::size_t i, std::int64_t& out) {
  PyObject* o = a[i];
  PyObject* index = PyNumber_Index(o);
  if (index == nullptr) return rename_type_error(a.name(i));
  const long long v = PyLong_AsLongLong(index);
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_opt_i64(const BoundArgs& a, std::size_t i, std::optional<std::int64_t>& out) {
  return to_optional(a, i, out, to_i64);
}

bool to_f64(const BoundArgs& a, std::size_t i, double& out) {
  const double v = PyFloat_AsDouble(a[i]);
  // -1.0 is also a legitimate argument, so the pending exception decides. An int too large for a
  // double keeps its OverflowError.
  if (v == -1.0 && PyErr_Occurred()) return rename_type_error(a.name(i));
  out = v;
  return true;
}

bool to_opt_f64(const BoundArgs& a, std::size_t i, std::optional<double>& out) {
  return to_optional(a, i, out, to_f64);
}

bool to_str_list(const BoundArgs& a, std::size_t i, std::vector<std::string>& out) {
  PyObject* o = a[i];
  out.clear();
  // A str is itself a sequence, so without this test "abc" would be taken as three items. Sets and
  // generators fail the sequence check.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || PyDict_Check(o) ||
      !PySequence_Check(o)) {
    return arg_type_error(a.name(i), std::string("'") + type_name(o) +
                                         "' object cannot be converted to a list of str");
  }
  // Returns a new reference to a list or tuple as it is, and copies other sequences into a new
  // list. The item pointers are borrowed from it, so it has to be held during the loop.
  PyObject* seq = PySequence_Fast(o, "expected a sequence");
  if (seq == nullptr) return rename_type_error(a.name(i));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  out.reserve(static_cast<std::size_t>(n));
  PyObject** items = PySequence_Fast_ITEMS(seq);
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* item = items[k];
    if (!PyUnicode_Check(item)) {
      Py_DECREF(seq);
      return arg_type_error(a.name(i), "item " + std::to_string(k) + ": '" + type_name(item) +
                                           "' object cannot be converted to 'str'");
    }
    std::string s;
    if (!utf8_of(item, s)) {
      Py_DECREF(seq);
      return false;
    }
    out.push_back(std::move(s));
  }
  Py_DECREF(seq);
  return true;
}

bool to_opt_str_list(const BoundArgs& a, std::size_t i,
                     std::optional<std::vector<std::string>>& out) {
  return to_optional(a, i, out, to_str_list);
}

}  // namespace halvane::python
