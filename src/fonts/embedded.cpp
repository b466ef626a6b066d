/*
 * Exposes the font files linked into the program as raw bytes and as shared font data. Each face
 * is a pair of start and end symbols; extents() gathers them into a table indexed by the
 * EmbeddedFace value. embedded_bytes() returns a view of those bytes, and embedded_font() copies
 * them once into a shared buffer that every caller reuses. The FONT() accessors hold one such font
 * each.
 */
#include "fonts/embedded.h"

#include <array>
#include <memory>
#include <mutex>

// Declares the start and end symbols of one embedded face; the face's size is the distance between
// them.
#define VEXIL_EMBEDDED_SYMBOLS(sym)                  \
    extern const std::uint8_t sym##_start[];         \
    extern const std::uint8_t sym##_end[];

extern "C" {
VEXIL_EMBEDDED_SYMBOLS(vexil_font_liberation_sans_regular)
VEXIL_EMBEDDED_SYMBOLS(vexil_font_liberation_sans_bold)
VEXIL_EMBEDDED_SYMBOLS(vexil_font_liberation_sans_italic)
VEXIL_EMBEDDED_SYMBOLS(vexil_font_liberation_sans_bold_italic)
VEXIL_EMBEDDED_SYMBOLS(vexil_font_fira_math)
VEXIL_EMBEDDED_SYMBOLS(vexil_font_stix_two_math)
VEXIL_EMBEDDED_SYMBOLS(vexil_font_dejavu_sans_subset)
}

namespace vexil::fonts {
namespace {

struct Extent {
    const std::uint8_t* start;
    const std::uint8_t* end;
};

#define VEXIL_EXTENT(sym) Extent{sym##_start, sym##_end}

const std::array<Extent, EMBEDDED_FACE_COUNT>& extents() {
    // Indexed by the EmbeddedFace value cast to an index, so the entries must stay in the enum's
    // order.
    static const std::array<Extent, EMBEDDED_FACE_COUNT> table{
        VEXIL_EXTENT(vexil_font_liberation_sans_regular),
        VEXIL_EXTENT(vexil_font_liberation_sans_bold),
        VEXIL_EXTENT(vexil_font_liberation_sans_italic),
        VEXIL_EXTENT(vexil_font_liberation_sans_bold_italic),
        VEXIL_EXTENT(vexil_font_fira_math),
        VEXIL_EXTENT(vexil_font_stix_two_math),
        VEXIL_EXTENT(vexil_font_dejavu_sans_subset),
    };
    return table;
}

}  // namespace

// The span points straight at the linked bytes; nothing is copied.
std::span<const std::uint8_t> embedded_bytes(EmbeddedFace face) {
    const Extent& e = extents()[static_cast<std::size_t>(face)];
    return {e.start, static_cast<std::size_t>(e.end - e.start)};
}

core::FontData embedded_font(EmbeddedFace face) {
    // One shared copy per face, made on first use; every caller shares it,
    // so the buffer address identifies the face for the caches.
    static std::array<std::once_flag, EMBEDDED_FACE_COUNT> once;
    static std::array<core::SharedBytes, EMBEDDED_FACE_COUNT> copies;
    const auto i = static_cast<std::size_t>(face);
    // call_once lets concurrent first callers make exactly one copy; later calls return the same
    // shared buffer.
    std::call_once(once[i], [&] {
        auto bytes = embedded_bytes(face);
        copies[i] = std::make_shared<const core::Bytes>(bytes.begin(), bytes.end());
    });
    return core::FontData{copies[i], 0};
}

// Both flags together pick bold italic; with neither flag set, the regular face is returned.
EmbeddedFace liberation_face(bool bold, bool italic) {
    if (bold && italic) return EmbeddedFace::LiberationSansBoldItalic;
    if (bold) return EmbeddedFace::LiberationSansBold;
    if (italic) return EmbeddedFace::LiberationSansItalic;
    return EmbeddedFace::LiberationSansRegular;
}

namespace fira_math_font {
const core::FontData& FONT() {
    // Initialised on first call, so it shares the buffer that embedded_font() made for this face.
    static const core::FontData font = embedded_font(EmbeddedFace::FiraMath);
    return font;
}
}  // namespace fira_math_font
namespace stix_math_font {
const core::FontData& FONT() {
    static const core::FontData font = embedded_font(EmbeddedFace::StixTwoMath);
    return font;
}
}  // namespace stix_math_font
namespace math_symbol_font {
const core::FontData& FONT() {
    static const core::FontData font = embedded_font(EmbeddedFace::DejaVuSansSubset);
    return font;
}
}  // namespace math_symbol_font

}  // namespace vexil::fonts
