"""Argument conversion, call-protocol errors and the scene building surface."""
import array
import inspect
import re
from collections import namedtuple

import numpy as np
import pytest

import _vexil_core as vc

LUT = bytes(range(256)) * 4


def scene():
    return vc.Scene(100, 100)


def line(**kw):
    args = dict(xs=[0.0, 1.0], ys=[0.0, 1.0], ax=1.0, bx=0.0, ay=1.0, by=0.0,
                stroke_color=(0, 0, 0, 255))
    args.update(kw)
    scene().add_line_xform(**args)


def image(**kw):
    args = dict(rgba=bytes(16), width=2, height=2, x=0.0, y=0.0, w=1.0, h=1.0)
    args.update(kw)
    scene().add_image(**args)


def cmap(**kw):
    args = dict(values=[0.0, 1.0, 2.0, 3.0], width=2, height=2, vmin=0.0, vmax=3.0, lut=LUT,
                origin_upper=True, x=0.0, y=0.0, w=1.0, h=1.0)
    args.update(kw)
    scene().add_colormapped_image(**args)


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 2


ACCEPTED = [
    ("f64 int", lambda: line(ax=3)),
    ("f64 numpy scalar", lambda: line(ax=np.float32(2.0))),
    ("f64 __float__", lambda: line(ax=Floaty())),
    ("f32 opacity", lambda: scene().begin_group(1, 0, 0, 1, 0, 0, opacity=np.float64(0.5))),
    ("uint __index__", lambda: image(width=Indexy(), height=Indexy())),
    ("uint numpy", lambda: image(width=np.int64(2))),
    ("bool numpy", lambda: line(simplify=np.bool_(False))),
    ("F64Data int array", lambda: line(xs=np.arange(2))),
    ("F64Data strided", lambda: line(xs=np.arange(4.0)[::2])),
    ("F64Data big-endian", lambda: line(xs=np.arange(2.0).astype(">f8"))),
    ("F64Data tuple of ints", lambda: line(xs=(0, 1))),
    ("F64Data range", lambda: line(xs=range(2))),
    ("bytes bytearray", lambda: image(rgba=bytearray(16))),
    ("bytes list", lambda: image(rgba=[0] * 16)),
    ("bytes memoryview", lambda: image(rgba=memoryview(bytes(16)))),
    ("tuple subclass", lambda: scene().begin_group(
        1, 0, 0, 1, 0, 0, clip=namedtuple("R", "x y w h")(0, 0, 1, 1))),
    ("colour numpy ints", lambda: line(stroke_color=tuple(np.array([1, 2, 3, 4], dtype=np.uint8)))),
]


@pytest.mark.parametrize("name,call", ACCEPTED, ids=[a[0] for a in ACCEPTED])
def test_accepted_values(name, call):
    assert call() is None


