// The Unicode character map of a face, read from its 'cmap' table with our
// own subtable order: platform 0 (any encoding), then platform 3 encoding 1,
// then platform 3 encoding 10 when its subtable has format 12 or 13, each in
// table order; the first subtable that yields a nonzero glyph id decides.
// Every read is bounds-checked, so a malformed table never reads outside
// itself.
#pragma once

#include <cstdint>
#include <vector>

#include "fonts/hb_handles.h"

namespace vexil::text {

class CharMap {
public:
    CharMap() = default;
    explicit CharMap(hb_face_t* face);

    // The glyph id for cp, or 0 when no eligible subtable maps it.
    std::uint32_t lookup(char32_t cp) const;
    bool maps(char32_t cp) const { return lookup(cp) != 0; }

private:
    struct Subtable {
        std::uint16_t format = 0;
        const std::uint8_t* data = nullptr;  // inside the table blob
        std::size_t length = 0;
    };
    std::uint32_t lookup_in(const Subtable& s, char32_t cp) const;

    fonts::HbBlob blob_;
    std::vector<Subtable> subtables_;
};

}  // namespace vexil::text
