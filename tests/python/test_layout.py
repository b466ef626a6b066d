"""Tick location and the figure layout solver through the module surface."""
import gc
import inspect
import math

import numpy as np
import pytest

import _vexil_core as vc

ZERO = (0.0,) * 9


# ------------------------------------------------------------------ ticks

@pytest.mark.parametrize(
    "args, values, labels",
    [
        ((0, 1), [0, 0.2, 0.4, 0.6, 0.8, 1], ["0.0", "0.2", "0.4", "0.6", "0.8", "1.0"]),
        ((0, 100), [0, 20, 40, 60, 80, 100], ["0", "20", "40", "60", "80", "100"]),
        ((0, 15), [0, 2.5, 5, 7.5, 10, 12.5, 15],
         ["0.0", "2.5", "5.0", "7.5", "10.0", "12.5", "15.0"]),
        ((7, -3), [-2, 0, 2, 4, 6], ["-2", "0", "2", "4", "6"]),
        ((1e-5, 3e-5), [1e-5, 1.5e-5, 2e-5, 2.5e-5, 3e-5],
         ["0.000010", "0.000015", "0.000020", "0.000025", "0.000030"]),
        ((0, 1, 0), [0, 1], ["0", "1"]),
        ((0.5, 0.5), [0.5], ["0"]),
        ((-0.0001, -0.0001), [-0.0001], ["0"]),
        ((0.5, 9.5, 2), [0.5, 9.5], ["0", "10"]),
        ((math.nan, 1.0), [1.0], ["1"]),
        ((0, math.inf), [0.0], ["0"]),
        # A span tiny beside the values (epoch seconds at millisecond zoom).
        ((1.7e9, 1.7e9 + 0.001), [1.7e9, 1.7e9 + 0.0002, 1.7e9 + 0.0004, 1.7e9 + 0.0006, 1.7e9 + 0.0008],
         ["1700000000.0000", "1700000000.0002", "1700000000.0004", "1700000000.0006",
          "1700000000.0008"]),
    ],
)
def test_nice_ticks_values_and_labels(args, values, labels):
    ticks = vc.nice_ticks(*args)
    assert isinstance(ticks, list)
    assert all(type(t) is tuple and type(t[0]) is float and type(t[1]) is str for t in ticks)
    assert [t[0] for t in ticks] == values
    assert [t[1] for t in ticks] == labels


def test_nice_ticks_nan_vmax_gives_nan_tick():
    [(value, label)] = vc.nice_ticks(1.0, math.nan)
    assert math.isnan(value) and label == "NaN"


def test_nice_ticks_accepts_keywords_and_numpy_scalars():
    expected = vc.nice_ticks(0, 10, 5)
    assert vc.nice_ticks(vmin=0.0, vmax=10.0, max_ticks=5) == expected
    assert vc.nice_ticks(np.float64(0), np.int32(10), np.int64(5)) == expected


def test_nice_ticks_hostile_inputs_stay_small():
    # Ends whose difference overflows: the two ends, not a unit-step walk.
    assert [t[0] for t in vc.nice_ticks(-1e308, 1e308)] == [-1e308, 1e308]
    # A budget beyond any axis is capped instead of building a huge list.
    many = vc.nice_ticks(0, 1, 2**64 - 1)
    assert 1000 < len(many) <= 100001


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"vmin": "0", "vmax": 1}, TypeError, "argument 'vmin': "),
        ({"vmin": 0, "vmax": None}, TypeError, "argument 'vmax': "),
        ({"vmin": 0, "vmax": 1, "max_ticks": 2.5}, TypeError, "argument 'max_ticks': "),
        ({"vmin": 0, "vmax": 1, "max_ticks": -1}, OverflowError,
         "out of range integral type conversion attempted"),
        ({"vmin": 0}, TypeError, "vmax"),
    ],
)
def test_nice_ticks_argument_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        vc.nice_ticks(**kwargs)
    assert message in str(info.value)


# ----------------------------------------------------------------- layout

