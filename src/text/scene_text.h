// The scene's text operations: each resolves its `font` selector through
// the font registry and calls the shaping or metrics functions.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/scene.h"
#include "text/vmetrics.h"

namespace vexil::text::scene {

// Shapes text with fallback and appends one Text node at the baseline
// origin (x, y) to the innermost open group (else the root).
void add_text(core::SceneBuilder& b, double x, double y, std::string_view text, float size,
              core::Color color, std::string_view font);

// The total advance of text shaped in the selected face alone.
float measure_text(std::string_view text, float size, std::string_view font);

// (ascent, descent, line_gap), both distances positive.
std::array<float, 3> font_vmetrics(float size, std::string_view font);

// (underline_offset, underline_thickness, strikeout_offset,
// strikeout_thickness), offsets baseline-relative with y down.
std::array<float, 4> text_decorations(float size, std::string_view font);

// Characters (as UTF-8 strings) that neither the selected face nor any
// fallback face maps, in order of first appearance.
std::vector<std::string> missing_glyphs(std::string_view text, std::string_view font);

}  // namespace vexil::text::scene
