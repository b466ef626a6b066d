// Tick location and the figure layout solver, with its result classes.
//
// Rect, AxesLayout and Layout are immutable snapshots of a solved layout:
// they cannot be created from Python, their attributes are read-only, and
// every attribute read builds a new Python object from a copy of the value.
#include <new>
#include <tuple>

#include "layout/solve.h"
#include "layout/ticks.h"
#include "python/registry.h"

namespace vexil::py {
namespace {

// ------------------------------------------------------------ result types

struct RectObject {
    // PyObject_HEAD comes first so the object can be cast between PyObject* and RectObject*; the
    // value sits in memory that tp_alloc has zero-filled and that new_rect assigns over.
    PyObject_HEAD
    layout::Rect value;
};
struct AxesLayoutObject {
    PyObject_HEAD
    layout::AxesLayout value;
};
struct LayoutObject {
    PyObject_HEAD
    layout::Layout value;  // owns a vector: constructed and destroyed by hand
};

// The module's classes; each pointer holds its own strong reference.
PyTypeObject* g_rect_type = nullptr;
// Each of these pointers is set by add_type, which drops any earlier reference before storing the
// new one.
PyTypeObject* g_axes_layout_type = nullptr;
PyTypeObject* g_layout_type = nullptr;

// Allocates through the type's tp_alloc and raises through check on failure, so callers never see
// a null object.
template <class Obj>
Obj* alloc_object(PyTypeObject* type) {
    PyObject* o = type->tp_alloc(type, 0);
    check(o != nullptr);
    return reinterpret_cast<Obj*>(o);
}

PyObject* new_rect(const layout::Rect& r) {
    auto* o = alloc_object<RectObject>(g_rect_type);
    // Rect and AxesLayout are assigned straight into the zeroed memory, with no constructor run.
    o->value = r;
    return reinterpret_cast<PyObject*>(o);
}

PyObject* new_axes_layout(const layout::AxesLayout& a) {
    auto* o = alloc_object<AxesLayoutObject>(g_axes_layout_type);
    o->value = a;
    return reinterpret_cast<PyObject*>(o);
}

PyObject* new_layout(layout::Layout&& l) {
    auto* o = alloc_object<LayoutObject>(g_layout_type);
    // Layout owns a vector, so it must be constructed in place with placement new; layout_dealloc
    // runs the matching destructor.
    new (&o->value) layout::Layout(std::move(l));
    return reinterpret_cast<PyObject*>(o);
}

// Instances of a heap type hold a reference to it, so the type is released after the object memory
// is freed; the type pointer is read first because self is gone after tp_free.
void plain_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

void layout_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    // The destructor frees the vector's storage before the object memory goes back through
    // tp_free.
    reinterpret_cast<LayoutObject*>(self)->value.~Layout();
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Reinterprets self as a RectObject, which holds only for objects of the Rect class, the one class
// whose getters call this.
const layout::Rect& rect_of(PyObject* self) { return reinterpret_cast<RectObject*>(self)->value; }

// One getter per double member of Rect, chosen by member pointer.
template <double layout::Rect::*Field>
PyObject* rect_get(PyObject* self, void*) {
    return PyFloat_FromDouble(rect_of(self).*Field);
}
PyObject* rect_get_x1(PyObject* self, void*) { return PyFloat_FromDouble(rect_of(self).x1()); }
PyObject* rect_get_y1(PyObject* self, void*) { return PyFloat_FromDouble(rect_of(self).y1()); }

PyObject* rect_repr(PyObject* self) {
    // The repr text comes from layout::rect_repr and is converted by to_py.
    return guarded([&] { return to_py(layout::rect_repr(rect_of(self))); });
}

// Every read copies the Rect into a new Rect object, so reading layout.axes[0].plot twice gives
// two distinct objects with equal values.
template <layout::Rect layout::AxesLayout::*Field>
PyObject* axes_layout_get(PyObject* self, void*) {
    return guarded(
        [&] { return new_rect(reinterpret_cast<AxesLayoutObject*>(self)->value.*Field); });
}

const layout::Layout& layout_of(PyObject* self) {
    return reinterpret_cast<LayoutObject*>(self)->value;
}

PyObject* layout_get_axes(PyObject* self, void*) {
    return guarded([&] {
        const auto& axes = layout_of(self).axes;
        // PyList_New starts with empty slots, and PyList_SET_ITEM takes over each new object's
        // reference; if new_axes_layout raises midway, Ref drops the partly filled list.
        Ref list(PyList_New(static_cast<Py_ssize_t>(axes.size())));
        check(bool(list));
        for (std::size_t i = 0; i < axes.size(); ++i)
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_axes_layout(axes[i]));
        return list.release();
    });
}
PyObject* layout_get_suptitle(PyObject* self, void*) {
    return guarded([&] { return new_rect(layout_of(self).suptitle); });
}
PyObject* layout_get_legend(PyObject* self, void*) {
    return guarded([&] { return new_rect(layout_of(self).legend); });
}

using layout::AxesLayout;
using layout::Rect;

// The setter slot is null in every entry, which makes each attribute read-only; the all-null entry
// ends the table.
PyGetSetDef rect_getset[] = {
    {"x", rect_get<&Rect::x>, nullptr, "Left edge.", nullptr},
    {"y", rect_get<&Rect::y>, nullptr, "Top edge.", nullptr},
    {"w", rect_get<&Rect::w>, nullptr, "Width.", nullptr},
    {"h", rect_get<&Rect::h>, nullptr, "Height.", nullptr},
    {"x1", rect_get_x1, nullptr, "Right edge, x + w.", nullptr},
    {"y1", rect_get_y1, nullptr, "Bottom edge, y + h.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Each band is a Rect member of AxesLayout, read through axes_layout_get.
PyGetSetDef axes_layout_getset[] = {
    {"cell", axes_layout_get<&AxesLayout::cell>, nullptr, "The whole grid cell.", nullptr},
    {"plot", axes_layout_get<&AxesLayout::plot>, nullptr, "The plot area.", nullptr},
    {"title", axes_layout_get<&AxesLayout::title>, nullptr, "The title band.", nullptr},
    {"xlabel", axes_layout_get<&AxesLayout::xlabel>, nullptr, "The x-label band.", nullptr},
    {"ylabel", axes_layout_get<&AxesLayout::ylabel>, nullptr, "The y-label band.", nullptr},
    {"x_tick", axes_layout_get<&AxesLayout::x_tick>, nullptr, "The x-tick band.", nullptr},
    {"y_tick", axes_layout_get<&AxesLayout::y_tick>, nullptr, "The y-tick band.", nullptr},
    {"cbar", axes_layout_get<&AxesLayout::cbar>, nullptr, "The colorbar band.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// axes builds a fresh list on each read, and suptitle and legend each build a new Rect.
PyGetSetDef layout_getset[] = {
    {"axes", layout_get_axes, nullptr, "One AxesLayout per axes.", nullptr},
    {"suptitle", layout_get_suptitle, nullptr, "The figure title band.", nullptr},
    {"legend", layout_get_legend, nullptr, "The figure legend band.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* RECT_DOC =
    "An axis-aligned rectangle `(x, y, w, h)` returned by [`solve_layout`].";
constexpr const char* AXES_LAYOUT_DOC = "Computed rectangles for one axes.";
constexpr const char* LAYOUT_DOC = "The full solved figure layout.";

// Creates one class and adds it to the module; `slot` receives a reference.
bool add_type(PyObject* module, const char* qualified, const char* short_name, int basicsize,
              PyType_Slot* slots, PyTypeObject*& slot) {
    // DISALLOW_INSTANTIATION stops Python code from calling the class, so new_rect,
    // new_axes_layout and new_layout are the only creators; IMMUTABLETYPE keeps attributes from
    // being set on the class.
    PyType_Spec type_spec = {
        qualified,
        basicsize,
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    PyObject* type = PyType_FromModuleAndSpec(module, &type_spec, nullptr);
    if (!type) return false;
    // Drops the reference from an earlier call before the pointer is overwritten.
    Py_XDECREF(reinterpret_cast<PyObject*>(slot));
    slot = reinterpret_cast<PyTypeObject*>(type);  // keeps the new reference
    // PyModule_AddObjectRef does not steal, so the module and the slot each hold their own
    // reference.
    return PyModule_AddObjectRef(module, short_name, type) == 0;
}

// ------------------------------------------------------------- functions

PyObject* py_nice_ticks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"nice_ticks", {"vmin", "vmax", "max_ticks"}, 2};
        Args a(sig, args, nargs, kw);
        const double vmin = a.get<double>(0);
        const double vmax = a.get<double>(1);
        // Only vmin and vmax are required; max_ticks falls back to 7.
        const auto max_ticks = a.get_or<std::uint64_t>(2, 7);
        const auto ticks = layout::nice_ticks(vmin, vmax, max_ticks);
        Ref list(PyList_New(static_cast<Py_ssize_t>(ticks.size())));
        check(bool(list));
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            // Each tick becomes a (value, label) tuple; a failed conversion raises through check,
            // and Ref frees the list.
            PyObject* item = to_py(std::tuple<double, std::string>(ticks[i].value, ticks[i].label));
            check(item != nullptr);
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    });
}

PyObject* py_solve_layout(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"solve_layout",
                                   {"width", "height", "nrows", "ncols", "cells", "outer_margin",
                                    "hspace", "wspace", "suptitle_h", "legend_w", "spans",
                                    "width_ratios", "height_ratios"},
                                   5};
        Args a(sig, args, nargs, kw);
        layout::FigureSpec fig;
        fig.width = a.get<double>(0);
        fig.height = a.get<double>(1);
        fig.nrows = a.get<std::uint64_t>(2);
        fig.ncols = a.get<std::uint64_t>(3);
        // Each cell is read as exactly nine doubles, in the order the docstring lists, and turned
        // into CellBands by from_array.
        for (const auto& t : a.get<std::vector<std::array<double, 9>>>(4))
            fig.cells.push_back(layout::CellBands::from_array(t));
        fig.outer_margin = a.get_or<double>(5, 5.0);
        fig.hspace = a.get_or<double>(6, 0.0);
        fig.wspace = a.get_or<double>(7, 0.0);
        fig.suptitle_h = a.get_or<double>(8, 0.0);
        fig.legend_w = a.get_or<double>(9, 0.0);
        // spans stays unset when it is omitted, which the docstring describes as filling the grid
        // row by row; when it is given, each (row, col, rowspan, colspan) array becomes a Span.
        if (auto spans = a.get_opt<std::vector<std::array<std::uint64_t, 4>>>(10)) {
            fig.spans.emplace();
            fig.spans->reserve(spans->size());
            for (const auto& s : *spans) fig.spans->push_back(layout::Span{s[0], s[1], s[2], s[3]});
        }
        // The ratios are optional and passed through as given.
        fig.width_ratios = a.get_opt<std::vector<double>>(11);
        fig.height_ratios = a.get_opt<std::vector<double>>(12);

        auto solved = layout::solve_layout(fig);
        // Solver errors, such as a grid of more than 100000 axes, surface as ValueError.
        if (!solved) raise_value_error(solved.error());
        // The solved Layout is moved into the new object, so its vector is not copied.
        return new_layout(std::move(*solved));
    });
}

}  // namespace