def test_single_cell_rectangles_print_with_two_decimals():
    layout = vc.solve_layout(400, 300, 1, 1, [ZERO])
    assert isinstance(layout, vc.Layout)
    [ax] = layout.axes
    assert isinstance(ax, vc.AxesLayout)
    printed = {name: repr(getattr(ax, name)) for name in
               ("cell", "plot", "title", "xlabel", "ylabel", "x_tick", "y_tick", "cbar")}
    assert printed == {
        "cell": "Rect(x=5.00, y=5.00, w=390.00, h=290.00)",
        "plot": "Rect(x=5.00, y=5.00, w=390.00, h=290.00)",
        "title": "Rect(x=5.00, y=5.00, w=390.00, h=0.00)",
        "xlabel": "Rect(x=5.00, y=295.00, w=390.00, h=0.00)",
        "ylabel": "Rect(x=5.00, y=5.00, w=0.00, h=290.00)",
        "x_tick": "Rect(x=5.00, y=295.00, w=390.00, h=0.00)",
        "y_tick": "Rect(x=5.00, y=5.00, w=0.00, h=290.00)",
        "cbar": "Rect(x=395.00, y=5.00, w=0.00, h=290.00)",
    }
    assert str(layout.suptitle) == "Rect(x=5.00, y=5.00, w=390.00, h=0.00)"
    assert repr(layout.legend) == "Rect(x=395.00, y=5.00, w=0.00, h=290.00)"
    cell = ax.cell
    assert (cell.x, cell.y, cell.w, cell.h, cell.x1, cell.y1) == (5, 5, 390, 290, 395, 295)
    assert all(type(v) is float for v in (cell.x, cell.x1, cell.y1))


@pytest.mark.parametrize(
    "args, kwargs, cells",
    [
        # Two columns, wspace 10: the second cell starts at x = 205.
        ((400, 300, 1, 2, []), {"wspace": 10},
         ["Rect(x=5.00, y=5.00, w=190.00, h=290.00)",
          "Rect(x=205.00, y=5.00, w=190.00, h=290.00)"]),
        ((210, 110, 1, 2, []), {"width_ratios": [1, 3]},
         ["Rect(x=5.00, y=5.00, w=50.00, h=100.00)",
          "Rect(x=55.00, y=5.00, w=150.00, h=100.00)"]),
        ((210, 110, 1, 2, []), {"width_ratios": [1, 0]},
         ["Rect(x=5.00, y=5.00, w=100.00, h=100.00)",
          "Rect(x=105.00, y=5.00, w=100.00, h=100.00)"]),
        ((210, 110, 1, 2, []), {"width_ratios": [1, 2, 3]},
         ["Rect(x=5.00, y=5.00, w=100.00, h=100.00)",
          "Rect(x=105.00, y=5.00, w=100.00, h=100.00)"]),
        # Spans: both columns of row 0; one cut to the corner; a 0 span is one track.
        ((210, 210, 2, 2, []), {"spans": [(0, 0, 1, 2), (5, 5, 3, 3), (1, 0, 0, 0)]},
         ["Rect(x=5.00, y=5.00, w=200.00, h=100.00)",
          "Rect(x=105.00, y=105.00, w=100.00, h=100.00)",
          "Rect(x=5.00, y=105.00, w=100.00, h=100.00)"]),
        ((210, 210, 2, 2, []), {"spans": [(1, 1, 2**64 - 1, 2**64 - 1)]},
         ["Rect(x=105.00, y=105.00, w=100.00, h=100.00)"]),
        ((210, 210, 2, 2, []), {"spans": []}, []),
        # nrows of 0 acts as 1.
        ((210, 110, 0, 1, []), {}, ["Rect(x=5.00, y=5.00, w=200.00, h=100.00)"]),
    ],
)
def test_grid_cells(args, kwargs, cells):
    layout = vc.solve_layout(*args, **kwargs)
    assert [repr(a.cell) for a in layout.axes] == cells


def test_bands_shape_the_plot_and_colorbar():
    bands = (10, 12, 14, 8, 20, 15, 0, 30, 5)
    layout = vc.solve_layout(400, 300, 1, 1, [bands], suptitle_h=20, legend_w=50)
    ax = layout.axes[0]
    assert repr(ax.plot) == "Rect(x=49.00, y=35.00, w=276.00, h=240.00)"
    assert repr(ax.cbar) == "Rect(x=330.00, y=25.00, w=15.00, h=270.00)"
    assert repr(layout.legend) == "Rect(x=345.00, y=25.00, w=50.00, h=270.00)"
    horizontal = vc.solve_layout(400, 300, 1, 1, [bands[:6] + (6,) + bands[7:]],
                                 suptitle_h=20, legend_w=50).axes[0]
    assert repr(horizontal.cbar) == "Rect(x=49.00, y=289.00, w=276.00, h=6.00)"
    # Missing cells give zero bands: plot = cell.
    second = vc.solve_layout(400, 300, 1, 2, [bands]).axes[1]
    assert repr(second.plot) == repr(second.cell)
    # A band larger than the cell leaves a plot of width 0, never negative.
    squeezed = vc.solve_layout(100, 100, 1, 1, [(0, 0, 300, 0, 0, 0, 0, 0, 0)]).axes[0]
    assert squeezed.plot.w == 0.0


