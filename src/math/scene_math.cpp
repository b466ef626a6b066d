/*
 * Connects the font registry and scene builder to the layout engine. Each scene call asks the
 * registry for the math font set of its selector through `font_set` and copies it into
 * `LabelFonts`. From that it builds a fresh `MathFaces` and lays out the label. The result is then
 * turned into scene nodes, reduced to its three metrics, or used for the list of unknown commands.
 * Nothing is cached between calls, so every call sees the registry as it is at that moment.
 */
#include "math/scene_math.h"

#include <utility>
#include <variant>

#include "fonts/registry.h"

namespace vexil::math {

LabelFonts label_fonts(const fonts::MathFontSet& set) {
    LabelFonts f;
    f.regular = set.regular;
    f.italic_face = set.italic_face;
    f.bold_face = set.bold_face;
    f.bold_italic = set.bold_italic;
    f.math = set.math;
    // `symbols` stays empty unless the registry's symbol face has bytes, so `MathFaces` sees no
    // symbol face rather than an empty one.
    if (set.symbols.bytes) f.symbols = set.symbols;
    f.secondary = set.extra_stix;
    f.fallbacks = set.fallbacks;
    f.bold = set.bold;
    f.italic = set.italic;
    f.stix = set.stix;
    return f;
}

Layout build_layout(const fonts::MathFontSet& fonts, std::string_view text, float size) {
    return build_layout(MathFaces(label_fonts(fonts)), text, size);
}

std::vector<std::string> unknown_commands(const fonts::MathFontSet& fonts, std::string_view text,
                                          float size) {
    // Returning early for text without "$" skips parsing any faces, which matches the header's
    // promise of an empty list for labels without math.
    if (text.find('$') == std::string_view::npos) return {};
    return unknown_commands(MathFaces(label_fonts(fonts)), text, size);
}

}  // namespace vexil::math

namespace vexil::math::scene {
namespace {

// Combines the registry's current math font and body faces with the label's selector.
fonts::MathFontSet font_set(std::string_view font) {
    return fonts::math_fonts(fonts::math_font(), fonts::body_faces(), font);
}

// Moves every point of the path in place; path draws hold box coordinates, so this carries them to
// the label's origin.
void translate(core::Path& p, double dx, double dy) {
    for (core::Point& pt : p.points) {
        pt.x += dx;
        pt.y += dy;
    }
}

}  // namespace

Layout layout_label(std::string_view text, float size, std::string_view font) {
    return build_layout(font_set(font), text, size);
}

void append_layout(core::SceneBuilder& b, Layout layout, double x, double y, core::Color color) {
    // The origin is narrowed to float once, so glyph offsets are added in float before being
    // widened back to double for the node.
    const float X = static_cast<float>(x), Y = static_cast<float>(y);
    for (Draw& d : layout.draws) {
        // Glyph draws keep their run positions and get the offset through the node's position;
        // fill and stroke draws instead have their points shifted.
        if (auto* g = std::get_if<GlyphsDraw>(&d)) {
            core::TextNode node;
            node.x = static_cast<double>(X + g->dx);
            node.y = static_cast<double>(Y + g->dy);
            node.color = g->color.value_or(color);
            // The run can be moved out because `layout` is this function's own parameter.
            node.runs.push_back(std::move(g->run));
            core::push_node(b, core::Node(std::move(node)));
        } else if (auto* f = std::get_if<FillDraw>(&d)) {
            core::PathNode node;
            node.path = std::move(f->path);
            translate(node.path, X, Y);
            node.fill = f->color.value_or(color);
            node.fill_rule = core::FillRule::NonZero;
            core::push_node(b, core::Node(std::move(node)));
        } else {
            // Neither of the first two alternatives matched, so with a three-alternative variant
            // this `std::get` always finds a stroke.
            auto& s = std::get<StrokeDraw>(d);
            core::PathNode node;
            node.path = std::move(s.path);
            translate(node.path, X, Y);
            core::Stroke stroke;
            stroke.width = s.width;
            stroke.color = s.color.value_or(color);
            stroke.cap = core::LineCap::Round;
            stroke.join = core::LineJoin::Round;
            node.stroke = stroke;
            core::push_node(b, core::Node(std::move(node)));
        }
    }
}

void add_math(core::SceneBuilder& b, double x, double y, std::string_view text, float size,
              core::Color color, std::string_view font) {
    append_layout(b, layout_label(text, size, font), x, y, color);
}

// The order is width, ascent, descent, and both vertical values are non-negative by the `Layout`
// rules.
std::array<float, 3> measure_math(std::string_view text, float size, std::string_view font) {
    Layout l = layout_label(text, size, font);
    return {l.width, l.ascent, l.descent};
}

std::vector<std::string> math_unknown_commands(std::string_view text, float size,
                                               std::string_view font) {
    return unknown_commands(font_set(font), text, size);
}

}  // namespace vexil::math::scene
