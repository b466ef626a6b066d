// Ranges, histograms, density, contours and 3D projection.
#include "python/registry.h"

namespace vexil::py {
void add_numeric_functions(DefList&) {}
}  // namespace vexil::py
