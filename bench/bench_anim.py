"""Animated export: _vexil_core against matplotlib.animation with the Pillow writer.

Workload: a 60-frame 400 x 300 pt animation at 100 dpi, a moving line plot
(a travelling sine wave of 400 points with 25 circle markers, axes frame,
tick labels and a changing title), written as an animated GIF and as an
APNG. Our side builds the 60 scenes and calls scenes_to_gif /
scenes_to_apng; matplotlib's side runs FuncAnimation over the same data and
saves with PillowWriter (GIF for .gif, APNG for .png). Times are end to end,
medians over several runs. Every variant runs in a fresh interpreter so
its peak RSS (ru_maxrss) is its own; the note shows the peak above the
interpreter's footprint after imports and the file size.

A second workload exports 1,000 frames of the same plot and reports peak
RSS: frames are rendered and encoded in a bounded window, so the peak stays
near the 60-frame peak plus the output, far below the 1,000 rendered
frames (about 0.93 GB) that an all-frames-first export would hold.
"""
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

PAGE_W, PAGE_H, DPI = 400.0, 300.0, 100.0
FRAMES = 60
LONG_FRAMES = 1000
FPS = 10
N_POINTS = 400
N_MARKERS = 25
# Plot area inside the page, in points (left, top, width, height).
AX_X, AX_Y, AX_W, AX_H = 50.0, 30.0, 330.0, 230.0
X_MAX, Y_MIN, Y_MAX = 4 * 3.141592653589793, -1.2, 1.2
LINE = (31, 119, 180, 255)
MARK = (255, 127, 14, 255)
BLACK = (0, 0, 0, 255)


def wave(k, frames):
    import numpy as np
    xs = np.linspace(0.0, X_MAX, N_POINTS)
    phase = 2 * np.pi * k / frames
    ys = np.sin(xs - phase) * np.exp(-0.05 * xs)
    return xs, ys


# ------------------------------------------------------------ our side

def ours_scenes(frames):
    import numpy as np
    import _vexil_core as vc
    ax_ = AX_W / X_MAX
    bx_ = AX_X
    ay_ = -AX_H / (Y_MAX - Y_MIN)
    by_ = AX_Y - ay_ * Y_MAX
    xticks = [(v, f"{v:g}") for v in range(0, 13, 2)]
    yticks = [(v, f"{v:g}") for v in (-1.0, -0.5, 0.0, 0.5, 1.0)]
    scenes = []
    for k in range(frames):
        xs, ys = wave(k, frames)
        s = vc.Scene(PAGE_W, PAGE_H)
        frame = [(AX_X, AX_Y), (AX_X + AX_W, AX_Y), (AX_X + AX_W, AX_Y + AX_H), (AX_X, AX_Y + AX_H)]
        s.add_path(frame, stroke_color=BLACK, stroke_width=0.8, close=True)
        for v, label in xticks:
            x = ax_ * v + bx_
            s.add_path([(x, AX_Y + AX_H), (x, AX_Y + AX_H + 3.5)], stroke_color=BLACK, stroke_width=0.8)
            s.add_text(x - 3.0 * len(label), AX_Y + AX_H + 14.0, label, 10.0)
        for v, label in yticks:
            y = ay_ * v + by_
            s.add_path([(AX_X - 3.5, y), (AX_X, y)], stroke_color=BLACK, stroke_width=0.8)
            s.add_text(AX_X - 6.0 - 5.5 * len(label), y + 3.5, label, 10.0)
        s.begin_group(1, 0, 0, 1, 0, 0, clip=(AX_X, AX_Y, AX_W, AX_H))
        s.add_line_xform(xs, ys, ax_, bx_, ay_, by_, LINE, 1.5)
        step = N_POINTS // N_MARKERS
        s.add_markers_xform(np.ascontiguousarray(xs[::step]), np.ascontiguousarray(ys[::step]),
                            ax_, bx_, ay_, by_, "o", 6.0, MARK)
        s.end_group()
        s.add_text(AX_X + AX_W / 2 - 40.0, AX_Y - 8.0, f"t = {k / FPS:.1f} s", 12.0)
        scenes.append(s)
    return scenes


