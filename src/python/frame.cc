#include "python/frame.h"

#include <cxxabi.h>
#include <pthread.h>

#include <exception>
#include <mutex>
#include <new>

namespace halvane::python {

namespace {

// The line of threads taking the interpreter lock back. A child forked while
// another thread waited in the line would inherit the mutex locked with no
// owner to unlock it, so the child starts a line of its own (it has one
// thread then; the old mutex is left as it is).
std::mutex* g_returning = nullptr;

std::mutex& returning_mutex() {
  static const bool registered = [] {
    g_returning = new std::mutex;
    pthread_atfork(nullptr, nullptr, [] { g_returning = new std::mutex; });
    return true;
  }();
  (void)registered;
  return *g_returning;
}

}  // namespace

void take_back_gil(PyThreadState* state) {
#if PY_VERSION_HEX >= 0x030D0000
  const bool finalizing = Py_IsFinalizing();
#else
  const bool finalizing = _Py_IsFinalizing();
#endif
  if (finalizing) {
    PyEval_RestoreThread(state);
    return;
  }
  std::lock_guard lock(returning_mutex());
  PyEval_RestoreThread(state);
}

PyObject* raise_from_current_exception() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    // A thread ended by the interpreter at shutdown: its unwinding must go on.
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_runtime_error(e.what());
  } catch (...) {
    return raise_runtime_error("unknown C++ exception");
  }
}

}  // namespace halvane::python
