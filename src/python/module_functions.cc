#include "python/module_functions.h"

namespace halvane::python {

// The tenant-alias functions and the skill-registry functions are added here
// (in that order) by the modules that define them.
void add_module_functions(MethodTable& t) {
  add_alias_functions(t);
  add_skill_functions(t);
}

}  // namespace halvane::python
