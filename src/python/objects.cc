/*
 * Builds the heap types behind the Python classes and words the two answers given for an object
 * inherited through fork: a representation that succeeds and an exception that refuses.
 * borrow_self calls raise_inherited when another process opened the engine, while a repr function
 * takes inherited_repr, so printing such an object still works. Both get the owner's pid from the
 * caller and read no native handle.
 */
#include "python/objects.h"

#include <unistd.h>

#include <string>

#include "python/errors.h"

namespace halvane::python {

std::string inherited_repr(const char* class_name, pid_t owner_pid) {
  return "<" + std::string(class_name) + " of process " + std::to_string(owner_pid) +
         ", inherited through fork: not usable here>";
}

PyObject* raise_inherited(const char* class_name, pid_t owner_pid) {
  const std::string owner = std::to_string(owner_pid);
  const std::string message = std::string(class_name) + " was opened by process " + owner +
                              " and inherited through fork by process " +
                              std::to_string(::getpid()) +
                              ", where it cannot be used: open the store in this process (after "
                              "process " + owner + " has released it)";
  return PendingError{Exc::LockHeldByProcessError, message}.raise();
}

PyTypeObject* new_class_type(const char* name, int basicsize, newfunc tp_new, destructor dealloc,
                             reprfunc repr, const char* doc, PyMethodDef* methods) {
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(tp_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  // The spec and slots are read during the call only; the type keeps the
  // name (a literal) and the method table.
  PyType_Spec spec = {
      name,
      basicsize,
      0,
      Py_TPFLAGS_DEFAULT
#ifdef Py_TPFLAGS_IMMUTABLETYPE
          | Py_TPFLAGS_IMMUTABLETYPE
#endif
      ,
      slots,
  };
  // A null result means the host's error is set. The reference is new, and PySession::type keeps
  // it in a static.
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace halvane::python
