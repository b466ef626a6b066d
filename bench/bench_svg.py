"""SVG export: W1 (line of 1M points), W2 (100k markers), W5 (200 labels)
and a mixed figure, _vexil_core against matplotlib's SVG backend drawing
the same pictures on the same 400 x 300 pt page.

Times are end to end (scene building or artist creation, then the SVG
document in memory), medians over several runs; the note gives our export
alone and both file sizes. Matplotlib writes text as glyph outlines (its
default svg.fonttype "path"); we write real text with the font embedded
whole, which makes small text-only files larger.
"""
import io
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import pathlib
import statistics
import sys
import time

import numpy as np

import _vexil_core as vc

HERE = pathlib.Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import bench_raster as br  # noqa: E402  (same data and page as the raster workloads)
import bench_text as bt  # noqa: E402

PAGE_W, PAGE_H = br.PAGE_W, br.PAGE_H
DPI = 200.0
REPEATS = 5


def median_time(fn, repeats=REPEATS):
    fn()  # warm-up
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def mpl_svg(plt, fig):
    buf = io.BytesIO()
    fig.savefig(buf, format="svg", dpi=DPI)
    plt.close(fig)
    return buf.getvalue()


# ------------------------------------------------------------ workloads
# Each maker returns (build, export): build() makes the scene, export(s)
# writes it; the peer is one function returning the SVG bytes.

def ours_line(walk):
    n = len(walk)
    xs = np.arange(n, dtype=np.float64)
    lo, hi = float(walk.min()), float(walk.max())
    ay = -PAGE_H / (hi - lo)

    def build():
        s = vc.Scene(PAGE_W, PAGE_H)
        s.add_line_xform(xs, walk, PAGE_W / (n - 1), 0.0, ay, -ay * hi, (31, 119, 180, 255), 1.5)
        return s
    return build


def peer_line(walk):
    xs = np.arange(len(walk), dtype=np.float64)

    def run():
        plt, fig, ax = br.mpl_figure()
        ax.plot(xs, walk, lw=1.5, color=(31 / 255, 119 / 255, 180 / 255))
        ax.set_xlim(0, len(walk) - 1)
        ax.set_ylim(walk.min(), walk.max())
        return mpl_svg(plt, fig)
    return run


def ours_markers(sx, sy):
    def build():
        s = vc.Scene(PAGE_W, PAGE_H)
        s.add_markers_xform(sx, sy, PAGE_W, 0.0, -PAGE_H, PAGE_H, "o", 4.0, (31, 119, 180, 255))
        return s
    return build


def peer_markers(sx, sy):
    def run():
        plt, fig, ax = br.mpl_figure()
        ax.scatter(sx, sy, s=16.0, c=[(31 / 255, 119 / 255, 180 / 255)], edgecolors="none", marker="o")
        ax.set_xlim(0, 1)
        ax.set_ylim(0, 1)
        return mpl_svg(plt, fig)
    return run


def ours_labels(items):
    def build():
        s = vc.Scene(PAGE_W, PAGE_H)
        for x, y, t, size in items:
            s.add_text(x, y, t, size, (0, 0, 0, 255))
        return s
    return build


def peer_labels(items, fam):
    def run():
        import matplotlib.pyplot as plt
        fig = plt.figure(figsize=(PAGE_W / 72, PAGE_H / 72), dpi=DPI)
        for x, y, t, size in items:
            fig.text(x / PAGE_W, 1 - y / PAGE_H, t, fontsize=size, family=fam)
        return mpl_svg(plt, fig)
    return run


# The mixed figure: two framed panels with grids and tick labels, a line
# with a band and a scatter of colour-mapped markers on the left, a
# colour-mapped image on the right, and a title.
MIX_N = 20_000
MIX_M = 2_000


def mix_data():
    rng = np.random.default_rng(99)
    x = np.linspace(0.0, 10.0, MIX_N)
    y = np.sin(x) + 0.1 * rng.standard_normal(MIX_N)
    mx = rng.random(MIX_M) * 10.0
    my = rng.standard_normal(MIX_M) * 0.5
    mc = rng.random(MIX_M)
    gx, gy = np.meshgrid(np.linspace(-2, 2, 200), np.linspace(-2, 2, 150))
    field = np.exp(-(gx ** 2 + gy ** 2)) + 0.05 * rng.standard_normal(gx.shape)
    return x, y, mx, my, mc, field


