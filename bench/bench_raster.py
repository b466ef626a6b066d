"""Raster export workloads W1-W4: _vexil_core against matplotlib's Agg backend.

Both sides draw the same data on a 400 x 300 pt page at 200 dpi and produce
PNG bytes in memory; times are end to end (scene building or artist
creation, rendering and PNG encoding), medians over several runs.

Beside each workload the note gives the time of our PNG encoder alone and
of one single-threaded zlib level-6 pass over the same filtered bytes,
measured by the C++ tool bench/png_encoder_bench.cpp on the frame we
rendered (built here into build-bench/ when its source is present).
"""
import io
import json
import os

# numpy's BLAS threads spin after each call and would compete with both
# renderers for the cores; one BLAS thread is fairer to both sides.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import pathlib
import statistics
import subprocess
import tempfile
import time

import numpy as np

import _vexil_core as vc

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGE_W, PAGE_H, DPI = 400.0, 300.0, 200.0
REPEATS = 7


def median_time(fn, repeats=REPEATS):
    fn()  # warm-up: thread pool start, lazily built tables, page faults
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


# ------------------------------------------------------------------ data

def make_data():
    rng = np.random.default_rng(12345)
    walk = np.cumsum(rng.standard_normal(1_000_000))
    sx = rng.random(100_000)
    sy = rng.random(100_000)
    cvals = rng.random(100_000)
    gx, gy = np.meshgrid(np.linspace(-3, 3, 1000), np.linspace(-3, 3, 1000))
    field = np.sin(gx * 2.0) * np.cos(gy * 1.5) + 0.3 * rng.standard_normal((1000, 1000))
    return walk, sx, sy, cvals, field


def viridis_lut():
    from matplotlib import colormaps
    rgba = (colormaps["viridis"](np.linspace(0.0, 1.0, 256)) * 255.0 + 0.5).astype(np.uint8)
    return rgba.tobytes()


# ------------------------------------------------------------ our side

def ours_line(walk):
    n = len(walk)
    xs = np.arange(n, dtype=np.float64)
    lo, hi = float(walk.min()), float(walk.max())
    ax_, bx_ = PAGE_W / (n - 1), 0.0
    ay_ = -PAGE_H / (hi - lo)
    by_ = -ay_ * hi  # hi maps to the top edge, lo to the bottom

    def run():
        s = vc.Scene(PAGE_W, PAGE_H)
        s.add_line_xform(xs, walk, ax_, bx_, ay_, by_, (31, 119, 180, 255), 1.5, simplify=True)
        return s.to_png(DPI)
    return run


def ours_markers(sx, sy):
    def run():
        s = vc.Scene(PAGE_W, PAGE_H)
        s.add_markers_xform(sx, sy, PAGE_W, 0.0, -PAGE_H, PAGE_H, "o", 4.0, (31, 119, 180, 255))
        return s.to_png(DPI)
    return run


def ours_markers_colored(sx, sy, colors):
    def run():
        s = vc.Scene(PAGE_W, PAGE_H)
        s.add_markers_xform_colored(sx, sy, PAGE_W, 0.0, -PAGE_H, PAGE_H, "o", 4.0, colors)
        return s.to_png(DPI)
    return run


def ours_image(field, lut):
    vmin, vmax = float(field.min()), float(field.max())
    values = np.ascontiguousarray(field, dtype=np.float64).ravel()

    def run():
        s = vc.Scene(PAGE_W, PAGE_H)
        s.add_colormapped_image(values, 1000, 1000, vmin, vmax, lut, True, 50.0, 0.0, 300.0, 300.0)
        return s.to_png(DPI)
    return run


# ------------------------------------------------------- matplotlib side

def mpl_figure():
    import matplotlib.pyplot as plt
    fig = plt.figure(figsize=(PAGE_W / 72.0, PAGE_H / 72.0), dpi=DPI)
    ax = fig.add_axes([0.0, 0.0, 1.0, 1.0])
    ax.set_axis_off()
    return plt, fig, ax


def mpl_save(plt, fig):
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=DPI)
    plt.close(fig)
    return buf.getvalue()


