// A face parsed from FontData bytes for shaping and lookups.
#pragma once

#include <cstdint>
#include <optional>

#include "core/scene.h"
#include "fonts/hb_handles.h"

namespace vexil::text {

// The blob borrows the bytes: the caller keeps the FontData alive while the
// parsed face is in use. The font is at unit scale (font units).
struct ParsedFace {
    fonts::HbBlob blob;
    fonts::HbFace face;
    fonts::HbFont font;
    unsigned upem = 0;

    // The glyph the character map gives for cp, if any.
    bool maps(char32_t cp) const {
        hb_codepoint_t g = 0;
        return hb_font_get_nominal_glyph(font.get(), cp, &g) != 0;
    }
};

// nullopt when the bytes hold no face at `index` (or the face is empty).
std::optional<ParsedFace> parse_face(const std::uint8_t* data, std::size_t size, std::uint32_t index);
std::optional<ParsedFace> parse_face(const core::FontData& font);

}  // namespace vexil::text
