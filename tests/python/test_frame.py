"""Argument conversion, call-protocol errors and the scene building surface."""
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
    s.add_image(bytes(17), 2, 2, 0, 0, -1, 1)  # longer buffers are kept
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