def mpl_line(walk):
    xs = np.arange(len(walk), dtype=np.float64)

    def run():
        plt, fig, ax = mpl_figure()
        ax.plot(xs, walk, lw=1.5, color=(31 / 255, 119 / 255, 180 / 255))
        ax.set_xlim(0, len(walk) - 1)
        ax.set_ylim(walk.min(), walk.max())
        return mpl_save(plt, fig)
    return run


def mpl_markers(sx, sy, colors=None):
    def run():
        plt, fig, ax = mpl_figure()
        c = colors if colors is not None else [(31 / 255, 119 / 255, 180 / 255)]
        ax.scatter(sx, sy, s=16.0, c=c, edgecolors="none", marker="o")
        ax.set_xlim(0, 1)
        ax.set_ylim(0, 1)
        return mpl_save(plt, fig)
    return run


def mpl_image(field):
    def run():
        plt, fig, ax = mpl_figure()
        ax.set_xlim(0, PAGE_W)
        ax.set_ylim(PAGE_H, 0)
        ax.imshow(field, cmap="viridis", extent=(50, 350, 300, 0), origin="upper")
        ax.set_xlim(0, PAGE_W)
        ax.set_ylim(PAGE_H, 0)
        return mpl_save(plt, fig)
    return run


# ------------------------------------------------------------ PNG encoder

def encoder_tool():
    """Builds the PNG encoder benchmark tool into build-bench/ when present."""
    src = ROOT / "bench" / "png_encoder_bench.cpp"
    if not src.exists():
        return None
    build = ROOT / "build-bench"
    exe = build / "src" / "raster" / "png_encoder_bench"
    try:
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                        "-DVEXIL_BUILD_BENCH=ON", "-DVEXIL_BUILD_TESTS=OFF",
                        "-DCMAKE_BUILD_TYPE=Release"], check=True, capture_output=True)
        subprocess.run(["cmake", "--build", str(build), "-j2", "--target", "png_encoder_bench"],
                       check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as exc:
        print(f"   (PNG encoder tool not built: {exc})")
        return None
    return exe if exe.exists() else None


def encoder_note(tool, png):
    if tool is None:
        return "encoder: tool not available"
    from PIL import Image
    im = Image.open(io.BytesIO(png)).convert("RGBA")
    with tempfile.NamedTemporaryFile(suffix=".rgba", delete=False) as f:
        f.write(im.tobytes())
        path = f.name
    try:
        out = subprocess.run([str(tool), path, str(im.width), str(im.height)],
                             check=True, capture_output=True, text=True).stdout
        data = json.loads(out)
    except (OSError, subprocess.CalledProcessError, ValueError) as exc:
        return f"encoder: failed ({exc})"
    finally:
        os.unlink(path)
    enc = data.get("encode_png_ms")
    z1 = data.get("zlib_single_ms")
    return f"encode_png {enc:.1f} ms, zlib-6 single {z1:.1f} ms"


# ------------------------------------------------------------------ run

def run(report):
    walk, sx, sy, cvals, field = make_data()
    lut = viridis_lut()
    from matplotlib import colormaps
    mpl_colors = colormaps["viridis"](cvals)
    our_colors = [tuple(int(v) for v in row)
                  for row in (mpl_colors * 255.0 + 0.5).astype(np.uint8)]
    tool = encoder_tool()
    import matplotlib
    matplotlib.use("Agg")

    workloads = [
        ("W1 line 1e6 points, width 1.5, simplified", ours_line(walk), mpl_line(walk)),
        ("W2 100k circle markers, one colour", ours_markers(sx, sy), mpl_markers(sx, sy)),
        ("W3 100k circle markers, per-point colours",
         ours_markers_colored(sx, sy, our_colors), mpl_markers(sx, sy, mpl_colors)),
        ("W4 1000x1000 colour-mapped image", ours_image(field, lut), mpl_image(field)),
    ]
    for name, ours, peer in workloads:
        t_ours = median_time(ours)
        t_peer = median_time(peer)
        report(name, t_ours, t_peer, encoder_note(tool, ours()))


if __name__ == "__main__":
    import sys
    sys.path.insert(0, str(ROOT / "bench"))
    from run import report as _report
    run(_report)
