// Colormap tables built from colour stops, RGBA lookup tables, and mapping
// value arrays through a lookup table.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "color/colorspace.h"

namespace vexil::color {

struct Stop {
    double position;
    Rgb8 color;
};

// The space stops are mixed in: "lab", "linear", "srgb"; anything else Oklab.
enum class MixSpace : std::uint8_t { Oklab, Lab, Linear, Srgb };
MixSpace parse_mix_space(const std::string& name);

// A 256-entry table interpolated between the stops (sorted by position in
// IEEE total order, stable) in the given space. Throws core::InternalFailure
// when there are no stops.
std::vector<Rgb8> colormap_table_from_stops(const std::vector<Stop>& stops, MixSpace space);

// The 1024-byte R, G, B, A lookup table of a 256-entry table with one alpha
// for every entry.
std::expected<std::vector<std::uint8_t>, std::string> colormap_rgba_lut(const std::vector<Rgb8>& table,
                                                                         double alpha);

inline constexpr std::size_t LUT_BYTES = 1024;

using Rgba8 = std::array<std::uint8_t, 4>;

// Maps each value through the norm (a scale name) and [vmin, vmax] to its
// LUT entry; non-finite scaled values give (0, 0, 0, 0). Fails when the LUT
// holds fewer than 256 entries.
std::expected<std::vector<Rgba8>, std::string> map_colors(const std::vector<double>& values,
                                                          const std::vector<std::uint8_t>& lut,
                                                          double vmin, double vmax,
                                                          const std::string& norm);

}  // namespace vexil::color
