// Argument binding and conversion for every method and function of the
// module, written against the CPython API so that each kind of argument has
// one exact rule:
//   - str arguments take a str only (bytes, paths and other objects are a
//     TypeError); path arguments too, and refuse a NUL byte;
//   - bool arguments take True or False only (1 is a TypeError);
//   - unsigned counts take an int; a negative or too large one raises the
//     host's OverflowError unchanged;
//   - float arguments take anything the host turns into a float;
//   - lists of str take a list, tuple or other sequence of str, never a
//     single str.
// A TypeError names the argument: "argument '<name>': <message>". An absent
// optional argument and None are the same; a required one given as None is a
// TypeError.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/py.h"

namespace halvane::python {

// The parameter list of one method, in text-signature order (without self).
struct Signature {
  const char* name;                  // the method's name, for binding errors
  std::vector<const char*> params;   // parameter names
  std::size_t required = 0;          // the first `required` have no default
  // The names as interned str objects, made on the first keyword call (with
  // the interpreter lock held; kept for the life of the process): keywords
  // written in source code arrive interned, so binding them is a pointer
  // comparison.
  mutable std::vector<PyObject*> interned = {};
};

// The arguments of one call, bound to the signature's parameters: nullptr
// where the caller gave nothing.
class BoundArgs {
 public:
  static constexpr std::size_t kMaxParams = 16;

  PyObject* operator[](std::size_t i) const { return slots_[i]; }
  const char* name(std::size_t i) const { return sig_->params[i]; }
  // Given and not None.
  bool given(std::size_t i) const { return slots_[i] != nullptr && slots_[i] != Py_None; }

  // Vectorcall form (METH_FASTCALL | METH_KEYWORDS). False with a TypeError
  // set when the call does not fit the signature.
  bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // Tuple-and-dict form (constructors, tp_new).
  bool bind(const Signature& sig, PyObject* args, PyObject* kwargs);

 private:
  bool place_keyword(PyObject* key, PyObject* value, std::size_t npos);
  bool check_required();

  const Signature* sig_ = nullptr;
  PyObject* slots_[kMaxParams] = {};
};

// Conversions of one bound argument. Each returns false with a Python error
// set. The `opt_` forms leave `out` empty for an absent argument or None; the
// plain forms require a value (None is a TypeError).
bool to_str(const BoundArgs& a, std::size_t i, std::string& out);
// The str argument's UTF-8 text in place (the str object keeps it, so it is
// valid as long as the argument is held), without a copy.
bool to_str_view(const BoundArgs& a, std::size_t i, std::string_view& out);
bool to_opt_str(const BoundArgs& a, std::size_t i, std::optional<std::string>& out);
// A file-system path: a str (as to_str) without a NUL byte, which the system
// would cut the path at: ValueError "argument '<name>': embedded null byte".
// With PathEmpty::Refused an empty path is a ValueError "argument '<name>':
// must not be empty" (for a directory that would otherwise be the current
// one).
enum class PathEmpty { Allowed, Refused };
bool to_path(const BoundArgs& a, std::size_t i, std::string& out,
             PathEmpty empty = PathEmpty::Allowed);
bool to_bool(const BoundArgs& a, std::size_t i, bool& out);
bool to_u64(const BoundArgs& a, std::size_t i, std::uint64_t& out);
bool to_opt_u64(const BoundArgs& a, std::size_t i, std::optional<std::uint64_t>& out);
// An unsigned 32-bit count: the host's OverflowError for a negative value or
// one beyond 2^32 - 1.
bool to_u32(const BoundArgs& a, std::size_t i, std::uint32_t& out);
bool to_i64(const BoundArgs& a, std::size_t i, std::int64_t& out);
bool to_opt_i64(const BoundArgs& a, std::size_t i, std::optional<std::int64_t>& out);
bool to_f64(const BoundArgs& a, std::size_t i, double& out);
bool to_opt_f64(const BoundArgs& a, std::size_t i, std::optional<double>& out);
bool to_str_list(const BoundArgs& a, std::size_t i, std::vector<std::string>& out);
bool to_opt_str_list(const BoundArgs& a, std::size_t i,
                     std::optional<std::vector<std::string>>& out);

// The `opt_` form of a plain conversion `convert(a, i, T&)`: `out` empty for
// an absent argument or None, else the converted value.
template <class T, class Convert>
bool to_optional(const BoundArgs& a, std::size_t i, std::optional<T>& out, Convert&& convert) {
  out.reset();
  if (!a.given(i)) return true;
  T v{};
  if (!convert(a, i, v)) return false;
  out = std::move(v);
  return true;
}

// The TypeError "argument '<name>': '<type>' object cannot be converted to
// '<target>'" for argument i (given); returns false.
bool cannot_convert_arg(const BoundArgs& a, std::size_t i, const char* target);
// Re-raises a pending TypeError as "argument '<name>': <its message>"; any
// other pending error passes unchanged. Returns false.
bool rename_type_error(const char* name);

// The UTF-8 text of a str object (false with the host's error when it holds
// lone surrogates).
bool utf8_of(PyObject* str, std::string& out);
// A new str from UTF-8 text (invalid sequences replaced).
PyObject* new_str(std::string_view text);
// A new list holding `convert(item)` (each a new reference, nullptr on
// failure) for every item, in order; nullptr with the host's error as soon
// as one conversion fails.
template <class Items, class Convert>
PyObject* new_list_of(const Items& items, Convert&& convert) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    PyObject* value = convert(item);
    if (value == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i++, value);
  }
  return list;
}
// A new list of str, one per text, in order (nullptr with the host's error).
PyObject* new_str_list(const std::vector<std::string>& items);

}  // namespace halvane::python
