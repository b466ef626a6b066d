// Contour lines by marching squares and filled-contour band images over a
// regular grid of values, both in grid-index coordinates.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/scene.h"
#include "numeric/memory_guard.h"

namespace vexil::numeric {

// One segment traced in one cell: end points a and b and the identifiers of
// the cell sides they lie on. The horizontal side from (x, y) to (x + 1, y)
// is 2 (y w + x); the vertical side from (x, y) to (x, y + 1) is
// 2 (y w + x) + 1, so two cells sharing a side see the same identifier.
struct IsoSeg {
    core::Point a;
    core::Point b;
    std::uint64_t side_a = 0;
    std::uint64_t side_b = 0;
};

struct ContourLine {
    std::uint32_t level = 0;  // position of the level in the levels list
    bool closed = false;      // a closed line does not repeat its first point
    std::vector<core::Point> points;
};

// Checks that `count` values hold a w x h grid; `name` prefixes the message.
std::expected<void, Failure> check_grid(std::string_view name, std::uint64_t w, std::uint64_t h,
                                        std::size_t count);

// The segments of one level over the whole grid, cell by cell, row by row.
// Cells with a non-finite corner give none; saddles follow the cell mean.
std::vector<IsoSeg> march_squares(std::span<const double> values, std::uint64_t w,
                                  std::uint64_t h, double level);

// Joins segments into polylines through the sides they share: open lines
// (starting at a side touched once) first, then closed rings.
std::vector<ContourLine> stitch_segments(std::span<const IsoSeg> segs, std::uint32_t level);

// Iso-lines of every level, level by level. Fails on a bad grid shape, or
// as soon as the traced segments, the points they become and what each
// point costs the caller once converted (`delivered_per_point` bytes) would
// pass the memory limit: the tracing stops there, so no call works long
// towards a result it could not deliver.
std::expected<std::vector<ContourLine>, Failure> contour_lines(std::span<const double> values,
                                                               std::uint64_t w, std::uint64_t h,
                                                               std::span<const double> levels,
                                                               double delivered_per_point = 0.0);

struct BandImage {
    std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes per pixel
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// Filled bands between consecutive edges, painted from band_lut (4 bytes per
// band) over a bilinear interpolation upsampled by `upsample`; the top
// output row shows grid row h - 1. Pixels outside the edges (with a small
// tolerance) or next to a non-finite value stay transparent.
// The memory guard counts `delivered_per_pixel` bytes per pixel besides
// the native image (a caller's copy of the pixels).
std::expected<BandImage, Failure> contourf_image(std::span<const double> values, std::uint64_t w,
                                                 std::uint64_t h, std::span<const double> edges,
                                                 std::span<const std::uint8_t> band_lut,
                                                 std::uint64_t upsample,
                                                 double delivered_per_pixel = 0.0);

}  // namespace vexil::numeric
