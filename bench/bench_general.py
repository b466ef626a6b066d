"""General drawing workloads against matplotlib's Agg backend on identical
pictures: many polylines, filled polygons with alpha, hexagons filled and
edged, dashed lines, and a typical 2 x 2 figure with ticks, labels, titles
and legends. Each at 72, 200 and 600 dpi; PNG bytes in memory, end to end
(scene building, rendering, encoding), medians over several runs.

Every line prints our time, matplotlib's, the ratio, and our time on one
core (the same workload in a child process pinned to CPU 0 with taskset,
so the thread pool sees a single processor) with matplotlib's ratio to it.

Run alone with `python3 bench/bench_general.py [workload ...]`.
"""
import io
import json
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import pathlib
import shutil
import statistics
import subprocess
import sys
import time
from itertools import repeat

import numpy as np

import _vexil_core as vc

HERE = pathlib.Path(__file__).resolve().parent
PAGE_W, PAGE_H = 400.0, 300.0
DPIS = (72.0, 200.0, 600.0)
COLORS = [(31, 119, 180), (255, 127, 14), (44, 160, 44), (214, 39, 40), (148, 103, 189),
          (140, 86, 75), (227, 119, 194), (127, 127, 127), (188, 189, 34), (23, 190, 207)]


def repeats(dpi):
    return 3 if dpi >= 600 else 5


def median_time(fn, n):
    fn()  # warm-up
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


# -------------------------------------------------------------- data sets

def random_walks(seed, lines, points):
    # Random walks scaled together onto [0, 1], over x in [0, 1].
    rng = np.random.default_rng(seed)
    ys = np.cumsum(rng.standard_normal((lines, points)), axis=1)
    ys = (ys - ys.min()) / (ys.max() - ys.min())
    return np.linspace(0.0, 1.0, points), ys


def data_lines():
    return random_walks(1, 1000, 1000)


def data_polygons():
    rng = np.random.default_rng(2)
    polys = []
    for i in range(50):
        cx, cy = rng.uniform(60, 340), rng.uniform(50, 250)
        r = rng.uniform(30, 90) * (1.0 + 0.15 * rng.standard_normal(2000)).clip(0.3, 2.0)
        a = np.linspace(0, 2 * np.pi, 2000, endpoint=False)
        polys.append(np.column_stack([cx + r * np.cos(a), cy + r * np.sin(a)]))
    return polys


def data_hexagons():
    # A 200 x 100 hexagonal grid of 20,000 cells over the page.
    rng = np.random.default_rng(3)
    nx, ny = 200, 100
    dx = PAGE_W / nx
    r = dx / np.sqrt(3.0)
    dy = 1.5 * r * (PAGE_H / (ny * 1.5 * r))
    a = np.pi / 6 + np.arange(6) * np.pi / 3
    unit = np.column_stack([np.cos(a), np.sin(a)]) * r
    centres = []
    for j in range(ny):
        for i in range(nx):
            centres.append((dx * (i + 0.5 * (j % 2)), dy * j + r))
    vals = rng.random(len(centres))
    return np.array(centres), unit, vals


def data_dashed():
    return random_walks(4, 100, 5000)


def data_figure():
    rng = np.random.default_rng(5)
    x = np.linspace(0, 10, 200)
    return x, [[np.sin(x * (k + 1) * 0.5 + p) + 0.1 * rng.standard_normal(200) for k in range(3)]
               for p in range(4)]


# ---------------------------------------------------------------- ours

def ours_lines(d, dpi):
    xs, ys = d
    s = vc.Scene(PAGE_W, PAGE_H)
    for i, row in enumerate(ys):
        s.add_line_xform(xs, row, PAGE_W, 0.0, -PAGE_H, PAGE_H, COLORS[i % 10] + (255,), 1.0)
    return s.to_png(dpi)


def ours_polygons(d, dpi):
    s = vc.Scene(PAGE_W, PAGE_H)
    for i, p in enumerate(d):
        # Points as 2-tuples of floats, built from the columns in one pass.
        s.add_path(list(zip(p[:, 0].tolist(), p[:, 1].tolist())), fill_color=COLORS[i % 10] + (128,),
                   close=True)
    return s.to_png(dpi)


