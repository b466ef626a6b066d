// Owning handles for HarfBuzz objects: each releases its object with the
// matching destroy call.
#pragma once

#include <hb.h>

#include <memory>

namespace vexil::fonts {

struct HbBlobDestroy {
    void operator()(hb_blob_t* b) const { hb_blob_destroy(b); }
};
struct HbFaceDestroy {
    void operator()(hb_face_t* f) const { hb_face_destroy(f); }
};
struct HbFontDestroy {
    void operator()(hb_font_t* f) const { hb_font_destroy(f); }
};
struct HbBufferDestroy {
    void operator()(hb_buffer_t* b) const { hb_buffer_destroy(b); }
};
struct HbDrawFuncsDestroy {
    void operator()(hb_draw_funcs_t* f) const { hb_draw_funcs_destroy(f); }
};

using HbBlob = std::unique_ptr<hb_blob_t, HbBlobDestroy>;
using HbFace = std::unique_ptr<hb_face_t, HbFaceDestroy>;
using HbFont = std::unique_ptr<hb_font_t, HbFontDestroy>;
using HbBuffer = std::unique_ptr<hb_buffer_t, HbBufferDestroy>;
using HbDrawFuncs = std::unique_ptr<hb_draw_funcs_t, HbDrawFuncsDestroy>;

// A read-only blob over bytes the caller keeps alive for the blob's life.
inline HbBlob borrow_blob(const unsigned char* data, std::size_t size) {
    return HbBlob(hb_blob_create(reinterpret_cast<const char*>(data),
                                 static_cast<unsigned>(size), HB_MEMORY_MODE_READONLY, nullptr,
                                 nullptr));
}

// Draws one glyph's outline through funcs. HarfBuzz 7 renamed the call; every
// outline reader goes through here.
inline void draw_glyph_outline(hb_font_t* font, hb_codepoint_t gid, hb_draw_funcs_t* funcs,
                               void* data) {
#if HB_VERSION_ATLEAST(7, 0, 0)
    hb_font_draw_glyph(font, gid, funcs, data);
#else
    hb_font_get_glyph_shape(font, gid, funcs, data);
#endif
}

}  // namespace vexil::fonts
