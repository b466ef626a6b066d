"""NumPy inputs of every numeric dtype against a contiguous float64 array.

Each line times one call with the array in question and, as the reference
("peer" column), the same call with the same values as a contiguous float64
array; the ratio reference / ours should stay above 1 / 1.5.
"""
import statistics
import time

import numpy as np

import _vexil_core as vc

N = 1_000_000


def _paired_medians(ours, ref, repeat=9):
    # Alternating runs, so that load on a shared machine hits both alike.
    ours()
    ref()
    t_ours, t_ref = [], []
    for _ in range(repeat):
        for fn, times in ((ours, t_ours), (ref, t_ref)):
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
    return statistics.median(t_ours), statistics.median(t_ref)


def _line(xs, ys):
    s = vc.Scene(640, 480)
    s.add_line_xform(xs, ys, 0.00064, 0.0, -40.0, 240.0, (31, 119, 180, 255), 1.5)


def run(report):
    rng = np.random.default_rng(7)
    xs = np.arange(N, dtype=np.float64)
    ys = np.cumsum(rng.standard_normal(N)).astype(np.float32).astype(np.float64)
    variants = [
        ("float32", xs.astype(np.float32), ys.astype(np.float32)),
        ("int64", xs.astype(np.int64), np.round(ys).astype(np.int64)),
        ("int32", xs.astype(np.int32), np.round(ys).astype(np.int32)),
        ("uint16", xs.astype(np.uint16), np.abs(np.round(ys)).astype(np.uint16)),
        ("float64 strided", np.repeat(xs, 2)[::2], np.repeat(ys, 2)[::2]),
        ("float64 big-endian", xs.astype(">f8"), ys.astype(">f8")),
        ("bool", xs > N / 2, ys > 0),
    ]
    for name, vx, vy in variants:
        rx = np.ascontiguousarray(vx, dtype=np.float64)
        ry = np.ascontiguousarray(vy, dtype=np.float64)
        ours, ref = _paired_medians(lambda: _line(vx, vy), lambda: _line(rx, ry))
        report(f"add_line_xform 1M points, {name}", ours, ref, "ref: contiguous float64")
        ours, ref = _paired_medians(lambda: vc.data_range(vx), lambda: vc.data_range(rx),
                                    repeat=31)
        report(f"data_range 1M values, {name}", ours, ref, "ref: contiguous float64")

    side = 2000
    pixels = rng.integers(0, 256, size=side * side * 4, dtype=np.uint8)
    raw = pixels.tobytes()

    def image(rgba):
        s = vc.Scene(100, 100)
        s.add_image(rgba, side, side, 0, 0, 100, 100)

    ours, ref = _paired_medians(lambda: image(pixels), lambda: image(raw), repeat=31)
    report(f"add_image {side}x{side} rgba, uint8 array", ours, ref, "ref: the same bytes")
