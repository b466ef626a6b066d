// Font settings functions and the Scene text methods.
#include "python/registry.h"

namespace vexil::py {
void add_font_functions(DefList&) {}
void add_scene_text_methods(DefList&) {}
}  // namespace vexil::py
