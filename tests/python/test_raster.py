"""PNG export end to end: pixels decoded with Pillow, errors, and threads."""
import io
import struct
import threading
import time

import numpy as np
import pytest
from PIL import Image

import _vexil_core as vc


def decode(png):
    im = Image.open(io.BytesIO(png))
    assert im.mode == "RGBA"
    return np.asarray(im)


def phys_ppm(png):
    # Signature (8) + IHDR chunk (25), then the pHYs chunk.
    assert png[37:41] == b"pHYs"
    x, y, unit = struct.unpack(">IIB", png[41:50])
    assert x == y and unit == 1
    return x


def rect(x, y, w, h):
    return [(x, y), (x + w, y), (x + w, y + h), (x, y + h)]


# ------------------------------------------------------------------ basics

def test_size_background_and_phys():
    s = vc.Scene(400, 300)
    png = s.to_png()
    px = decode(png)
    assert px.shape == (833, 1111, 4)
    assert (px == 255).all()
    assert png[25] == 6  # colour type RGBA also for opaque output
    assert phys_ppm(png) == 7874
    clear = decode(s.to_png(dpi=100, transparent=True))
    assert clear.shape == (417, 556, 4)
    assert (clear == 0).all()


@pytest.mark.parametrize("dpi", [0, -5, float("nan"), float("inf")])
def test_bad_dpi_renders_at_72(dpi):
    png = vc.Scene(10, 5).to_png(dpi=dpi)
    assert decode(png).shape == (5, 10, 4)
    assert phys_ppm(png) == 2835


def test_argument_errors_and_raster_limit():
    s = vc.Scene(10, 10)
    with pytest.raises(TypeError, match="argument 'dpi'"):
        s.to_png(dpi="high")
    with pytest.raises(TypeError, match="argument 'transparent'"):
        s.to_png(transparent="yes")
    with pytest.raises(ValueError) as e:
        vc.Scene(40000, 40000).to_png(dpi=72)
    assert str(e.value) == ("raster would be 40000 x 40000 px (6.4 GB, limit 4 GB); "
                            "reduce the figure size or the dpi")
    assert vc.Scene.to_png.__text_signature__ == "($self, dpi=200.0, transparent=False)"


def test_transparent_export_is_straight_alpha():
    s = vc.Scene(20, 20)
    s.add_path(rect(2, 2, 16, 16), fill_color=(255, 0, 0, 128), close=True)
    px = decode(s.to_png(dpi=72, transparent=True))
    assert tuple(px[10, 10]) == (255, 0, 0, 128)
    assert tuple(px[0, 0]) == (0, 0, 0, 0)
    opaque = decode(s.to_png(dpi=72))
    assert (opaque[..., 3] == 255).all()
    assert tuple(opaque[10, 10]) == (255, 127, 127, 255)


# ------------------------------------------------------- groups and clips

def test_group_opacity_composites_once():
    s = vc.Scene(40, 20)
    s.begin_group(1, 0, 0, 1, 0, 0, opacity=0.5)
    s.add_path(rect(0, 0, 30, 20), fill_color=(0, 0, 255, 255), close=True)
    s.add_path(rect(10, 0, 30, 20), fill_color=(0, 0, 255, 255), close=True)
    s.end_group()
    px = decode(s.to_png(dpi=72)).astype(int)
    single, overlap = px[10, 5], px[10, 20]
    # Both read as the same half-transparent blue: no double blending.
    assert (single == overlap).all()
    assert abs(single[0] - 127) <= 1 and single[2] == 255


def test_nested_clips_intersect():
    # A rectangle clip inside a circle clip: only the intersection is drawn.
    s = vc.Scene(100, 100)
    s.begin_group(1, 0, 0, 1, 0, 0, clip_circle=(50, 50, 30))
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(50, 0, 50, 100))
    s.add_path(rect(0, 0, 100, 100), fill_color=(0, 0, 0, 255), close=True)
    s.end_group()
    s.end_group()
    px = decode(s.to_png(dpi=72))[..., 0]
    assert px[50, 70] == 0     # inside both
    assert px[50, 30] == 255   # inside the circle only
    assert px[50, 95] == 255   # inside the rectangle only
    assert px[10, 60] == 255   # inside the rectangle, outside the circle


