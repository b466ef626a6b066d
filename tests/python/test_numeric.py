"""Ranges, histograms, density, contours and projection through the module:
argument forms, result types and the error texts."""
import inspect
import math

import numpy as np
import pytest

import _vexil_core as vc

NAN = float("nan")

SIGNATURES = {
    "cube_screen_bbox": "(elev, azim)",
    "project3d": "(xs, ys, zs, elev, azim, xmin, xspan, ymin, yspan, zmin, zspan, ccx, ccy, "
    "scx, scy, scale)",
    "data_range": "(values)",
    "positive_range": "(values)",
    "paired_range": "(xs, ys)",
    "offset_range": "(values, offsets, two_sided=True)",
    "histogram": "(values, bins, range=None, density=False)",
    "contour_lines": "(values, w, h, levels)",
    "contourf_image": "(values, w, h, edges, band_lut, upsample)",
    "hist2d": "(xs, ys, nx, ny, xlo, xhi, ylo, yhi)",
    "gaussian_kde": "(samples, grid, bandwidth)",
    "hexbin": "(xs, ys, gridsize, xlo, xhi, ylo, yhi)",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_text_signatures(name):
    assert str(inspect.signature(getattr(vc, name))) == SIGNATURES[name]


def test_results_have_python_types():
    assert vc.data_range([3, NAN, -2, math.inf]) == (-2.0, 3.0)
    assert vc.paired_range([100.0, 1.0, 2.0], [NAN, 5.0, 6.0]) == ((1.0, 2.0), (5.0, 6.0))
    assert vc.offset_range([10.0], [2.0], two_sided=False) == (12.0, 12.0)
    assert vc.data_range([]) is None and vc.positive_range([0.0, -1.0]) is None
    assert vc.histogram([1, 2, 2, 3, 4], 3, density=True) == ([1.0, 2.0, 3.0, 4.0], [0.2, 0.4, 0.4])
    assert vc.histogram([0, 10, 20], 2, range=(0, 10)) == ([0.0, 5.0, 10.0], [1.0, 1.0])
    assert vc.contour_lines([0, 0, 0, 1], 2, 2, [0.5]) == [(0, False, [(1.0, 0.5), (0.5, 1.0)])]
    level, closed, points = vc.contour_lines([0, 0, 0, 0, 1, 0, 0, 0, 0], 3, 3, [0.5])[0]
    assert type(level) is int and closed is True and len(points) == 4
    pixels, w, h = vc.contourf_image([0, 1, 0, 1], 2, 2, [0, 1], bytes([1, 2, 3, 4]), 2)
    assert (type(pixels), w, h, len(pixels)) == (bytes, 3, 3, 36)
    assert len(vc.hexbin([0.5], [0.5], 1, 0, 1, 0, 1)) == 5
    assert vc.gaussian_kde([0.0], [0.0], 1.0) == [pytest.approx(1 / math.sqrt(2 * math.pi))]


def test_negative_zero_ordering():
    lo, hi = vc.data_range([-0.0, 0.0])
    assert math.copysign(1, lo) == -1 and math.copysign(1, hi) == -1
    lo, hi = vc.data_range(np.array([0.0, -0.0]))
    assert math.copysign(1, lo) == 1 and math.copysign(1, hi) == 1


def _calls(a, b, c, grid):
    """Each F64Data function with its float arguments supplied by the caller."""
    lut = bytes(range(16))
    return {
        "data_range": lambda: vc.data_range(a),
        "positive_range": lambda: vc.positive_range(a),
        "paired_range": lambda: vc.paired_range(a, b),
        "offset_range": lambda: vc.offset_range(a, b, two_sided=False),
        "histogram": lambda: vc.histogram(a, 7),
        "hist2d": lambda: vc.hist2d(a, b, 4, 3, -2, 2, -2, 2),
        "hexbin": lambda: vc.hexbin(a, b, 3, -2, 2, -2, 2),
        "gaussian_kde": lambda: vc.gaussian_kde(a, b, 0.0),
        "project3d": lambda: vc.project3d(a, b, c, 30, -60, 0, 4, 0, 4, 0, 4, 100, 200, 0.1, 0.2, 50),
        "contour_lines": lambda: vc.contour_lines(grid, 8, 6, [-0.5, 0.0, 0.5]),
        "contourf_image": lambda: vc.contourf_image(grid, 8, 6, [-1, -0.3, 0.3, 1], lut, 3),
    }


def test_numpy_arrays_lists_and_tuples_agree():
    rng = np.random.default_rng(5)
    a, b, c = rng.normal(size=(3, 60))
    a[3] = np.nan
    b[7] = np.inf
    grid = np.sin(np.arange(48) * 0.7)
    grid[20] = np.nan
    want = {k: repr(f()) for k, f in _calls(a.tolist(), b.tolist(), c.tolist(), grid.tolist()).items()}
    strided = np.repeat(a, 2)[::2]  # not contiguous: read item by item
    forms = [
        (a, b, c, grid),
        (tuple(a), tuple(b), tuple(c), tuple(grid)),
        (strided, b.astype(">f8"), c, grid.reshape(6, 8).ravel()),
    ]
    for form in forms:
        got = {k: repr(f()) for k, f in _calls(*form).items()}
        assert got == want
    ints = np.arange(-3, 4)
    assert vc.data_range(ints) == vc.data_range(ints.tolist()) == (-3.0, 3.0)
    assert vc.histogram(ints, 2) == vc.histogram(ints.astype(float), 2)


def test_input_is_copied_at_call_time():
    values = np.array([1.0, 2.0, 3.0])
    edges, counts = vc.histogram(values, 2)
    values[:] = 100.0
    assert (edges, counts) == ([1.0, 2.0, 3.0], [1.0, 2.0])


HIST2D_BIG = (
    "hist2d would allocate 30000 x 30000 bins (7.2 GB, limit 4 GB); "
    "reduce the resolution or the bin count"
)

ERRORS = [
    (lambda: vc.hist2d([1], [1], 0, 3, 0, 1, 0, 1), ValueError,
     "hist2d needs at least one bin on each axis; got nx=0 or ny=0"),
    (lambda: vc.hist2d([1], [1], 30000, 30000, 0, 1, 0, 1), MemoryError, HIST2D_BIG),
    (lambda: vc.contour_lines([0.0] * 8, 3, 3, [0.5]), ValueError,
     "contour_lines: grid is 3x3 = 9 values but only 8 were given; rows must all be the same length"),
    (lambda: vc.contourf_image([0.0] * 8, 3, 3, [0, 1], b"\0" * 4, 1), ValueError,
     "contourf_image: grid is 3x3 = 9 values but only 8 were given; rows must all be the same length"),
    (lambda: vc.contour_lines([], 2**33, 2**31, [0.5]), ValueError,
     "contour_lines: grid shape 8589934592x2147483648 overflows"),
    (lambda: vc.contourf_image([0, 1, 2, 3], 2, 2, [0, 1, 2], b"\1\2\3\4", 1), ValueError,
     "contourf_image: band_lut holds 4 bytes but a pixel falls into band 1, which needs 8 bytes "
     "(4 per band, 8 for 2 bands)"),
    (lambda: vc.contourf_image([0, 1, 2, 3], 2, 2, [0, 1, 2], b"\0" * 8, 100000), MemoryError,
     "contourf_image would allocate 100001 x 100001 px (40.0 GB, limit 4 GB); "
     "reduce the resolution or the bin count"),
    (lambda: vc.histogram([1.0], 10**12), MemoryError,
     "histogram would allocate 1000000000000 bins (16000.0 GB, limit 4 GB); "
     "reduce the resolution or the bin count"),
    (lambda: vc.hexbin([1.0], [1.0], 100000, 0, 1, 0, 1), MemoryError,
     "hexbin would allocate 100000 x 57735 hexagons (277.1 GB, limit 4 GB); "
     "reduce the resolution or the bin count"),
    (lambda: vc.data_range("abc"), TypeError, "argument 'values': Can't extract `str` to `Vec`"),
    (lambda: vc.paired_range([1.0], None), TypeError,
     "argument 'ys': 'None' is not an instance of 'Sequence'"),
    (lambda: vc.offset_range([1.0], [1.0], two_sided=1), TypeError,
     "argument 'two_sided': 'int' object is not an instance of 'bool'"),
    (lambda: vc.histogram([1.0], 2, range=(0, 1, 2)), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda: vc.histogram([1.0], -1), OverflowError,
     "out of range integral type conversion attempted"),
]


@pytest.mark.parametrize("call,exc,message", ERRORS)
def test_error_texts(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_two_dimensional_array_names_its_argument():
    with pytest.raises(TypeError, match=r"^argument 'values': "):
        vc.contour_lines(np.zeros((3, 3)), 3, 3, [0.5])


def test_numpy_bool_accepted_for_flags():
    assert vc.offset_range([10.0], [2.0], np.bool_(False)) == (12.0, 12.0)
    assert vc.histogram([1.0, 2.0], 1, None, np.bool_(True)) == ([1.0, 2.0], [1.0])


def test_guards_count_the_python_objects_of_the_result():
    # Natively 240M bins fit in 4 GB; as Python floats they would not.
    with pytest.raises(MemoryError) as info:
        vc.histogram([1.0], 240_000_000)
    assert str(info.value) == ("histogram would allocate 240000000 bins (23.0 GB, limit 4 GB); "
                               "reduce the resolution or the bin count")
    with pytest.raises(MemoryError, match=r"^hist2d would allocate 10000 x 10000 bins \(4\.8 GB"):
        vc.hist2d([], [], 10000, 10000, 0, 1, 0, 1)
    with pytest.raises(MemoryError, match=r"^hexbin would allocate 8000 x 4618 hexagons \("):
        vc.hexbin([], [], 8000, 0, 1, 0, 1)
    # 2.5 GB of pixels natively, twice that with the bytes object returned.
    with pytest.raises(MemoryError, match=r"^contourf_image would allocate 25001 x 25001 px \(5\.0 GB"):
        vc.contourf_image([0.0, 1.0, 2.0, 3.0], 2, 2, [0, 1, 2, 3], bytes(12), 25000)


def test_contour_lines_refuses_a_result_it_could_not_deliver():
    # 1000 x 1000 noise at 100 levels: about 10^8 points as Python tuples.
    # The call is refused after counting, before tracing anything.
    z = np.random.default_rng(0).random(1000 * 1000)
    with pytest.raises(MemoryError, match=r"^contour_lines would allocate \d+ segments \("):
        vc.contour_lines(z, 1000, 1000, np.linspace(0.01, 0.99, 100))


def test_contour_result_is_plain_and_collectable():
    import gc
    z = np.random.default_rng(1).random(60 * 40)
    lines = vc.contour_lines(z, 60, 40, [0.5, 0.25])
    assert lines and all(type(l) is tuple and type(l[2]) is list for l in lines)
    # Containers built off the collector's list are back on it when returned.
    assert gc.is_tracked(lines) and all(gc.is_tracked(l) and gc.is_tracked(l[2]) for l in lines)
    assert all(type(p) is tuple and len(p) == 2 and all(type(c) is float for c in p)
               for _, _, pts in lines for p in pts)
    # A user may build cycles through the returned lists; they are collected.
    import weakref

    class Marker:
        pass

    marker = Marker()
    probe = weakref.ref(marker)
    lines[0][2].append((lines, marker))
    del lines, marker
    gc.collect()
    assert probe() is None