def ours_hexagons(d, dpi):
    # As a front end would: every vertex and colour computed once with NumPy
    # and converted to Python numbers once; the points grouped six to a
    # hexagon and the colours zipped without a Python-level step per item;
    # then one add_path per hexagon.
    centres, unit, vals = d
    verts = (centres[:, None, :] + unit[None, :, :]).reshape(-1, 2)
    pts = iter(zip(verts[:, 0].tolist(), verts[:, 1].tolist()))
    g = (255 * vals).astype(np.int64)  # truncation, as int() does
    fills = zip(g.tolist(), repeat(80), (255 - g).tolist(), repeat(255))
    white = (255, 255, 255, 255)
    s = vc.Scene(PAGE_W, PAGE_H)
    add_path = s.add_path
    for hexagon, fill in zip(zip(*[pts] * 6), fills):
        add_path(hexagon, stroke_color=white, stroke_width=0.5, fill_color=fill, close=True,
                 join="miter")
    return s.to_png(dpi)


def ours_dashed(d, dpi):
    xs, ys = d
    s = vc.Scene(PAGE_W, PAGE_H)
    for i, row in enumerate(ys):
        s.add_line_xform(xs, row, PAGE_W, 0.0, -PAGE_H, PAGE_H, COLORS[i % 10] + (255,), 1.0,
                         dash=[6.0, 3.0], cap="butt")
    return s.to_png(dpi)


def figure_layout():
    # Close to matplotlib's default subplot margins and spacing.
    bands = (22.0, 0.0, 0.0, 20.0, 34.0, 0.0, 0.0, 0.0, 0.0)
    return vc.solve_layout(PAGE_W * 2, PAGE_H * 2, 2, 2, [bands] * 4, outer_margin=40.0,
                           hspace=30.0, wspace=40.0)


def ours_figure(d, dpi):
    x, series = d
    layout = figure_layout()
    s = vc.Scene(PAGE_W * 2, PAGE_H * 2)
    s.add_path([(0, 0), (PAGE_W * 2, 0), (PAGE_W * 2, PAGE_H * 2), (0, PAGE_H * 2)],
               fill_color=(255, 255, 255, 255), close=True)
    for k, ax in enumerate(layout.axes):
        p = ax.plot
        ys = series[k]
        lo = min(float(y.min()) for y in ys)
        hi = max(float(y.max()) for y in ys)
        sx, bx = p.w / 10.0, p.x
        sy, by = -p.h / (hi - lo), p.y1 + p.h / (hi - lo) * lo
        s.begin_group(1, 0, 0, 1, 0, 0, clip=(p.x, p.y, p.w, p.h))
        for j, y in enumerate(ys):
            s.add_line_xform(x, y, sx, bx, sy, by, COLORS[j] + (255,), 1.5)
        s.end_group()
        s.add_path([(p.x, p.y), (p.x1, p.y), (p.x1, p.y1), (p.x, p.y1)],
                   stroke_color=(0, 0, 0, 255), stroke_width=0.8, close=True, join="miter")
        for v, label in vc.nice_ticks(0.0, 10.0):
            tx = sx * v + bx
            s.add_path([(tx, p.y1), (tx, p.y1 + 3.5)], stroke_color=(0, 0, 0, 255), stroke_width=0.8)
            s.add_text(tx - s.measure_text(label, 10.0) / 2, p.y1 + 14, label, 10.0)
        for v, label in vc.nice_ticks(lo, hi):
            ty = sy * v + by
            s.add_path([(p.x - 3.5, ty), (p.x, ty)], stroke_color=(0, 0, 0, 255), stroke_width=0.8)
            s.add_text(p.x - 5 - s.measure_text(label, 10.0), ty + 3.5, label, 10.0)
        title = f"Panel {k + 1}: three noisy waves"
        s.add_text(p.x + (p.w - s.measure_text(title, 12.0)) / 2, p.y - 4, title, 12.0)
        # Legend box in the upper right corner.
        lx, ly = p.x1 - 80, p.y + 6
        s.add_path([(lx, ly), (lx + 74, ly), (lx + 74, ly + 44), (lx, ly + 44)],
                   fill_color=(255, 255, 255, 204), stroke_color=(204, 204, 204, 255),
                   stroke_width=0.8, close=True)
        for j in range(3):
            yy = ly + 9 + 13 * j
            s.add_path([(lx + 5, yy), (lx + 25, yy)], stroke_color=COLORS[j] + (255,), stroke_width=1.5)
            s.add_text(lx + 30, yy + 3.5, f"wave {j + 1}", 10.0)
    return s.to_png(dpi)


# ----------------------------------------------------------- matplotlib

def mpl_page(dpi, w=PAGE_W, h=PAGE_H):
    import matplotlib.pyplot as plt
    fig = plt.figure(figsize=(w / 72.0, h / 72.0), dpi=dpi)
    ax = fig.add_axes([0.0, 0.0, 1.0, 1.0])
    ax.set_axis_off()
    return plt, fig, ax


