"""PDF export: W1 (1M-point line), W2 (100k markers), W5 (200 labels) and one
mixed figure, against matplotlib's PDF backend drawing the same pictures on
the same 400 x 300 pt page. Times are end to end (scene building or artist
creation, then the PDF bytes in memory), medians over several runs; the
note gives both file sizes."""
import io
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import pathlib
import statistics
import time

import numpy as np

import _vexil_core as vc

ROOT = pathlib.Path(__file__).resolve().parent.parent
W, H = 400.0, 300.0
REPEATS = 5
BLUE = (31, 119, 180, 255)


def median_time(fn, repeats=REPEATS):
    out = fn()  # warm-up
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), len(out)


def rgb(c):
    return tuple(v / 255 for v in c[:3])


# ------------------------------------------------------------------ data

def make_data():
    rng = np.random.default_rng(12345)
    walk = np.cumsum(rng.standard_normal(1_000_000))
    sx = rng.random(100_000)
    sy = rng.random(100_000)
    return walk, sx, sy


def labels(seed=5, n=200):
    import random
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "Temperature", "time (s)", "0.25",
             "1e-3", "Pressure [kPa]", "x_max", "WAVE", "Quick fox", "1234.5", "Mg/L"]
    return [(rng.uniform(5, W - 80), rng.uniform(15, H - 5), f"{rng.choice(words)} {i}",
             rng.uniform(10, 14)) for i in range(n)]


# ------------------------------------------------------------ matplotlib

def mpl_figure():
    import matplotlib.pyplot as plt
    fig = plt.figure(figsize=(W / 72.0, H / 72.0))
    ax = fig.add_axes([0.0, 0.0, 1.0, 1.0])
    ax.set_axis_off()
    return plt, fig, ax


def mpl_save(plt, fig):
    buf = io.BytesIO()
    fig.savefig(buf, format="pdf")
    plt.close(fig)
    return buf.getvalue()


# ------------------------------------------------------------- workloads

def line(walk):
    n = len(walk)
    xs = np.arange(n, dtype=np.float64)
    lo, hi = float(walk.min()), float(walk.max())
    ay = -H / (hi - lo)

    def ours():
        s = vc.Scene(W, H)
        s.add_line_xform(xs, walk, W / (n - 1), 0.0, ay, -ay * hi, BLUE, 1.5)
        return s.to_pdf()

    def peer():
        plt, fig, ax = mpl_figure()
        ax.plot(xs, walk, lw=1.5, color=rgb(BLUE))
        ax.set_xlim(0, n - 1)
        ax.set_ylim(lo, hi)
        return mpl_save(plt, fig)
    return ours, peer


def markers(sx, sy):
    def ours():
        s = vc.Scene(W, H)
        s.add_markers_xform(sx, sy, W, 0.0, -H, H, "o", 4.0, BLUE)
        return s.to_pdf()

    def peer():
        plt, fig, ax = mpl_figure()
        ax.scatter(sx, sy, s=16.0, c=[rgb(BLUE)], edgecolors="none", marker="o")
        ax.set_xlim(0, 1)
        ax.set_ylim(0, 1)
        return mpl_save(plt, fig)
    return ours, peer


def family():
    """DejaVu Sans on both sides when the host has it (matplotlib ships it
    too), else our built-in Liberation Sans against matplotlib's DejaVu."""
    vc.set_sans_serif(["DejaVu Sans"])
    if vc.resolved_font_name() != "DejaVu Sans":
        vc.set_sans_serif([])
    return vc.resolved_font_name()


def text(items):
    def ours():
        s = vc.Scene(W, H)
        for x, y, t, size in items:
            s.add_text(x, y, t, size, (0, 0, 0, 255))
        return s.to_pdf()

    def peer():
        import matplotlib.pyplot as plt
        fig = plt.figure(figsize=(W / 72, H / 72))
        for x, y, t, size in items:
            fig.text(x / W, 1 - y / H, t, fontsize=size, family="DejaVu Sans")
        return mpl_save(plt, fig)
    return ours, peer


