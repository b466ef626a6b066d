"""Plot panels rendered to PNG with the raster backend.

One 640 x 480 pt page with four panels: a line plot on a logarithmic y axis
with a filled band, a linear line plot with dashes, a scatter of
colour-mapped markers with edges, and a colour-mapped image on an inverted
y axis; below them nested clips (a rectangle inside a circle) and a
semi-transparent group. Only _vexil_core is used.
"""
import math

import _vexil_core as vc
from common import save_figure

PAGE_W, PAGE_H = 640.0, 520.0
FRAME = (60, 60, 60, 255)
GRID = (225, 225, 225, 255)
BLUE = (31, 119, 180, 255)
ORANGE = (255, 127, 14, 255)

# A few stops of a perceptual blue-green-yellow map, interpolated into a
# 1024-byte RGBA lookup table.
STOPS = [(0.0, (68, 1, 84)), (0.25, (59, 82, 139)), (0.5, (33, 145, 140)),
         (0.75, (94, 201, 98)), (1.0, (253, 231, 37))]


def lut_bytes():
    out = bytearray()
    for i in range(256):
        t = i / 255.0
        for (t0, c0), (t1, c1) in zip(STOPS, STOPS[1:]):
            if t0 <= t <= t1:
                u = (t - t0) / (t1 - t0)
                out += bytes(round(a + (b - a) * u) for a, b in zip(c0, c1)) + b"\xff"
                break
    return bytes(out)


def colour_at(lut, v):
    k = max(0, min(255, round(v * 255))) * 4
    return tuple(lut[k:k + 4])


def axes_frame(s, x, y, w, h, ticks=5):
    for i in range(1, ticks):
        gx = x + w * i / ticks
        gy = y + h * i / ticks
        s.add_path([(gx, y), (gx, y + h)], stroke_color=GRID, stroke_width=0.5)
        s.add_path([(x, gy), (x + w, gy)], stroke_color=GRID, stroke_width=0.5)


def frame_box(s, x, y, w, h):
    s.add_path([(x, y), (x + w, y), (x + w, y + h), (x, y + h)], stroke_color=FRAME,
               stroke_width=1.0, close=True, join="miter")


def log_panel(s, x, y, w, h):
    """Growth on a log y axis (1 .. 1e4) with a +-40 % band, clipped to the axes."""
    n = 200
    xs = [i / (n - 1) * 10.0 for i in range(n)]
    ys = [10 ** (0.4 * t) * (1.0 + 0.15 * math.sin(3 * t)) for t in xs]
    lo = [v * 0.6 for v in ys]
    hi = [v * 1.4 for v in ys]
    # Data -> page: x in [0, 10], log10(y) in [0, 4].
    ax, bx = w / 10.0, x
    ay, by = -h / 4.0, y + h
    axes_frame(s, x, y, w, h, ticks=4)
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(x, y, w, h))
    s.add_band_xform(xs, lo, hi, ax, bx, ay, by, (31, 119, 180, 70), y_scale="log")
    s.add_line_xform(xs, ys, ax, bx, ay, by, BLUE, 1.8, y_scale="log")
    # A line that runs past the top of the axes shows the clip.
    s.add_line_xform(xs, [10 ** (0.6 * t) for t in xs], ax, bx, ay, by, ORANGE, 1.5,
                     dash=[6.0, 3.0], y_scale="log")
    s.end_group()
    frame_box(s, x, y, w, h)


def linear_panel(s, x, y, w, h):
    """Damped oscillations on linear axes, with a shaded region between two curves."""
    n = 400
    xs = [i / (n - 1) * 20.0 for i in range(n)]
    a = [math.exp(-t / 8.0) * math.cos(t) for t in xs]
    b = [0.8 * math.exp(-t / 5.0) * math.sin(1.3 * t) for t in xs]
    ax, bx = w / 20.0, x
    ay, by = -h / 2.4, y + h / 2.0
    axes_frame(s, x, y, w, h)
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(x, y, w, h))
    s.add_band_xform(xs, [min(p, q) for p, q in zip(a, b)], [max(p, q) for p, q in zip(a, b)],
                     ax, bx, ay, by, (255, 127, 14, 60))
    s.add_line_xform(xs, a, ax, bx, ay, by, BLUE, 1.6)
    s.add_line_xform(xs, b, ax, bx, ay, by, ORANGE, 1.6, dash=[2.0, 2.0, 6.0, 2.0])
    s.add_path([(x, y + h / 2), (x + w, y + h / 2)], stroke_color=FRAME, stroke_width=0.6)
    s.end_group()
    frame_box(s, x, y, w, h)


