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


# ------------------------------------------------------------- huge paths

def huge_scene(kind, parts, size=100.0, n=None):
    """One big path, or the same geometry in `parts` consecutive nodes that
    share their joining point."""
    s = vc.Scene(size, size)
    n = n or {"stroke": 100_000, "dash": 50_000, "band": 200_000}[kind]
    rng = np.random.default_rng(7)
    chunks = np.array_split(np.arange(n), parts)
    if kind in ("stroke", "dash"):
        p = rng.random((n, 2)) * size
        for idx in chunks:
            seg = p[idx[0]:min(idx[-1] + 2, n)]
            s.add_path([tuple(q) for q in seg], stroke_color=(0, 0, 0, 255), stroke_width=0.05,
                       dash=[1, 1] if kind == "dash" else None)
    else:
        y = rng.standard_normal(n)
        x = np.arange(n, dtype=float)
        for idx in chunks:
            i0, i1 = idx[0], min(idx[-1] + 2, n)
            s.add_band_xform(x[i0:i1], y[i0:i1] - .5, y[i0:i1] + .5, (size - 20) / n, 10,
                             size / 10, size / 2, (0, 0, 0, 255))
    return s


def check_square_after():
    s = vc.Scene(20, 20)
    s.add_path(rect(5, 5, 10, 10), fill_color=(0, 0, 0, 255), close=True)
    assert tuple(decode(s.to_png(dpi=72))[10, 10]) == (0, 0, 0, 255)


# Each needs far more coverage cells than one rasteriser pass holds; 360 dpi
# makes the render banded.
@pytest.mark.parametrize("kind,dpi", [("stroke", 72), ("dash", 72), ("band", 72), ("band", 360)])
def test_huge_paths_draw_completely(kind, dpi):
    whole = decode(huge_scene(kind, 1).to_png(dpi=dpi)).astype(int)[..., 0]
    split = decode(huge_scene(kind, 10).to_png(dpi=dpi)).astype(int)[..., 0]
    d = np.abs(whole - split)
    # Only anti-aliasing of overlaps and seams may differ (and, for dashes,
    # the pattern, which restarts in every node).
    assert d.mean() < (16 if kind == "dash" else 8) and (d > 128).mean() < 0.04
    assert abs((whole < 128).mean() - (split < 128).mean()) < 0.04
    # The end of the data is drawn (it used to be dropped).
    cols = whole.shape[1]
    tail = whole[:, int(cols * 0.85):int(cols * 0.88)]
    assert (tail < 200).any(axis=0).all()
    # Exporting again, and drawing on the same thread afterwards, works.
    check_square_after()
    assert decode(huge_scene(kind, 1).to_png(dpi=dpi))[..., 0].tolist() == whole.tolist()


def test_huge_path_exports_are_identical_repeated_and_concurrent():
    s = huge_scene("band", 1, n=60_000)
    first = s.to_png(dpi=360)
    out = [None] * 2

    def work(i):
        out[i] = s.to_png(dpi=360)

    ts = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert all(o == first for o in out)
    assert s.to_png(dpi=360) == first


def test_a_path_that_cannot_fit_in_memory_raises_value_error():
    # Hundreds of thousands of full-width zigzags within one pixel row: every
    # edge crosses the whole row, far more cell work than any row may take.
    # (Exactly horizontal zigzags draw: their outline has no edge that
    # crosses the row.)
    s = vc.Scene(1000, 10)
    n = 400_000
    xs = np.where(np.arange(n) % 2 == 0, 0.0, 1000.0)
    ys = np.where(np.arange(n) % 2 == 0, 5.0, 5.3)
    s.add_line_xform(xs, ys, 1, 0, 1, 0, (0, 0, 0, 255), simplify=False)
    with pytest.raises(ValueError, match="path too complex to draw"):
        s.to_png(dpi=72)
    check_square_after()


# ------------------------------------------------------------- time bombs
# (the work bounds are asserted on counts in the C++ tests)

def test_sub_pixel_dashes_under_an_anisotropic_transform_draw_solid():
    # Drawn as a solid line carrying the pattern's mean ink (half here).
    def line(dash, alpha):
        s = vc.Scene(400, 300)
        s.begin_group(1000, 0, 0, 0.001, 0, 0)
        s.add_path([(0, 0), (0.4, 150000)], stroke_color=(0, 0, 0, alpha), dash=dash)
        s.end_group()
        return decode(s.to_png(dpi=72)).astype(int)

    dashed, solid = line([0.006, 0.006], 255), line(None, 128)
    assert dashed[75, 200, 0] < 160
    assert np.abs(dashed - solid).max() <= 1


def test_markers_larger_than_the_page_with_an_edge_fill_it():
    s = vc.Scene(400, 300)
    rng = np.random.default_rng(0)
    s.add_markers_xform(rng.random(1000) * 400, rng.random(1000) * 300, 1, 0, 1, 0, "o", 1e30,
                        fill_color=(255, 0, 0, 255), edge_color=(0, 0, 0, 255))
    px = decode(s.to_png(dpi=72))
    assert (px == (255, 0, 0, 255)).all()
