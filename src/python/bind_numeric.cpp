// Ranges, histograms, density, contours and 3D projection.
#include <algorithm>
#include <tuple>
#include <utility>

#include "numeric/contour.h"
#include "numeric/histogram.h"
#include "numeric/projection.h"
#include "numeric/ranges.h"
#include "python/interrupt.h"
#include "python/registry.h"

namespace vexil::py {
namespace {

// What one value of a result costs once it is a Python object, for the
// memory guards (object sizes as the small-object allocator rounds them, to
// 16 bytes, with the cycle collector's header on tuples):
// a float in a list: the list slot and the float object;
constexpr double PY_LISTED_FLOAT = 8 + 32;
// an (x, y, count) hexagon: the list slot, a 3-tuple and three floats;
constexpr double PY_LISTED_TRIPLE = 8 + 64 + 3 * 32;
// a contour point: the list slot, a 2-tuple and two floats;
constexpr double PY_LISTED_POINT = 8 + 64 + 2 * 32;
// an RGBA pixel copied into a bytes object.
constexpr double PY_PIXEL_BYTES = 4;

// Raises the Python exception matching a library failure.
[[noreturn]] void raise_failure(const numeric::Failure& f) {
    // Only Kind::Memory becomes MemoryError; every other kind falls through to ValueError with the
    // same message.
    if (f.kind == numeric::Failure::Kind::Memory) raise_memory_error(f.message);
    raise_value_error(f.message);
}

// Either moves the value out of a successful result or raises; raise_failure is [[noreturn]], so
// the dereference below is reached only when r holds a value.
template <class T>
T unwrap(std::expected<T, numeric::Failure>&& r) {
    if (!r) raise_failure(r.error());
    return std::move(*r);
}

// An empty optional, as the range functions give when no value qualifies, becomes None; otherwise
// min and max go to to_py as a two-element array.
PyObject* range_to_py(const std::optional<numeric::Range>& r) {
    if (!r) return none();
    return to_py(std::array<double, 2>{r->min, r->max});
}

// ------------------------------------------------------------------ ranges

PyObject* py_data_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"data_range", {"values"}, 1};
        Args a(sig, args, nargs, kw);
        F64Data values = a.get<F64Data>(0);
        return range_to_py(numeric::data_range(values.values));
    });
}

PyObject* py_positive_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"positive_range", {"values"}, 1};
        Args a(sig, args, nargs, kw);
        F64Data values = a.get<F64Data>(0);
        return range_to_py(numeric::positive_range(values.values));
    });
}

PyObject* py_paired_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // The explicit return type gives both return statements, the None case and the pair of ranges,
    // one declared type.
    return guarded([&]() -> PyObject* {
        static const Signature sig{"paired_range", {"xs", "ys"}, 2};
        Args a(sig, args, nargs, kw);
        F64Data xs = a.get<F64Data>(0);
        F64Data ys = a.get<F64Data>(1);
        // The result carries one Range per axis and is empty when no point qualifies, so Python
        // sees either both ranges or None, never one side alone.
        auto r = numeric::paired_range(xs.values, ys.values);
        if (!r) return none();
        return to_py(std::make_tuple(std::array<double, 2>{r->x.min, r->x.max},
                                     std::array<double, 2>{r->y.min, r->y.max}));
    });
}

PyObject* py_offset_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"offset_range", {"values", "offsets", "two_sided"}, 2};
        Args a(sig, args, nargs, kw);
        F64Data values = a.get<F64Data>(0);
        F64Data offsets = a.get<F64Data>(1);
        // two_sided defaults to true, so by default both value + offset and value - offset extend
        // the range.
        bool two_sided = a.get_or<bool>(2, true);
        return range_to_py(numeric::offset_range(values.values, offsets.values, two_sided));
    });
}

// -------------------------------------------------------------- histograms

