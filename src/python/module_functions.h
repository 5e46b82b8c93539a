// The module-level functions, registered after __version__ and before the
// exception classes, in table order.
#pragma once

#include "python/methods.h"

namespace halvane::python {

// Appends every module function to the table, in registration order.
void add_module_functions(MethodTable& t);

}  // namespace halvane::python
