// PNG export and animated export.
#include "python/registry.h"

namespace vexil::py {
void add_raster_functions(DefList&) {}
void add_scene_raster_methods(DefList&) {}
}  // namespace vexil::py
