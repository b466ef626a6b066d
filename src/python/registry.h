// Registration hooks: each binding file contributes its functions, Scene
// methods and classes; module.cpp orders them as the module publishes them.
#pragma once

#include "python/convert.h"

#include <vector>

namespace vexil::py {

using DefList = std::vector<PyMethodDef>;

// Module-level functions, by subsystem.
void add_font_functions(DefList& defs);
void add_raster_functions(DefList& defs);
void add_anim_functions(DefList& defs);
void add_layout_functions(DefList& defs);
void add_numeric_functions(DefList& defs);
void add_color_functions(DefList& defs);

// Scene methods, by subsystem (the building methods are in bind_scene.cpp).
void add_scene_building_methods(DefList& defs);
void add_scene_text_methods(DefList& defs);
void add_scene_math_methods(DefList& defs);
void add_scene_raster_methods(DefList& defs);
void add_scene_vector_methods(DefList& defs);

// Classes beyond Scene (Rect, AxesLayout, Layout); returns false with an
// exception set on failure.
bool add_layout_types(PyObject* module);

// Creates the Scene type with the given (ordered, sentinel-terminated)
// method table and adds it to the module.
bool add_scene_type(PyObject* module, PyMethodDef* methods);

}  // namespace vexil::py
