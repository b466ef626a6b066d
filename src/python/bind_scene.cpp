// The Scene class and its building methods.
#include <new>

#include "core/builders.h"
#include "python/registry.h"
#include "python/scene_object.h"

namespace vexil::py {
namespace {

// The Scene type object. It is null until add_scene_type succeeds, and from then on it holds its
// own reference, taken in add_scene_type.
PyTypeObject* g_scene_type = nullptr;

// This cast is unchecked. It is valid only for instances of the Scene type, whose allocations are
// sizeof(SceneObject) bytes because the type spec gives that as the basic size.
SceneObject* as_scene(PyObject* self) { return reinterpret_cast<SceneObject*>(self); }

}  // namespace

PyTypeObject* scene_type() { return g_scene_type; }
// The pointer is tested first, so every object fails the check before the type exists and callers
// report a mismatch instead of reading a null type. PyObject_TypeCheck also accepts subtypes, but
// the spec omits Py_TPFLAGS_BASETYPE, so Python code cannot derive any.
bool is_scene(PyObject* o) { return g_scene_type && PyObject_TypeCheck(o, g_scene_type); }

// Holds the exclusive borrow for this object's lifetime. If try_exclusive fails, it sets
// RuntimeError and throws PyErrorSet with that error already pending. Because the constructor
// throws, no destructor runs, so nothing is released that was never taken.
ExclusiveBorrow::ExclusiveBorrow(PyObject* self) : obj_(as_scene(self)) {
    if (!obj_->state.borrow.try_exclusive()) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        throw PyErrorSet{};
    }
}
// Releases exactly the one exclusive borrow that a completed constructor took.
ExclusiveBorrow::~ExclusiveBorrow() { obj_->state.borrow.release_exclusive(); }

// A shared borrow fails with RuntimeError while try_shared refuses it. It also takes a reference
// to self, paired with the decref in the destructor, so the object stays alive for as long as the
// borrow does.
SharedBorrow::SharedBorrow(PyObject* self) : obj_(as_scene(self)) {
    if (!obj_->state.borrow.try_shared()) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        throw PyErrorSet{};
    }
    Py_INCREF(self);
}
SharedBorrow::~SharedBorrow() {
    // A null obj_ means there is no borrow to release and no reference to drop.
    if (!obj_) return;
    obj_->state.borrow.release_shared();
    // The borrow is released before the reference is dropped, because this decref may deallocate
    // the object and destroy the state that the borrow counter lives in.
    Py_DECREF(reinterpret_cast<PyObject*>(obj_));
}

// Accepts any non-str sequence. sequence_hint rejects str and non-sequences and caps the up-front
// reservation. The first item that is not a Scene raises TypeError naming that item's type. Each
// item's Ref is moved into the list, so the list owns those references.
SceneList Convert<SceneList>::from(PyObject* o) {
    SceneList out;
    Py_ssize_t hint = sequence_hint(o);
    if (hint > 0) out.items.reserve(static_cast<std::size_t>(hint));
    for_each_item(o, [&](Ref& item) {
        if (!is_scene(item.get())) raise_mismatch(item.get(), "Scene");
        out.items.push_back(std::move(item));
    });
    return out;
}