PyObject* py_histogram(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        // values and bins are required; range may be omitted, and density defaults to false.
        static const Signature sig{"histogram", {"values", "bins", "range", "density"}, 2};
        Args a(sig, args, nargs, kw);
        F64Data values = a.get<F64Data>(0);
        auto bins = a.get<std::uint64_t>(1);
        auto range = a.get_opt<std::array<double, 2>>(2);
        bool density = a.get_or<bool>(3, false);
        numeric::Histogram h =
            unwrap(interruptible([&] {
            // The library receives the Python-side cost of one value, PY_LISTED_FLOAT = 8 + 32 =
            // 40 bytes, for its memory guard; a Memory failure it reports reaches Python as
            // MemoryError through unwrap.
            return numeric::histogram(values.values, bins, range, density, PY_LISTED_FLOAT);
        }));
        // edges holds one more entry than counts: bins = 4 gives 5 edges and 4 counts.
        return to_py(std::tie(h.edges, h.counts));
    });
}

PyObject* py_hist2d(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        // All eight arguments are required; the box bounds are passed on without any check here.
        static const Signature sig{
            "hist2d", {"xs", "ys", "nx", "ny", "xlo", "xhi", "ylo", "yhi"}, 8};
        Args a(sig, args, nargs, kw);
        F64Data xs = a.get<F64Data>(0);
        F64Data ys = a.get<F64Data>(1);
        auto nx = a.get<std::uint64_t>(2);
        auto ny = a.get<std::uint64_t>(3);
        double xlo = a.get<double>(4), xhi = a.get<double>(5);
        double ylo = a.get<double>(6), yhi = a.get<double>(7);
        // counts is flat and y bin major, so with nx = 3 and ny = 2 the count for bin (ix, iy) is
        // at index iy * 3 + ix among 6 values.
        std::vector<double> counts = unwrap(interruptible(
            [&] {
            return numeric::hist2d(xs.values, ys.values, nx, ny, xlo, xhi, ylo, yhi,
                                   PY_LISTED_FLOAT);
        }));
        return to_py(counts);
    });
}

PyObject* py_hexbin(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"hexbin", {"xs", "ys", "gridsize", "xlo", "xhi", "ylo", "yhi"}, 7};
        Args a(sig, args, nargs, kw);
        F64Data xs = a.get<F64Data>(0);
        F64Data ys = a.get<F64Data>(1);
        auto gridsize = a.get<std::uint64_t>(2);
        double xlo = a.get<double>(3), xhi = a.get<double>(4);
        double ylo = a.get<double>(5), yhi = a.get<double>(6);
        std::vector<numeric::HexCount> cells = unwrap(interruptible([&] {
            // Each cell is budgeted at PY_LISTED_TRIPLE = 8 + 64 + 3 * 32 = 168 bytes: its list
            // slot, a 3-tuple and three floats.
            return numeric::hexbin(xs.values, ys.values, gridsize, xlo, xhi, ylo, yhi,
                                  PY_LISTED_TRIPLE);
        }));
        // The list is created at its final length with empty slots and filled in place; if a
        // conversion fails, Ref releases the partly filled list, whose unset slots are still NULL,
        // and list deallocation skips NULL slots.
        Ref list(PyList_New(static_cast<Py_ssize_t>(cells.size())));
        check(bool(list));
        for (std::size_t i = 0; i < cells.size(); ++i) {
            PyObject* item = to_py(std::array<double, 3>{cells[i].x, cells[i].y, cells[i].count});
            check(item != nullptr);
            // PyList_SET_ITEM steals item's reference and releases no earlier slot value, which is
            // sound here because every slot starts empty.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        // release hands the single reference to the caller, so Ref does not drop it when the
        // lambda returns.
        return list.release();
    });
}

PyObject* py_gaussian_kde(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        // All three arguments are required; samples and grid are converted into
        // std::vector<double> rather than F64Data.
        static const Signature sig{"gaussian_kde", {"samples", "grid", "bandwidth"}, 3};
        Args a(sig, args, nargs, kw);
        auto samples = a.get<std::vector<double>>(0);
        auto grid = a.get<std::vector<double>>(1);
        double bandwidth = a.get<double>(2);
        std::vector<double> density =
            interruptible([&] { return numeric::gaussian_kde(samples, grid, bandwidth); });
        return to_py(density);
    });
}

