// Marker stamping: tiles per 1/8-pixel phase, composited with integer
// arithmetic at every marker position.
#include "raster/stamp.h"

#include "core/cancel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "raster/render.h"

namespace vexil::raster {

namespace {

// Converts with saturation: NaN gives 0, and values at or beyond the i32 range clamp to its
// limits, since converting an out-of-range float to an integer is undefined behaviour. The literal
// 2147483647.f is exactly 2^31 as a float, so every value that reaches the cast fits. Inside the
// range the cast truncates toward zero.
std::int32_t to_i32_sat(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.f) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

}  // namespace

namespace {

// One tile row segment [x0, x1) holding every pixel of nonzero alpha.
using RowSpan = std::pair<std::uint16_t, std::uint16_t>;

// The compositing rule of blit_tile for one pixel.
// solid: the tinted result of a fully covered pixel, stored as it is when
// it is opaque (the common interior pixel of a stamped marker).
template <bool Tinted>
inline void blit_pixel(std::uint8_t* t, const std::uint8_t* s, unsigned m, unsigned tr, unsigned tg,
                       unsigned tb, unsigned ta, const std::uint8_t* solid) {
    // Nothing is added when the source pixel or the clip mask has zero coverage. The untinted
    // branch copies a fully covered tile pixel as it is. The tinted branch treats the tile as
    // white coverage and rebuilds premultiplied colour from alpha times the tint.
    const unsigned sa = s[3];
    if (sa == 0 || m == 0) return;
    unsigned r, g, b, al;
    if constexpr (Tinted) {
        if (sa == 255 && m == 255 && solid) {
            std::memcpy(t, solid, 4);
            return;
        }
        unsigned alpha = sa * ta;
        // The product sa * ta lies in 0..65025; below 128 it rounds to alpha 0. Alpha 0 would
        // leave every target channel as it was, so returning early changes nothing. Example: sa =
        // 128, ta = 255 gives 32640, then (32640 + 127) / 255 = 128, and a red tint of 200 gives
        // (128 * 200 + 127) / 255 = 100.
        if (alpha < 128) return;
        alpha = (alpha + 127) / 255;
        r = (alpha * tr + 127) / 255;
        g = (alpha * tg + 127) / 255;
        b = (alpha * tb + 127) / 255;
        al = alpha;
    } else {
        if (sa == 255 && m == 255) {
            std::memcpy(t, s, 4);
            return;
        }
        r = s[0];
        g = s[1];
        b = s[2];
        al = sa;
    }
    // A partial mask scales all four premultiplied channels alike, so colour stays no greater than
    // alpha.
    if (m != 255) {
        r = (r * m + 127) / 255;
        g = (g * m + 127) / 255;
        b = (b * m + 127) / 255;
        al = (al * m + 127) / 255;
    }
    // Premultiplied source-over: the target is weighted by 255 - al and the source is added.
    // Clamping the colours to the new alpha keeps the premultiplied rule c <= a through rounding.
    // Example: half-covered blue (0, 0, 128, 128) over opaque red gives inv = 127, na = 128 + 127
    // = 255, red 127 and blue 128.
    const unsigned inv = 255 - al;
    const unsigned na = std::min(255u, al + (t[3] * inv + 127) / 255);
    t[0] = static_cast<std::uint8_t>(std::min(na, r + (t[0] * inv + 127) / 255));
    t[1] = static_cast<std::uint8_t>(std::min(na, g + (t[1] * inv + 127) / 255));
    t[2] = static_cast<std::uint8_t>(std::min(na, b + (t[2] * inv + 127) / 255));
    t[3] = static_cast<std::uint8_t>(na);
}

// blit_tile over the rows of the tile; spans, when given, bound each row's
// nonzero pixels so transparent corners are not visited.
template <bool Tinted>
void blit_rows(std::uint8_t* target, std::uint32_t target_width, std::uint32_t target_height,
               std::size_t target_stride, const std::uint8_t* tile, std::uint32_t tile_width, std::uint32_t tile_height,
               const RowSpan* spans, std::int32_t x, std::int32_t y, const ClipMask* clip,
               core::Color tint) {
    // Computes the tile rows and columns that land inside the target, in 64 bits so that x + width
    // cannot overflow. Example: x = -5, tile width 20, target width 100 gives columns [5, 20).
    const std::int64_t sx0 = std::max<std::int64_t>(0, -std::int64_t(x));
    const std::int64_t sy0 = std::max<std::int64_t>(0, -std::int64_t(y));
    const std::int64_t sx1 = std::min<std::int64_t>(tile_width, std::int64_t(target_width) - x);
    const std::int64_t sy1 = std::min<std::int64_t>(tile_height, std::int64_t(target_height) - y);
    if (sx0 >= sx1 || sy0 >= sy1) return;
    const unsigned tr = tint.r, tg = tint.g, tb = tint.b, ta = tint.a;
    // With an opaque tint a fully covered pixel becomes exactly the tint:
    // alpha (255 * 255 + 127) / 255 = 255 and each colour
    // (255 * c + 127) / 255 = c.
    const std::uint8_t solid_px[4] = {tint.r, tint.g, tint.b, 255};
    // The opaque shortcut is only valid when the tint alpha is 255; for any other tint every pixel
    // goes through the arithmetic.
    const std::uint8_t* solid = (Tinted && ta == 255) ? solid_px : nullptr;
    for (std::int64_t sy = sy0; sy < sy1; ++sy) {
        // Row spans are intersected with the visible columns; an all-transparent row has the span
        // {0, 0} and is skipped.
        std::int64_t a = sx0, b = sx1;
        if (spans) {
            a = std::max<std::int64_t>(a, spans[sy].first);
            b = std::min<std::int64_t>(b, spans[sy].second);
            if (a >= b) continue;
        }
        const std::int64_t ty = y + sy;
        // s starts at tile pixel (a, sy) and t at target pixel (x + a, y + sy); the clip mask is
        // read at the same target coordinates, using its own width as the row length.
        const std::uint8_t* s = tile + (std::size_t(sy) * tile_width + std::size_t(a)) * 4;
        std::uint8_t* t = target + std::size_t(ty) * target_stride + std::size_t(x + a) * 4;
        if (clip) {
            const std::uint8_t* mrow = clip->cover.data() + std::size_t(ty) * clip->width;
            for (std::int64_t sx = a; sx < b; ++sx, s += 4, t += 4)
                blit_pixel<Tinted>(t, s, mrow[x + sx], tr, tg, tb, ta, solid);
        } else {
            for (std::int64_t sx = a; sx < b; ++sx, s += 4, t += 4)
                blit_pixel<Tinted>(t, s, 255, tr, tg, tb, ta, solid);
        }
    }
}

// Dispatches on the optional tint to one of two template instantiations, so the tint test is made
// once per call rather than per pixel. The untinted call passes a default colour whose channels
// blit_pixel<false> never reads.
void blit_any(std::uint8_t* target, std::uint32_t target_width, std::uint32_t target_height,
              std::size_t target_stride, const std::uint8_t* tile, std::uint32_t tile_width, std::uint32_t tile_height,
              const RowSpan* spans, std::int32_t x, std::int32_t y, const ClipMask* clip,
              const std::optional<core::Color>& tint) {
    if (tint)
        blit_rows<true>(target, target_width, target_height, target_stride, tile, tile_width, tile_height, spans,
                        x, y, clip, *tint);
    else
        blit_rows<false>(target, target_width, target_height, target_stride, tile, tile_width, tile_height,
                         spans, x, y, clip, core::Color{});
}

// Per-row nonzero-alpha spans of one tile.
std::vector<RowSpan> row_spans(const std::vector<std::uint8_t>& tile, std::uint32_t w,
                               std::uint32_t h) {
    // Each row is trimmed from both ends to its first and last nonzero alpha. A fully transparent
    // row keeps {0, 0}, which blit_rows skips. The tiles built here are at most STAMP_MAX_TILE
    // wide, so the 16-bit casts hold.
    std::vector<RowSpan> out(h, RowSpan{0, 0});
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* row = tile.data() + std::size_t(y) * w * 4;
        std::uint32_t a = 0, b = w;
        while (a < w && row[a * 4 + 3] == 0) ++a;
        while (b > a && row[(b - 1) * 4 + 3] == 0) --b;
        if (a < b) out[y] = RowSpan{std::uint16_t(a), std::uint16_t(b)};
    }
    return out;
}

}  // namespace