def mixed():
    """A typical figure: frame, grid, two lines (one dashed), a band, 2000
    coloured markers, a 200 x 150 colour-mapped image, tick labels, a title."""
    rng = np.random.default_rng(7)
    n = 2000
    xs = np.linspace(0, 10, n)
    y1 = np.sin(xs) + 0.1 * rng.standard_normal(n)
    y2 = np.cos(xs)
    mx, my = rng.random(2000) * 10, rng.standard_normal(2000) * 0.5
    from matplotlib import colormaps
    cmap = colormaps["viridis"]
    cols = cmap(rng.random(2000))
    our_cols = [tuple(int(v) for v in r) for r in (cols * 255 + 0.5).astype(np.uint8)]
    field = np.sin(np.linspace(0, 6, 200))[None, :] * np.cos(np.linspace(0, 4, 150))[:, None]
    lut = (cmap(np.linspace(0, 1, 256)) * 255 + 0.5).astype(np.uint8).tobytes()
    # Axes box (points) and data ranges.
    x0, y0, aw, ah = 40.0, 20.0, 220.0, 240.0
    ax_, bx_ = aw / 10, x0
    ay_, by_ = -ah / 4, y0 + ah / 2
    ticks = [(i * 2, f"{i * 2}") for i in range(6)]

    def ours():
        s = vc.Scene(W, H)
        for v, _ in ticks:
            gx = bx_ + ax_ * v
            s.add_path([(gx, y0), (gx, y0 + ah)], stroke_color=(220, 220, 220, 255), stroke_width=0.5)
        s.begin_group(1, 0, 0, 1, 0, 0, clip=(x0, y0, aw, ah))
        s.add_band_xform(xs, y2 - 0.3, y2 + 0.3, ax_, bx_, ay_, by_, (255, 127, 14, 60))
        s.add_line_xform(xs, y1, ax_, bx_, ay_, by_, BLUE, 1.2)
        s.add_line_xform(xs, y2, ax_, bx_, ay_, by_, (255, 127, 14, 255), 1.2, dash=[4.0, 2.0])
        s.add_markers_xform_colored(mx, my, ax_, bx_, ay_, by_, "o", 3.0, our_cols)
        s.end_group()
        s.add_path([(x0, y0), (x0 + aw, y0), (x0 + aw, y0 + ah), (x0, y0 + ah)],
                   stroke_color=(0, 0, 0, 255), close=True)
        for v, t in ticks:
            s.add_text(bx_ + ax_ * v - 3, y0 + ah + 12, t, 9)
        s.add_colormapped_image(field.ravel(), 200, 150, -1.0, 1.0, lut, True, 280.0, 20.0, 110.0, 240.0)
        s.add_text(120, 14, "Mixed figure: signal and field", 11)
        return s.to_pdf()

    def peer():
        import matplotlib.pyplot as plt
        fig = plt.figure(figsize=(W / 72, H / 72))
        ax = fig.add_axes([x0 / W, 1 - (y0 + ah) / H, aw / W, ah / H])
        ax.fill_between(xs, y2 - 0.3, y2 + 0.3, color=(1, 0.5, 14 / 255, 60 / 255), lw=0)
        ax.plot(xs, y1, lw=1.2, color=rgb(BLUE))
        ax.plot(xs, y2, lw=1.2, color=(1, 0.5, 14 / 255), dashes=(4 / 1.2, 2 / 1.2))
        ax.scatter(mx, my, s=9.0, c=cols, edgecolors="none")
        ax.set_xlim(0, 10)
        ax.set_ylim(-2, 2)
        ax.set_xticks([v for v, _ in ticks])
        ax.grid(True, axis="x", color=(220 / 255,) * 3, lw=0.5)
        ax.set_yticks([])
        ax2 = fig.add_axes([280 / W, 1 - 260 / H, 110 / W, 240 / H])
        ax2.imshow(field, cmap="viridis", aspect="auto", vmin=-1, vmax=1)
        ax2.set_axis_off()
        fig.text(120 / W, 1 - 14 / H, "Mixed figure: signal and field", fontsize=11)
        return mpl_save(plt, fig)
    return ours, peer


def run(report):
    import matplotlib
    matplotlib.use("Agg")
    walk, sx, sy = make_data()
    workloads = [
        ("W1 PDF line 1e6 points", line(walk)),
        ("W2 PDF 100k circle markers", markers(sx, sy)),
        ("W5 PDF 200 text labels", text(labels())),
        ("PDF mixed figure", mixed()),
    ]
    fam = family()
    for name, (ours, peer) in workloads:
        t_ours, size_ours = median_time(ours)
        t_peer, size_peer = median_time(peer, repeats=3)
        report(name, t_ours, t_peer,
               f"size ours {size_ours / 1024:.0f} KiB, matplotlib {size_peer / 1024:.0f} KiB "
               f"(x{size_peer / max(size_ours, 1):.2f})" + (f"; {fam}" if "W5" in name else ""))
    vc.set_sans_serif([])


if __name__ == "__main__":
    import sys
    sys.path.insert(0, str(ROOT / "bench"))
    from run import report as _report
    run(_report)