// ---------------------------------------------------------------- contours

// Float objects for the whole numbers 0 .. n - 1. Every contour point lies
// on a cell side, so one of its coordinates is a grid index; those share one
// object per index (floats are immutable), which halves the allocations.
class GridFloats {
public:
    // One empty slot per whole number below n; a slot gets its float on first use and keeps one
    // reference to it for as long as the cache lives.
    explicit GridFloats(std::uint64_t n) : cache_(static_cast<std::size_t>(n)) {}
    PyObject* get(double v) {
        // Only whole values in [0, n) are shared: with n = 10, 3.0 uses slot 3, while 2.5, 10.0
        // and -1.0 each get a fresh float.
        if (v >= 0.0 && v < static_cast<double>(cache_.size())) {
            const auto i = static_cast<std::size_t>(v);
            if (static_cast<double>(i) == v) {
                Ref& slot = cache_[i];
                if (!slot) slot = Ref(PyFloat_FromDouble(v));
                // If creating the float failed, the slot stays empty and nullptr is returned, so a
                // later call for the same index tries again.
                if (!slot) return nullptr;
                // The cache keeps its own reference, so the caller receives a new one, the same
                // ownership PyFloat_FromDouble gives.
                Py_INCREF(slot.get());
                return slot.get();
            }
        }
        return PyFloat_FromDouble(v);
    }

private:
    std::vector<Ref> cache_;
};

// A point as an (x, y) tuple of floats. Such a tuple can never be part of a
// reference cycle, so it is taken off the cycle collector's list at once
// (the collector would untrack it itself later, after visiting it).
PyObject* point_to_py(const core::Point& p, GridFloats& grid) {
    Ref x(grid.get(p.x));
    Ref y(grid.get(p.y));
    // If either float could not be made, the Refs drop whichever one was created.
    if (!x || !y) return nullptr;
    PyObject* t = PyTuple_New(2);
    if (!t) return nullptr;
    // PyTuple_SET_ITEM steals the references that release hands over, so x and y no longer own
    // them.
    PyTuple_SET_ITEM(t, 0, x.release());
    PyTuple_SET_ITEM(t, 1, y.release());
    PyObject_GC_UnTrack(t);
    return t;
}

// The nested result in one pass: each list is created at its final size
// and filled in place. The containers stay off the collector's list while
// they are filled: every allocation here counts towards the next collection,
// and a collection that met the half-built result would walk all its points
// again and again. They join the list once, complete, before anything else
// can see them.
PyObject* lines_to_py(const std::vector<numeric::ContourLine>& lines, std::uint64_t grid_size) {
    // The cache lives only for this call; cached floats outlive it only through the point tuples
    // that hold them.
    GridFloats grid(grid_size);
    Ref list(PyList_New(static_cast<Py_ssize_t>(lines.size())));
    check(bool(list));
    PyObject_GC_UnTrack(list.get());
    // Retrack is declared after list, so on return and on exception alike its destructor runs
    // first: the finished tuples and their point lists are tracked again, then the outer list,
    // before list's Ref can drop it or the caller can see it.
    struct Retrack {
        PyObject* list;
        Py_ssize_t filled = 0;
        ~Retrack() {
            for (Py_ssize_t i = 0; i < filled; ++i) {
                PyObject* tup = PyList_GET_ITEM(list, i);
                // Slot 2 of each tuple is its point list; the point tuples themselves stay
                // untracked for good.
                PyObject_GC_Track(PyTuple_GET_ITEM(tup, 2));
                PyObject_GC_Track(tup);
            }
            PyObject_GC_Track(list);
        }
    } retrack{list.get()};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const numeric::ContourLine& line = lines[i];
        // Each points list is also sized up front and untracked; if a point conversion fails, pts
        // is freed with its trailing slots still NULL.
        Ref pts(PyList_New(static_cast<Py_ssize_t>(line.points.size())));
        check(bool(pts));
        PyObject_GC_UnTrack(pts.get());
        for (std::size_t k = 0; k < line.points.size(); ++k) {
            PyObject* p = point_to_py(line.points[k], grid);
            check(p != nullptr);  // an untracked list is freed like any other
            PyList_SET_ITEM(pts.get(), static_cast<Py_ssize_t>(k), p);
        }
        Ref level(to_py(line.level));
        check(bool(level));
        // Until tup is stored in the list, level and pts stay owned by their Refs, so a failure
        // here frees them.
        PyObject* tup = PyTuple_New(3);
        check(tup != nullptr);
        PyObject_GC_UnTrack(tup);
        PyTuple_SET_ITEM(tup, 0, level.release());
        PyTuple_SET_ITEM(tup, 1, to_py(line.closed));
        PyTuple_SET_ITEM(tup, 2, pts.release());
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tup);
        retrack.filled = static_cast<Py_ssize_t>(i) + 1;
    }
    return list.release();
}

