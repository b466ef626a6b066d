// Shaping strings into positioned glyphs, with per-character fallback
// between faces, and the coverage test behind it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/scene.h"

namespace vexil::text {

// Shapes the whole of `text` with one face at `size` points. Throws
// core::InternalFailure("invalid font data") when the face does not parse.
core::GlyphRun shape_text(const core::FontData& font, std::string_view text, float size);

// Shapes `text` with `primary`, cutting it into runs wherever the first face
// (primary, then `fallbacks` in order) that maps a character changes. The
// runs follow each other from x = 0. Always returns at least one run.
std::vector<core::GlyphRun> shape_with_fallback(const core::FontData& primary,
                                                const std::vector<core::FontData>& fallbacks,
                                                std::string_view text, float size);

// The characters of `text` the face cannot map, each once, in order of first
// appearance; whitespace and control characters are never listed. A face
// that does not parse maps nothing.
std::vector<char32_t> missing_glyphs(const std::uint8_t* data, std::size_t size,
                                     std::uint32_t index, std::string_view text);
std::vector<char32_t> missing_glyphs(const core::FontData& font, std::string_view text);

// Unicode White_Space or a C0/C1 control character.
bool is_space_or_control(char32_t c);

// One decoded character of UTF-8 text and its byte range.
struct Utf8Char {
    char32_t cp;
    std::size_t offset;
    std::size_t length;
};
// Decodes UTF-8; a malformed sequence gives U+FFFD for one byte.
std::vector<Utf8Char> decode_utf8(std::string_view text);
std::string encode_utf8(char32_t c);

}  // namespace vexil::text
