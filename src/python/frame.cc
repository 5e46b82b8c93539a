#include "python/frame.h"

#include <exception>
#include <new>

namespace halvane::python {

PyObject* raise_from_current_exception() {
  try {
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
