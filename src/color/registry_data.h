// Constant colour data of the registry (generated into registry_data.cpp by
// tools/gen_colormaps.py). Tables are stored back to back, 256 R, G, B
// triples each; names refer to a table by index so aliases share one table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexil::color {

enum class Category : std::uint8_t { PerceptuallyUniform, Sequential, Diverging, Cyclic, Miscellaneous };

namespace data {

struct ColormapName {
    const char* name;
    Category category;
    std::uint16_t table;  // index into COLORMAP_TABLES, in units of 768 bytes
};

struct PaletteName {
    const char* name;
    std::uint32_t offset;  // first colour, in units of 3 bytes
    std::uint32_t size;
};

inline constexpr std::size_t COLORMAP_COUNT = 127;
inline constexpr std::size_t TABLE_COUNT = 122;
inline constexpr std::size_t PALETTE_COUNT = 25;

extern const std::uint8_t COLORMAP_TABLES[TABLE_COUNT * 768];
extern const ColormapName COLORMAP_NAMES[COLORMAP_COUNT];
extern const std::uint8_t PALETTE_COLORS[];
extern const PaletteName PALETTES[PALETTE_COUNT];

}  // namespace data
}  // namespace vexil::color