namespace {

// ----------------------------------------------------------- construction

PyObject* scene_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Signature holds the name, the parameter names and the required count. Both width and
        // height are required here, and Args rejects a third positional argument or an unknown
        // keyword.
        static const Signature sig{"Scene.__new__", {"width", "height"}, 2};
        // Re-pack tuple/dict into the vectorcall form the parser takes.
        std::vector<PyObject*> flat;
        // Positional values come first, in order. Keyword values are appended after them, so
        // keyword k sits at flat[nargs + k], which is the slot Args reads for kwnames[k].
        Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
        Ref kwnames;
        // An empty keyword dict leaves kwnames null, exactly as if no keywords were passed.
        if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
            kwnames = Ref(PyTuple_New(PyDict_GET_SIZE(kwargs)));
            // check throws if the tuple allocation failed.
            check(bool(kwnames));
            PyObject *key, *value;
            Py_ssize_t pos = 0, k = 0;
            // PyDict_Next yields keys and values in step. For example, Scene(640, height=480)
            // gives nargs 1, flat [640, 480] and kwnames ("height",), so Args fills slot 1 from
            // the keyword.
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                // PyTuple_SET_ITEM steals a reference, but PyDict_Next hands back a borrowed key,
                // so the key gets its own reference first.
                Py_INCREF(key);
                PyTuple_SET_ITEM(kwnames.get(), k++, key);
                flat.push_back(value);
            }
        }
        // Args also rejects a size given both by position and by keyword, and reports any missing
        // size.
        Args a(sig, flat.data(), nargs, kwnames.get());
        double width = a.get<double>(0);
        double height = a.get<double>(1);
        // The instance is allocated only after both sizes have converted, so a bad argument leaves
        // nothing half-built to free.
        PyObject* self = type->tp_alloc(type, 0);
        check(self != nullptr);
        // tp_alloc returns raw memory, so SceneState is constructed in place here, and
        // scene_dealloc runs its destructor explicitly.
        new (&as_scene(self)->state) SceneState();
        as_scene(self)->state.builder.scene.width = width;
        as_scene(self)->state.builder.scene.height = height;
        return self;
    });
}

void scene_dealloc(PyObject* self) {
    // The type is read before freeing, because self must not be touched after tp_free.
    PyTypeObject* tp = Py_TYPE(self);
    as_scene(self)->state.~SceneState();
    tp->tp_free(self);
    // Instances of a heap type own a reference to their type. It is dropped last, so tp stays
    // valid through the tp_free call.
    Py_DECREF(tp);
}

// ------------------------------------------------------------- groups, paths

PyObject* scene_begin_group(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kw) {
    return guarded([&] {
        static const Signature sig{
            "Scene.begin_group", {"a", "b", "c", "d", "e", "f", "clip", "opacity", "clip_circle"}, 6};
        // The six transform coefficients a to f are required. clip, opacity and clip_circle are
        // optional.
        Args a(sig, args, nargs, kw);
        std::array<double, 6> t{};
        for (std::size_t i = 0; i < 6; ++i) t[i] = a.get<double>(i);
        // An absent clip or clip_circle stays an empty optional, and opacity defaults to 1.0.
        auto clip = a.get_opt<std::array<double, 4>>(6);
        float opacity = a.get_or<float>(7, 1.0f);
        auto circle = a.get_opt<std::array<double, 3>>(8);
        // Every argument is converted before the borrow is taken. Conversion code that calls back
        // into this scene is therefore not refused as "Already borrowed", and the exclusive borrow
        // covers only the core call.
        ExclusiveBorrow b(self);
        core::begin_group(b.builder(), t, clip, opacity, circle);
        return none();
    });
}

PyObject* scene_end_group(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"Scene.end_group", {}, 0};
        // With no parameters, Args rejects any positional or keyword argument.
        Args a(sig, args, nargs, kw);
        ExclusiveBorrow b(self);
        core::end_group(b.builder());
        return none();
    });
}

PyObject* scene_add_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"Scene.add_path",
                                   {"points", "stroke_color", "stroke_width", "fill_color", "close",
                                    "dash", "cap", "join", "fill_rule"},
                                   1};
        // Only points is required. A 2-tuple of two exact floats in a list or tuple converts
        // directly, and any other item goes through the general point conversion.
        Args a(sig, args, nargs, kw);
        auto points = a.get<std::vector<core::Point>>(0);
        auto stroke_color = a.get_opt<core::Color>(1);
        double stroke_width = a.get_or<double>(2, 1.0);
        auto fill_color = a.get_opt<core::Color>(3);
        bool close = a.get_or<bool>(4, false);
        auto dash = a.get_opt<std::vector<float>>(5);
        // The string options are passed on as given; this binding does not check their values.
        std::string cap = a.get_or<std::string>(6, "butt");
        std::string join = a.get_or<std::string>(7, "round");
        std::string fill_rule = a.get_or<std::string>(8, "nonzero");
        ExclusiveBorrow b(self);
        core::add_path(b.builder(), std::move(points), stroke_color, stroke_width, fill_color, close,
                       std::move(dash), cap, join, fill_rule);
        return none();
    });
}

