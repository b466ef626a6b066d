// libFuzzer target for math labels: cutting, parsing and layout on the
// embedded fonts. The first byte picks the font set, the label style flags
// and the size; the rest is the label. A finished layout must have finite,
// non-negative extents.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fonts/embedded.h"
#include "math/layout.h"

using namespace vexil;
using fonts::EmbeddedFace;

namespace {

math::LabelFonts font_set(bool stix, bool bold, bool italic) {
    math::LabelFonts s;
    s.regular = fonts::embedded_font(EmbeddedFace::LiberationSansRegular);
    s.bold_face = fonts::embedded_font(EmbeddedFace::LiberationSansBold);
    s.italic_face = fonts::embedded_font(EmbeddedFace::LiberationSansItalic);
    s.bold_italic = fonts::embedded_font(EmbeddedFace::LiberationSansBoldItalic);
    s.math = fonts::embedded_font(stix ? EmbeddedFace::StixTwoMath : EmbeddedFace::FiraMath);
    s.symbols = fonts::embedded_font(EmbeddedFace::DejaVuSansSubset);
    if (!stix) s.secondary = fonts::embedded_font(EmbeddedFace::StixTwoMath);
    s.fallbacks = {s.math, *s.symbols};
    s.stix = stix;
    s.bold = bold;
    s.italic = italic;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no mode byte to read, so it is skipped.
    if (size == 0) return 0;
    // Built once and reused across runs. Index bits are stix (4), bold (2) and italic (1),
    // matching the font_set arguments: index 5 is STIX with italic.
    static const math::MathFaces faces[8] = {
        math::MathFaces(font_set(false, false, false)), math::MathFaces(font_set(false, false, true)),
        math::MathFaces(font_set(false, true, false)),  math::MathFaces(font_set(false, true, true)),
        math::MathFaces(font_set(true, false, false)),  math::MathFaces(font_set(true, false, true)),
        math::MathFaces(font_set(true, true, false)),   math::MathFaces(font_set(true, true, true)),
    };
    static constexpr float SIZES[] = {10.f, 3.f, 0.5f, 72.f};
    const std::uint8_t mode = data[0];
    const math::MathFaces& f = faces[mode & 7];
    // Bits 3 and 4 of the mode byte pick the size. For example, mode 0x1D gives 0x1D & 7 = 5 for
    // the font set and (0x1D >> 3) & 3 = 3, which is 72 pt.
    const float pt = SIZES[(mode >> 3) & 3];
    // When size is 1 the label is empty, so empty text is fuzzed too.
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    math::Layout l = math::build_layout(f, text, pt);
    // Writing the checks as !(x >= 0.f) makes NaN ascent or descent fail as well.
    if (!std::isfinite(l.width) || !(l.ascent >= 0.f) || !(l.descent >= 0.f) ||
        !std::isfinite(l.ascent) || !std::isfinite(l.descent))
        __builtin_trap();
    // Each math segment is laid out again directly through Engine. Its result is not checked, so
    // only crashes or sanitizer reports count here.
    for (const math::Segment& s : math::split_segments(text)) {
        if (!s.is_math) continue;
        math::Engine e(f, s.text);
        e.layout(pt);
    }
    return 0;
}