def test_group_with_both_clips_is_clipped_to_their_intersection():
    one = vc.Scene(100, 100)
    one.begin_group(1, 0, 0, 1, 0, 0, clip=(50, 0, 50, 100), clip_circle=(50, 50, 30))
    one.add_path(rect(0, 0, 100, 100), fill_color=(0, 0, 0, 255), close=True)
    one.end_group()
    px = decode(one.to_png(dpi=72))[..., 0]
    assert px[50, 70] == 0 and px[50, 30] == 255 and px[50, 95] == 255 and px[10, 60] == 255


def test_zero_area_clip_hides_its_children():
    # A zero-size rectangle is a real (empty) clip region; only a clip path
    # of fewer than two points leaves the children unclipped (C++ tests).
    s = vc.Scene(20, 20)
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(5, 5, 0, 0))
    s.add_path(rect(0, 0, 20, 20), fill_color=(0, 128, 0, 255), close=True)
    s.end_group()
    assert (decode(s.to_png(dpi=72)) == 255).all()


def test_open_groups_are_not_drawn():
    s = vc.Scene(10, 10)
    s.begin_group(1, 0, 0, 1, 0, 0)
    s.add_path(rect(0, 0, 10, 10), fill_color=(0, 0, 0, 255), close=True)
    assert (decode(s.to_png(dpi=72)) == 255).all()


# ----------------------------------------------------------------- markers

def marker_scene(n, xs=None, colored=False, edge=None):
    xs = np.linspace(20, 180, n) if xs is None else np.asarray(xs, dtype=float)
    s = vc.Scene(max(200.0, float(xs.max()) + 20), 60)
    ys = np.full(len(xs), 30.0)
    if colored:
        colors = [(255, 0, 0, 255) if i % 2 else (0, 0, 255, 255) for i in range(len(xs))]
        s.add_markers_xform_colored(xs, ys, 1, 0, 1, 0, "o", 6.0, colors, edge_color=edge)
    else:
        s.add_markers_xform(xs, ys, 1, 0, 1, 0, "o", 6.0, (200, 50, 0, 255), edge_color=edge)
    return s


def test_stamped_markers_match_marker_by_marker_drawing():
    # 63 markers are filled one by one, 64 are stamped. The 64th lies off the
    # page so both scenes show the same picture.
    xs = list(np.linspace(20.3, 180.7, 63))
    one_by_one = decode(marker_scene(63, xs).to_png(dpi=72)).astype(int)
    stamped = decode(marker_scene(64, xs + [-100.0]).to_png(dpi=72)).astype(int)
    diff = np.abs(one_by_one - stamped)
    assert diff.max() <= 40  # sub-pixel placement within 1/16 px
    assert diff.mean() < 1.0
    assert (stamped[30, 100] != 255).any()


def test_stamp_phase_rounding_places_nearby_markers_identically():
    # Device x = 10.97 and 11.03 both use phase 0 and the same offset.
    a = decode(marker_scene(64, [10.97] * 64).to_png(dpi=72))
    b = decode(marker_scene(64, [11.03] * 64).to_png(dpi=72))
    assert (a == b).all()
    assert (a != 255).any()


def test_per_point_colours_keep_a_black_edge():
    xs = 10.0 + 10.0 * np.arange(64)
    png = marker_scene(64, xs, colored=True, edge=(0, 0, 0, 255)).to_png(dpi=288)
    px = decode(png).astype(int)
    for i in (0, 1, 63):
        cx, cy = int(round(xs[i] * 4)), 120
        centre = px[cy, cx]
        want = (0, 0, 255) if i % 2 == 0 else (255, 0, 0)
        assert tuple(centre[:3]) == want
        # The rim (radius 3 pt = 12 px) is dark.
        assert px[cy, cx + 12][:3].max() < 80