// ---------------------------------------------------------- data paths

PyObject* scene_add_line_xform(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kw) {
    return guarded([&] {
        static const Signature sig{
            "Scene.add_line_xform",
            {"xs", "ys", "ax", "bx", "ay", "by", "stroke_color", "stroke_width", "dash", "cap",
             "join", "simplify", "simplify_threshold", "x_scale", "y_scale"},
            7};
        // xs through stroke_color are required, seven in all.
        Args a(sig, args, nargs, kw);
        // A 1-D float64 buffer is copied in one pass, other numeric 1-D buffers are widened in one
        // pass, and any other input converts item by item.
        F64Data xs = a.get<F64Data>(0);
        F64Data ys = a.get<F64Data>(1);
        // Following the docstring, a mapped coordinate is ax*f(x)+bx. For example, with the linear
        // scale, ax 2 and bx 10, x = 3 maps to 16.
        double ax = a.get<double>(2), bx = a.get<double>(3);
        double ay = a.get<double>(4), by = a.get<double>(5);
        core::Color color = a.get<core::Color>(6);
        core::LineOptions opt;
        opt.stroke_width = a.get_or<double>(7, 1.0);
        opt.dash = a.get_opt<std::vector<float>>(8);
        opt.cap = a.get_or<std::string>(9, "round");
        opt.join = a.get_or<std::string>(10, "round");
        // Simplification is on by default, with threshold 0.1.
        opt.simplify = a.get_or<bool>(11, true);
        opt.simplify_threshold = a.get_or<double>(12, 0.1);
        opt.x_scale = a.get_or<std::string>(13, "linear");
        opt.y_scale = a.get_or<std::string>(14, "linear");
        ExclusiveBorrow b(self);
        core::add_line_xform(b.builder(), xs.values, ys.values, ax, bx, ay, by, color, opt);
        return none();
    });
}

PyObject* scene_add_band_xform(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"Scene.add_band_xform",
                                   {"seq", "lo", "hi", "ax", "bx", "ay", "by", "fill_color",
                                    "swap_axes", "x_scale", "y_scale"},
                                   8};
        // seq through fill_color are required, eight in all.
        Args a(sig, args, nargs, kw);
        F64Data seq = a.get<F64Data>(0);
        F64Data lo = a.get<F64Data>(1);
        F64Data hi = a.get<F64Data>(2);
        double ax = a.get<double>(3), bx = a.get<double>(4);
        double ay = a.get<double>(5), by = a.get<double>(6);
        core::Color fill = a.get<core::Color>(7);
        bool swap = a.get_or<bool>(8, false);
        // In this method xs and ys are scale names, unlike add_line_xform, where they are the
        // data.
        std::string xs = a.get_or<std::string>(9, "linear");
        std::string ys = a.get_or<std::string>(10, "linear");
        ExclusiveBorrow b(self);
        core::add_band_xform(b.builder(), seq.values, lo.values, hi.values, ax, bx, ay, by, fill,
                             swap, xs, ys);
        return none();
    });
}

// --------------------------------------------------------------- markers

template <bool Colored>
PyObject* markers_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        // Each instantiation has its own static Signature, so each method keeps its own name and
        // its own ninth parameter name. All nine parameters up to that colour argument are
        // required.
        static const Signature sig{
            Colored ? "Scene.add_markers_xform_colored" : "Scene.add_markers_xform",
            {"xs", "ys", "ax", "bx", "ay", "by", "marker", "diameter",
             Colored ? "colors" : "fill_color", "edge_color", "edge_width", "x_scale", "y_scale"},
            9};
        Args a(sig, args, nargs, kw);
        F64Data xs = a.get<F64Data>(0);
        F64Data ys = a.get<F64Data>(1);
        double ax = a.get<double>(2), bx = a.get<double>(3);
        double ay = a.get<double>(4), by = a.get<double>(5);
        std::string marker = a.get<std::string>(6);
        double diameter = a.get<double>(7);
        // Only one of colors and fill is filled in; the other stays empty or value-initialised and
        // is never passed on.
        std::vector<core::Color> colors;
        core::Color fill{};
        if constexpr (Colored) colors = a.get<std::vector<core::Color>>(8);
        else fill = a.get<core::Color>(8);
        core::MarkerOptions opt;
        opt.edge_color = a.get_opt<core::Color>(9);
        opt.edge_width = a.get_or<double>(10, 1.0);
        opt.x_scale = a.get_or<std::string>(11, "linear");
        opt.y_scale = a.get_or<std::string>(12, "linear");
        ExclusiveBorrow b(self);
        if constexpr (Colored)
            core::add_markers_xform_colored(b.builder(), xs.values, ys.values, ax, bx, ay, by,
                                            marker, diameter, colors, opt);
        else
            core::add_markers_xform(b.builder(), xs.values, ys.values, ax, bx, ay, by, marker,
                                    diameter, fill, opt);
        return none();
    });
}

