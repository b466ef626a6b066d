// SVG and PDF export, and math typesetting on the scene.
#include "python/registry.h"

namespace vexil::py {
void add_scene_vector_methods(DefList&) {}
}  // namespace vexil::py
