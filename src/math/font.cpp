/*
 * Wraps one font face for math layout. The constructor fetches a shared parsed face and caches its
 * units per em and whether its MATH table carries constants. Each query then reads the face
 * through HarfBuzz and converts font units to points by multiplying by size / units-per-em. A
 * MathFont without a face answers every query with a neutral value: nothing, 0, or the glyph id it
 * was given. Outlines go through one process-wide set of HarfBuzz draw callbacks, which forward
 * each segment to an Outliner; the Outliner flips the y axis and collects a scene path.
 */
#include "math/font.h"

#include <utility>
#include <vector>

#include "fonts/hb_handles.h"

namespace vexil::math {
namespace {

// The outline sink: maps font units (y up) to points around an origin in
// y-down coordinates, in double precision.
struct Outliner {
    // Collects the segments HarfBuzz emits; ox, oy and s are set before drawing starts and stay
    // fixed for the whole glyph.
    core::Path path;
    double ox = 0.0, oy = 0.0, s = 1.0;

    // x is scaled as is, but y is negated because font units grow upward while scene y grows
    // downward. Example: origin (10, 20), s = 0.01 and font point (100, 50) map to (11, 19.5).
    core::Point map(float x, float y) const { return {ox + x * s, oy - y * s}; }
    void move_to(float x, float y) { path.move_to(map(x, y)); }
    void line_to(float x, float y) { path.line_to(map(x, y)); }
    void quad_to(float cx, float cy, float x, float y) { path.quad_to(map(cx, cy), map(x, y)); }
    void curve_to(float c1x, float c1y, float c2x, float c2y, float x, float y) {
        path.curve_to(map(c1x, c1y), map(c2x, c2y), map(x, y));
    }
    void close() { path.close(); }
};

// Each callback receives the Outliner as its draw-data pointer, along with coordinates still in
// font units; the state and user-data arguments go unused.
void cb_move(hb_draw_funcs_t*, void* d, hb_draw_state_t*, float x, float y, void*) {
    static_cast<Outliner*>(d)->move_to(x, y);
}
void cb_line(hb_draw_funcs_t*, void* d, hb_draw_state_t*, float x, float y, void*) {
    static_cast<Outliner*>(d)->line_to(x, y);
}
void cb_quad(hb_draw_funcs_t*, void* d, hb_draw_state_t*, float cx, float cy, float x, float y,
             void*) {
    static_cast<Outliner*>(d)->quad_to(cx, cy, x, y);
}
void cb_cubic(hb_draw_funcs_t*, void* d, hb_draw_state_t*, float c1x, float c1y, float c2x,
              float c2y, float x, float y, void*) {
    static_cast<Outliner*>(d)->curve_to(c1x, c1y, c2x, c2y, x, y);
}
void cb_close(hb_draw_funcs_t*, void* d, hb_draw_state_t*, void*) {
    static_cast<Outliner*>(d)->close();
}

hb_draw_funcs_t* outliner_funcs() {
    // Built once, on the first call, as a function-local static, so every outline shares one funcs
    // object; it is made immutable before it is returned.
    static const fonts::HbDrawFuncs funcs = [] {
        hb_draw_funcs_t* f = hb_draw_funcs_create();
        hb_draw_funcs_set_move_to_func(f, cb_move, nullptr, nullptr);
        hb_draw_funcs_set_line_to_func(f, cb_line, nullptr, nullptr);
        hb_draw_funcs_set_quadratic_to_func(f, cb_quad, nullptr, nullptr);
        hb_draw_funcs_set_cubic_to_func(f, cb_cubic, nullptr, nullptr);
        hb_draw_funcs_set_close_path_func(f, cb_close, nullptr, nullptr);
        hb_draw_funcs_make_immutable(f);
        return fonts::HbDrawFuncs(f);
    }();
    return funcs.get();
}

// Whether the MATH table exists and names a MathConstants subtable (its
// offset is the second field of the table header).
bool read_has_constants(hb_face_t* face) {
    if (!hb_ot_math_has_data(face)) return false;
    fonts::HbBlob blob(hb_face_reference_table(face, HB_TAG('M', 'A', 'T', 'H')));
    unsigned len = 0;
    const char* data = hb_blob_get_data(blob.get(), &len);
    // Fewer than six bytes cannot hold the offset field, so such a table counts as having no
    // constants.
    if (!data || len < 6) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(data);
    // Reads bytes 4 and 5 as a big-endian 16-bit offset; zero means no subtable.
    return ((b[4] << 8) | b[5]) != 0;
}

}  // namespace

MathFont::MathFont(const core::FontData& font) : font_(font) {
    face_ = text::shared_face(font);
    if (!face_) return;
    // A face that reports no units per em falls back to 1000, so scale() never divides by zero.
    upem_ = face_->upem > 0 ? static_cast<float>(face_->upem) : 1000.f;
    has_constants_ = read_has_constants(face_->face.get());
}

std::optional<std::uint16_t> MathFont::glyph(char32_t c) const {
    if (!face_) return std::nullopt;
    std::uint32_t g = face_->cmap.lookup(c);
    // Ids above 0xffff are refused because every glyph id downstream of this class is 16-bit.
    if (g == 0 || g > 0xffff) return std::nullopt;
    return static_cast<std::uint16_t>(g);
}

float MathFont::advance(std::uint16_t gid, float size) const {
    if (!face_) return 0.f;
    return static_cast<float>(hb_font_get_glyph_h_advance(face_->font.get(), gid)) * scale(size);
}

std::optional<GlyphBox> MathFont::bounding_box(std::uint16_t gid, float size) const {
    if (!face_) return std::nullopt;
    hb_glyph_extents_t e{};
    if (!hb_font_get_glyph_extents(face_->font.get(), gid, &e)) return std::nullopt;
    if (e.width == 0 && e.height == 0) return std::nullopt;
    const float s = scale(size);
    const float x0 = static_cast<float>(e.x_bearing);
    const float y1 = static_cast<float>(e.y_bearing);
    const float x1 = x0 + static_cast<float>(e.width);
    // HarfBuzz extents are y-up, with y_bearing at the top and a negative height, so y_bearing +
    // height is the bottom. Example: y_bearing 700 and height -720 give y0 = -20 and y1 = 700
    // before scaling.
    const float y0 = y1 + static_cast<float>(e.height);
    return GlyphBox{x0 * s, y0 * s, x1 * s, y1 * s};
}

float MathFont::italic(std::uint16_t gid, float size) const {
    if (!face_) return 0.f;
    return static_cast<float>(hb_ot_math_get_glyph_italics_correction(face_->font.get(), gid)) *
           scale(size);
}

float MathFont::math_kern(std::uint16_t gid, KernCorner corner, float height, float size) const {
    if (!face_) return 0.f;
    const float s = scale(size);
    // HarfBuzz takes the correction height in font units and walks the
    // heights to the first that exceeds it.
    const float h = height / s;
    // Clamping to ±1e9 font units keeps the conversion to an integer position in range when the
    // requested height is huge.
    const float lim = 1e9f;
    const hb_position_t hu = static_cast<hb_position_t>(h > lim ? lim : h < -lim ? -lim : h);
    return static_cast<float>(hb_ot_math_get_glyph_kerning(
               face_->font.get(), gid, static_cast<hb_ot_math_kern_t>(corner), hu)) *
           s;
}

std::uint16_t MathFont::vertical_variant(std::uint16_t gid, float target, float size) const {
    if (!face_) return gid;
    hb_font_t* f = face_->font.get();
    // A first call that asks for zero entries returns only the total number of variants.
    const unsigned total = hb_ot_math_get_glyph_variants(f, gid, HB_DIRECTION_BTT, 0, nullptr, nullptr);
    if (total == 0) return gid;
    const float s = scale(size);
    hb_ot_math_glyph_variant_t buf[16];
    unsigned start = 0;
    std::uint16_t last = gid;
    // Variants are read in batches of 16 from `start`; if a read returns nothing, the loop stops
    // with the last variant seen.
    while (start < total) {
        unsigned count = 16;
        hb_ot_math_get_glyph_variants(f, gid, HB_DIRECTION_BTT, start, &count, buf);
        if (count == 0) break;
        for (unsigned i = 0; i < count; ++i) {
            last = static_cast<std::uint16_t>(buf[i].glyph);
            if (static_cast<float>(buf[i].advance) * s >= target) return last;
        }
        start += count;
    }
    return last;
}

int MathFont::raw_constant(hb_ot_math_constant_t c) const {
    if (!face_ || !has_constants_) return 0;
    return static_cast<int>(hb_ot_math_get_constant(face_->font.get(), c));
}

float MathFont::constant(hb_ot_math_constant_t c, float replacement, float size) const {
    // Without constants the replacement is a fraction of the em: 0.25 at size 10 gives 2.5 points.
    if (!has_constants_) return replacement * size;
    return static_cast<float>(raw_constant(c)) * scale(size);
}

core::Path MathFont::outline_to_path(std::uint16_t gid, double ox, double oy, float size) const {
    Outliner o;
    if (!face_) return o.path;
    o.ox = ox;
    o.oy = oy;
    // The scale is computed in double, so large origins keep their precision; upem_ is the value
    // cached by the constructor.
    o.s = static_cast<double>(size) / static_cast<double>(upem_);
    fonts::draw_glyph_outline(face_->font.get(), gid, outliner_funcs(), &o);
    return std::move(o.path);
}

}  // namespace vexil::math
