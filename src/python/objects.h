// The native objects behind the two classes and their type objects.
#pragma once

#include <memory>

#include "context/session.h"
#include "database/database.h"
#include "python/py.h"

namespace halvane::python {

// What a HalvaneDB object holds: the database (database.h), whose engine is
// shared with every session opened from it; its recall weights live as long
// as the database object (only its methods read or write them).
using DatabaseHandle = Database;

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

// tp_dealloc of both classes: drops the native handle, frees the object and
// releases its reference to the heap type.
template <class Native>
void dealloc_native(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  std::destroy_at(&reinterpret_cast<Native*>(self)->handle);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// A new immutable heap type `name` ("halvane_db.<class>") of `basicsize`
// bytes with the given constructor, destructor, representation, docstring
// and method table (which must outlive the type); nullptr with the host's
// error.
PyTypeObject* new_class_type(const char* name, int basicsize, newfunc tp_new, destructor dealloc,
                             reprfunc repr, const char* doc, PyMethodDef* methods);

// A new Session object holding `session` (nullptr with the host's error).
PyObject* new_session_object(std::shared_ptr<Session> session);

}  // namespace halvane::python
