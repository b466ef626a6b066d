// Marker stamping: a Markers node's outline is rasterised once per 1/8-pixel
// phase into small tiles, which are then composited at every position with
// integer arithmetic.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/scene.h"
#include "raster/pixmap.h"
#include "raster/raster_path.h"

namespace vexil::raster {

struct RenderCache;

// Positions needed before a Markers node is stamped instead of drawn marker
// by marker, and the largest tile side in pixels (margins included).
constexpr std::size_t STAMP_MIN_POSITIONS = 64;
constexpr std::int32_t STAMP_MAX_TILE = 96;
constexpr float STAMP_MARGIN = 1.5f;

struct StampTiles {
    // 64 tiles each, index phase_y * 8 + phase_x; premultiplied RGBA8.
    std::vector<std::vector<std::uint8_t>> fill_tiles;
    std::vector<std::vector<std::uint8_t>> edge_tiles;  // empty unless separate edges
    std::uint32_t tile_width = 0;
    std::uint32_t tile_height = 0;
    float anchor_x = 0.f;  // the marker origin inside the phase (0, 0) tile
    float anchor_y = 0.f;
    // Per tile and row, the [first, last) columns of nonzero alpha, so
    // stamping skips the transparent corners.
    std::vector<std::vector<std::pair<std::uint16_t, std::uint16_t>>> fill_spans;
    std::vector<std::vector<std::pair<std::uint16_t, std::uint16_t>>> edge_spans;
};

// Sub-pixel phase (0..7) and integer tile offset for one device coordinate.
struct StampPlace {
    int phase = 0;
    std::int32_t offset = 0;
};
// Phase = round(frac(device) * 8) mod 8; offset = round(device - anchor -
// phase / 8), halves away from zero, saturated to i32. device is finite.
StampPlace stamp_place(float device, float anchor);

namespace detail {
// floor and round-half-away-from-zero for finite floats without libm calls;
// floats of magnitude 2^23 and above are whole numbers already.
inline float floor_f(float v) {
    if (!(v < 8388608.f && v > -8388608.f)) return v;
    const float t = static_cast<float>(static_cast<std::int32_t>(v));
    return t > v ? t - 1.f : t;
}
inline float round_f(float v) {
    if (!(v < 8388608.f && v > -8388608.f)) return v;
    float t = static_cast<float>(static_cast<std::int32_t>(v));
    const float d = v - t;  // exact
    if (d >= 0.5f) t += 1.f;
    else if (d <= -0.5f) t -= 1.f;
    return t;
}
}  // namespace detail

std::optional<StampTiles> build_stamp_tiles(const RasterPath& outline,
                                            const std::optional<core::Color>& fill,
                                            const std::optional<RasterStroke>& edge,
                                            const std::optional<core::Color>& edge_color,
                                            core::FillRule rule, bool per_point_colors,
                                            const Affine& transform);

// Composites one tile (tile_width pixels wide, tile.size() / 4 / tile_width
// rows) with its top-left corner at (x, y); parts outside the target are
// skipped. tint, when given, colours a white coverage tile.
void blit_tile(std::uint8_t* target, std::uint32_t target_width, std::uint32_t target_height,
               std::span<const std::uint8_t> tile, std::uint32_t tile_width, std::int32_t x,
               std::int32_t y, const ClipMask* clip, const std::optional<core::Color>& tint);

void render_markers(const Target& target, const core::MarkersNode& node, const Affine& transform,
                    const ClipMask* clip, const RenderCache* cache);

}  // namespace vexil::raster