def test_numpy_arrays_and_lists_give_the_same_layout():
    def rects(layout):
        return [[repr(getattr(a, n)) for n in ("cell", "plot", "cbar")] for a in layout.axes]

    bands = [(1, 2, 3, 4, 5, 6, 0, 8, 9)] * 6
    as_lists = vc.solve_layout(500, 400, 2, 3, bands, width_ratios=[1, 2, 3],
                               height_ratios=[2, 1], hspace=4, wspace=6)
    as_arrays = vc.solve_layout(500, 400, np.int64(2), 3, tuple(bands),
                                width_ratios=np.array([1.0, 2.0, 3.0]),
                                height_ratios=np.array([2, 1]), hspace=np.float64(4), wspace=6)
    assert rects(as_lists) == rects(as_arrays)


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((400, 300, 1, 1, "abc"), {}, TypeError, "argument 'cells': Can't extract `str` to `Vec`"),
        ((400, 300, 1, 1, [[0] * 9]), {}, TypeError,
         "argument 'cells': 'list' object is not an instance of 'tuple'"),
        ((400, 300, 1, 1, [(0,) * 8]), {}, ValueError,
         "expected tuple of length 9, but got tuple of length 8"),
        ((400, 300, 1, 1, [(0,) * 8 + ("x",)]), {}, TypeError, "argument 'cells': "),
        ((400, 300, -1, 1, []), {}, OverflowError,
         "out of range integral type conversion attempted"),
        ((400, 300, 1, 1, []), {"spans": [(0, 0, 1)]}, ValueError,
         "expected tuple of length 4, but got tuple of length 3"),
        ((400, 300, 1, 1, []), {"spans": [(0, 0, -1, 1)]}, OverflowError,
         "out of range integral type conversion attempted"),
        ((400, 300, 1, 1, []), {"width_ratios": "12"}, TypeError,
         "argument 'width_ratios': Can't extract `str` to `Vec`"),
        ((400, 300, 1, 1, []), {"height_ratios": 3}, TypeError, "argument 'height_ratios': "),
        ((400, 300, 1000, 1000, []), {}, ValueError,
         "grid of 1000 x 1000 axes is too large (limit 100000 axes)"),
        ((400, 300, 2**64 - 1, 2**64 - 1, []), {}, ValueError, "is too large"),
        ((400, 300, 1, 1), {}, TypeError, "cells"),
        ((400, 300, 1, 1, []), {"margin": 3}, TypeError, "margin"),
    ],
)
def test_solve_layout_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        vc.solve_layout(*args, **kwargs)
    assert message in str(info.value)


# ------------------------------------------------------------ the classes

def test_classes_are_read_only_snapshots():
    layout = vc.solve_layout(400, 300, 1, 2, [ZERO])
    rect = layout.suptitle
    for name in ("x", "y", "w", "h", "x1", "y1"):
        with pytest.raises(AttributeError):
            setattr(rect, name, 1.0)
    with pytest.raises(AttributeError):
        rect.z = 1.0
    with pytest.raises(AttributeError):
        del rect.x
    with pytest.raises(AttributeError):
        layout.axes[0].plot = rect
    with pytest.raises(AttributeError):
        layout.axes = []

    # Every read is a new object; changing what was returned changes nothing.
    axes = layout.axes
    assert axes is not layout.axes and axes[0] is not layout.axes[0]
    assert axes[0].cell is not axes[0].cell
    axes.clear()
    assert len(layout.axes) == 2
    # Results outlive the layout they came from.
    ax = layout.axes[1]
    del layout, axes
    gc.collect()
    assert repr(ax.cell) == "Rect(x=200.00, y=5.00, w=195.00, h=290.00)"


@pytest.mark.parametrize("cls", ["Rect", "AxesLayout", "Layout"])
def test_classes_are_not_constructible(cls):
    t = getattr(vc, cls)
    with pytest.raises(TypeError):
        t()
    with pytest.raises(TypeError):
        t.__new__(t)


def test_class_docs_and_signatures():
    assert vc.Rect.__doc__ == (
        "An axis-aligned rectangle `(x, y, w, h)` returned by [`solve_layout`].")
    assert vc.AxesLayout.__doc__ == "Computed rectangles for one axes."
    assert vc.Layout.__doc__ == "The full solved figure layout."
    assert vc.nice_ticks.__text_signature__ == "(vmin, vmax, max_ticks=7)"
    assert str(inspect.signature(vc.solve_layout)) == (
        "(width, height, nrows, ncols, cells, outer_margin=5.0, hspace=0.0, wspace=0.0, "
        "suptitle_h=0.0, legend_w=0.0, spans=None, width_ratios=None, height_ratios=None)")
    assert vc.Rect.__module__ == "_vexil_core"
