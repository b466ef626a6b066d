// Glyph outlines from font bytes through HarfBuzz, collected into raster
// paths.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/scene.h"
#include "raster/raster_path.h"

namespace vexil::raster {

// Outline sink: receives outline commands in the font's y-up coordinates,
// already scaled to the run's size, and emits (ox + x, oy - y).
class GlyphPen {
public:
    GlyphPen(float ox, float oy) : ox_(ox), oy_(oy) {}
    void move_to(float x, float y) { b_.move_to(ox_ + x, oy_ - y); }
    void line_to(float x, float y) { b_.line_to(ox_ + x, oy_ - y); }
    void quad_to(float cx, float cy, float x, float y) {
        b_.quad_to(ox_ + cx, oy_ - cy, ox_ + x, oy_ - y);
    }
    void curve_to(float c1x, float c1y, float c2x, float c2y, float x, float y) {
        b_.curve_to(ox_ + c1x, oy_ - c1y, ox_ + c2x, oy_ - c2y, ox_ + x, oy_ - y);
    }
    void close() { b_.close(); }
    std::optional<RasterPath> finish() { return b_.finish(); }

private:
    float ox_, oy_;
    RasterPathBuilder b_;
};

// A parsed face ready for outline drawing, shared between threads.
class OutlineFont;

// Opens (or finds in the process-wide cache) the face of font; throws
// core::InternalFailure("invalid font data") when the bytes do not parse.
std::shared_ptr<const OutlineFont> open_outline_font(const core::FontData& font);

// Draws glyph gid at size points into pen (unhinted, default variation
// location). A glyph without an outline adds nothing.
void draw_glyph(const OutlineFont& font, std::uint16_t gid, float size, GlyphPen& pen);

}  // namespace vexil::raster
