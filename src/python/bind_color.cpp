// Colour spaces, colormaps, palettes, LUTs and colour-vision checks.
#include "color/colorspace.h"
#include "color/cvd.h"
#include "color/interp.h"
#include "color/registry.h"
#include "python/interrupt.h"
#include "python/registry.h"

namespace vexil::py {

// A colour stop: a 2-tuple (position, (r, g, b)).
template <>
struct Convert<color::Stop> {
    // Accepts only a tuple of exactly two items and raises a mismatch or length error otherwise;
    // the position and the colour go through the double and Rgb8 converters, whose own errors pass
    // through. Example: (0.5, (255, 0, 0)) gives a red stop at 0.5.
    static color::Stop from(PyObject* o) {
        if (!PyTuple_Check(o)) raise_mismatch(o, "tuple");
        // A list or other sequence of two items is rejected here; only a tuple passes the check
        // above.
        Py_ssize_t n = PyTuple_GET_SIZE(o);
        if (n != 2) raise_tuple_length(2, n);
        color::Stop s{};
        s.position = Convert<double>::from(PyTuple_GET_ITEM(o, 0));
        s.color = Convert<color::Rgb8>::from(PyTuple_GET_ITEM(o, 1));
        return s;
    }
};

namespace {

using color::Rgb8;
using color::Vec3;

// One-argument conversions: In is the argument's native type, the function
// is applied and its result converted back.
template <class In, auto Fn>
PyObject* unary(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // Parses the one argument as In, calls Fn on it and converts the result with to_py, all inside
    // guarded like every binding in this file.
    return guarded([&] {
        Args a(sig, args, nargs, kw);
        In v = a.get<In>(0);
        return to_py(Fn(v));
    });
}

// Defines py_<fn> with its own static one-parameter Signature and forwards to unary with
// color::<fn>; VEXIL_UNARY(srgb_to_oklab, Rgb8, "rgb") yields py_srgb_to_oklab, which takes a
// single rgb argument.
#define VEXIL_UNARY(fn, In, param)                                                             \
    PyObject* py_##fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {      \
        static const Signature sig{#fn, {param}, 1};                                           \
        return unary<In, &color::fn>(sig, args, nargs, kw);                                    \
    }

// Conversions out of sRGB take Rgb8 bytes, and conversions back take a Vec3 of floating
// components.
VEXIL_UNARY(srgb_to_oklab, Rgb8, "rgb")
VEXIL_UNARY(oklab_to_srgb, Vec3, "lab")
VEXIL_UNARY(srgb_to_oklch, Rgb8, "rgb")
VEXIL_UNARY(oklch_to_srgb, Vec3, "lch")
VEXIL_UNARY(srgb_to_lab, Rgb8, "rgb")
VEXIL_UNARY(lab_to_srgb, Vec3, "lab")
VEXIL_UNARY(srgb_to_xyz, Rgb8, "rgb")
VEXIL_UNARY(xyz_to_srgb, Vec3, "xyz")
VEXIL_UNARY(srgb_to_linear, Rgb8, "rgb")
VEXIL_UNARY(linear_to_srgb, Vec3, "rgb")
VEXIL_UNARY(srgb_to_cam16ucs, Rgb8, "rgb")
VEXIL_UNARY(cam16ucs_to_srgb, Vec3, "ucs")

#undef VEXIL_UNARY

PyObject* py_cam16ucs_distance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // Both colours are required and are converted as Rgb8 before the distance is taken.
    return guarded([&] {
        static const Signature sig{"cam16ucs_distance", {"a", "b"}, 2};
        Args a(sig, args, nargs, kw);
        auto x = a.get<Rgb8>(0);
        auto y = a.get<Rgb8>(1);
        return to_py(color::cam16ucs_distance(x, y));
    });
}

// ------------------------------------------------------------------ registry

PyObject* py_colormap_table(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"colormap_table", {"name"}, 1};
        Args a(sig, args, nargs, kw);
        // Whatever colormap_table returns, including the None case that the docstring names, is
        // converted by to_py.
        return to_py(color::colormap_table(a.get<std::string>(0)));
    });
}

PyObject* py_colormap_table_from_stops(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"colormap_table_from_stops", {"stops", "space"}, 2};
        Args a(sig, args, nargs, kw);
        auto stops = a.get<std::vector<color::Stop>>(0);
        // Both arguments are parsed before the empty-stops check, so a bad type in either one is
        // reported first.
        auto space = color::parse_mix_space(a.get<std::string>(1));
        // An empty list is a mistake in the caller's input, reported as such
        // rather than as a failure of the module.
        if (stops.empty()) raise_value_error("table_from_stops needs at least one stop");
        return to_py(color::colormap_table_from_stops(stops, space));
    });
}

PyObject* py_categorical_palette(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"categorical_palette", {"name"}, 1};
        Args a(sig, args, nargs, kw);
        return to_py(color::categorical_palette(a.get<std::string>(0)));
    });
}

PyObject* py_list_colormaps(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"list_colormaps", {"category"}, 0};
        Args a(sig, args, nargs, kw);
        return to_py(color::list_colormaps(a.get_opt<std::string>(0)));
    });
}

