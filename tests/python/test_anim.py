"""Animated export end to end: APNG and GIF decoded with Pillow, chunk
layout byte by byte, errors, and threads."""
import io
import struct
import threading
import time
import zlib

import numpy as np
import pytest
from PIL import Image

import _vexil_core as vc

RED, GREEN, BLUE = (255, 0, 0, 255), (0, 160, 0, 255), (0, 0, 255, 255)


def flat(color, w=40, h=30):
    s = vc.Scene(w, h)
    s.add_path([(0, 0), (w, 0), (w, h), (0, h)], fill_color=color, close=True)
    return s


def gradient_scene(w=256, h=192):
    x = np.linspace(0, 255, w)
    y = np.linspace(0, 255, h)
    rgba = np.empty((h, w, 4), np.uint8)
    rgba[..., 0] = x[None, :]
    rgba[..., 1] = y[:, None]
    rgba[..., 2] = (x[None, :] + y[:, None]) / 2
    rgba[..., 3] = 255
    s = vc.Scene(w, h)
    s.add_image(rgba.tobytes(), w, h, 0, 0, w, h)
    return s, rgba[..., :3]


def chunks(png):
    """(type, data) of every chunk, checking lengths and CRCs."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    out, at = [], 8
    while at < len(png):
        (n,) = struct.unpack(">I", png[at:at + 4])
        typ, data = png[at + 4:at + 8], png[at + 8:at + 8 + n]
        (crc,) = struct.unpack(">I", png[at + 8 + n:at + 12 + n])
        assert crc == zlib.crc32(typ + data)
        out.append((typ.decode(), data))
        at += 12 + n
    assert at == len(png)
    return out


def frames_of(data):
    im = Image.open(io.BytesIO(data))
    out = []
    for i in range(im.n_frames):
        im.seek(i)
        out.append((np.asarray(im.convert("RGB")), im.info.get("duration")))
    return im, out


# ------------------------------------------------------------------ APNG

@pytest.mark.parametrize("n", [1, 2, 3])
def test_apng_chunk_order_and_sequence_numbers(n):
    colours = [RED, GREEN, BLUE][:n]
    png = vc.scenes_to_apng([flat(c) for c in colours], 72, 1, 10)
    cs = chunks(png)
    types = [t for t, _ in cs]
    expected = ["IHDR", "pHYs", "acTL", "fcTL", "IDAT"]
    for _ in range(1, n):
        expected += ["fcTL", "fdAT"]
    assert types == expected + ["IEND"]
    assert struct.unpack(">IIBBBBB", cs[0][1]) == (40, 30, 8, 6, 0, 0, 0)
    assert struct.unpack(">IIB", cs[1][1]) == (2835, 2835, 1)
    assert struct.unpack(">II", cs[2][1]) == (n, 0)
    seqs = []
    for t, d in cs:
        if t == "fcTL":
            seq, w, h, x, y, num, den, dispose, blend = struct.unpack(">IIIIIHHBB", d)
            assert (w, h, x, y, num, den, dispose, blend) == (40, 30, 0, 0, 1, 10, 0, 0)
            seqs.append(seq)
        elif t == "fdAT":
            seqs.append(struct.unpack(">I", d[:4])[0])
    # One frame: fcTL 0 only; three frames: fcTL 0, fcTL 1, fdAT 2, fcTL 3, fdAT 4.
    assert seqs == list(range(2 * n - 1))
    # Each frame's stream is a complete zlib stream of its filtered rows.
    streams = [d for t, d in cs if t == "IDAT"] + [d[4:] for t, d in cs if t == "fdAT"]
    for s, c in zip(streams, colours):
        raw = zlib.decompress(s)
        assert len(raw) == 30 * (1 + 40 * 4)


def test_apng_decodes_with_exact_pixels_delays_and_loop():
    colours = [RED, GREEN, BLUE, RED]
    im, frames = frames_of(vc.scenes_to_apng([flat(c) for c in colours], 144, 3, 40))
    assert im.format == "PNG" and im.n_frames == 4 and im.info["loop"] == 0
    assert im.size == (80, 60)
    for (px, duration), c in zip(frames, colours):
        assert duration == 75.0
        assert (px == np.array(c[:3], np.uint8)).all()


def test_apng_options():
    # Plays once; a bad dpi renders at 72 and records 2835 pixels per metre;
    # delays are written as given, including 0 / 0.
    for dpi in (0, -5.0, float("nan"), float("inf")):
        png = vc.scenes_to_apng([flat(RED)], dpi, 0, 0, infinite=False)
        cs = dict(chunks(png))
        assert struct.unpack(">II", cs["acTL"]) == (1, 1)
        assert struct.unpack(">IIB", cs["pHYs"]) == (2835, 2835, 1)
        assert struct.unpack(">HH", cs["fcTL"][20:24]) == (0, 0)
        assert struct.unpack(">II", cs["IHDR"][:8]) == (40, 30)
    png = vc.scenes_to_apng([flat(RED)], 200, 65535, 1000)
    cs = dict(chunks(png))
    assert struct.unpack(">IIB", cs["pHYs"]) == (7874, 7874, 1)
    assert struct.unpack(">HH", cs["fcTL"][20:24]) == (65535, 1000)


def test_apng_frames_match_single_png_export():
    # A frame that is more than a flat fill: the line plot pixels equal
    # those of to_png at the same dpi.
    scenes = []
    for k in range(3):
        s = vc.Scene(200, 120)
        xs = np.linspace(0, 10, 200)
        s.add_line_xform(xs, np.sin(xs + k), 20, 0, -40, 60, (31, 119, 180, 255), 2.0)
        s.add_markers_xform(xs[::20].copy(), np.sin(xs[::20] + k), 20, 0, -40, 60, "o", 6.0, RED)
        s.add_text(10, 110, f"frame {k}", 12)
        scenes.append(s)
    _, frames = frames_of(vc.scenes_to_apng(scenes, 100, 1, 10))
    for (px, _), s in zip(frames, scenes):
        single = np.asarray(Image.open(io.BytesIO(s.to_png(100))).convert("RGB"))
        assert (px == single).all()
        assert (px != 255).any()


# ------------------------------------------------------------------- GIF

def gif_blocks(gif):
    """Header fields and whether the NETSCAPE2.0 loop extension is present."""
    assert gif[:6] == b"GIF89a"
    w, h, packed, bg, aspect = struct.unpack("<HHBBB", gif[6:13])
    assert packed & 0x87 == 0x80 and bg == 0  # two-entry global table
    assert gif[13:19] == bytes(6)  # both entries black
    return w, h, b"NETSCAPE2.0" in gif


def test_gif_decodes_with_exact_flat_colours_delays_and_loop():
    colours = [RED, GREEN, BLUE]
    gif = vc.scenes_to_gif([flat(c) for c in colours], 2.0, 25)
    assert gif_blocks(gif) == (80, 60, True)
    im, frames = frames_of(gif)
    assert im.n_frames == 3 and im.info["loop"] == 0
    for i, ((px, duration), c) in enumerate(zip(frames, colours)):
        assert duration == 250
        assert (px == np.array(c[:3], np.uint8)).all()
        im.seek(i)
        assert im.disposal_method == 1


def test_gif_plays_once_without_loop_extension():
    gif = vc.scenes_to_gif([flat(RED), flat(BLUE)], 1.0, 7, infinite=False)
    assert gif_blocks(gif) == (40, 30, False)
    im, frames = frames_of(gif)
    assert im.n_frames == 2 and "loop" not in im.info
    assert [d for _, d in frames] == [70, 70]


def test_gif_exact_palette_for_few_colours_quantised_for_gradients():
    # A plot frame with few flat colours keeps them exactly; a smooth
    # gradient frame gets a full quantised palette within a few levels.
    few = flat(RED, 256, 192)
    few.add_path([(10, 10), (30, 10), (30, 30), (10, 30)], fill_color=BLUE, close=True)
    grad, rgb = gradient_scene()
    im, frames = frames_of(vc.scenes_to_gif([few, grad], 1.0, 10))
    im.seek(0)
    assert len(im.getpalette()) // 3 <= 4
    px = frames[0][0]
    assert (px[20, 20] == [0, 0, 255]).all() and (px[5, 5] == [255, 0, 0]).all()
    expected = np.asarray(Image.open(io.BytesIO(few.to_png(72))).convert("RGB"))
    assert (px == expected).all()

    gif = vc.scenes_to_gif([grad], 1.0, 10)
    im, frames = frames_of(gif)
    assert len(im.getpalette()) // 3 == 256
    # 49152 colours on a plane, 256 entries: cells of about 16 x 16 levels
    # allow a mean error near 4 per channel at best; NeuQuant sampling one
    # pixel in ten of a frame this small lands within twice that. A palette
    # that failed to spread out would be off by tens of levels.
    err = np.abs(frames[0][0].astype(int) - rgb.astype(int))
    assert err.mean() < 8.0
    assert err.max() < 64


# ------------------------------------------------------------------ errors

@pytest.mark.parametrize("call", [
    lambda ss: vc.scenes_to_apng(ss, 72, 1, 10),
    lambda ss: vc.scenes_to_gif(ss, 1.0, 10),
])
def test_frame_errors(call):
    with pytest.raises(ValueError, match="^animation needs at least one frame$"):
        call([])
    with pytest.raises(ValueError) as e:
        call([flat(RED, 100, 100), flat(RED, 100, 100), flat(RED, 100, 50)])
    assert str(e.value) == "every animation frame must be 100 x 100 px, got 100 x 50 at frame 2"
    with pytest.raises(ValueError) as e:
        call([flat(RED), vc.Scene(40000, 40000)])
    assert str(e.value) == ("raster would be 40000 x 40000 px (6.4 GB, limit 4 GB); "
                            "reduce the figure size or the dpi")


def test_gif_size_limit():
    with pytest.raises(ValueError) as e:
        vc.scenes_to_gif([vc.Scene(70000, 10)], 1.0, 10)
    assert str(e.value) == (
        "a GIF frame can be at most 65535 x 65535 px; this animation is 70000 x 10. Reduce the "
        "figure size or the dpi, or save an APNG (`.png`), which has no such limit.")
    # The same frame is fine as an APNG.
    assert vc.scenes_to_apng([vc.Scene(70000, 1)], 72, 1, 1)[:4] == b"\x89PNG"


def test_argument_errors():
    s = flat(RED)
    with pytest.raises(TypeError, match="^argument 'scenes': "):
        vc.scenes_to_apng([s, "x"], 72, 1, 10)
    with pytest.raises(TypeError, match="^argument 'scenes': "):
        vc.scenes_to_gif(s, 1.0, 10)
    with pytest.raises(TypeError, match="^argument 'dpi': "):
        vc.scenes_to_apng([s], "72", 1, 10)
    with pytest.raises(OverflowError):
        vc.scenes_to_apng([s], 72, 65536, 10)
    with pytest.raises(OverflowError):
        vc.scenes_to_apng([s], 72, 1, -1)
    with pytest.raises(TypeError, match="^argument 'scale': "):
        vc.scenes_to_gif([s], None, 10)
    with pytest.raises(OverflowError):
        vc.scenes_to_gif([s], 1.0, 70000)
    with pytest.raises(TypeError, match="^argument 'infinite': "):
        vc.scenes_to_gif([s], 1.0, 10, infinite="yes")
    with pytest.raises(TypeError):
        vc.scenes_to_gif([s], 1.0)


# ----------------------------------------------------------------- threads

def heavy_frames(n=6):
    rng = np.random.default_rng(3)
    out = []
    for _ in range(n):
        s = vc.Scene(500, 400)
        s.add_line_xform(np.arange(50_000, dtype=float), np.cumsum(rng.standard_normal(50_000)),
                         500 / 50_000, 0, 1, 200, (0, 0, 0, 255), 1.0, simplify=False)
        out.append(s)
    return out


def test_building_during_an_animation_export_raises_and_threads_progress():
    scenes = heavy_frames(24)
    ticks, raised = [], []
    t = threading.Thread(target=vc.scenes_to_gif, args=(scenes, 2.0, 10))
    start = time.perf_counter()
    t.start()
    while t.is_alive():
        ticks.append(time.perf_counter())
        try:
            scenes[-1].add_path([(0, 0), (1, 1)])
        except RuntimeError as exc:
            raised.append(str(exc))
        time.sleep(0.001)
    t.join()
    assert time.perf_counter() - start > 0.05
    assert len(ticks) >= 5
    assert raised and set(raised) == {"Already borrowed"}


def test_concurrent_animation_exports_agree():
    scenes = heavy_frames(3)
    results = [None] * 4

    def export(i):
        if i % 2:
            results[i] = vc.scenes_to_apng(scenes, 100, 1, 10)
        else:
            results[i] = vc.scenes_to_gif(scenes, 100 / 72, 10)

    threads = [threading.Thread(target=export, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results[0] == results[2] and results[1] == results[3]
    assert results[0][:6] == b"GIF89a" and results[1][:4] == b"\x89PNG"


def test_gif_small_flat_areas_keep_their_colour_in_quantised_frames():
    # A line plot with antialiased edges (over 256 colours) and one small
    # marker of a colour found nowhere else: sampling rarely meets the
    # marker, yet its pixels must come out in their own colour.
    s = vc.Scene(400, 300)
    xs = np.linspace(0, 10, 400)
    for k in range(6):
        s.add_line_xform(xs, np.sin(xs + k), 40, 0, -40, 60 + 35 * k, (20 * k, 119, 180, 255), 1.5)
    s.add_markers_xform(np.array([5.0]), np.array([0.0]), 40, 0, -40, 150, "s", 8.0, (255, 127, 14, 255))
    ref = np.asarray(Image.open(io.BytesIO(s.to_png(72))).convert("RGB"))
    assert len(np.unique(ref.reshape(-1, 3), axis=0)) > 256
    _, frames = frames_of(vc.scenes_to_gif([s], 1.0, 10))
    px = frames[0][0]
    assert (px[150, 200] == [255, 127, 14]).all()
    err = np.abs(px.astype(int) - ref.astype(int))
    assert err.mean() < 1.0


@pytest.mark.parametrize("export", [
    lambda ss: vc.scenes_to_apng(ss, 300, 1, 10),
    lambda ss: vc.scenes_to_gif(ss, 300 / 72, 10),
])
def test_ctrl_c_stops_an_animation_export(export):
    import os
    import signal
    # Many seconds of rendering and encoding if nothing stopped it; one
    # scene may stand for several frames.
    scenes = heavy_frames(2) * 500
    timer = threading.Timer(0.8, lambda: os.kill(os.getpid(), signal.SIGINT))
    start = time.perf_counter()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            export(scenes)
    finally:
        timer.cancel()
    assert time.perf_counter() - start < 10.0
    # Every scene was released: all can be built on again.
    for s in scenes:
        s.add_path([(0, 0), (1, 1)])
