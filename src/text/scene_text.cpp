/*
 * Connects the scene's text operations to the shaping and metrics code. Each function turns its
 * `font` selector into a FontData with fonts::font_for_kind and then calls the matching function
 * of the text namespace. Only add_text and missing_glyphs consult the registry's fallback faces.
 */
#include "text/scene_text.h"

#include "fonts/registry.h"
#include "text/face.h"
#include "text/shape.h"

namespace vexil::text::scene {

void add_text(core::SceneBuilder& b, double x, double y, std::string_view text, float size,
              core::Color color, std::string_view font) {
    core::FontData face = fonts::font_for_kind(font);
    core::TextNode node;
    // The runs are laid end to end from x = 0, so the node's (x, y) is the baseline origin of the
    // first run.
    node.runs = shape_with_fallback(face, fonts::fallback_faces(), text, size);
    node.x = x;
    node.y = y;
    node.color = color;
    core::push_node(b, core::Node(std::move(node)));
}

float measure_text(std::string_view text, float size, std::string_view font) {
    core::GlyphRun run = shape_text(fonts::font_for_kind(font), text, size);
    float width = 0.f;
    // The width is the sum of the advances in the primary face alone, with no fallback. It differs
    // from what add_text draws when the text needs a fallback face.
    for (const core::PositionedGlyph& g : run.glyphs) width += g.advance;
    return width;
}

std::array<float, 3> font_vmetrics(float size, std::string_view font) {
    VMetrics m = text::font_vmetrics(fonts::font_for_kind(font), size);
    return {m.ascent, m.descent, m.line_gap};
}

std::array<float, 4> text_decorations(float size, std::string_view font) {
    VMetrics m = text::font_vmetrics(fonts::font_for_kind(font), size);
    return {m.underline_offset, m.underline_thickness, m.strikeout_offset, m.strikeout_thickness};
}

std::vector<std::string> missing_glyphs(std::string_view text, std::string_view font) {
    std::vector<char32_t> missing = text::missing_glyphs(fonts::font_for_kind(font), text);
    std::vector<std::string> out;
    // Returning here skips parsing the fallback faces when the primary face already maps every
    // character.
    if (missing.empty()) return out;
    const auto& fallbacks = fonts::fallback_faces();
    std::vector<std::shared_ptr<const ParsedFace>> parsed;
    parsed.reserve(fallbacks.size());
    // Each fallback is looked up once per call rather than once per character; a face that does
    // not parse gives null and is skipped below.
    for (const core::FontData& f : fallbacks) parsed.push_back(shared_face(f));
    for (char32_t c : missing) {
        bool covered = false;
        for (const auto& p : parsed)
            if (p && p->maps(c)) {
                covered = true;
                break;
            }
        // Only characters that no fallback maps are kept, in the order the primary face's check
        // listed them.
        if (!covered) out.push_back(encode_utf8(c));
    }
    return out;
}

}  // namespace vexil::text::scene
