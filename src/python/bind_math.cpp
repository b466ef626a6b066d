// The Scene math methods: add_math, measure_math, math_unknown_commands.
#include <string>
#include <tuple>

#include "math/scene_math.h"
#include "python/registry.h"
#include "python/scene_object.h"

namespace vexil::py {
namespace {

const core::Color BLACK{0, 0, 0, 255};

// Parses every argument into C++ locals before the scene is borrowed, so the detached typesetting
// reads only these copies and none of the Python argument objects.
PyObject* scene_add_math(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        // The first four names are required; color and font are read with get_or and fall back to
        // BLACK and "body".
        static const Signature sig{"Scene.add_math", {"x", "y", "text", "size", "color", "font"}, 4};
        Args a(sig, args, nargs, kw);
        double x = a.get<double>(0);
        double y = a.get<double>(1);
        std::string text = a.get<std::string>(2);
        float size = a.get<float>(3);
        core::Color color = a.get_or<core::Color>(4, BLACK);
        std::string font = a.get_or<std::string>(5, "body");
        // An exclusive borrow, because add_math appends to the scene through its builder; the two
        // methods below only measure, so they take a SharedBorrow.
        ExclusiveBorrow b(self);
        core::SceneBuilder& builder = b.builder();
        // The borrow flag keeps every other call off this scene, so the
        // layout and the appending run detached.
        detached([&] { math::scene::add_math(builder, x, y, text, size, color, font); });
        // The label goes into the scene, so Python gets None rather than any measurement.
        return none();
    });
}

PyObject* scene_measure_math(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"Scene.measure_math", {"text", "size", "font"}, 2};
        Args a(sig, args, nargs, kw);
        std::string text = a.get<std::string>(0);
        float size = a.get<float>(1);
        std::string font = a.get_or<std::string>(2, "body");
        // Only a shared borrow is taken: measure_math is handed text, size and font but no
        // builder, so nothing is appended to the scene.
        SharedBorrow b(self);
        auto m = detached([&] { return math::scene::measure_math(text, size, font); });
        // m holds width, ascent and depth in that order, and they are returned as a tuple of three
        // doubles.
        return to_py(std::tuple<double, double, double>(m[0], m[1], m[2]));
    });
}

// Same argument layout, defaults and borrow as measure_math; only the library call and the list it
// returns differ.
PyObject* scene_math_unknown_commands(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"Scene.math_unknown_commands", {"text", "size", "font"}, 2};
        Args a(sig, args, nargs, kw);
        std::string text = a.get<std::string>(0);
        float size = a.get<float>(1);
        std::string font = a.get_or<std::string>(2, "body");
        SharedBorrow b(self);
        auto names = detached([&] { return math::scene::math_unknown_commands(text, size, font); });
        return to_py(names);
    });
}

}  // namespace

// Each docstring follows CPython's name(args)\n--\n\n layout, from which help() and inspect take
// the text signature; $self marks the bound instance.
void add_scene_math_methods(DefList& defs) {
    defs.push_back(fast_def("add_math", scene_add_math,
                            "add_math($self, x, y, text, size, color=..., font=\"body\")\n--\n\n"
                            "Typeset a label mixing plain text and $...$ math at size points and\n"
                            "append its glyph runs and rule paths with the baseline's left end at\n"
                            "(x, y); color defaults to opaque black (0, 0, 0, 255)."));
    defs.push_back(fast_def("measure_math", scene_measure_math,
                            "measure_math($self, text, size, font=\"body\")\n--\n\n"
                            "(width, ascent, depth) of the typeset label in points."));
    defs.push_back(fast_def("math_unknown_commands", scene_math_unknown_commands,
                            "math_unknown_commands($self, text, size, font=\"body\")\n--\n\n"
                            "The TeX commands of the label's math the typesetter does not know,\n"
                            "without the backslash, in order, duplicates kept."));
}

}  // namespace vexil::py
