// PNG export and animated export.
#include <cmath>
#include <expected>
#include <string>

#include "python/interrupt.h"
#include "python/registry.h"
#include "python/scene_object.h"
#include "raster/png_encode.h"
#include "raster/render.h"

namespace vexil::py {
namespace {

// Renders at dpi / 72 pixels per point and encodes the frame as PNG bytes.
std::expected<raster::ByteVec, std::string> export_png(const core::Scene& scene, double dpi,
                                                       bool transparent) {
    // A non-finite, zero or negative dpi falls back to 72, a scale of 1 pixel per point; dpi = 200
    // gives 200 / 72, about 2.78 pixels per point.
    if (!std::isfinite(dpi) || !(dpi > 0.0)) dpi = 72.0;
    auto pm = raster::render_pixmap(scene, dpi / 72.0, transparent);
    // A rendering failure's message is passed through unchanged.
    if (!pm) return std::unexpected(pm.error());
    const std::uint32_t ppm = raster::png_ppm(dpi);
    // The opaque background leaves every pixel at alpha 255, where
    // premultiplied and straight alpha agree.
    if (transparent) raster::unpremultiply(pm->data.data(), pm->data.size() / 4);
    // Pixels are four bytes each, so data.size() / 4 is the pixel count; the same buffer is then
    // encoded together with the value from png_ppm.
    return raster::encode_png(pm->data.data(), pm->data.size(), pm->width, pm->height, ppm);
}

PyObject* scene_to_png(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"Scene.to_png", {"dpi", "transparent"}, 0};
        Args a(sig, args, nargs, kw);
        // Both arguments are optional; an unusable dpi is not rejected here but replaced inside
        // export_png.
        const double dpi = a.get_or<double>(0, 200.0);
        const bool transparent = a.get_or<bool>(1, false);
        SharedBorrow b(self);
        const core::Scene& scene = b.scene();
        // Rendering and encoding run inside interruptible, and any error string becomes
        // ValueError.
        auto png = interruptible([&] { return export_png(scene, dpi, transparent); });
        if (!png) raise_value_error(png.error());
        return bytes_to_py(png->data(), png->size());
    });
}

}  // namespace

// Adds no module-level functions; PNG export exists only as the Scene method below.
void add_raster_functions(DefList&) {}

void add_scene_raster_methods(DefList& defs) {
    defs.push_back(fast_def("to_png", scene_to_png,
                            "to_png($self, dpi=200.0, transparent=False)\n--\n\n"
                            "Render the scene at dpi and return PNG bytes (8-bit RGBA). With\n"
                            "transparent=True the background is transparent instead of white."));
}

}  // namespace vexil::py