def scatter_panel(s, x, y, w, h, lut):
    """A spiral of 600 markers coloured by their distance from the centre."""
    xs, ys, colours = [], [], []
    for i in range(600):
        r = 0.02 + i / 600.0 * 0.45
        t = i * 0.15
        xs.append(0.5 + r * math.cos(t))
        ys.append(0.5 + r * math.sin(t))
        colours.append(colour_at(lut, r / 0.47))
    axes_frame(s, x, y, w, h)
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(x, y, w, h))
    s.add_markers_xform_colored(xs, ys, w, x, -h, y + h, "o", 6.0, colours,
                                edge_color=(30, 30, 30, 255), edge_width=0.5)
    s.add_markers_xform([0.5], [0.5], w, x, -h, y + h, "D", 10.0, (220, 40, 40, 255))
    s.end_group()
    frame_box(s, x, y, w, h)


def image_panel(s, x, y, w, h, lut):
    """A 120 x 80 field drawn with origin at the bottom (inverted y axis)."""
    nx, ny = 120, 80
    values = []
    for j in range(ny):
        for i in range(nx):
            u, v = i / (nx - 1) * 6 - 3, j / (ny - 1) * 4 - 2
            values.append(math.sin(u * 1.7) * math.cos(v * 2.1) + 0.25 * v)
    # A block of missing data shows as the background.
    for j in range(5, 20):
        for i in range(80, 100):
            values[j * nx + i] = float("nan")
    s.add_colormapped_image(values, nx, ny, -1.5, 1.5, lut, False, x, y, w, h)
    frame_box(s, x, y, w, h)


def composition_strip(s, x, y, w, h):
    """Nested clips (a rectangle inside a circle) and a half-transparent group."""
    cx, cy, r = x + h / 2, y + h / 2, h / 2 - 4
    s.begin_group(1, 0, 0, 1, 0, 0, clip_circle=(cx, cy, r))
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(cx - r, cy - r / 2, 2 * r, r))
    for k in range(12):
        s.add_path([(x + k * 8, y), (x + k * 8 + 40, y + h)], stroke_color=BLUE, stroke_width=3)
    s.end_group()
    s.end_group()
    s.add_path([(cx + r * math.cos(a / 50 * 2 * math.pi), cy + r * math.sin(a / 50 * 2 * math.pi))
                for a in range(50)], stroke_color=FRAME, stroke_width=0.8, close=True)

    # Two overlapping opaque shapes in a 50 % group read as one shape.
    gx = x + h + 30
    s.begin_group(1, 0, 0, 1, gx, y, opacity=0.5)
    s.add_path([(0, 10), (90, 10), (90, 70), (0, 70)], fill_color=(200, 30, 30, 255), close=True)
    s.add_path([(50, 30), (140, 30), (140, 90), (50, 90)], fill_color=(200, 30, 30, 255), close=True)
    s.end_group()
    # The same shapes without the group: the overlap is not special either,
    # but both are opaque.
    s.begin_group(0.8, 0, 0, 0.8, gx + 170, y + 10)
    s.add_path([(0, 10), (90, 10), (90, 70), (0, 70)], fill_color=(30, 120, 30, 255), close=True)
    s.add_path([(50, 30), (140, 30), (140, 90), (50, 90)], fill_color=(30, 160, 30, 160),
               close=True)
    s.end_group()
    # A rotated, clipped group.
    rx = gx + 340
    c, sn = math.cos(math.radians(20)), math.sin(math.radians(20))
    s.begin_group(c, sn, -sn, c, rx, y + 10, clip=(0, 0, 80, 60))
    s.add_path([(0, 0), (80, 0), (80, 60), (0, 60)], fill_color=(240, 200, 60, 255), close=True)
    s.add_path([(-20, 30), (100, 30)], stroke_color=FRAME, stroke_width=4, cap="round")
    s.end_group()


def build():
    lut = lut_bytes()
    s = vc.Scene(PAGE_W, PAGE_H)
    s.add_path([(0, 0), (PAGE_W, 0), (PAGE_W, PAGE_H), (0, PAGE_H)],
               fill_color=(250, 250, 247, 255), close=True)
    log_panel(s, 40, 30, 260, 170)
    linear_panel(s, 350, 30, 260, 170)
    scatter_panel(s, 40, 230, 260, 170, lut)
    image_panel(s, 350, 230, 260, 170, lut)
    composition_strip(s, 40, 420, 560, 95)
    return s


def render(out_dir):
    s = build()
    return (save_figure(s, out_dir, "plots", dpi=150)
            + save_figure(s, out_dir, "plots_transparent", dpi=72, transparent=True))


if __name__ == "__main__":
    import pathlib
    import sys
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "out")
    out.mkdir(parents=True, exist_ok=True)
    for name in render(out):
        print(out / name)
