// The scene's math operations: each builds the label's font set from the
// registry (the math fontset at the time of the call) and lays it out.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/scene.h"
#include "fonts/registry.h"
#include "math/layout.h"

namespace vexil::math {

// The label fonts of a registry font set.
LabelFonts label_fonts(const fonts::MathFontSet& set);
Layout build_layout(const fonts::MathFontSet& fonts, std::string_view text, float size);
std::vector<std::string> unknown_commands(const fonts::MathFontSet& fonts, std::string_view text,
                                          float size);

}  // namespace vexil::math

namespace vexil::math::scene {

// The label laid out with the current fonts and the `font` selector.
Layout layout_label(std::string_view text, float size, std::string_view font);

// Turns a layout into nodes at (x, y) (the left end of the baseline) and
// appends them in draw order; draws without a colour take `color`.
void append_layout(core::SceneBuilder& b, Layout layout, double x, double y, core::Color color);

void add_math(core::SceneBuilder& b, double x, double y, std::string_view text, float size,
              core::Color color, std::string_view font);
// (width, ascent, depth) in points.
std::array<float, 3> measure_math(std::string_view text, float size, std::string_view font);
std::vector<std::string> math_unknown_commands(std::string_view text, float size,
                                               std::string_view font);

}  // namespace vexil::math::scene
