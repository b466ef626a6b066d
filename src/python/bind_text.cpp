// Font settings functions and the Scene text methods.
#include <tuple>

#include "fonts/registry.h"
#include "python/registry.h"
#include "python/scene_object.h"
#include "text/scene_text.h"

namespace vexil::py {
namespace {

// ------------------------------------------------------------ font settings

PyObject* py_set_sans_serif(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        // families is the single required parameter.
        static const Signature sig{"set_sans_serif", {"families"}, 1};
        Args a(sig, args, nargs, kw);
        auto families = a.get<std::vector<std::string>>(0);
        // The list is handed over as given; per the docstring, an empty list restores the default
        // families.
        fonts::set_sans_serif(std::move(families));
        return none();
    });
}

PyObject* py_get_sans_serif(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"get_sans_serif", {}, 0};
        // An empty signature makes Args reject any argument, as in the other getters here.
        Args a(sig, args, nargs, kw);
        return to_py(fonts::get_sans_serif());
    });
}

PyObject* py_set_mathtext_fontset(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"set_mathtext_fontset", {"name"}, 1};
        Args a(sig, args, nargs, kw);
        auto name = a.get<std::string>(0);
        // A failed result carries a message, which becomes the ValueError text.
        auto done = fonts::set_mathtext_fontset(name);
        if (!done) raise_value_error(done.error());
        return none();
    });
}

PyObject* py_get_mathtext_fontset(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"get_mathtext_fontset", {}, 0};
        Args a(sig, args, nargs, kw);
        return to_py(fonts::get_mathtext_fontset());
    });
}

PyObject* py_resolved_font_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"resolved_font_name", {}, 0};
        Args a(sig, args, nargs, kw);
        // The first argument of resolve_body is bold and the second italic, as
        // resolved_font_variants passes them, so (false, false) picks the regular face.
        return to_py(fonts::resolve_body(false, false).family);
    });
}

PyObject* py_resolved_font_variants(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"resolved_font_variants", {}, 0};
        Args a(sig, args, nargs, kw);
        // SELECTORS[i] labels BODY_STYLES[i], so both must list the styles in the same order.
        // BODY_STYLES must not hold more than four entries, or the index runs past SELECTORS.
        static constexpr const char* SELECTORS[] = {"body", "body-bold", "body-italic",
                                                    "body-bolditalic"};
        // Each pair becomes a (selector, PostScript name) entry in the returned list, in
        // BODY_STYLES order.
        std::vector<std::tuple<std::string, std::string>> out;
        for (std::size_t i = 0; i < fonts::BODY_STYLES.size(); ++i) {
            const auto style = fonts::BODY_STYLES[i];
            out.emplace_back(SELECTORS[i],
                             fonts::resolve_body(style.bold, style.italic).postscript_name);
        }
        return to_py(out);
    });
}

PyObject* py_body_font_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"body_font_bytes", {}, 0};
        Args a(sig, args, nargs, kw);
        core::FontData font = fonts::resolve_body(false, false).font;
        // The complete file behind font.bytes is returned as one bytes object.
        return to_py(*font.bytes);
    });
}

// ------------------------------------------------------------ scene methods

const core::Color BLACK{0, 0, 0, 255};

PyObject* scene_add_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        // x, y, text and size are required. color defaults to opaque BLACK and font to "body".
        static const Signature sig{"Scene.add_text", {"x", "y", "text", "size", "color", "font"}, 4};
        Args a(sig, args, nargs, kw);
        double x = a.get<double>(0);
        double y = a.get<double>(1);
        std::string text = a.get<std::string>(2);
        float size = a.get<float>(3);
        core::Color color = a.get_or<core::Color>(4, BLACK);
        std::string font = a.get_or<std::string>(5, "body");
        // The exclusive borrow is taken only after every argument has converted.
        ExclusiveBorrow b(self);
        text::scene::add_text(b.builder(), x, y, text, size, color, font);
        return none();
    });
}

PyObject* scene_measure_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"Scene.measure_text", {"text", "size", "font"}, 2};
        Args a(sig, args, nargs, kw);
        std::string text = a.get<std::string>(0);
        float size = a.get<float>(1);
        std::string font = a.get_or<std::string>(2, "body");
        // The measurement reads no scene data, yet it holds a shared borrow, so it fails with
        // RuntimeError while the scene is exclusively borrowed.
        SharedBorrow b(self);
        return to_py(text::scene::measure_text(text, size, font));
    });
}