// ---------------------------------------------------------------- images

PyObject* scene_add_image(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{
            "Scene.add_image",
            {"rgba", "width", "height", "x", "y", "w", "h", "flip_x", "flip_y"},
            7};
        // rgba through h are required. The flips default to false.
        Args a(sig, args, nargs, kw);
        // A bytes or bytearray object is copied whole. A NumPy array, memoryview or array.array
        // with 1-byte items is copied in one pass. Any other sequence converts item by item.
        auto rgba = a.get<std::vector<std::uint8_t>>(0);
        auto width = a.get<std::uint32_t>(1);
        auto height = a.get<std::uint32_t>(2);
        double x = a.get<double>(3), y = a.get<double>(4);
        double w = a.get<double>(5), h = a.get<double>(6);
        bool flip_x = a.get_or<bool>(7, false);
        bool flip_y = a.get_or<bool>(8, false);
        ExclusiveBorrow b(self);
        // A returned error becomes a ValueError carrying its text. raise_value_error throws, so
        // none() is never reached in that case.
        if (auto err = core::add_image(b.builder(), std::move(rgba), width, height, x, y, w, h,
                                       flip_x, flip_y))
            raise_value_error(*err);
        return none();
    });
}

PyObject* scene_add_colormapped_image(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"Scene.add_colormapped_image",
                                   {"values", "width", "height", "vmin", "vmax", "lut",
                                    "origin_upper", "x", "y", "w", "h", "norm", "flip_x"},
                                   11};
        // values through h are required, eleven in all, so origin_upper has no default.
        Args a(sig, args, nargs, kw);
        F64Data values = a.get<F64Data>(0);
        auto width = a.get<std::uint32_t>(1);
        auto height = a.get<std::uint32_t>(2);
        double vmin = a.get<double>(3), vmax = a.get<double>(4);
        auto lut = a.get<std::vector<std::uint8_t>>(5);
        bool origin_upper = a.get<bool>(6);
        double x = a.get<double>(7), y = a.get<double>(8);
        double w = a.get<double>(9), h = a.get<double>(10);
        std::string norm = a.get_or<std::string>(11, "linear");
        bool flip_x = a.get_or<bool>(12, false);
        ExclusiveBorrow b(self);
        if (auto err = core::add_colormapped_image(b.builder(), values.values, width, height, vmin,
                                                   vmax, lut, origin_upper, x, y, w, h, norm,
                                                   flip_x))
            raise_value_error(*err);
        return none();
    });
}

// The "\n--\n\n" after the first line marks that line as the call signature, which CPython exposes
// as __text_signature__ and strips from __doc__.
const char SCENE_DOC[] =
    "Scene(width, height)\n--\n\n"
    "A retained drawing list of width x height points (y grows downwards).\n"
    "Open groups with begin_group/end_group and append paths, data lines,\n"
    "bands, markers, images and text; export with to_png and friends.";

}  // namespace