PyObject* py_list_palettes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"list_palettes", {}, 0};
        // Args is built even though there are no parameters, so the call goes through the same
        // argument parsing as the others.
        Args a(sig, args, nargs, kw);
        return to_py(color::list_palettes());
    });
}

PyObject* py_colormap_rgba_lut(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"colormap_rgba_lut", {"table", "alpha"}, 2};
        Args a(sig, args, nargs, kw);
        auto table = a.get<std::vector<Rgb8>>(0);
        // alpha is a single value applied to every entry; the docstring gives its range as [0, 1].
        double alpha = a.get<double>(1);
        auto lut = color::colormap_rgba_lut(table, alpha);
        // A failed lookup-table build reports its message as ValueError, as the other calls here
        // that return expected values do.
        if (!lut) raise_value_error(lut.error());
        return to_py(*lut);
    });
}

PyObject* py_map_colors(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"map_colors", {"values", "lut", "vmin", "vmax", "norm"}, 5};
        Args a(sig, args, nargs, kw);
        // F64Data wraps the values, and map_colors reads its values member.
        auto values = a.get<F64Data>(0);
        // The lut arrives as plain bytes; its length is checked inside map_colors, whose error
        // text becomes the ValueError the docstring describes.
        auto lut = a.get<std::vector<std::uint8_t>>(1);
        double vmin = a.get<double>(2);
        double vmax = a.get<double>(3);
        auto norm = a.get<std::string>(4);
        // Only the per-value mapping runs under interruptible; argument conversion has already
        // happened.
        auto colors = interruptible(
            [&] { return color::map_colors(values.values, lut, vmin, vmax, norm); });
        if (!colors) raise_value_error(colors.error());
        return to_py(*colors);
    });
}

// ----------------------------------------------------------- vision checks

PyObject* py_simulate_cvd(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"simulate_cvd", {"rgb", "kind"}, 2};
        Args a(sig, args, nargs, kw);
        auto rgb = a.get<Rgb8>(0);
        // The kind string is passed on as given; an unknown kind comes back as an error and is
        // raised as ValueError.
        auto out = color::simulate_cvd(rgb, a.get<std::string>(1));
        if (!out) raise_value_error(out.error());
        return to_py(*out);
    });
}

PyObject* py_cvd_safety_ratio(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"cvd_safety_ratio", {"table", "kind"}, 2};
        Args a(sig, args, nargs, kw);
        // The table is copied into a vector of Rgb8 before the kind is checked.
        auto table = a.get<std::vector<Rgb8>>(0);
        // Same error path as simulate_cvd, applied to a whole table.
        auto out = color::cvd_safety_ratio(table, a.get<std::string>(1));
        if (!out) raise_value_error(out.error());
        return to_py(*out);
    });
}

PyObject* py_perceptual_uniformity(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"perceptual_uniformity", {"table"}, 1};
        Args a(sig, args, nargs, kw);
        // perceptual_uniformity has no error case here, and its result is converted directly.
        return to_py(color::perceptual_uniformity(a.get<std::vector<Rgb8>>(0)));
    });
}

}  // namespace

