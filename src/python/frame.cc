#include "python/frame.h"

#include <cxxabi.h>

#include <exception>
#include <mutex>
#include <new>

namespace halvane::python {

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
  static std::mutex returning;
  std::lock_guard lock(returning);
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
