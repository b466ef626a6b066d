"""W5: 200 text labels of 10-14 pt on a 400 x 300 pt page at 200 dpi, PNG
bytes out, against matplotlib's Agg backend drawing the same strings."""
import io
import random
import statistics
import time

import _vexil_core as vc

W, H, DPI, N = 400.0, 300.0, 200.0, 200
REPEAT = 7


def labels(seed=5):
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "Temperature", "time (s)", "0.25",
             "1e-3", "Pressure [kPa]", "x_max", "WAVE", "Quick fox", "1234.5", "Mg/L"]
    out = []
    for i in range(N):
        s = f"{rng.choice(words)} {i}"
        out.append((rng.uniform(5, W - 80), rng.uniform(15, H - 5), s, rng.uniform(10, 14)))
    return out


def family():
    """DejaVu Sans when the host has it (matplotlib ships it too), else
    Liberation Sans, ours built in."""
    vc.set_sans_serif(["DejaVu Sans"])
    name = vc.resolved_font_name()
    vc.set_sans_serif([] if name != "DejaVu Sans" else ["DejaVu Sans"])
    return vc.resolved_font_name()


def ours(items):
    s = vc.Scene(W, H)
    for x, y, t, size in items:
        s.add_text(x, y, t, size, (0, 0, 0, 255))
    return s.to_png(dpi=DPI)


def ours_split(items):
    t0 = time.perf_counter()
    s = vc.Scene(W, H)
    for x, y, t, size in items:
        s.add_text(x, y, t, size, (0, 0, 0, 255))
    t1 = time.perf_counter()
    s.to_png(dpi=DPI)
    t2 = time.perf_counter()
    vc.Scene(W, H).to_png(dpi=DPI)
    t3 = time.perf_counter()
    return t1 - t0, t2 - t1, t3 - t2


def peer(items, fam):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=(W / 72, H / 72), dpi=DPI)
    for x, y, t, size in items:
        fig.text(x / W, 1 - y / H, t, fontsize=size, family=fam)
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=DPI)
    plt.close(fig)
    return buf.getvalue()


def median_time(fn, *args):
    times = []
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def run(report):
    items = labels()
    fam = family()
    ours(items)  # warm-up: font database, faces, thread pool
    t_ours = median_time(ours, items)
    try:
        peer(items, fam)
        t_peer = median_time(peer, items, fam)
    except ImportError:
        t_peer = None
    splits = [ours_split(items) for _ in range(REPEAT)]
    shape, render, empty = (statistics.median(c) for c in zip(*splits))
    report("W5 200 text labels, PNG 200 dpi", t_ours, t_peer,
           f"{fam}; add_text {shape * 1e3:.1f} ms, to_png {render * 1e3:.1f} ms "
           f"(empty page {empty * 1e3:.1f} ms)")
    vc.set_sans_serif([])


if __name__ == "__main__":
    import sys

    sys.path.insert(0, str(__import__("pathlib").Path(__file__).parent))
    from run import report as _report

    run(_report)