def mpl_save(plt, fig, dpi):
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=dpi)
    plt.close(fig)
    return buf.getvalue()


def mpl_lines(d, dpi):
    xs, ys = d
    plt, fig, ax = mpl_page(dpi)
    for i, row in enumerate(ys):
        ax.plot(xs, row, lw=1.0, color=tuple(c / 255 for c in COLORS[i % 10]))
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    return mpl_save(plt, fig, dpi)


def mpl_polygons(d, dpi):
    from matplotlib.patches import Polygon
    plt, fig, ax = mpl_page(dpi)
    for i, p in enumerate(d):
        ax.add_patch(Polygon(p, closed=True, facecolor=tuple(c / 255 for c in COLORS[i % 10]),
                             alpha=0.5, linewidth=0))
    ax.set_xlim(0, PAGE_W)
    ax.set_ylim(PAGE_H, 0)
    return mpl_save(plt, fig, dpi)


def mpl_hexagons(d, dpi):
    from matplotlib.collections import PolyCollection
    centres, unit, vals = d
    plt, fig, ax = mpl_page(dpi)
    verts = centres[:, None, :] + unit[None, :, :]
    faces = np.column_stack([vals, np.full_like(vals, 80 / 255), 1 - vals, np.ones_like(vals)])
    ax.add_collection(PolyCollection(verts, facecolors=faces, edgecolors="white", linewidths=0.5))
    ax.set_xlim(0, PAGE_W)
    ax.set_ylim(PAGE_H, 0)
    return mpl_save(plt, fig, dpi)


def mpl_dashed(d, dpi):
    xs, ys = d
    plt, fig, ax = mpl_page(dpi)
    for i, row in enumerate(ys):
        ax.plot(xs, row, lw=1.0, color=tuple(c / 255 for c in COLORS[i % 10]), dashes=(6, 3),
                dash_capstyle="butt")
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    return mpl_save(plt, fig, dpi)


def mpl_figure(d, dpi):
    import matplotlib.pyplot as plt
    x, series = d
    fig, axes = plt.subplots(2, 2, figsize=(PAGE_W * 2 / 72, PAGE_H * 2 / 72), dpi=dpi)
    for k, ax in enumerate(axes.flat):
        for j, y in enumerate(series[k]):
            ax.plot(x, y, lw=1.5, color=tuple(c / 255 for c in COLORS[j]), label=f"wave {j + 1}")
        ax.set_title(f"Panel {k + 1}: three noisy waves")
        ax.legend(loc="upper right")
    return mpl_save(plt, fig, dpi)


WORKLOADS = {
    "lines": ("1000 lines x 1000 points", data_lines, ours_lines, mpl_lines),
    "polygons": ("50 filled polygons x 2000 vertices, alpha", data_polygons, ours_polygons,
                 mpl_polygons),
    "hexagons": ("20,000 hexagons filled and edged", data_hexagons, ours_hexagons, mpl_hexagons),
    "dashed": ("100 dashed lines x 5000 points", data_dashed, ours_dashed, mpl_dashed),
    "figure": ("2x2 figure: ticks, labels, titles, legends", data_figure, ours_figure, mpl_figure),
}


def single_core(name, dpi):
    """Our median time for one workload on one core, from a pinned child."""
    if shutil.which("taskset") is None:
        return None
    cmd = ["taskset", "-c", "0", sys.executable, str(HERE / "bench_general.py"), "--single",
           name, str(dpi)]
    try:
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        return json.loads(out.strip().splitlines()[-1])["seconds"]
    except (OSError, subprocess.CalledProcessError, ValueError, IndexError):
        return None


def run(report, only=None):
    import matplotlib
    matplotlib.use("Agg")
    for name, (title, make, ours, peer) in WORKLOADS.items():
        if only and name not in only:
            continue
        d = make()
        for dpi in DPIS:
            n = repeats(dpi)
            t_ours = median_time(lambda: ours(d, dpi), n)
            t_peer = median_time(lambda: peer(d, dpi), n)
            t_one = single_core(name, dpi)
            note = "one core: -" if t_one is None else (
                f"one core {t_one * 1e3:.1f} ms (x{t_peer / t_one:.2f})")
            report(f"{title} @{int(dpi)}", t_ours, t_peer, note)


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "--single":
        name, dpi = sys.argv[2], float(sys.argv[3])
        _, make, ours, _ = WORKLOADS[name]
        d = make()
        t = median_time(lambda: ours(d, dpi), repeats(dpi))
        print(json.dumps({"seconds": t}))
    else:
        sys.path.insert(0, str(HERE))
        from run import report as _report
        run(_report, set(sys.argv[1:]) or None)
