// The built-in colormaps (127 names over 122 tables of 256 RGB entries) and
// the 25 categorical palettes. The data is immutable and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "color/colorspace.h"
#include "color/registry_data.h"

namespace vexil::color {

using Table = std::vector<Rgb8>;

// The category's name as used by list_colormaps.
const char* category_name(Category c);

// All names in registry order (byte order), or only those of one category;
// an unknown category gives an empty list.
std::vector<std::string> list_colormaps(const std::optional<std::string>& category = std::nullopt);

// The named table (exact match), or the reversed table of `base` for a name
// "base_r"; nullopt when neither is registered.
std::optional<Table> colormap_table(std::string_view name);

std::vector<std::string> list_palettes();
// Exact match only: palettes have no reversed forms.
std::optional<Table> categorical_palette(std::string_view name);

}  // namespace vexil::color
