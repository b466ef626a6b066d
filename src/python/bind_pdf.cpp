// PDF export.
#include <optional>
#include <string>

#include "pdf/pdf_render.h"
#include "python/registry.h"
#include "python/scene_object.h"

namespace vexil::py {
namespace {

PyObject* scene_to_pdf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        // Every argument is optional: tagged defaults to false, title and alt stay empty optionals
        // when omitted, and dpi defaults to 200.
        static const Signature sig{"Scene.to_pdf", {"tagged", "title", "alt", "dpi"}, 0};
        Args a(sig, args, nargs, kw);
        pdf::PdfOptions opt;
        opt.tagged = a.get_or<bool>(0, false);
        opt.title = a.get_opt<std::string>(1);
        opt.alt = a.get_opt<std::string>(2);
        opt.dpi = a.get_or<double>(3, 200.0);
        // A shared borrow suffices because the export only reads the scene; the scene reference
        // stays valid while b lives, which covers the detached call.
        SharedBorrow b(self);
        const core::Scene& scene = b.scene();
        auto pdf = detached([&] { return pdf::scene_to_pdf(scene, opt); });
        // A failed export carries a message string, raised as ValueError; on success the buffer
        // goes to bytes_to_py as pointer and size.
        if (!pdf) raise_value_error(pdf.error());
        return bytes_to_py(pdf->data(), pdf->size());
    });
}

}  // namespace

void add_scene_pdf_methods(DefList& defs) {
    defs.push_back(fast_def("to_pdf", scene_to_pdf,
                            "to_pdf($self, tagged=False, title=None, alt=None, dpi=200.0)\n--\n\n"
                            "Return the scene as a one-page PDF with embedded, subsetted fonts\n"
                            "and selectable text; dpi sets the pixel density of embedded images.\n"
                            "With tagged=True the page is one Figure with alternative text alt\n"
                            "(default \"figure\") and the document carries the title, producer\n"
                            "\"vexil\" and language \"en\"; without it, title is ignored."));
}

}  // namespace vexil::py
