#include "text/face.h"

namespace vexil::text {

std::optional<ParsedFace> parse_face(const std::uint8_t* data, std::size_t size, std::uint32_t index) {
    if (!data || size == 0 || size > 0xffffffffu) return std::nullopt;
    ParsedFace p;
    p.blob = fonts::borrow_blob(data, size);
    if (index >= hb_face_count(p.blob.get())) return std::nullopt;
    p.face.reset(hb_face_create(p.blob.get(), index));
    if (hb_face_get_glyph_count(p.face.get()) == 0) return std::nullopt;
    p.upem = hb_face_get_upem(p.face.get());
    p.font.reset(hb_font_create(p.face.get()));
    hb_font_make_immutable(p.font.get());
    return p;
}

std::optional<ParsedFace> parse_face(const core::FontData& font) {
    if (!font.bytes) return std::nullopt;
    return parse_face(font.bytes->data(), font.bytes->size(), font.index);
}

}  // namespace vexil::text
