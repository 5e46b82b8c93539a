// The frame every method of HalvaneDB and Session runs:
//   1. borrow the native object (a shared reference held for the call; a
//      wrong receiver is a TypeError);
//   2. bind the arguments to the method's signature;
//   3. (the method's own conversions and checks, with the interpreter lock);
//   4. run the engine work with the interpreter lock released;
//   5. re-acquire it, convert the result, or raise the engine error the way
//      the method reports them (label or RuntimeError prefix).
// Frame does 1-2 in its constructor and 4-5 in call()/run(); no C++
// exception leaves it.
#pragma once

#include <exception>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/objects.h"
#include "python/py.h"

namespace halvane::python {

// Runs `f` with the interpreter lock released; the lock is taken back when
// `f` returns or throws.
template <class F>
decltype(auto) without_gil(F&& f) {
  struct Released {
    PyThreadState* state = PyEval_SaveThread();
    ~Released() { PyEval_RestoreThread(state); }
  } released;
  return std::forward<F>(f)();
}

// Raises the host error for a C++ exception that reached the frame.
PyObject* raise_from_current_exception();

template <class Native>
class Frame {
 public:
  using Handle = typename Native::Handle;

  Frame(PyObject* self, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
        PyObject* kwnames)
      : handle_(borrow_self<Native>(self)) {
    ok_ = handle_ != nullptr && args_.bind(sig, args, nargs, kwnames);
  }
  // A method without arguments.
  explicit Frame(PyObject* self) : handle_(borrow_self<Native>(self)) { ok_ = handle_ != nullptr; }

  explicit operator bool() const { return ok_; }
  const BoundArgs& args() const { return args_; }
  typename Handle::element_type& native() const { return *handle_; }

  // Engine work that returns Result<T>: released lock, then convert(T&) (or
  // convert() for Result<void>) under the lock, or the mapped error.
  template <class Work, class Convert>
  PyObject* call(ErrorMapping errors, Work&& work, Convert&& convert) {
    using R = std::invoke_result_t<Work&, typename Handle::element_type&>;
    try {
      R result = without_gil([&]() -> R { return work(*handle_); });
      if (!result) return errors.raise(result.error());
      if constexpr (std::is_void_v<typename R::value_type>) {
        return convert();
      } else {
        return convert(*result);
      }
    } catch (...) {
      return raise_from_current_exception();
    }
  }

  // Engine work that cannot fail: released lock, then convert(value).
  template <class Work, class Convert>
  PyObject* run(Work&& work, Convert&& convert) {
    using R = std::invoke_result_t<Work&, typename Handle::element_type&>;
    try {
      if constexpr (std::is_void_v<R>) {
        without_gil([&] { work(*handle_); });
        return convert();
      } else {
        R result = without_gil([&]() -> R { return work(*handle_); });
        return convert(result);
      }
    } catch (...) {
      return raise_from_current_exception();
    }
  }

 private:
  Handle handle_;
  BoundArgs args_;
  bool ok_ = false;
};

}  // namespace halvane::python
