"""Math labels: layout of 1,000 typical axis labels through measure_math
against matplotlib's mathtext computing the extents of the same labels
(MathTextParser("path").parse), and PNG export of a 200-label page against
matplotlib's Agg drawing the same labels."""
import io
import random
import statistics
import time

import _vexil_core as vc

N_LAYOUT, N_PAGE = 1000, 200
W, H, DPI = 400.0, 300.0, 200.0
REPEAT = 5

# Pieces every mathtext implementation knows; the numbers make each label
# distinct, so no parse cache serves a repeat.
TEMPLATES = [
    r"$x_{{{i}}}^2 + y_{{{j}}}^2$",
    r"$\alpha_{{{i}}} = \frac{{\beta}}{{\gamma + {j}}}$",
    r"$\sum_{{k=0}}^{{{i}}} a_k x^k$",
    r"$\sqrt{{x^2 + {j}}}$",
    r"$\left(\frac{{a_{i}}}{{b + {j}}}\right)^2$",
    r"$\mathrm{{T_{{eff}}}}$ [{i} K]",
    r"$\lambda_{{{i}}}$ (nm)",
    r"$E = {i}\,\mathrm{{mJ\,m^{{-2}}}}$",
    r"$\Delta t_{{{i}}} / \tau$",
    r"$\sigma^2_{{{j}}} \cdot 10^{{-{i}}}$",
    r"$\int_0^{{{i}}} f(t)\,dt$",
    r"$\omega_{{{i}}} = 2\pi f_{{{j}}}$",
]


def labels(n, seed=11):
    rng = random.Random(seed)
    out = []
    for k in range(n):
        t = TEMPLATES[k % len(TEMPLATES)]
        out.append(t.format(i=k, j=rng.randint(1, 99)))
    return out


def median_time(fn, *args):
    times = []
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def ours_layout(items):
    s = vc.Scene(W, H)
    for t in items:
        s.measure_math(t, 12.0)


def peer_layout(items):
    from matplotlib.font_manager import FontProperties
    from matplotlib.mathtext import MathTextParser

    parser = MathTextParser("path")
    prop = FontProperties(size=12)
    for t in items:
        parser.parse(t, dpi=72, prop=prop)


def page_items(seed=3):
    rng = random.Random(seed)
    return [(rng.uniform(5, W - 90), rng.uniform(20, H - 8), t, rng.uniform(9, 13))
            for t in labels(N_PAGE, seed)]


def ours_page(items):
    s = vc.Scene(W, H)
    for x, y, t, size in items:
        s.add_math(x, y, t, size)
    return s.to_png(dpi=DPI)


def peer_page(items):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=(W / 72, H / 72), dpi=DPI)
    for x, y, t, size in items:
        fig.text(x / W, 1 - y / H, t, fontsize=size)
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=DPI)
    plt.close(fig)
    return buf.getvalue()


def run(report):
    items = labels(N_LAYOUT)
    ours_layout(items)  # warm-up: fonts, faces
    t_ours = median_time(ours_layout, items)
    try:
        peer_layout(items[:50])
        t_peer = median_time(peer_layout, items)
    except ImportError:
        t_peer = None
    report("math: layout of 1000 axis labels", t_ours, t_peer, "measure_math vs mathtext parse")

    page = page_items()
    ours_page(page)
    t_ours = median_time(ours_page, page)
    try:
        peer_page(page)
        t_peer = median_time(peer_page, page)
    except ImportError:
        t_peer = None
    report("math: page of 200 labels, PNG 200 dpi", t_ours, t_peer, "add_math + to_png vs Agg")


if __name__ == "__main__":
    import sys

    sys.path.insert(0, str(__import__("pathlib").Path(__file__).parent))
    from run import report as _report

    run(_report)