def test_markers_partly_outside_draw_their_visible_part():
    s = vc.Scene(50, 50)
    xs = np.array([0.0] * 64 + [-20.0] * 64)
    s.add_markers_xform(xs, np.full(128, 25.0), 1, 0, 1, 0, "s", 10.0, (0, 0, 0, 255))
    px = decode(s.to_png(dpi=72))[..., 0]
    assert px[25, 2] == 0      # the right half of the square at x = 0
    assert px[25, 8] == 255


def test_stamped_markers_respect_clips():
    s = vc.Scene(100, 64 * 12)
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(0, 0, 50.5, 64 * 12))
    ys = 6.0 + 12.0 * np.arange(64)
    s.add_markers_xform(np.full(64, 50.0), ys, 1, 0, 1, 0, "s", 10.0, (0, 0, 0, 255))
    s.end_group()
    px = decode(s.to_png(dpi=72))[..., 0]
    for y in (6, 6 + 12 * 63):
        assert px[y, 47] == 0
        assert 0 < px[y, 50] < 255  # the anti-aliased clip edge
        assert px[y, 53] == 255


# ------------------------------------------------------------------- images

def test_image_is_drawn_nearest_neighbour_without_large_upsampling():
    # A 10 x 1 image drawn 200 px wide is scaled by the transform: each source
    # pixel becomes a 20 px wide block with hard edges.
    rgba = bytes(b for i in range(10) for b in ((255, 0, 0, 255) if i % 2 else (0, 0, 255, 255)))
    s = vc.Scene(200, 10)
    s.add_image(rgba, 10, 1, 0, 0, 200, 10)
    px = decode(s.to_png(dpi=72))
    assert tuple(px[5, 0]) == (0, 0, 255, 255)
    assert tuple(px[5, 19]) == (0, 0, 255, 255)
    assert tuple(px[5, 20]) == (255, 0, 0, 255)


def test_colormapped_image_orientation():
    lut = bytes(v for k in range(256) for v in (k, 0, 255 - k, 255))
    values = [0.0, 1.0, 0.0, 1.0]  # 2 x 2: first row 0, 1
    s = vc.Scene(20, 20)
    s.add_colormapped_image(values, 2, 2, 0.0, 1.0, lut, True, 0, 0, 20, 20)
    px = decode(s.to_png(dpi=72))
    assert tuple(px[2, 2][:3]) == (0, 0, 255)
    assert tuple(px[2, 17][:3]) == (255, 0, 0)


# ------------------------------------------------------------------ threads

def heavy_scene():
    # Several tenths of a second of drawing, so that other threads visibly
    # run during an export.
    s = vc.Scene(600, 600)
    rng = np.random.default_rng(7)
    for _ in range(20):
        s.add_line_xform(np.arange(100_000, dtype=float), np.cumsum(rng.standard_normal(100_000)),
                         600 / 100_000, 0, 1, 300, (0, 0, 0, 255), 1.0, simplify=False)
    return s


def test_concurrent_exports_of_one_scene_both_succeed():
    s = heavy_scene()
    results = [None, None]

    def export(i):
        results[i] = s.to_png(dpi=150)

    threads = [threading.Thread(target=export, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results[0] is not None and results[0] == results[1]


def test_building_during_an_export_raises():
    s = heavy_scene()
    t = threading.Thread(target=s.to_png, kwargs={"dpi": 150})
    t.start()
    raised = None
    while t.is_alive() and raised is None:
        try:
            s.add_path([(0, 0), (1, 1)])
        except RuntimeError as exc:
            raised = exc
        time.sleep(0.0005)
    t.join()
    assert raised is not None and str(raised) == "Already borrowed"


def test_other_threads_progress_during_an_export():
    s = heavy_scene()
    ticks = []
    done = threading.Event()

    def counter():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=counter)
    t.start()
    time.sleep(0.01)
    start = time.perf_counter()
    s.to_png(dpi=150)
    end = time.perf_counter()
    done.set()
    t.join()
    during = [x for x in ticks if start < x < end]
    assert end - start > 0.05
    assert len(during) >= 5