def ours_export(fmt, frames):
    import _vexil_core as vc
    scenes = ours_scenes(frames)
    if fmt == "gif":
        return vc.scenes_to_gif(scenes, DPI / 72.0, 100 // FPS)
    return vc.scenes_to_apng(scenes, DPI, 1, FPS)


# ------------------------------------------------------- matplotlib side

def mpl_export(fmt, frames):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.animation import FuncAnimation, PillowWriter

    fig = plt.figure(figsize=(PAGE_W / 72.0, PAGE_H / 72.0), dpi=DPI)
    ax = fig.add_axes([AX_X / PAGE_W, 1 - (AX_Y + AX_H) / PAGE_H, AX_W / PAGE_W, AX_H / PAGE_H])
    ax.set_xlim(0, X_MAX)
    ax.set_ylim(Y_MIN, Y_MAX)
    xs, ys = wave(0, frames)
    step = N_POINTS // N_MARKERS
    (line,) = ax.plot(xs, ys, lw=1.5, color=tuple(c / 255 for c in LINE))
    (marks,) = ax.plot(xs[::step], ys[::step], "o", ms=6.0, color=tuple(c / 255 for c in MARK))
    title = ax.set_title("")

    def update(k):
        xk, yk = wave(k, frames)
        line.set_data(xk, yk)
        marks.set_data(xk[::step], yk[::step])
        title.set_text(f"t = {k / FPS:.1f} s")
        return line, marks, title

    anim = FuncAnimation(fig, update, frames=frames, blit=False)
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / f"anim.{'gif' if fmt == 'gif' else 'png'}"
        anim.save(str(path), writer=PillowWriter(fps=FPS), dpi=DPI)
        data = path.read_bytes()
    plt.close(fig)
    return data


# ------------------------------------------------------------ one variant

def rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def one(side, fmt, frames, repeats):
    """Runs one variant in this interpreter and prints a JSON line."""
    import numpy  # noqa: F401  (imports count towards the baseline, not the peak)
    if side == "ours":
        import _vexil_core  # noqa: F401
        fn = ours_export
    else:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot  # noqa: F401
        from matplotlib.animation import PillowWriter  # noqa: F401
        fn = mpl_export
    base = rss_mb()
    times = []
    cpu = []
    data = b""
    for _ in range(repeats):
        t0 = time.perf_counter()
        c0 = time.process_time()
        data = fn(fmt, frames)
        times.append(time.perf_counter() - t0)
        cpu.append(time.process_time() - c0)
    print(json.dumps({"time": statistics.median(times), "cpu": statistics.median(cpu),
                      "size": len(data), "peak_mb": rss_mb(), "base_mb": base}))


def measure(side, fmt, frames, repeats):
    out = subprocess.run([sys.executable, __file__, side, fmt, str(frames), str(repeats)],
                         check=True, capture_output=True, text=True, env=os.environ).stdout
    return json.loads(out.strip().splitlines()[-1])


def run(report):
    repeats = int(os.environ.get("VEXIL_BENCH_REPEATS", "3"))
    for fmt in ("gif", "apng"):
        ours = measure("ours", fmt, FRAMES, repeats)
        peer = measure("mpl", fmt, FRAMES, repeats)
        note = (f"cpu x{peer['cpu'] / ours['cpu']:.1f}; "
                f"size {ours['size'] / 1024:.0f} KiB vs {peer['size'] / 1024:.0f} KiB "
                f"(x{ours['size'] / peer['size']:.2f}); peak RSS +{ours['peak_mb'] - ours['base_mb']:.0f} MB "
                f"vs +{peer['peak_mb'] - peer['base_mb']:.0f} MB")
        report(f"A1 {FRAMES}-frame animation, {fmt.upper()}", ours["time"], peer["time"], note)
    for fmt in ("gif", "apng"):
        long = measure("ours", fmt, LONG_FRAMES, 1)
        frame_mb = (round(PAGE_W * DPI / 72) * round(PAGE_H * DPI / 72) * 4) / 2**20
        note = (f"peak RSS {long['peak_mb']:.0f} MB (+{long['peak_mb'] - long['base_mb']:.0f} MB above "
                f"imports); all frames at once would be {LONG_FRAMES * frame_mb:.0f} MB; "
                f"output {long['size'] / 2**20:.1f} MiB")
        report(f"A2 {LONG_FRAMES}-frame animation, {fmt.upper()} (ours only)", long["time"], None, note)


if __name__ == "__main__":
    one(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
