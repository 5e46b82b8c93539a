// The halvane_db extension module.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(halvane_db, m) {
  m.doc() = "halvane_db: a durable, multi-tenant memory store for AI agents.";
  m.attr("__version__") = HALVANE_VERSION;
}