// Registers each Python-visible function with its fast-call wrapper; the text before each "--"
// line is the signature Python reports.
void add_color_functions(DefList& defs) {
    // The norm names and the 1024-byte lut size are stated here for callers; map_colors is what
    // enforces them.
    defs.push_back(fast_def(
        "map_colors", py_map_colors,
        "map_colors(values, lut, vmin, vmax, norm)\n--\n\n"
        "Map each value through the norm (\"linear\", \"log\", \"symlog\", \"symlog:<t>\",\n"
        "\"logit\") and [vmin, vmax] to an entry of a 1024-byte RGBA lookup table.\n"
        "Returns one (r, g, b, a) tuple per value; non-finite values give (0, 0, 0, 0).\n"
        "A lut shorter than 1024 bytes raises ValueError."));
    // A table of this shape is what colormap_rgba_lut, cvd_safety_ratio and perceptual_uniformity
    // take as their table argument.
    defs.push_back(fast_def("colormap_table", py_colormap_table,
                            "colormap_table(name)\n--\n\n"
                            "The named built-in colormap as 256 (r, g, b) tuples, or None.\n"
                            "A name ending in \"_r\" gives the reversed table."));
    defs.push_back(fast_def(
        "colormap_table_from_stops", py_colormap_table_from_stops,
        "colormap_table_from_stops(stops, space)\n--\n\n"
        "Build a 256-entry table from (position, (r, g, b)) stops, interpolated in\n"
        "\"oklab\" (the default for unknown names), \"lab\", \"linear\" or \"srgb\"."));
    // As with colormap_table, an unknown name gives None according to the docstring.
    defs.push_back(fast_def("categorical_palette", py_categorical_palette,
                            "categorical_palette(name)\n--\n\n"
                            "The named categorical palette as (r, g, b) tuples, or None."));
    // category defaults to None, which matches the get_opt read in py_list_colormaps.
    defs.push_back(fast_def("list_colormaps", py_list_colormaps,
                            "list_colormaps(category=None)\n--\n\n"
                            "Names of the built-in colormaps in registry order, optionally only\n"
                            "those of one category (\"perceptually_uniform\", \"sequential\",\n"
                            "\"diverging\", \"cyclic\", \"miscellaneous\")."));
    defs.push_back(fast_def("list_palettes", py_list_palettes,
                            "list_palettes()\n--\n\n"
                            "Names of the built-in categorical palettes."));
    // The 1024 bytes are 256 entries of four RGBA bytes each.
    defs.push_back(fast_def("colormap_rgba_lut", py_colormap_rgba_lut,
                            "colormap_rgba_lut(table, alpha)\n--\n\n"
                            "The 1024-byte RGBA lookup table of a 256-entry table, with one alpha\n"
                            "in [0, 1] for every entry."));
    // The twelve wrappers made by VEXIL_UNARY are registered below in pairs, each direction next
    // to its inverse.
    defs.push_back(fast_def("srgb_to_oklab", py_srgb_to_oklab,
                            "srgb_to_oklab(rgb)\n--\n\nsRGB bytes to Oklab (L, a, b)."));
    defs.push_back(fast_def("oklab_to_srgb", py_oklab_to_srgb,
                            "oklab_to_srgb(lab)\n--\n\n"
                            "Oklab (L, a, b) to sRGB bytes, clipped per channel."));
    defs.push_back(fast_def("srgb_to_oklch", py_srgb_to_oklch,
                            "srgb_to_oklch(rgb)\n--\n\n"
                            "sRGB bytes to Oklch (L, chroma, hue in degrees)."));
    defs.push_back(fast_def("oklch_to_srgb", py_oklch_to_srgb,
                            "oklch_to_srgb(lch)\n--\n\nOklch (L, chroma, hue) to sRGB bytes."));
    defs.push_back(fast_def("srgb_to_lab", py_srgb_to_lab,
                            "srgb_to_lab(rgb)\n--\n\nsRGB bytes to CIELAB (L*, a*, b*), D65."));
    defs.push_back(fast_def("lab_to_srgb", py_lab_to_srgb,
                            "lab_to_srgb(lab)\n--\n\nCIELAB (L*, a*, b*) to sRGB bytes."));
    defs.push_back(fast_def("srgb_to_xyz", py_srgb_to_xyz,
                            "srgb_to_xyz(rgb)\n--\n\nsRGB bytes to CIE XYZ (Y = 1 for white)."));
    defs.push_back(fast_def("xyz_to_srgb", py_xyz_to_srgb,
                            "xyz_to_srgb(xyz)\n--\n\nCIE XYZ to sRGB bytes."));
    defs.push_back(fast_def("srgb_to_linear", py_srgb_to_linear,
                            "srgb_to_linear(rgb)\n--\n\n"
                            "sRGB bytes to linear-light (r, g, b) in [0, 1]."));
    defs.push_back(fast_def("linear_to_srgb", py_linear_to_srgb,
                            "linear_to_srgb(rgb)\n--\n\nLinear-light (r, g, b) to sRGB bytes."));
    defs.push_back(fast_def("srgb_to_cam16ucs", py_srgb_to_cam16ucs,
                            "srgb_to_cam16ucs(rgb)\n--\n\n"
                            "sRGB bytes to CAM16-UCS (J', M', hue in degrees)."));
    defs.push_back(fast_def("cam16ucs_to_srgb", py_cam16ucs_to_srgb,
                            "cam16ucs_to_srgb(ucs)\n--\n\nCAM16-UCS (J', M', hue) to sRGB bytes."));
    // cam16ucs_distance is a two-argument wrapper written out by hand, not one made by
    // VEXIL_UNARY.
    defs.push_back(fast_def("cam16ucs_distance", py_cam16ucs_distance,
                            "cam16ucs_distance(a, b)\n--\n\n"
                            "Perceptual distance of two sRGB byte colours in CAM16-UCS."));
    defs.push_back(fast_def("simulate_cvd", py_simulate_cvd,
                            "simulate_cvd(rgb, kind)\n--\n\n"
                            "An sRGB colour as seen with \"protanopia\", \"deuteranopia\" or\n"
                            "\"tritanopia\" (full severity)."));
    // The NaN result for short tables is returned as a value, not raised.
    defs.push_back(fast_def("cvd_safety_ratio", py_cvd_safety_ratio,
                            "cvd_safety_ratio(table, kind)\n--\n\n"
                            "How well a table keeps its colours apart under a colour-vision\n"
                            "deficiency: 1.0 is no loss, near 0 means two colours merge; NaN\n"
                            "for fewer than two entries."));
    // A value of 0 means every step between neighbouring entries has the same CAM16-UCS length.
    defs.push_back(fast_def("perceptual_uniformity", py_perceptual_uniformity,
                            "perceptual_uniformity(table)\n--\n\n"
                            "Spread of a table's CAM16-UCS step sizes relative to their mean\n"
                            "(0 is perfectly even)."));
}

}  // namespace vexil::py