// The docstrings here describe nice_ticks and solve_layout for callers; the 100000-axes limit
// reaches Python only through the solver's error.
void add_layout_functions(DefList& defs) {
    defs.push_back(fast_def(
        "nice_ticks", py_nice_ticks,
        "nice_ticks(vmin, vmax, max_ticks=7)\n--\n\n"
        "Major ticks of a linear axis as a list of (value, label) tuples.\n\n"
        "The step is 1, 2, 2.5 or 5 times a power of ten, chosen so that the\n"
        "interval spans at most max_ticks - 1 steps; every multiple of the step\n"
        "inside the interval is a tick (the interval is not widened). All labels\n"
        "have the fewest decimals that show the step exactly. NaN or infinite\n"
        "ends give a single tick."));
    defs.push_back(fast_def(
        "solve_layout", py_solve_layout,
        "solve_layout(width, height, nrows, ncols, cells, outer_margin=5.0, hspace=0.0, "
        "wspace=0.0, suptitle_h=0.0, legend_w=0.0, spans=None, width_ratios=None, "
        "height_ratios=None)\n--\n\n"
        "Place every axes of a figure in one pass and return a Layout.\n\n"
        "cells holds one 9-tuple of band sizes in points per axes: (title_h,\n"
        "xlabel_h, ylabel_w, x_tick_h, y_tick_w, cbar_w, cbar_h, y_band_min_w,\n"
        "cbar_pad_w). Without spans the axes fill the grid row by row; with spans,\n"
        "axes k covers span k = (row, col, rowspan, colspan). Sizes that do not\n"
        "fit shrink to zero. Raises ValueError for a grid of more than 100000 axes."));
}