// Appends the building methods in this order. Each docstring opens with a signature in the same
// form as SCENE_DOC, with $self standing for the bound instance.
void add_scene_building_methods(DefList& defs) {
    defs.push_back(fast_def(
        "add_path", scene_add_path,
        "add_path($self, points, stroke_color=None, stroke_width=1.0, fill_color=None, "
        "close=False, dash=None, cap=\"butt\", join=\"round\", fill_rule=\"nonzero\")\n--\n\n"
        "Append a polyline through points (2-tuples), optionally stroked and/or filled."));
    defs.push_back(fast_def(
        "begin_group", scene_begin_group,
        "begin_group($self, a, b, c, d, e, f, clip=None, opacity=1.0, clip_circle=None)\n--\n\n"
        "Open a group with transform [a b c d e f], an optional rectangle clip (x, y, w, h),\n"
        "an opacity and an optional circle clip (cx, cy, r). Given both clips, content is\n"
        "clipped to their intersection."));
    defs.push_back(fast_def("end_group", scene_end_group,
                            "end_group($self)\n--\n\n"
                            "Close the innermost open group and append it to its parent."));
    defs.push_back(fast_def(
        "add_band_xform", scene_add_band_xform,
        "add_band_xform($self, seq, lo, hi, ax, bx, ay, by, fill_color, swap_axes=False, "
        "x_scale=\"linear\", y_scale=\"linear\")\n--\n\n"
        "Append the filled polygon between the lo and hi curves over seq."));
    defs.push_back(fast_def(
        "add_line_xform", scene_add_line_xform,
        "add_line_xform($self, xs, ys, ax, bx, ay, by, stroke_color, stroke_width=1.0, "
        "dash=None, cap=\"round\", join=\"round\", simplify=True, simplify_threshold=0.1, "
        "x_scale=\"linear\", y_scale=\"linear\")\n--\n\n"
        "Append a stroked data line mapped through the scales and (ax*f(x)+bx, ay*f(y)+by);\n"
        "non-finite points break the line."));
    defs.push_back(fast_def(
        "add_markers_xform", markers_impl<false>,
        "add_markers_xform($self, xs, ys, ax, bx, ay, by, marker, diameter, fill_color, "
        "edge_color=None, edge_width=1.0, x_scale=\"linear\", y_scale=\"linear\")\n--\n\n"
        "Append one marker outline stamped at every mapped data point."));
    defs.push_back(fast_def(
        "add_markers_xform_colored", markers_impl<true>,
        "add_markers_xform_colored($self, xs, ys, ax, bx, ay, by, marker, diameter, colors, "
        "edge_color=None, edge_width=1.0, x_scale=\"linear\", y_scale=\"linear\")\n--\n\n"
        "Append markers with one fill colour per point."));
    defs.push_back(fast_def(
        "add_image", scene_add_image,
        "add_image($self, rgba, width, height, x, y, w, h, flip_x=False, flip_y=False)\n--\n\n"
        "Append an RGBA8 image drawn into the rectangle (x, y, w, h)."));
    defs.push_back(fast_def(
        "add_colormapped_image", scene_add_colormapped_image,
        "add_colormapped_image($self, values, width, height, vmin, vmax, lut, origin_upper, x, "
        "y, w, h, norm=\"linear\", flip_x=False)\n--\n\n"
        "Append a scalar field colour-mapped through a 1024-byte RGBA lookup table."));
}

bool add_scene_type(PyObject* module, PyMethodDef* methods) {
    // The slot array ends with the {0, nullptr} sentinel that PyType_FromModuleAndSpec stops at.
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(scene_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(scene_dealloc)},
        {Py_tp_doc, const_cast<char*>(SCENE_DOC)},
        {Py_tp_methods, methods},
        {0, nullptr},
    };
    // The basic size is sizeof(SceneObject) and the item size is 0. IMMUTABLETYPE forbids setting
    // attributes on the type, and without BASETYPE it cannot be subclassed.
    PyType_Spec type_desc = {
        "_vexil_core.Scene",
        static_cast<int>(sizeof(SceneObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    PyObject* type = PyType_FromModuleAndSpec(module, &type_desc, nullptr);
    if (!type) return false;
    g_scene_type = reinterpret_cast<PyTypeObject*>(type);
    Py_INCREF(type);  // the module-level pointer keeps its own reference
    // PyModule_AddObject steals the reference only on success, leaving the module and g_scene_type
    // one reference each. On failure the extra reference is dropped, and g_scene_type keeps the
    // one that remains.
    if (PyModule_AddObject(module, "Scene", type) < 0) {
        Py_DECREF(type);
        return false;
    }
    return true;
}

}  // namespace vexil::py
