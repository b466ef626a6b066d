"""Histograms and contour lines against NumPy and contourpy on the same data."""
import statistics
import time

import numpy as np

import _vexil_core as vc


def _median_time(fn, repeat=5):
    fn()  # warm-up
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def run(report):
    rng = np.random.default_rng(1)

    values = rng.normal(size=10_000_000)
    ours = _median_time(lambda: vc.histogram(values, 100))
    peer = _median_time(lambda: np.histogram(values, 100))
    report("histogram 10M values, 100 bins", ours, peer, "peer: numpy.histogram")

    xs = rng.normal(size=1_000_000)
    ys = rng.normal(size=1_000_000)
    ours = _median_time(lambda: vc.hist2d(xs, ys, 200, 200, -4.0, 4.0, -4.0, 4.0))
    peer = _median_time(
        lambda: np.histogram2d(xs, ys, bins=200, range=[[-4.0, 4.0], [-4.0, 4.0]])
    )
    report("hist2d 1M points, 200x200 bins", ours, peer, "peer: numpy.histogram2d")

    try:
        import contourpy
    except ImportError:
        report("contour_lines 1000x1000, 10 levels", 1.0, None, "contourpy not installed")
        return
    n = 1000
    gx, gy = np.meshgrid(np.linspace(-3, 3, n), np.linspace(-3, 3, n))
    z = np.sin(gx * 2.0) * np.cos(gy * 1.5) + 0.3 * gx
    levels = np.linspace(z.min(), z.max(), 12)[1:-1]
    flat = np.ascontiguousarray(z).ravel()
    ours = _median_time(lambda: vc.contour_lines(flat, n, n, levels), repeat=3)

    def peer_lines(name):
        gen = contourpy.contour_generator(z=z, name=name)
        return [gen.lines(level) for level in levels]

    for name in ("mpl2014", "serial"):
        peer = _median_time(lambda: peer_lines(name), repeat=3)
        report(f"contour_lines 1000x1000, 10 levels", ours, peer, f"peer: contourpy {name}")

    # A noisy field: every cell is crossed, so the result (about 250,000
    # points as Python tuples) dominates, not the marching.
    n = 500
    noise = rng.random((n, n))
    flat_noise = noise.ravel()
    ours = _median_time(lambda: vc.contour_lines(flat_noise, n, n, [0.5]), repeat=7)
    for name in ("mpl2014", "serial"):
        peer = _median_time(
            lambda: contourpy.contour_generator(z=noise, name=name).lines(0.5), repeat=7
        )
        report("contour_lines 500x500 uniform noise, 1 level", ours, peer,
               f"peer: contourpy {name}")