// The three classes are created in order, and && stops at the first failure, leaving the earlier
// ones already added to the module.
bool add_layout_types(PyObject* module) {
    PyType_Slot rect_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(rect_repr)},
        {Py_tp_doc, const_cast<char*>(RECT_DOC)},
        {Py_tp_getset, rect_getset},
        {0, nullptr},
    };
    PyType_Slot axes_layout_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc)},
        {Py_tp_doc, const_cast<char*>(AXES_LAYOUT_DOC)},
        {Py_tp_getset, axes_layout_getset},
        {0, nullptr},
    };
    PyType_Slot layout_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(layout_dealloc)},
        {Py_tp_doc, const_cast<char*>(LAYOUT_DOC)},
        {Py_tp_getset, layout_getset},
        {0, nullptr},
    };
    // Each class gets the sizeof of its object struct as basicsize, so tp_alloc reserves room for
    // both the head and the value.
    return add_type(module, "_vexil_core.Rect", "Rect", static_cast<int>(sizeof(RectObject)),
                    rect_slots, g_rect_type) &&
           add_type(module, "_vexil_core.AxesLayout", "AxesLayout",
                    static_cast<int>(sizeof(AxesLayoutObject)), axes_layout_slots,
                    g_axes_layout_type) &&
           add_type(module, "_vexil_core.Layout", "Layout",
                    static_cast<int>(sizeof(LayoutObject)), layout_slots, g_layout_type);
}

}  // namespace vexil::py
