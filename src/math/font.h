// Glyph and metric access on one parsed face for math layout: the character
// map, advances, boxes, the MATH table (constants, italics corrections,
// kerning, vertical size variants) and outlines as scene paths.
#pragma once

#include <hb-ot.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/scene.h"
#include "text/face.h"

namespace vexil::math {

// Corners of a glyph's MATH kern tables.
enum class KernCorner : std::uint8_t { TopRight = 0, TopLeft = 1, BottomRight = 2, BottomLeft = 3 };

// (x_min, y_min, x_max, y_max) in points, font orientation (y up).
using GlyphBox = std::array<float, 4>;

class MathFont {
public:
    MathFont() = default;
    // A face that does not parse gives a font that answers every query with
    // nothing or 0.
    explicit MathFont(const core::FontData& font);

    bool valid() const { return face_ != nullptr; }
    const core::FontData& font() const { return font_; }
    float units_per_em() const { return upem_; }
    // True when the face has a MATH table with a MathConstants subtable; the
    // constants read from the face only then.
    bool has_constants() const { return has_constants_; }

    // The nominal glyph of c; nothing when unmapped (glyph 0 counts as none).
    std::optional<std::uint16_t> glyph(char32_t c) const;
    float advance(std::uint16_t gid, float size) const;
    std::optional<GlyphBox> bounding_box(std::uint16_t gid, float size) const;
    float italic(std::uint16_t gid, float size) const;
    float math_kern(std::uint16_t gid, KernCorner corner, float height, float size) const;
    // The first vertical size variant at least `target` points tall (by its
    // advance measurement), else the last; the glyph itself when the face
    // has no variants for it.
    std::uint16_t vertical_variant(std::uint16_t gid, float target, float size) const;
    // A MathConstants record in font units as stored (percentages unscaled);
    // 0 without constants.
    int raw_constant(hb_ot_math_constant_t c) const;
    // A length constant in points at `size`, or replacement × size when the
    // face has no constants.
    float constant(hb_ot_math_constant_t c, float replacement, float size) const;
    // The outline of gid at `size`, with its origin at (ox, oy) in y-down
    // scene coordinates.
    core::Path outline_to_path(std::uint16_t gid, double ox, double oy, float size) const;

private:
    float scale(float size) const { return size / upem_; }

    core::FontData font_;
    std::shared_ptr<const text::ParsedFace> face_;
    float upem_ = 1000.f;
    bool has_constants_ = false;
};

}  // namespace vexil::math
