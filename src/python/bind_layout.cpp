// Tick location and the figure layout solver, with its result classes.
#include "python/registry.h"

namespace vexil::py {
void add_layout_functions(DefList&) {}
bool add_layout_types(PyObject*) { return true; }
}  // namespace vexil::py
