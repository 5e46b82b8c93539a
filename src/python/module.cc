// The extension module halvane_db: registration of its classes, version,
// module functions and exception classes, in that order. The module's entry
// point (loader/entry.cc) loads this library and calls halvane_db_core_init,
// the library's only exported symbol, to create the module.
#include <cstdint>

#include "python/errors.h"
#include "python/methods.h"
#include "python/module_functions.h"
#include "python/objects.h"

namespace halvane::python {
namespace {

constexpr const char* kVersion = HALVANE_VERSION;

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "halvane_db",
    "Python module entry point.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module serves the first interpreter that imports it; the object is
// kept for the life of the process.
std::int64_t g_owner_interpreter = -1;
PyObject* g_module = nullptr;

bool add(PyObject* m, const char* name, PyObject* value) {
  if (value == nullptr) return false;
  Py_INCREF(value);
  if (PyModule_AddObject(m, name, value) != 0) {
    Py_DECREF(value);
    return false;
  }
  return true;
}

bool register_all(PyObject* m) {
  if (!add(m, "HalvaneDB", reinterpret_cast<PyObject*>(PyHalvaneDB::type()))) return false;
  if (!add(m, "Session", reinterpret_cast<PyObject*>(PySession::type()))) return false;
  if (PyModule_AddStringConstant(m, "__version__", kVersion) != 0) return false;
  static MethodTable functions;
  if (functions.empty()) add_module_functions(functions);
  PyObject* module_name = PyModule_GetNameObject(m);
  if (module_name == nullptr) return false;
  for (PyMethodDef& def : functions) {
    PyObject* fn = PyCFunction_NewEx(&def, nullptr, module_name);
    const bool ok = add(m, def.ml_name, fn);
    Py_XDECREF(fn);
    if (!ok) {
      Py_DECREF(module_name);
      return false;
    }
  }
  Py_DECREF(module_name);
  for (std::size_t i = 0; i < kExceptionCount; ++i) {
    const Exc e = static_cast<Exc>(i);
    if (!add(m, exception_name(e), exception_class(e))) return false;
  }
  return true;
}

}  // namespace
}  // namespace halvane::python

extern "C" __attribute__((visibility("default"))) PyObject* halvane_db_core_init(void) {
  using namespace halvane::python;
  const std::int64_t interp = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interp < 0) return nullptr;
  if (g_owner_interpreter < 0) {
    g_owner_interpreter = interp;
  } else if (g_owner_interpreter != interp) {
    PyErr_SetString(PyExc_ImportError,
                    "halvane_db serves one interpreter per process and is already loaded by "
                    "another interpreter");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* m = PyModule_Create(&g_module_def);
  if (m == nullptr) return nullptr;
  if (!register_all(m)) {
    Py_DECREF(m);
    return nullptr;
  }
  g_module = m;
  Py_INCREF(g_module);
  return m;
}
