// Glyph outlines through HarfBuzz's draw callbacks.
#include "raster/glyph_outline.h"

#include <hb.h>

#include <map>
#include <mutex>
#include <utility>

#include "core/error.h"
#include "fonts/hb_handles.h"

namespace vexil::raster {

// Holds a parsed face whose hb_font is scaled to upem, so HarfBuzz reports outlines in font units.
// The bytes member keeps the buffer alive because the blob in load reads it in place without
// copying.
class OutlineFont {
public:
    core::SharedBytes bytes;  // keeps the buffer HarfBuzz reads alive
    fonts::HbFont font;
    float upem = 1000.f;
};

namespace {

// Passed to HarfBuzz as draw data for one draw call. k is size / upem: at 12 pt in a 2048-unit
// face, k is about 0.00586, so x = 1024 becomes 6.
struct PenCall {
    GlyphPen* pen;
    float k;  // font units to points
};

// Every callback only scales by k and forwards to the pen, which applies the origin and the y
// flip.
void cb_move(hb_draw_funcs_t*, void* d, hb_draw_state_t*, float x, float y, void*) {
    auto* c = static_cast<PenCall*>(d);
    c->pen->move_to(x * c->k, y * c->k);
}
void cb_line(hb_draw_funcs_t*, void* d, hb_draw_state_t*, float x, float y, void*) {
    auto* c = static_cast<PenCall*>(d);
    c->pen->line_to(x * c->k, y * c->k);
}
void cb_quad(hb_draw_funcs_t*, void* d, hb_draw_state_t*, float cx, float cy, float x, float y,
             void*) {
    auto* c = static_cast<PenCall*>(d);
    c->pen->quad_to(cx * c->k, cy * c->k, x * c->k, y * c->k);
}
void cb_cubic(hb_draw_funcs_t*, void* d, hb_draw_state_t*, float c1x, float c1y, float c2x,
              float c2y, float x, float y, void*) {
    auto* c = static_cast<PenCall*>(d);
    c->pen->curve_to(c1x * c->k, c1y * c->k, c2x * c->k, c2y * c->k, x * c->k, y * c->k);
}
void cb_close(hb_draw_funcs_t*, void* d, hb_draw_state_t*, void*) {
    static_cast<PenCall*>(d)->pen->close();
}

// Built once under thread-safe static initialisation and made immutable, so all threads share one
// set. No user data is bound here because each draw passes its own PenCall.
hb_draw_funcs_t* pen_funcs() {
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

// Opened faces keyed by (byte buffer identity, face index). Fonts come from
// the process-wide registry, so the set is small; it is emptied when it
// grows past a bound so that fonts no longer used elsewhere can be freed.
struct FontCache {
    std::mutex mu;
    std::map<std::pair<const void*, std::uint32_t>, std::shared_ptr<const OutlineFont>> fonts;
};
FontCache& font_cache() {
    static FontCache c;
    return c;
}
constexpr std::size_t FONT_CACHE_LIMIT = 64;

// Throws on null or empty bytes, or when the face has no glyphs. The local blob and face handles
// are released at scope end, while the hb_font keeps its own reference to the face.
std::shared_ptr<const OutlineFont> load(const core::FontData& fd) {
    if (!fd.bytes || fd.bytes->empty()) throw core::InternalFailure("invalid font data");
    fonts::HbBlob blob(
        hb_blob_create(reinterpret_cast<const char*>(fd.bytes->data()),
                       static_cast<unsigned>(fd.bytes->size()), HB_MEMORY_MODE_READONLY, nullptr,
                       nullptr));
    fonts::HbFace face(hb_face_create(blob.get(), fd.index));
    if (hb_face_get_glyph_count(face.get()) == 0) throw core::InternalFailure("invalid font data");
    auto out = std::make_shared<OutlineFont>();
    out->bytes = fd.bytes;
    // A face that reports 0 units per em falls back to 1000, which keeps k finite.
    const unsigned upem = hb_face_get_upem(face.get());
    out->upem = static_cast<float>(upem ? upem : 1000);
    out->font.reset(hb_font_create(face.get()));
    // Outlines in font units; callers scale to the run size.
    hb_font_set_scale(out->font.get(), static_cast<int>(out->upem), static_cast<int>(out->upem));
    hb_font_make_immutable(out->font.get());
    return out;
}

}  // namespace

// The lock is released during load, so two threads may parse the same key. emplace keeps whichever
// entry landed first and returns it. Clearing at the limit only drops the cache's references;
// fonts still held by callers stay valid.
std::shared_ptr<const OutlineFont> open_outline_font(const core::FontData& font) {
    const auto key = std::make_pair(static_cast<const void*>(font.bytes.get()), font.index);
    FontCache& c = font_cache();
    {
        std::lock_guard<std::mutex> lock(c.mu);
        auto it = c.fonts.find(key);
        if (it != c.fonts.end()) return it->second;
    }
    auto loaded = load(font);
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.fonts.size() >= FONT_CACHE_LIMIT) c.fonts.clear();
    return c.fonts.emplace(key, std::move(loaded)).first->second;
}

void draw_glyph(const OutlineFont& font, std::uint16_t gid, float size, GlyphPen& pen) {
    // call lives on the stack; this is enough because HarfBuzz invokes the callbacks before the
    // draw returns.
    PenCall call{&pen, size / font.upem};
    fonts::draw_glyph_outline(font.font.get(), gid, pen_funcs(), &call);
}

}  // namespace vexil::raster