StampPlace stamp_place(float device, float anchor) {
    const float frac = device - detail::floor_f(device);
    int phase = static_cast<int>(detail::round_f(frac * 8.f)) % 8;
    if (phase < 0) phase += 8;
    const float off = detail::round_f(device - anchor - static_cast<float>(phase) * 0.125f);
    return StampPlace{phase, to_i32_sat(off)};
}

std::optional<StampTiles> build_stamp_tiles(const RasterPath& outline,
                                            const std::optional<core::Color>& fill,
                                            const std::optional<RasterStroke>& edge,
                                            const std::optional<core::Color>& edge_color,
                                            core::FillRule rule, bool per_point_colors,
                                            const Affine& transform) {
    // Bounds use only the linear part, because each phase tile supplies its own translation. An
    // empty outline leaves the bounds infinite, and the finiteness test then rejects it.
    const Affine t = to_f32(transform);
    const float a = float(t[0]), b = float(t[1]), c = float(t[2]), d = float(t[3]);
    // Device-space bounds of the outline under the linear part.
    float left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
    for (std::size_t i = 0; i < outline.xy.size(); i += 2) {
        const float x = outline.xy[i], y = outline.xy[i + 1];
        const float dx = a * x + c * y, dy = b * x + d * y;
        left = std::min(left, dx);
        right = std::max(right, dx);
        top = std::min(top, dy);
        bottom = std::max(bottom, dy);
    }
    if (!std::isfinite(left) || !std::isfinite(right) || !std::isfinite(top) ||
        !std::isfinite(bottom))
        return std::nullopt;

    // The margin covers anti-aliasing, plus the part of an edge stroke that
    // lies outside the outline (half its device width, more at miter
    // joins), so that thick edges are not cut at the tile border.
    float margin = STAMP_MARGIN;
    if (edge && edge_color) {
        // stretch is the square root of the sum of the squared matrix entries, which is never
        // smaller than the largest factor by which the matrix lengthens a vector. Example:
        // identity, width 2 and a non-miter join give 0.5 * 2 * 1.414 * 1.5 = 2.12 extra pixels.
        const float stretch = std::sqrt(a * a + b * b + c * c + d * d);
        const float reach = edge->join == RasterJoin::Miter ? edge->miter_limit : 1.5f;
        const float extra = 0.5f * std::abs(edge->width) * stretch * reach;
        if (!std::isfinite(extra)) return std::nullopt;
        margin += extra;
    }
    // Example: bounds -3.2..3.2 with margin 1.5 give x0 = floor(-4.7) = -5 and x1 = 5, so the tile
    // is 10 wide with anchor_x = 5. Because x0 is a whole number, the anchor is one too, which
    // stamp_place relies on for its integer offsets.
    const float x0 = std::floor(left - margin), y0 = std::floor(top - margin);
    const float x1 = std::ceil(right + margin), y1 = std::ceil(bottom + margin);
    const std::int32_t tw = to_i32_sat(x1 - x0), th = to_i32_sat(y1 - y0);
    // An empty tile, or one larger than STAMP_MAX_TILE on either side, yields nullopt;
    // render_markers then draws marker by marker when it built the tiles itself.
    if (tw < 1 || tw > STAMP_MAX_TILE || th < 1 || th > STAMP_MAX_TILE) return std::nullopt;

    StampTiles out;
    out.tile_width = static_cast<std::uint32_t>(tw);
    out.tile_height = static_cast<std::uint32_t>(th);
    out.anchor_x = -x0;
    out.anchor_y = -y0;
    // With per-point colours the fill is drawn in opaque white, so the tile holds coverage that
    // blit_pixel later tints for each position. The edge then gets tiles of its own so that it
    // keeps edge_color and is not tinted.
    const std::optional<core::Color> paint =
        per_point_colors ? std::optional<core::Color>(core::Color{255, 255, 255, 255}) : fill;
    const bool has_edge = edge && edge_color;
    const std::size_t bytes = std::size_t(tw) * std::size_t(th) * 4;
    // Tiles are appended in the order phy * 8 + phx, the same index k that render_markers computes
    // from the two phases.
    out.fill_tiles.reserve(64);
    if (has_edge && per_point_colors) out.edge_tiles.reserve(64);
    for (int phy = 0; phy < 8; ++phy) {
        for (int phx = 0; phx < 8; ++phx) {
            std::vector<std::uint8_t> tile(bytes, 0);
            const Target target{tile.data(), out.tile_width, out.tile_height};
            // The phase (phx, phy) tile places the marker origin at (anchor_x + phx / 8, anchor_y
            // + phy / 8).
            const Affine m{t[0], t[1], t[2], t[3], double(phx * 0.125f - x0),
                           double(phy * 0.125f - y0)};
            // Without a paint the tile keeps only the edge, if there is one. Without a separate
            // edge, the stroke is drawn into the same tile over the fill.
            if (paint) fill_path(target, outline, m, rule, *paint, nullptr);
            if (has_edge) {
                if (per_point_colors) {
                    std::vector<std::uint8_t> edge_tile(bytes, 0);
                    const Target et{edge_tile.data(), out.tile_width, out.tile_height};
                    stroke_path(et, outline, m, *edge, *edge_color, nullptr);
                    out.edge_spans.push_back(row_spans(edge_tile, out.tile_width, out.tile_height));
                    out.edge_tiles.push_back(std::move(edge_tile));
                } else {
                    stroke_path(target, outline, m, *edge, *edge_color, nullptr);
                }
            }
            // Spans are pushed for every phase, even for an empty tile, so fill_spans stays
            // parallel to fill_tiles.
            out.fill_spans.push_back(row_spans(tile, out.tile_width, out.tile_height));
            out.fill_tiles.push_back(std::move(tile));
        }
    }
    return out;
}

