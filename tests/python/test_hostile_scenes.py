"""Scenes built to take a process down: deep nesting, layer and mask bombs,
huge paths. Each test is a reproducer of one such input; work bounds are
asserted on pixels and sizes, never on timings."""
import threading

import numpy as np
import pytest

import _vexil_core as vc
from test_raster import decode, rect


def nested(depth, opacity=1.0, clip=None, size=(40, 40), inner=None):
    s = vc.Scene(*size)
    for _ in range(depth):
        s.begin_group(1, 0, 0, 1, 0, 0, clip=clip, opacity=opacity)
    s.add_path(inner or rect(10, 10, 10, 10), fill_color=(0, 0, 0, 255), close=True)
    for _ in range(depth):
        s.end_group()
    return s


def run_on_small_stack(fn):
    # A thread with a small stack finds any recursion over the node tree.
    out = {}
    old = threading.stack_size(512 * 1024)
    try:
        t = threading.Thread(target=lambda: out.setdefault("v", fn()))
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    return out["v"]


@pytest.mark.parametrize("kind", ["plain", "clip", "opacity"])
def test_deep_nesting_renders_and_frees_on_a_small_stack(kind):
    depth = 150_000 if kind == "plain" else 20_000
    kw = {"clip": (5, 5, 30, 30)} if kind == "clip" else {"opacity": 0.999} if kind == "opacity" else {}

    def work():
        s = nested(depth, **kw)
        px = decode(s.to_png(dpi=72))
        del s
        return px

    px = run_on_small_stack(work)
    assert tuple(px[15, 15]) == (0, 0, 0, 255)
    assert tuple(px[2, 2]) == (255, 255, 255, 255)


def test_deep_nesting_in_a_banded_render_on_pool_threads():
    # Big and busy enough to be banded: every band walks the deep tree on a
    # pool thread.
    s = vc.Scene(400, 400)
    for _ in range(60_000):
        s.begin_group(1, 0, 0, 1, 0, 0)
    xs = np.linspace(0, 400, 20000)
    s.add_line_xform(xs, 200 + 150 * np.sin(xs / 7), 1, 0, 1, 0, (0, 0, 255, 255), simplify=False)
    s.add_path(rect(10, 10, 20, 20), fill_color=(0, 0, 0, 255), close=True)
    for _ in range(60_000):
        s.end_group()
    px = decode(s.to_png(dpi=144))
    assert tuple(px[40, 40]) == (0, 0, 0, 255)
    assert (px[..., 2] > px[..., 0]).sum() > 1000  # the blue line is there


def test_nested_translucent_groups_use_layers_the_size_of_their_content():
    # 1,000 levels of full-size layers at this size would need about 9 GB.
    s = nested(1000, opacity=0.999, size=(640, 480))
    px = decode(s.to_png(dpi=200))
    assert tuple(px[41, 41]) == (0, 0, 0, 255)
    assert tuple(px[10, 10]) == (255, 255, 255, 255)


def test_nested_clips_use_masks_the_size_of_their_clip():
    s = nested(2000, clip=(10, 10, 10, 10), size=(640, 480))
    px = decode(s.to_png(dpi=200))
    assert tuple(px[41, 41]) == (0, 0, 0, 255)
    assert tuple(px[20, 20]) == (255, 255, 255, 255)


def test_layers_that_cannot_fit_in_memory_raise_value_error():
    s = nested(1000, opacity=0.5, size=(640, 480), inner=rect(0, 0, 640, 480))
    with pytest.raises(ValueError, match=r"group layers would be [0-9.]+ GB at once \(limit 4 GB\)"):
        s.to_png(dpi=200)
    # The scene itself is fine: at a small size it renders.
    assert decode(s.to_png(dpi=10)).shape == (67, 89, 4)


def test_groups_that_draw_nothing_are_skipped():
    s = vc.Scene(640, 480)
    for _ in range(1000):
        s.begin_group(1, 0, 0, 1, 0, 0, opacity=0.5)
        s.end_group()
    s.begin_group(1, 0, 0, 1, 0, 0, opacity=0.5)
    s.add_path(rect(0, 0, 10, 10), fill_color=(0, 0, 0, 0), close=True)
    s.end_group()
    assert (decode(s.to_png(dpi=100)) == 255).all()
