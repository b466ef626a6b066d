// A face parsed from FontData bytes for shaping and lookups.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/scene.h"
#include "fonts/hb_handles.h"
#include "text/cmap.h"

namespace vexil::text {

// The blob borrows the bytes: the caller keeps the FontData alive while the
// parsed face is in use. The font is at unit scale (font units).
struct ParsedFace {
    core::SharedBytes bytes;  // set when parsed from a FontData
    fonts::HbBlob blob;
    fonts::HbFace face;
    fonts::HbFont font;
    unsigned upem = 0;
    CharMap cmap;

    // Whether the face's character map gives a glyph for cp.
    bool maps(char32_t cp) const { return cmap.maps(cp); }
};

// nullopt when the bytes hold no face at `index` (or the face is empty).
std::optional<ParsedFace> parse_face(const std::uint8_t* data, std::size_t size, std::uint32_t index);
std::optional<ParsedFace> parse_face(const core::FontData& font);

// A parsed face shared between calls and threads (HarfBuzz fonts are
// immutable once made so, and shaping with one from several threads is
// safe). Keeping the face alive keeps its shaping plans, which are costly to
// rebuild for every label. Null when the face does not parse. The cache
// holds a reference to the bytes, so a buffer's address names one face
// while its entry exists; it holds at most 32 faces and is emptied whole
// when a new one arrives beyond that.
std::shared_ptr<const ParsedFace> shared_face(const core::FontData& font);

}  // namespace vexil::text