// A zero width returns before the division that derives the height. No spans are passed, so every
// column of each visible row is visited. The target is taken as tightly packed, with a stride of
// width * 4.
void blit_tile(std::uint8_t* target, std::uint32_t target_width, std::uint32_t target_height,
               std::span<const std::uint8_t> tile, std::uint32_t tile_width, std::int32_t x,
               std::int32_t y, const ClipMask* clip, const std::optional<core::Color>& tint) {
    if (tile_width == 0) return;
    const auto tile_height = static_cast<std::uint32_t>(tile.size() / 4 / tile_width);
    blit_any(target, target_width, target_height, std::size_t(target_width) * 4, tile.data(), tile_width, tile_height, nullptr, x,
             y, clip, tint);
}

void render_markers(const Target& target, const core::MarkersNode& node, const Affine& transform,
                    const ClipMask* clip, const RenderCache* cache) {
    // When the marker cannot be converted to a raster path, nothing is drawn.
    const auto outline = to_raster_path(node.marker);
    if (!outline) return;
    const bool per_point = node.colors.has_value();
    std::optional<RasterStroke> edge;
    std::optional<core::Color> edge_color;
    if (node.stroke) {
        edge = to_raster_stroke(*node.stroke);
        edge_color = node.stroke->color;
    }
    // A position past the end of the colour list, or any position when there are no colours, falls
    // back to node.fill, which may be empty.
    auto color_of = [&](std::size_t i) -> std::optional<core::Color> {
        if (per_point && i < node.colors->size()) return (*node.colors)[i];
        return node.fill;
    };

    // Only nodes with at least STAMP_MIN_POSITIONS positions are stamped. Without a cache the
    // tiles are built for this call alone. With a cache they are only looked up, and a node that
    // is missing from it is drawn marker by marker.
    std::optional<StampTiles> own;
    const StampTiles* stamps = nullptr;
    if (node.positions.size() >= STAMP_MIN_POSITIONS) {
        if (!cache) {
            own = build_stamp_tiles(*outline, node.fill, edge, edge_color, node.fill_rule,
                                    per_point, transform);
            if (own) stamps = &*own;
        } else if (!cache->stamps.empty()) {
            auto it = cache->stamps.find(&node);
            if (it != cache->stamps.end()) stamps = &it->second;
        }
    }

    const Affine t = to_f32(transform);
    if (stamps) {
        const std::uint32_t tw = stamps->tile_width, th = stamps->tile_height;
        const float ax = stamps->anchor_x, ay = stamps->anchor_y;
        const double ta = transform[0], tb = transform[1], tc = transform[2], td = transform[3],
                     te = transform[4], tf = transform[5];
        std::uint8_t* const pixels = target.pixels;
        const std::uint32_t W = target.width, H = target.height;
        // Tile tops outside [row_floor, row_limit] cannot reach the target
        // (one pixel of slack for the rounding of the offset).
        const float row_limit = float(H) + 1.f, row_floor = -float(th) - 1.f;
        const float col_limit = float(W) + 1.f, col_floor = -float(tw) - 1.f;
        const core::Point* pos = node.positions.data();
        const bool edges = !stamps->edge_tiles.empty();
        // In a banded render, visit only the positions sorted into this band.
        const std::uint32_t* subset = nullptr;
        std::size_t n = node.positions.size();
        // In a banded render, offsets[band] .. offsets[band + 1] selects this band's entries in
        // index. When the node or the band is not found, all positions are visited.
        if (cache && target.band != NO_BAND) {
            auto it = cache->band_positions.find(&node);
            if (it != cache->band_positions.end() && target.band + 1 < it->second.offsets.size()) {
                const BandPositions& bp = it->second;
                subset = bp.index.data() + bp.offsets[target.band];
                n = bp.offsets[target.band + 1] - bp.offsets[target.band];
            }
        }
        for (std::size_t j = 0; j < n; ++j) {
            core::checkpoint();
            const std::size_t i = subset ? subset[j] : j;
            // Rows first: in a band most markers lie in other rows.
            const float py = static_cast<float>(tb * pos[i].x + td * pos[i].y + tf);
            const float top = py - ay;
            if (!(top <= row_limit && top >= row_floor)) continue;  // NaN included
            const float px = static_cast<float>(ta * pos[i].x + tc * pos[i].y + te);
            const float left = px - ax;
            if (!(left <= col_limit && left >= col_floor)) continue;
            const StampPlace sx = stamp_place(px, ax);
            const StampPlace sy = stamp_place(py, ay);
            const std::size_t k = std::size_t(sy.phase) * 8 + std::size_t(sx.phase);
            // With per-point colours, a position for which color_of yields nothing is skipped
            // entirely, including its edge.
            std::optional<core::Color> tint;
            if (per_point) {
                tint = color_of(i);
                if (!tint) continue;
            }
            // The fill tile is drawn first and the separate edge tile over it. The edge is never
            // tinted.
            blit_any(pixels, W, H, target.row_bytes(), stamps->fill_tiles[k].data(), tw, th,
                     stamps->fill_spans[k].data(), sx.offset, sy.offset, clip, tint);
            if (edges)
                blit_any(pixels, W, H, target.row_bytes(), stamps->edge_tiles[k].data(), tw, th,
                         stamps->edge_spans[k].data(), sx.offset, sy.offset, clip, std::nullopt);
        }
        return;
    }

    // Marker by marker.
    for (std::size_t i = 0; i < node.positions.size(); ++i) {
        // The fallback path runs once per position, giving the marker the linear part of the
        // transform translated to the device point. Non-finite points are skipped, and the stroke
        // is drawn whenever the node has one.
        core::checkpoint();
        const core::Point p = node.positions[i];
        const float px = static_cast<float>(transform[0] * p.x + transform[2] * p.y + transform[4]);
        const float py = static_cast<float>(transform[1] * p.x + transform[3] * p.y + transform[5]);
        if (!std::isfinite(px) || !std::isfinite(py)) continue;
        const Affine m{t[0], t[1], t[2], t[3], double(px), double(py)};
        if (auto c = color_of(i)) fill_path(target, *outline, m, node.fill_rule, *c, clip);
        if (edge) stroke_path(target, *outline, m, *edge, *edge_color, clip);
    }
}

}  // namespace vexil::raster
