// The native objects behind the two classes and their type objects.
#pragma once

#include <memory>

#include "context/session.h"
#include "python/py.h"
#include "storage/engine.h"
#include "storage/maintenance.h"

namespace halvane::python {

// What a HalvaneDB object holds: the engine, shared with every session
// opened from it, and the per-tenant recall weights, which live as long as
// the database object (only its methods read or write them).
struct DatabaseHandle {
  std::shared_ptr<StorageEngine> engine;
  RecallWeightsMap recall_weights;
};

struct PyHalvaneDB {
  PyObject_HEAD
  using Handle = std::shared_ptr<DatabaseHandle>;
  Handle handle;
  static constexpr const char* kClassName = "HalvaneDB";
  static PyTypeObject* type();
};

struct PySession {
  PyObject_HEAD
  using Handle = std::shared_ptr<Session>;
  Handle handle;
  static constexpr const char* kClassName = "Session";
  static PyTypeObject* type();
};

// A shared reference to the native object of `self`, valid for the call;
// nullptr with TypeError "'<type>' object cannot be converted to '<class>'"
// when `self` is not an instance of the class.
template <class Native>
typename Native::Handle borrow_self(PyObject* self) {
  PyTypeObject* t = Native::type();
  if (t == nullptr) return nullptr;
  if (self == nullptr || !PyObject_TypeCheck(self, t)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'",
                 self ? Py_TYPE(self)->tp_name : "NULL", Native::kClassName);
    return nullptr;
  }
  return reinterpret_cast<Native*>(self)->handle;
}

// A new Session object holding `session` (nullptr with the host's error).
PyObject* new_session_object(std::shared_ptr<Session> session);

}  // namespace halvane::python