PyObject* scene_font_vmetrics(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kw) {
    return guarded([&] {
        // Only size is required; font defaults to "body".
        static const Signature sig{"Scene.font_vmetrics", {"size", "font"}, 1};
        Args a(sig, args, nargs, kw);
        float size = a.get<float>(0);
        std::string font = a.get_or<std::string>(1, "body");
        // This shared borrow follows the same rule as the one in measure_text.
        SharedBorrow b(self);
        return to_py(text::scene::font_vmetrics(size, font));
    });
}

PyObject* scene_text_decorations(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kw) {
    return guarded([&] {
        // Only size is required; font defaults to "body".
        static const Signature sig{"Scene.text_decorations", {"size", "font"}, 1};
        Args a(sig, args, nargs, kw);
        float size = a.get<float>(0);
        std::string font = a.get_or<std::string>(1, "body");
        // This shared borrow follows the same rule as the one in measure_text.
        SharedBorrow b(self);
        return to_py(text::scene::text_decorations(size, font));
    });
}

PyObject* scene_missing_glyphs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kw) {
    return guarded([&] {
        // Only text is required; font defaults to "body".
        static const Signature sig{"Scene.missing_glyphs", {"text", "font"}, 1};
        Args a(sig, args, nargs, kw);
        std::string text = a.get<std::string>(0);
        std::string font = a.get_or<std::string>(1, "body");
        // This shared borrow follows the same rule as the one in measure_text.
        SharedBorrow b(self);
        return to_py(text::scene::missing_glyphs(text, font));
    });
}

}  // namespace

// These are module-level functions: the first parameter of each is unused.
void add_font_functions(DefList& defs) {
    defs.push_back(fast_def("set_sans_serif", py_set_sans_serif,
                            "set_sans_serif(families)\n--\n\n"
                            "Set the preferred body-text families (a sequence of str), in order.\n"
                            "An empty list restores the default (Arial, Helvetica, Liberation Sans)."));
    defs.push_back(fast_def("get_sans_serif", py_get_sans_serif,
                            "get_sans_serif()\n--\n\n"
                            "The preferred body-text families, or the default list."));
    defs.push_back(fast_def("set_mathtext_fontset", py_set_mathtext_fontset,
                            "set_mathtext_fontset(name)\n--\n\n"
                            "Choose the math font set: \"sans\" (Fira Math) or \"stix\" "
                            "(STIX Two Math)."));
    defs.push_back(fast_def("get_mathtext_fontset", py_get_mathtext_fontset,
                            "get_mathtext_fontset()\n--\n\n"
                            "The current math font set, \"sans\" or \"stix\"."));
    defs.push_back(fast_def("resolved_font_name", py_resolved_font_name,
                            "resolved_font_name()\n--\n\n"
                            "The family name of the regular body face in use."));
    defs.push_back(fast_def("resolved_font_variants", py_resolved_font_variants,
                            "resolved_font_variants()\n--\n\n"
                            "(selector, PostScript name) for body, body-bold, body-italic and\n"
                            "body-bolditalic."));
    defs.push_back(fast_def("body_font_bytes", py_body_font_bytes,
                            "body_font_bytes()\n--\n\n"
                            "The complete font file of the regular body face, as bytes."));
}

// Appends the text methods. add_text takes an exclusive borrow, and the four query methods take
// shared ones.
void add_scene_text_methods(DefList& defs) {
    defs.push_back(fast_def("add_text", scene_add_text,
                            "add_text($self, x, y, text, size, color=..., font=\"body\")\n--\n\n"
                            "Shape text (with per-character font fallback) at size points and\n"
                            "append it with its baseline origin at (x, y); color defaults to\n"
                            "opaque black (0, 0, 0, 255)."));
    defs.push_back(fast_def("measure_text", scene_measure_text,
                            "measure_text($self, text, size, font=\"body\")\n--\n\n"
                            "The advance width of text in points, in the selected face alone."));
    defs.push_back(fast_def("font_vmetrics", scene_font_vmetrics,
                            "font_vmetrics($self, size, font=\"body\")\n--\n\n"
                            "(ascent, descent, line_gap) in points; ascent and descent positive."));
    defs.push_back(fast_def("text_decorations", scene_text_decorations,
                            "text_decorations($self, size, font=\"body\")\n--\n\n"
                            "(underline_offset, underline_thickness, strikeout_offset,\n"
                            "strikeout_thickness) in points; offsets from the baseline, y down."));
    defs.push_back(fast_def("missing_glyphs", scene_missing_glyphs,
                            "missing_glyphs($self, text, font=\"body\")\n--\n\n"
                            "Characters of text that no available face can draw (each once)."));
}

}  // namespace vexil::py
