// SVG and PDF export, and math typesetting on the scene.
#include "python/registry.h"

namespace vexil::py {
void add_scene_pdf_methods(DefList& defs);  // bind_pdf.cpp
void add_scene_math_methods(DefList&) {}
void add_scene_vector_methods(DefList& defs) {
    add_scene_pdf_methods(defs);
}
}  // namespace vexil::py
