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

// Handing the interpreter lock around between threads that call into the
// engine. Every release by a frame (release_gil) marks the lock free in a
// word of our own; a thread coming back from the engine (take_back_gil) first
// spins, for a few tens of microseconds, until it sees that mark and claims
// it, and only then asks the interpreter for the lock, which it then finds
// free. So the hand-over costs no sleep and no wake-up: with a sleeping
// waiter, every call of every thread paid the waiter's wake-up (tens of
// microseconds on a busy machine) while the lock lay idle, and eight writer
// threads were slower than one. One claimer at a time: the others keep
// spinning instead of piling up in the interpreter's own wait.
//
// A thread never claims its own release (a thread waiting for the lock inside
// the interpreter, woken by that release, would otherwise lose it to every
// next call of a lone calling thread). The mark is a hint. Threads that take
// or drop the interpreter lock outside these frames (plain Python code, a
// blocking call of another module) do not update it; a thread that finds no mark within its spin, or that claimed a
// mark that was stale, waits for the lock in the interpreter's own way.
// Those waiters line up on one mutex, so at most one of them waits inside
// the interpreter at a time, instead of many racing for the lock and most of
// them sleeping until the interpreter's switch interval forces a hand-over.
// The mutex is never taken while the interpreter lock is held, so the two
// cannot deadlock; during interpreter shutdown everything is bypassed, since
// a thread refused the interpreter lock then never comes back.
PyThreadState* release_gil();
void take_back_gil(PyThreadState* state);
// Whether the interpreter, shutting down, refused this thread the lock in a
// SignalCheck: the thread is being ended by unwinding its stack, and must not
// ask for the lock again on the way out (a second end inside that unwinding
// would terminate the process).
bool thread_ending();

// Runs `f` with the interpreter lock released; the lock is taken back when
// `f` returns or throws.
template <class F>
decltype(auto) without_gil(F&& f) {
  struct Released {
    PyThreadState* state = release_gil();
    // Not noexcept: at interpreter shutdown taking the lock back ends the
    // thread by unwinding its stack, which must pass through here.
    ~Released() noexcept(false) {
      if (!thread_ending()) take_back_gil(state);
    }
  } released;
  return std::forward<F>(f)();
}

// Raises the host error for a C++ exception that reached the frame. The
// unwinding that ends a thread at interpreter shutdown is passed on.
PyObject* raise_from_current_exception();

// The Python error set now, taken out of the thread state to be raised
// later (restore) or dropped (destruction). Every member, the destructor
// included, needs the interpreter lock.
class HeldError {
 public:
  HeldError() = default;
  HeldError(const HeldError&) = delete;
  HeldError& operator=(const HeldError&) = delete;
  ~HeldError() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
  }
  // Takes the error that is set (one must be).
  void hold() { PyErr_Fetch(&type_, &value_, &traceback_); }
  explicit operator bool() const { return type_ != nullptr; }
  // Sets the held error again; returns nullptr.
  PyObject* restore() {
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
    return nullptr;
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// A stop test for a wait that runs with the interpreter lock released (the
// poll of a folder's lock): takes the lock back for an instant and runs the
// signal handlers, so that Ctrl-C (KeyboardInterrupt) or another handler
// that raises ends the wait. The handler's error is held, to be raised once
// the wait has returned. Called from the waiting thread only; handlers run
// only in the main thread, as the interpreter has it.
class SignalCheck {
 public:
  // Made with the interpreter lock held, by the thread that will wait: the
  // check takes the lock back with that thread's state, as without_gil does
  // (at interpreter shutdown the thread's state can no longer be looked up).
  SignalCheck() : state_(PyThreadState_Get()) {}
  // True once a handler raised.
  bool operator()();
  explicit operator bool() const { return static_cast<bool>(raised_); }
  // Sets the held error again; returns nullptr. Needs the interpreter lock.
  PyObject* raise() { return raised_.restore(); }

 private:
  PyThreadState* state_;
  HeldError raised_;
};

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