PyObject* py_contour_lines(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"contour_lines", {"values", "w", "h", "levels"}, 4};
        Args a(sig, args, nargs, kw);
        F64Data values = a.get<F64Data>(0);
        auto w = a.get<std::uint64_t>(1);
        auto h = a.get<std::uint64_t>(2);
        F64Data levels = a.get<F64Data>(3);
        std::vector<numeric::ContourLine> lines = unwrap(
            interruptible([&] {
                // Each point is budgeted at PY_LISTED_POINT = 8 + 64 + 2 * 32 = 136 bytes: its
                // list slot, a 2-tuple and two floats.
                return numeric::contour_lines(values.values, w, h, levels.values, PY_LISTED_POINT);
            }));
        // The cache needs a slot for every index along either axis, hence max(w, h): w = 200 and h
        // = 50 give 200 slots, which covers x in 0..199 and y in 0..49; with no lines, no cache is
        // allocated.
        return lines_to_py(lines, lines.empty() ? 0 : std::max(w, h));
    });
}

PyObject* py_contourf_image(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{
            "contourf_image", {"values", "w", "h", "edges", "band_lut", "upsample"}, 6};
        Args a(sig, args, nargs, kw);
        F64Data values = a.get<F64Data>(0);
        auto w = a.get<std::uint64_t>(1);
        auto h = a.get<std::uint64_t>(2);
        F64Data edges = a.get<F64Data>(3);
        // band_lut is read as raw bytes, four per band.
        auto lut = a.get<std::vector<std::uint8_t>>(4);
        auto upsample = a.get<std::uint64_t>(5);
        numeric::BandImage img = unwrap(interruptible([&] {
            // Each output pixel is budgeted at PY_PIXEL_BYTES, its 4 bytes in the returned bytes
            // object.
            return numeric::contourf_image(values.values, w, h, edges.values, lut, upsample,
                                          PY_PIXEL_BYTES);
        }));
        // width and height are taken from the image rather than recomputed here from w, h and
        // upsample.
        return to_py(std::tie(img.rgba, img.width, img.height));
    });
}

// -------------------------------------------------------------- projection

PyObject* py_cube_screen_bbox(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"cube_screen_bbox", {"elev", "azim"}, 2};
        Args a(sig, args, nargs, kw);
        double elev = a.get<double>(0), azim = a.get<double>(1);
        return to_py(numeric::cube_screen_bbox(elev, azim));
    });
}