def ours_mixed(data, lut, colors):
    x, y, mx, my, mc, field = data
    vmin, vmax = float(field.min()), float(field.max())
    values = np.ascontiguousarray(field).ravel()
    # Left panel 40..200 x 30..270 pt, data x 0..10, y -2..2.
    L, T, W_, H_ = 40.0, 30.0, 160.0, 240.0
    ax_, bx_ = W_ / 10.0, L
    ay_, by_ = -H_ / 4.0, T + H_ / 2.0
    ticks = vc.nice_ticks(0.0, 10.0)
    yticks = vc.nice_ticks(-2.0, 2.0)

    def build():
        s = vc.Scene(PAGE_W, PAGE_H)
        s.add_text(150, 18, "Mixed figure: line, band, scatter and image", 12)
        s.begin_group(1, 0, 0, 1, 0, 0, clip=(L, T, W_, H_))
        for v, _ in ticks:
            gxp = ax_ * v + bx_
            s.add_path([(gxp, T), (gxp, T + H_)], stroke_color=(220, 220, 220, 255), stroke_width=0.5)
        s.add_band_xform(x, y - 0.3, y + 0.3, ax_, bx_, ay_, by_, (31, 119, 180, 60))
        s.add_line_xform(x, y, ax_, bx_, ay_, by_, (31, 119, 180, 255), 1.0)
        s.add_markers_xform_colored(mx, my, ax_, bx_, ay_, by_, "o", 3.0, colors)
        s.end_group()
        s.add_path([(L, T), (L + W_, T), (L + W_, T + H_), (L, T + H_)],
                   stroke_color=(0, 0, 0, 255), stroke_width=0.8, close=True)
        for v, label in ticks:
            s.add_text(ax_ * v + bx_ - 4, T + H_ + 12, label, 8)
        for v, label in yticks:
            s.add_text(L - 20, ay_ * v + by_ + 3, label, 8)
        s.add_colormapped_image(values, 200, 150, vmin, vmax, lut, True, 230, 30, 160, 120)
        s.add_path([(230, 30), (390, 30), (390, 150), (230, 150)], stroke_color=(0, 0, 0, 255),
                   stroke_width=0.8, close=True)
        return s
    return build


def peer_mixed(data):
    x, y, mx, my, mc, field = data

    def run():
        import matplotlib.pyplot as plt
        fig = plt.figure(figsize=(PAGE_W / 72, PAGE_H / 72), dpi=DPI)
        fig.suptitle("Mixed figure: line, band, scatter and image", fontsize=12)
        ax = fig.add_axes([40 / PAGE_W, 30 / PAGE_H, 160 / PAGE_W, 240 / PAGE_H])
        ax.grid(True, axis="x", color=(220 / 255,) * 3, lw=0.5)
        ax.fill_between(x, y - 0.3, y + 0.3, color=(31 / 255, 119 / 255, 180 / 255, 60 / 255), lw=0)
        ax.plot(x, y, lw=1.0, color=(31 / 255, 119 / 255, 180 / 255))
        ax.scatter(mx, my, s=9.0, c=mc, cmap="viridis", edgecolors="none")
        ax.set_xlim(0, 10)
        ax.set_ylim(-2, 2)
        ax.tick_params(labelsize=8)
        ax2 = fig.add_axes([230 / PAGE_W, 150 / PAGE_H, 160 / PAGE_W, 120 / PAGE_H])
        ax2.imshow(field, cmap="viridis", aspect="auto")
        ax2.set_axis_off()
        return mpl_svg(plt, fig)
    return run


def mb(n):
    return f"{n / 1e6:.2f} MB"


def run(report):
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import colormaps

    walk, sx, sy, _, _ = br.make_data()
    lut = br.viridis_lut()
    items = bt.labels()
    fam = bt.family()
    data = mix_data()
    mix_colors = [tuple(int(v) for v in row)
                  for row in (colormaps["viridis"](data[4]) * 255.0 + 0.5).astype(np.uint8)]

    workloads = [
        ("SVG W1 line 1e6 points, simplified", ours_line(walk), peer_line(walk)),
        ("SVG W2 100k circle markers", ours_markers(sx, sy), peer_markers(sx, sy)),
        ("SVG W5 200 text labels", ours_labels(items), peer_labels(items, fam)),
        ("SVG mixed figure", ours_mixed(data, lut, mix_colors), peer_mixed(data)),
    ]
    for name, build, peer in workloads:
        t_ours = median_time(lambda: build().to_svg(dpi=DPI))
        scene = build()
        t_export = median_time(lambda: scene.to_svg(dpi=DPI))
        size_ours = len(scene.to_svg(dpi=DPI).encode("utf-8"))
        t_peer = median_time(peer, repeats=3)
        size_peer = len(peer())
        report(name, t_ours, t_peer,
               f"to_svg {t_export * 1e3:.1f} ms; size ours {mb(size_ours)}, matplotlib {mb(size_peer)}")


if __name__ == "__main__":
    from run import report as _report
    run(_report)
