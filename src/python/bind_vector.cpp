// SVG and PDF export, and math typesetting on the scene.
#include <string>

#include "python/registry.h"
#include "python/scene_object.h"
#include "svg/svg_writer.h"

namespace vexil::py {
void add_scene_pdf_methods(DefList& defs);  // bind_pdf.cpp

namespace {

PyObject* scene_to_svg(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        // dpi is optional and defaults to 200.0.
        static const Signature sig{"Scene.to_svg", {"dpi"}, 0};
        Args a(sig, args, nargs, kw);
        const double dpi = a.get_or<double>(0, 200.0);
        // The shared borrow is held across the whole render, so exclusive-borrowing methods called
        // meanwhile fail instead of changing the scene that scene refers to.
        SharedBorrow b(self);
        const core::Scene& scene = b.scene();
        const std::string doc = detached([&] { return svg::render_svg(scene, dpi); });
        return to_py(doc);
    });
}

}  // namespace


void add_scene_vector_methods(DefList& defs) {
    defs.push_back(fast_def("to_svg", scene_to_svg,
                            "to_svg($self, dpi=200.0)\n--\n\n"
                            "Return the scene as an SVG document string with real text (fonts\n"
                            "embedded as base64 web fonts). dpi sets the pixel density of\n"
                            "embedded images only; the page itself is resolution-independent."));
    // The PDF methods are appended after to_svg.
    add_scene_pdf_methods(defs);
}

}  // namespace vexil::py