PyObject* py_project3d(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&] {
        static const Signature sig{"project3d",
                                   {"xs", "ys", "zs", "elev", "azim", "xmin", "xspan", "ymin",
                                    "yspan", "zmin", "zspan", "ccx", "ccy", "scx", "scy", "scale"},
                                   16};
        Args a(sig, args, nargs, kw);
        F64Data xs = a.get<F64Data>(0);
        F64Data ys = a.get<F64Data>(1);
        F64Data zs = a.get<F64Data>(2);
        numeric::ProjectionParams p;
        // fields follows the signature's names from elev onwards, so argument 3 + i fills
        // fields[i]: elev is argument 3 and scale is argument 15; reordering either list alone
        // assigns values to the wrong parameters.
        double* fields[] = {&p.elev, &p.azim, &p.xmin, &p.xspan, &p.ymin, &p.yspan, &p.zmin,
                            &p.zspan, &p.ccx,  &p.ccy,  &p.scx,  &p.scy,  &p.scale};
        for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = a.get<double>(3 + i);
        // Unlike the histogram and contour calls, this runs neither inside interruptible nor
        // through unwrap, because project3d returns its result directly.
        numeric::Projected r = numeric::project3d(xs.values, ys.values, zs.values, p);
        return to_py(std::tie(r.x, r.y, r.depth));
    });
}

}  // namespace

// Registration order decides only the order of the entries in defs; each docstring's first line
// gives CPython the text signature.
void add_numeric_functions(DefList& defs) {
    defs.push_back(fast_def("cube_screen_bbox", py_cube_screen_bbox,
                            "cube_screen_bbox(elev, azim)\n--\n\n"
                            "Screen extent (min_x, max_x, min_y, max_y) of the unit cube centred\n"
                            "on the origin, seen from elevation and azimuth in degrees."));
    defs.push_back(fast_def(
        "project3d", py_project3d,
        "project3d(xs, ys, zs, elev, azim, xmin, xspan, ymin, yspan, zmin, zspan, ccx, ccy, scx, "
        "scy, scale)\n--\n\n"
        "Project data points through an orthographic camera: returns the lists\n"
        "(device_x, device_y, depth), device y growing downwards, larger depth nearer."));
    defs.push_back(fast_def("data_range", py_data_range,
                            "data_range(values)\n--\n\n"
                            "(min, max) of the finite values, or None."));
    defs.push_back(fast_def("positive_range", py_positive_range,
                            "positive_range(values)\n--\n\n"
                            "(min, max) of the finite values greater than 0, or None."));
    defs.push_back(fast_def("paired_range", py_paired_range,
                            "paired_range(xs, ys)\n--\n\n"
                            "((xmin, xmax), (ymin, ymax)) over the points whose coordinates are\n"
                            "both finite, or None."));
    defs.push_back(fast_def("offset_range", py_offset_range,
                            "offset_range(values, offsets, two_sided=True)\n--\n\n"
                            "(min, max) of the finite values + offsets (and values - offsets when\n"
                            "two-sided), or None."));
    defs.push_back(fast_def("histogram", py_histogram,
                            "histogram(values, bins, range=None, density=False)\n--\n\n"
                            "Histogram of the finite values: (edges, counts), bins + 1 edges.\n"
                            "The last bin is closed on the right."));
    defs.push_back(fast_def("contour_lines", py_contour_lines,
                            "contour_lines(values, w, h, levels)\n--\n\n"
                            "Iso-lines of a row-major w x h grid in grid-index coordinates: a list\n"
                            "of (level index, closed, points)."));
    defs.push_back(fast_def("contourf_image", py_contourf_image,
                            "contourf_image(values, w, h, edges, band_lut, upsample)\n--\n\n"
                            "Filled contour bands as RGBA pixels (top row = last grid row), painted\n"
                            "from band_lut (4 bytes per band): (pixels, width, height)."));
    defs.push_back(fast_def("hist2d", py_hist2d,
                            "hist2d(xs, ys, nx, ny, xlo, xhi, ylo, yhi)\n--\n\n"
                            "nx x ny counts over the inclusive box, y bin major."));
    defs.push_back(fast_def("gaussian_kde", py_gaussian_kde,
                            "gaussian_kde(samples, grid, bandwidth)\n--\n\n"
                            "Gaussian kernel density at each grid point; a bandwidth <= 0 uses\n"
                            "Scott's rule."));
    defs.push_back(fast_def("hexbin", py_hexbin,
                            "hexbin(xs, ys, gridsize, xlo, xhi, ylo, yhi)\n--\n\n"
                            "Counts on two interleaved hexagon lattices: a list of (x, y, count)."));
}

}  // namespace vexil::py
