// The native objects behind the two classes and their type objects.
#pragma once

#include <memory>
#include <string>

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
  static const StorageEngine& engine_of(const Handle& h) { return *h->engine; }
};

struct PySession {
  PyObject_HEAD
  using Handle = std::shared_ptr<Session>;
  Handle handle;
  static constexpr const char* kClassName = "Session";
  static PyTypeObject* type();
  static const StorageEngine& engine_of(const Handle& h) { return h->engine(); }
};

// Objects that a child made by fork() inherited from its parent: their store
// belongs to the parent (engine.h), and every method refuses to run in the
// child. The refusal is LockHeldByProcessError (the directory lock is the
// parent's), with the message
//   "<class> was opened by process <owner> and inherited through fork by
//    process <this>, where it cannot be used: open the store in this process
//    (after process <owner> has released it)"
// Dropping such an object in the child leaves the parent's store untouched.
enum class Inherited : bool { Refuse, Allow };

// Raises the refusal above for an object of class `class_name` whose engine
// process `owner_pid` opened; returns nullptr.
PyObject* raise_inherited(const char* class_name, pid_t owner_pid);

// The representation of such an object (which never raises):
// "<<class> of process <owner>, inherited through fork: not usable here>".
std::string inherited_repr(const char* class_name, pid_t owner_pid);

// A shared reference to the native object of `self`, valid for the call;
// nullptr with TypeError "'<type>' object cannot be converted to '<class>'"
// when `self` is not an instance of the class, or with the refusal above
// when it was inherited through fork (unless `inherited` allows it).
template <class Native>
typename Native::Handle borrow_self(PyObject* self, Inherited inherited = Inherited::Refuse) {
  PyTypeObject* t = Native::type();
  if (t == nullptr) return nullptr;
  if (self == nullptr || !PyObject_TypeCheck(self, t)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'",
                 self ? Py_TYPE(self)->tp_name : "NULL", Native::kClassName);
    return nullptr;
  }
  const typename Native::Handle& h = reinterpret_cast<Native*>(self)->handle;
  if (inherited == Inherited::Refuse) {
    const StorageEngine& engine = Native::engine_of(h);
    if (!engine.opened_in_this_process()) {
      raise_inherited(Native::kClassName, engine.owner_pid());
      return nullptr;
    }
  }
  return h;
}

// tp_dealloc of both classes: drops the native handle, frees the object and
// releases its reference to the heap type. In a child made by fork() the
// engine's own release leaves the parent's store untouched (engine.h).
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
