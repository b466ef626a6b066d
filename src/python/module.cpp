// Module definition: multi-phase init, classes first (Scene, then the layout
// result classes), then the functions in their published order.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "python/registry.h"

namespace vexil::py {
namespace {

// The order in which the module publishes its functions.
constexpr const char* FUNCTION_ORDER[] = {
    "nice_ticks", "cube_screen_bbox", "project3d", "solve_layout",
    "data_range", "positive_range", "paired_range", "offset_range",
    "histogram", "map_colors", "scenes_to_gif", "scenes_to_apng",
    "set_sans_serif", "get_sans_serif", "set_mathtext_fontset", "get_mathtext_fontset",
    "resolved_font_name", "resolved_font_variants", "body_font_bytes",
    "contour_lines", "contourf_image", "hist2d", "gaussian_kde", "hexbin",
    "colormap_table", "colormap_table_from_stops", "categorical_palette", "list_colormaps",
    "list_palettes", "colormap_rgba_lut",
    "srgb_to_oklab", "oklab_to_srgb", "srgb_to_oklch", "oklch_to_srgb", "srgb_to_lab",
    "lab_to_srgb", "srgb_to_xyz", "xyz_to_srgb", "srgb_to_linear", "linear_to_srgb",
    "srgb_to_cam16ucs", "cam16ucs_to_srgb", "cam16ucs_distance",
    "simulate_cvd", "cvd_safety_ratio", "perceptual_uniformity",
};

// The order of the Scene methods.
constexpr const char* METHOD_ORDER[] = {
    "add_path", "begin_group", "end_group", "add_band_xform", "add_line_xform",
    "add_markers_xform", "add_markers_xform_colored", "add_image", "add_colormapped_image",
    "add_text", "measure_text", "font_vmetrics", "text_decorations", "missing_glyphs",
    "add_math", "measure_math", "math_unknown_commands", "to_png", "to_svg", "to_pdf",
};

// Returns the name's position in order, found by a linear strcmp scan; for example "histogram"
// ranks 8 in FUNCTION_ORDER. Every name not listed gets N, so they all tie at the back.
template <std::size_t N>
std::size_t rank_of(const char* name, const char* const (&order)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        if (std::strcmp(order[i], name) == 0) return i;
    return N;  // unknown names go last, in contribution order
}

// Stable sort, so names that tie keep the order their add_* calls gave them. The all-null sentinel
// goes on after sorting so it ends the table, which CPython needs to find where the table stops.
template <std::size_t N>
void sort_defs(DefList& defs, const char* const (&order)[N]) {
    std::stable_sort(defs.begin(), defs.end(), [&](const PyMethodDef& a, const PyMethodDef& b) {
        return rank_of(a.ml_name, order) < rank_of(b.ml_name, order);
    });
    defs.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
}

// Built once, on first use, in a function-local static. The add_* call order only matters for
// names missing from FUNCTION_ORDER, which keep it.
DefList& function_defs() {
    static DefList defs = [] {
        DefList d;
        add_layout_functions(d);
        add_numeric_functions(d);
        add_color_functions(d);
        add_raster_functions(d);
        add_anim_functions(d);
        add_font_functions(d);
        sort_defs(d, FUNCTION_ORDER);
        return d;
    }();
    return defs;
}

// The Scene method table lives in static storage and is not resized after sorting. That keeps the
// pointer from data() handed to add_scene_type valid.
DefList& method_defs() {
    static DefList defs = [] {
        DefList d;
        add_scene_building_methods(d);
        add_scene_text_methods(d);
        add_scene_math_methods(d);
        add_scene_raster_methods(d);
        add_scene_vector_methods(d);
        sort_defs(d, METHOD_ORDER);
        return d;
    }();
    return defs;
}

// Runs as the Py_mod_exec slot. The error type comes first, then the Scene type, the layout
// classes and the functions. Any failure returns -1 with the helper's exception set, and the
// import fails.
int module_exec(PyObject* module) {
    if (!init_internal_error_type()) return -1;
    if (!add_scene_type(module, method_defs().data())) return -1;
    if (!add_layout_types(module)) return -1;
    if (PyModule_AddFunctions(module, function_defs().data()) < 0) return -1;
    return 0;
}

// From 3.12 the module declares no support for separate subinterpreters. Free-threaded builds are
// told it needs no GIL. The zero entry ends the list.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// m_size 0 gives no per-module state. m_methods is null because the functions are added in
// module_exec.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_vexil_core",
    "Native drawing core: retained scenes, raster and vector export, text, "
    "plot numerics and colour science.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace vexil::py

// The name must be PyInit_ plus the module name. PyModuleDef_Init hands back the definition for
// multi-phase init.
PyMODINIT_FUNC PyInit__vexil_core(void) { return PyModuleDef_Init(&vexil::py::module_def); }
