// Colour spaces, colormaps, palettes, LUTs and colour-vision checks.
#include "python/registry.h"

namespace vexil::py {
void add_color_functions(DefList&) {}
}  // namespace vexil::py
