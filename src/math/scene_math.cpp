#include "math/scene_math.h"

#include "fonts/registry.h"

namespace vexil::math::scene {
namespace {

fonts::MathFontSet label_fonts(std::string_view font) {
    return fonts::math_fonts(fonts::math_font(), fonts::body_faces(), font);
}

void translate(core::Path& p, double dx, double dy) {
    for (core::Point& pt : p.points) {
        pt.x += dx;
        pt.y += dy;
    }
}

}  // namespace

Layout layout_label(std::string_view text, float size, std::string_view font) {
    return build_layout(label_fonts(font), text, size);
}

void append_layout(core::SceneBuilder& b, Layout layout, double x, double y, core::Color color) {
    const float X = static_cast<float>(x), Y = static_cast<float>(y);
    for (Draw& d : layout.draws) {
        if (auto* g = std::get_if<GlyphsDraw>(&d)) {
            core::TextNode node;
            node.x = static_cast<double>(X + g->dx);
            node.y = static_cast<double>(Y + g->dy);
            node.color = g->color.value_or(color);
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

std::array<float, 3> measure_math(std::string_view text, float size, std::string_view font) {
    Layout l = layout_label(text, size, font);
    return {l.width, l.ascent, l.descent};
}

std::vector<std::string> math_unknown_commands(std::string_view text, float size,
                                               std::string_view font) {
    return unknown_commands(label_fonts(font), text, size);
}

}  // namespace vexil::math::scene
