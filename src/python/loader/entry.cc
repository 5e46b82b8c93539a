// The entry point of the extension module halvane_db.
//
// The engine and its bindings live in a shared library of their own
// (halvane_db.libs/libhalvane_db_core.so) that links the Arrow C++ library
// shipped inside the pyarrow wheel it was built against. Were that library
// linked by this file, a pyarrow of another release would make the dynamic
// loader refuse the module before any of its code runs, with nothing but a
// missing "libarrow.so.<N>" to show for it. So this file links no Arrow: it
// finds the pyarrow that Python would import, checks that it ships the Arrow
// library the engine was linked against, loads that library and then the
// engine, and hands module creation to the engine. Any failure becomes one
// ImportError that names the pyarrow release of the build and the one found.
//
// Runs once per process under the interpreter lock (module import); the
// engine's handle is kept for the life of the process.
#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "python/py.h"

#ifndef HALVANE_PYARROW_VERSION
#error "HALVANE_PYARROW_VERSION must name the pyarrow release of the build"
#endif
#ifndef HALVANE_ARROW_SONAME
#error "HALVANE_ARROW_SONAME must name the Arrow library the engine links"
#endif

namespace {

constexpr const char* kBuiltPyarrow = HALVANE_PYARROW_VERSION;
constexpr const char* kArrowSoname = HALVANE_ARROW_SONAME;
// Beside this file, relative to its folder.
constexpr const char* kCoreLibrary = "halvane_db.libs/libhalvane_db_core.so";
constexpr const char* kCoreInit = "halvane_db_core_init";

using CoreInit = PyObject* (*)();
CoreInit g_core_init = nullptr;

std::string fix_hint() {
  // "26.0.1" -> "26.0": the releases that ship the same Arrow library name.
  const std::string built(kBuiltPyarrow);
  const auto major_end = built.find('.');
  const std::string series =
      major_end == std::string::npos ? built : built.substr(0, built.find('.', major_end + 1));
  return "install the matching pyarrow (pip install \"pyarrow==" + series +
         ".*\"), or rebuild halvane_db against the installed one (pip install "
         "--no-build-isolation --force-reinstall <halvane_db source>)";
}

// Sets the ImportError: "halvane_db cannot be imported: <problem>. To fix
// it, ...".
void fail(const std::string& problem) {
  const std::string msg = "halvane_db cannot be imported: " + problem + ". To fix it, " + fix_hint() + ".";
  PyErr_SetString(PyExc_ImportError, msg.c_str());
}

// "it was built against pyarrow X (libarrow.so.N)", the start of most problems.
std::string built_against() {
  return std::string("it was built against pyarrow ") + kBuiltPyarrow + " (" + kArrowSoname + ")";
}

// The text of str(obj), or "" (with the error cleared) when it has none.
std::string text_of(PyObject* obj) {
  if (obj == nullptr) return "";
  PyObject* s = PyObject_Str(obj);
  const char* c = s != nullptr ? PyUnicode_AsUTF8(s) : nullptr;
  std::string out = c != nullptr ? c : "";
  Py_XDECREF(s);
  PyErr_Clear();
  return out;
}

// Calls module.function(arg); a new reference, or nullptr with the error
// still set.
PyObject* call(const char* module, const char* function, const char* arg) {
  PyObject* mod = PyImport_ImportModule(module);
  if (mod == nullptr) return nullptr;
  PyObject* result = PyObject_CallMethod(mod, function, "s", arg);
  Py_DECREF(mod);
  return result;
}

// The folder of the pyarrow package that `import pyarrow` would load, found
// without importing it (that takes a fifth of a second); "" when there is
// none, with the reason in `why`.
std::string pyarrow_folder(std::string& why) {
  PyObject* spec = call("importlib.util", "find_spec", "pyarrow");
  if (spec == nullptr) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    why = "pyarrow cannot be located (" + text_of(value) + ")";
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return "";
  }
  if (spec == Py_None) {
    Py_DECREF(spec);
    why = "no pyarrow is installed";
    return "";
  }
  std::string folder;
  {
    PyObject* origin = PyObject_GetAttrString(spec, "origin");
    const std::string init = origin != nullptr && origin != Py_None ? text_of(origin) : "";
    Py_XDECREF(origin);
    PyErr_Clear();
    const auto slash = init.rfind('/');
    if (slash != std::string::npos) folder = init.substr(0, slash);
  }
  Py_DECREF(spec);
  if (folder.empty()) why = "the pyarrow found has no package folder";
  return folder;
}

// The installed pyarrow's release as its package metadata gives it, for
// messages; "an unknown release" when that is unavailable.
std::string pyarrow_release() {
  PyObject* v = call("importlib.metadata", "version", "pyarrow");
  const std::string out = text_of(v);
  Py_XDECREF(v);
  PyErr_Clear();
  return out.empty() ? "an unknown release" : out;
}

// The folder holding this file.
std::string own_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_folder), &info) == 0 || info.dli_fname == nullptr) return ".";
  const std::string self(info.dli_fname);
  const auto slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

CoreInit load_core() {
  std::string why;
  const std::string folder = pyarrow_folder(why);
  if (folder.empty()) {
    fail(built_against() + ", but " + why);
    return nullptr;
  }
  // Reading the release costs tens of milliseconds; only messages need it.
  auto found = [&] { return "pyarrow " + pyarrow_release() + " (in " + folder + ")"; };
  // The Arrow library of the pyarrow that Python imports; once it is loaded,
  // the engine's dependency on that name is met by it.
  const std::string arrow = folder + "/" + kArrowSoname;
  if (access(arrow.c_str(), F_OK) != 0) {
    fail(built_against() + ", but the installed " + found() + " does not ship " + kArrowSoname);
    return nullptr;
  }
  if (dlopen(arrow.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
    const std::string err = dlerror();  // before Python code runs again
    fail(built_against() + "; the installed " + found() + " has it, but it does not load: " + err);
    return nullptr;
  }
  const std::string core = own_folder() + "/" + kCoreLibrary;
  void* handle = dlopen(core.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const std::string err = dlerror();
    fail("its engine library does not load (" + err + "); " + built_against() +
         ", and the installed one is " + found());
    return nullptr;
  }
  auto init = reinterpret_cast<CoreInit>(dlsym(handle, kCoreInit));
  if (init == nullptr) {
    fail(std::string("its engine library has no ") + kCoreInit + " (a damaged install)");
    return nullptr;
  }
  return init;
}

}  // namespace

PyMODINIT_FUNC PyInit_halvane_db(void) {
  if (g_core_init == nullptr) {
    g_core_init = load_core();
    if (g_core_init == nullptr) return nullptr;
  }
  return g_core_init();
}
