/*
 * Copies built-in colormaps and categorical palettes out of the constant registry arrays as Table
 * values. A name is found by a linear scan of COLORMAP_NAMES or PALETTES. The entry's table index
 * or colour offset then selects bytes of a packed R, G, B array, which are expanded into Rgb8
 * entries. Reversed colormaps are built on request from their base table.
 */
#include "color/registry.h"

namespace vexil::color {

namespace {

// Returns the first entry with exactly that name, or nullptr.
const data::ColormapName* find_colormap(std::string_view name) {
    for (const auto& entry : data::COLORMAP_NAMES)
        if (name == entry.name) return &entry;
    return nullptr;
}

Table table_at(std::size_t index) {
    Table t(256);
    // Each table is 256 entries of 3 bytes, so table k starts at byte 768 * k.
    const std::uint8_t* p = data::COLORMAP_TABLES + index * 768;
    for (std::size_t i = 0; i < 256; ++i) t[i] = {p[3 * i], p[3 * i + 1], p[3 * i + 2]};
    return t;
}

}  // namespace

const char* category_name(Category c) {
    switch (c) {
        case Category::PerceptuallyUniform: return "perceptually_uniform";
        case Category::Sequential: return "sequential";
        case Category::Diverging: return "diverging";
        case Category::Cyclic: return "cyclic";
        case Category::Miscellaneous: return "miscellaneous";
    }
    return "";
}

std::vector<std::string> list_colormaps(const std::optional<std::string>& category) {
    std::vector<std::string> out;
    for (const auto& entry : data::COLORMAP_NAMES)
        if (!category || *category == category_name(entry.category)) out.emplace_back(entry.name);
    return out;
}

std::optional<Table> colormap_table(std::string_view name) {
    if (const auto* entry = find_colormap(name)) return table_at(entry->table);
    // An exact match was tried first, so a registered name ending in "_r" is never reversed. The
    // size check keeps "_r" alone from searching for an empty base name.
    if (name.size() > 2 && name.ends_with("_r")) {
        if (const auto* entry = find_colormap(name.substr(0, name.size() - 2))) {
            Table t = table_at(entry->table);
            return Table(t.rbegin(), t.rend());
        }
    }
    return std::nullopt;
}

std::vector<std::string> list_palettes() {
    std::vector<std::string> out;
    for (const auto& p : data::PALETTES) out.emplace_back(p.name);
    return out;
}

std::optional<Table> categorical_palette(std::string_view name) {
    for (const auto& p : data::PALETTES) {
        if (name != p.name) continue;
        Table t(p.size);
        const std::uint8_t* c = data::PALETTE_COLORS + std::size_t(p.offset) * 3;
        for (std::size_t i = 0; i < p.size; ++i) t[i] = {c[3 * i], c[3 * i + 1], c[3 * i + 2]};
        return t;
    }
    return std::nullopt;
}

}  // namespace vexil::color