REJECTED = [
    # (call, exception type, exact message)
    (lambda: line(xs="abc"), TypeError, "argument 'xs': Can't extract `str` to `Vec`"),
    (lambda: line(xs=5), TypeError, "argument 'xs': 'int' object is not an instance of 'Sequence'"),
    (lambda: line(xs=[1.0, "a"]), TypeError, "argument 'xs': must be real number, not str"),
    (lambda: line(xs=np.zeros((2, 2))), TypeError,
     re.compile(r"^argument 'xs': ")),
    (lambda: line(ax="1"), TypeError, "argument 'ax': must be real number, not str"),
    (lambda: line(ax=None), TypeError, "argument 'ax': must be real number, not NoneType"),
    (lambda: line(stroke_color=None), TypeError,
     "argument 'stroke_color': 'None' is not an instance of 'tuple'"),
    (lambda: line(stroke_color=[0, 0, 0, 0]), TypeError,
     "argument 'stroke_color': 'list' object is not an instance of 'tuple'"),
    (lambda: line(stroke_color=(0, 0, 0)), ValueError,
     "expected tuple of length 4, but got tuple of length 3"),
    (lambda: line(stroke_color=(0, 0, 0, 256)), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: line(stroke_color=(0, 0, -1, 0)), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: line(stroke_color=(0, 0, 0.5, 0)), TypeError,
     "argument 'stroke_color': 'float' object cannot be interpreted as an integer"),
    (lambda: line(simplify=1), TypeError, "argument 'simplify': 'int' object is not an instance of 'bool'"),
    (lambda: line(simplify=None), TypeError, "argument 'simplify': 'None' is not an instance of 'bool'"),
    (lambda: line(cap=1), TypeError, "argument 'cap': 'int' object is not an instance of 'str'"),
    (lambda: line(dash="ab"), TypeError, "argument 'dash': Can't extract `str` to `Vec`"),
    (lambda: image(width=-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: image(width=2**32), OverflowError, "out of range integral type conversion attempted"),
    (lambda: image(width=2**70), OverflowError, "out of range integral type conversion attempted"),
    (lambda: image(rgba="abcd"), TypeError, "argument 'rgba': Can't extract `str` to `Vec`"),
    (lambda: image(rgba=[256] * 16), OverflowError, "out of range integral type conversion attempted"),
    (lambda: scene().begin_group(1, 0, 0, 1, 0, 0, clip=(1, 2, 3)), ValueError,
     "expected tuple of length 4, but got tuple of length 3"),
    (lambda: scene().begin_group(1, 0, 0, 1, 0, 0, clip_circle=(1, 2)), ValueError,
     "expected tuple of length 3, but got tuple of length 2"),
    (lambda: scene().add_path([(0, 0, 0)]), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda: scene().add_path("ab"), TypeError, "argument 'points': Can't extract `str` to `Vec`"),
    (lambda: vc.Scene("a", 1), TypeError, "argument 'width': must be real number, not str"),
]


@pytest.mark.parametrize("call,exc,msg", REJECTED)
def test_rejected_values(call, exc, msg):
    with pytest.raises(exc) as info:
        call()
    if isinstance(msg, str):
        assert str(info.value) == msg
    else:
        assert msg.search(str(info.value))
    if exc is TypeError and str(info.value).startswith("argument '"):
        # The first error is kept as the cause, with its own message.
        cause = info.value.__cause__
        assert isinstance(cause, TypeError)
        assert str(info.value).endswith(str(cause))


PROTOCOL = [
    (lambda: scene().end_group(1), "Scene.end_group() takes 0 positional arguments but 1 was given"),
    (lambda: scene().add_path(), "Scene.add_path() missing 1 required positional argument: 'points'"),
    (lambda: scene().add_line_xform([0], [0], 1, 0),
     "Scene.add_line_xform() missing 3 required positional arguments: 'ay', 'by', and 'stroke_color'"),
    (lambda: scene().add_image(b"", 0), "Scene.add_image() missing 5 required positional arguments: "
     "'height', 'x', 'y', 'w', and 'h'"),
    (lambda: vc.Scene(1), "Scene.__new__() missing 1 required positional argument: 'height'"),
    (lambda: scene().begin_group(1, 0, 0, 1, 0),
     "Scene.begin_group() missing 1 required positional argument: 'f'"),
    (lambda: scene().add_path([], foo=1), "Scene.add_path() got an unexpected keyword argument 'foo'"),
    (lambda: scene().add_path([], points=[]), "Scene.add_path() got multiple values for argument 'points'"),
    (lambda: scene().add_path([], None, 1.0, None, False, None, "butt", "round", "nonzero", 1),
     "Scene.add_path() takes from 1 to 9 positional arguments but 10 were given"),
    (lambda: vc.Scene(1, 2, 3), "Scene.__new__() takes 2 positional arguments but 3 were given"),
]


@pytest.mark.parametrize("call,msg", PROTOCOL)
def test_call_protocol_errors(call, msg):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == msg


def test_builder_value_errors_build_nothing():
    cases = [
        (lambda: image(rgba=bytes(15)), "rgba has 15 bytes"),
        (lambda: image(rgba=bytes(15), flip_x=True), "rgba has 15 bytes"),
        (lambda: image(rgba=bytes(17)), "rgba has 17 bytes, but a 2 x 2 image needs"),
        (lambda: image(rgba=bytes(17), flip_y=True), "rgba has 17 bytes, but a 2 x 2 image needs"),
        (lambda: cmap(values=[1.0, 2.0, 3.0]), "values has 3 entries"),
        (lambda: cmap(lut=LUT[:1023]), "lut has 1023 bytes"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError, match=text):
            call()


def test_builders_accept_edge_inputs():
    s = scene()
    assert s.end_group() is None  # nothing open
    s.add_path([], close=True)
    s.add_path([(1, 2)], close=True, cap="Round", join="nope", fill_rule="EvenOdd", dash=[3.0])
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(0, 0, -5, -5), opacity=2.0, clip_circle=(0, 0, 1e300))
    s.add_markers_xform([], [], 1, 0, 1, 0, "xx", 4, (0, 0, 0, 255))
    s.add_markers_xform_colored([0, 1], [float("nan"), 1], 1, 0, 1, 0, "o", 4, [(1, 2, 3, 4)])
    s.add_band_xform([0], [0], [1], 1, 0, 1, 0, (0, 0, 0, 255))
    s.add_line_xform([float("inf")] * 3, [0] * 3, 1, 0, 1, 0, (0, 0, 0, 255), x_scale="symlog:-1")
    s.end_group()
    s.add_image(bytes(16), 2, 2, 0, 0, -1, 1)
    s.add_colormapped_image([float("nan")] * 4, 2, 2, 1, 1, LUT, False, 0, 0, 1, 1, norm="log")


def test_signatures_and_docstrings():
    sig = inspect.signature(vc.Scene.add_line_xform)
    assert str(sig) == (
        "(self, /, xs, ys, ax, bx, ay, by, stroke_color, stroke_width=1.0, dash=None, "
        "cap='round', join='round', simplify=True, simplify_threshold=0.1, "
        "x_scale='linear', y_scale='linear')")
    assert str(inspect.signature(vc.Scene)) == "(width, height)"
    for name, member in vars(vc.Scene).items():
        if callable(member) and not name.startswith("_"):
            inspect.signature(member)  # every method carries a text signature
    for name in dir(vc):
        obj = getattr(vc, name)
        if callable(obj) and not isinstance(obj, type):
            inspect.signature(obj)


def test_scene_has_only_methods():
    s = scene()
    with pytest.raises(AttributeError):
        s.width = 3
    public = [n for n in dir(vc.Scene) if not n.startswith("_")]
    assert all(callable(getattr(vc.Scene, n)) for n in public)


def render_line(xs, ys):
    s = vc.Scene(40, 30)
    s.add_line_xform(xs, ys, 10.0, 5.0, -8.0, 25.0, (200, 30, 30, 255), 1.5)
    s.add_markers_xform(xs, ys, 10.0, 5.0, -8.0, 25.0, "s", 3.0, (0, 0, 200, 255))
    s.add_band_xform(xs, ys, [y + 1 for y in ys], 10.0, 5.0, -8.0, 25.0, (0, 150, 0, 100))
    return s.to_png(dpi=72.0)


def test_array_list_and_tuple_inputs_draw_the_same():
    xs, ys = [0, 1, 2, 3], [0, 2, 1, 2]
    expected = render_line([float(x) for x in xs], [float(y) for y in ys])
    variants = [
        (np.array(xs, dtype=np.float64), np.array(ys, dtype=np.float64)),
        (tuple(xs), tuple(ys)),
        (np.array(xs, dtype=np.int32), np.array(ys, dtype=np.int64)),
        (np.array(xs, dtype=">f8"), np.array(ys, dtype=">f8")),
        (np.array([0.0, 9, 1, 9, 2, 9, 3, 9])[::2], np.array(ys, dtype=np.float32)),
    ]
    for vx, vy in variants:
        assert render_line(vx, vy) == expected


def test_input_is_copied_at_call_time():
    xs = np.array([0.0, 1.0, 2.0, 3.0])
    ys = np.array([0.0, 2.0, 1.0, 2.0])
    s = vc.Scene(40, 30)
    s.add_line_xform(xs, ys, 10.0, 5.0, -8.0, 25.0, (200, 30, 30, 255), 1.5)
    before = s.to_png(dpi=72.0)
    xs[:] = 0.0
    assert s.to_png(dpi=72.0) == before


def projected(values):
    # project3d maps each value through the same fixed arithmetic, so equal
    # outputs mean equal converted inputs (repr keeps NaN comparable).
    r = vc.project3d(values, values, values, 30, -60, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 1)
    return repr(r)


_BASE = np.array([0.0, -1.5, 2.0**53 + 1, -(2.0**60), 1e-310, 3.4e38, -7.25, 1.0 / 3.0, 255.0, 128.0])
NUMERIC_BUFFERS = [
    ("float32", _BASE.astype(np.float32)),
    ("float32 non-finite", np.array([np.nan, np.inf, -np.inf, 1.0], dtype=np.float32)),
    ("float32 big-endian", _BASE.astype(">f4")),
    ("float64 big-endian", _BASE.astype(">f8")),
    ("float64 strided", np.repeat(_BASE, 3)[::3]),
    ("float64 reversed", _BASE[::-1]),
    ("float64 misaligned", np.frombuffer(b"\0" + _BASE.tobytes(), dtype=np.float64, offset=1)),
    ("float64 broadcast", np.broadcast_to(np.float64(2.5), (5,))),
    ("int8", np.array([-128, -1, 0, 127], dtype=np.int8)),
    ("uint8", np.arange(0, 256, 17, dtype=np.uint8)),
    ("int16 big-endian", np.array([-32768, 5, 32767], dtype=">i2")),
    ("uint16", np.array([0, 65535], dtype=np.uint16)),
    ("int32 strided", np.arange(-50, 50, dtype=np.int32)[::7]),
    ("uint32", np.array([0, 2**32 - 1], dtype=np.uint32)),
    ("int64 extremes", np.array([2**63 - 1, -(2**63), 2**53 + 1, -(2**53 + 1)], dtype=np.int64)),
    ("uint64 extremes", np.array([2**64 - 1, 2**63 + 1, 2**53 + 1, 0], dtype=np.uint64)),
    ("int64 little-endian explicit", np.array([3, -4], dtype="<i8")),
    ("bool", np.array([True, False, True])),
    ("bool strided", np.array([True, False, True, True])[::2]),
    ("empty", np.array([], dtype=np.int16)),
    ("array.array", array.array("i", [1, -2, 3])),
    ("memoryview float", memoryview(array.array("f", [1.5, 0.1]))),
    ("memoryview bytes", memoryview(b"\x00\x7f\xff")),
]


@pytest.mark.parametrize("name,buf", NUMERIC_BUFFERS, ids=[c[0] for c in NUMERIC_BUFFERS])
def test_numeric_buffers_give_the_item_values(name, buf):
    # Every 1-D numeric buffer takes one native pass; the values must be the
    # ones converting item by item gives.
    items = [float(x) for x in buf]
    assert projected(buf) == projected(items)


def test_other_buffers_keep_the_item_path_and_its_errors():
    # A masked array's items are not its buffer: masked entries convert to NaN.
    masked = np.ma.array([1, 2, 3], mask=[False, True, False], dtype=np.int32)
    with pytest.warns(UserWarning):
        assert projected(masked) == projected([1.0, float("nan"), 3.0])
    with pytest.raises(TypeError, match=r"^argument 'values': "):
        vc.data_range(np.zeros((2, 2), dtype=np.float32))
    with pytest.raises(TypeError, match=r"^argument 'values': must be real number, not str"):
        vc.data_range(np.array([1.0, "a"], dtype=object))
    assert vc.data_range(np.array([1, 2], dtype=np.float16)) == (1.0, 2.0)


def test_byte_buffers_are_taken_whole():
    pixels = bytes(range(16))
    expected = vc.Scene(4, 4)
    expected.add_image(pixels, 2, 2, 0, 0, 4, 4)
    ref = expected.to_png(dpi=72)
    for rgba in [np.frombuffer(pixels, dtype=np.uint8), np.frombuffer(pixels, dtype=np.int8),
                 memoryview(pixels), array.array("B", pixels), list(pixels)]:
        s = vc.Scene(4, 4)
        s.add_image(rgba, 2, 2, 0, 0, 4, 4)
        assert s.to_png(dpi=72) == ref
    # Negative signed bytes and 2-D arrays keep the item path's errors.
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        image(rgba=np.full(16, -1, dtype=np.int8))
    with pytest.raises(TypeError, match=r"^argument 'rgba': "):
        image(rgba=np.zeros((4, 4), dtype=np.uint8))
    with pytest.raises(TypeError, match=r"^argument 'lut': "):
        cmap(lut=np.zeros(1024, dtype=np.float32))


class LyingLength(list):
    # A list whose length query claims far more items than it holds.
    def __len__(self):
        return 2**61


def test_a_lying_length_is_only_a_hint():
    xs, ys = [0.0, 1.0, 2.0, 3.0], [0.0, 2.0, 1.0, 2.0]
    ref = render_line(xs, ys)
    assert render_line(LyingLength(xs), LyingLength(ys)) == ref
    calls = [
        lambda L: line(dash=L([1.0, 2.0])),
        lambda L: image(rgba=L(range(16))),
        lambda L: cmap(lut=L(LUT)),
        lambda L: scene().add_path(L([(0, 0), (1, 1)])),
        lambda L: scene().add_markers_xform_colored(
            [1.0], [1.0], 1, 0, 1, 0, "o", 3, L([(1, 2, 3, 4)])),
        lambda L: vc.set_sans_serif(L(vc.get_sans_serif())),
        lambda L: vc.colormap_rgba_lut(L(vc.colormap_table("viridis")), 1.0),
        lambda L: vc.gaussian_kde(L([0.0]), L([0.0, 1.0]), 1.0),
    ]
    for call in calls:
        call(LyingLength)


class Shrinker:
    # A coordinate whose conversion empties the list it came from.
    def __init__(self, target):
        self.target = target

    def __float__(self):
        self.target.clear()
        return 1.0


def render_path(points, **kw):
    s = vc.Scene(40, 30)
    s.add_path(points, stroke_color=(200, 30, 30, 255), fill_color=(0, 0, 200, 128),
               stroke_width=1.5, close=True, **kw)
    return s.to_png(dpi=72.0)


def test_path_point_forms_draw_the_same():
    pts = [(3.0, 4.0), (30.0, 6.5), (20.0, 25.0), (5.0, 20.0)]
    ref = render_path(pts)
    Pt = namedtuple("Pt", "x y")
    for v in [tuple(pts), [(int(x), y) if x.is_integer() else (x, y) for x, y in pts],
              [Pt(x, y) for x, y in pts], [(np.float64(x), np.float32(y)) for x, y in pts]]:
        assert render_path(v) == ref
    with pytest.raises(TypeError,
                       match="^argument 'points': 'list' object is not an instance of 'tuple'"):
        render_path([list(p) for p in pts])
    # Keywords in any order bind the same.
    s = vc.Scene(40, 30)
    s.add_path(pts, close=True, fill_color=(0, 0, 200, 128), stroke_width=1.5,
               stroke_color=(200, 30, 30, 255))
    assert s.to_png(dpi=72.0) == ref
    # Colour channels: plain ints, other integers, and the range errors.
    s = vc.Scene(40, 30)
    s.add_path(pts, stroke_color=(np.uint8(200), 30, 30, np.int64(255)),
               fill_color=(0, 0, 200, 128), stroke_width=1.5, close=True)
    assert s.to_png(dpi=72.0) == ref
    for bad in [(0, 0, 256, 0), (0, -1, 0, 0), (2**64, 0, 0, 0)]:
        with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
            vc.Scene(4, 4).add_path(pts, fill_color=bad)


def test_points_list_changed_while_converting():
    # Converting a point may run Python code that changes the list: the
    # items left are read safely, nothing crashes.
    pts = [(0.0, 0.0), (1.0, 1.0), (2.0, 0.0), (3.0, 1.0)]
    pts[1] = (Shrinker(pts), 1.0)
    s = vc.Scene(10, 10)
    s.add_path(pts, stroke_color=(0, 0, 0, 255))
    assert pts == []
    s.to_png(dpi=72.0)
