"""Animated export: a travelling wave as an animated GIF and an APNG.

48 frames of a 400 x 260 pt plot at 100 dpi: a damped sine wave travelling
to the right, a marker riding on its crest, and a label that follows the
marker with its current position. The same scenes are written as
anim.gif (per-frame palettes) and anim.png (an animated PNG in full RGBA).
Only _vexil_core is used.
"""
import math

import _vexil_core as vc

PAGE_W, PAGE_H, DPI = 400.0, 260.0, 100.0
FRAMES = 48
FPS = 16
AX_X, AX_Y, AX_W, AX_H = 50.0, 30.0, 330.0, 190.0
X_MAX, Y_MIN, Y_MAX = 10.0, -1.3, 1.3
FRAME = (60, 60, 60, 255)
GRID = (225, 225, 225, 255)
BLUE = (31, 119, 180, 255)
ORANGE = (255, 127, 14, 255)
BLACK = (0, 0, 0, 255)


def to_page(x, y):
    return (AX_X + x / X_MAX * AX_W, AX_Y + (Y_MAX - y) / (Y_MAX - Y_MIN) * AX_H)


def wave(x, phase):
    return math.sin(2.0 * x - phase) * math.exp(-0.12 * x)


def frame_scene(k):
    phase = 2.0 * math.pi * k / FRAMES
    s = vc.Scene(PAGE_W, PAGE_H)
    for i in range(1, 5):
        gx = AX_X + AX_W * i / 5
        gy = AX_Y + AX_H * i / 4
        s.add_path([(gx, AX_Y), (gx, AX_Y + AX_H)], stroke_color=GRID, stroke_width=0.5)
        if i < 4:
            s.add_path([(AX_X, gy), (AX_X + AX_W, gy)], stroke_color=GRID, stroke_width=0.5)
    for i in range(6):
        label = f"{i * 2}"
        x, _ = to_page(i * 2.0, 0.0)
        s.add_text(x - 3.0 * len(label), AX_Y + AX_H + 14.0, label, 10.0, FRAME)
    for v in (-1.0, 0.0, 1.0):
        _, y = to_page(0.0, v)
        s.add_text(AX_X - 24.0, y + 3.5, f"{v:+.0f}" if v else "0", 10.0, FRAME)

    n = 300
    xs = [X_MAX * i / (n - 1) for i in range(n)]
    ys = [wave(x, phase) for x in xs]
    # The marker sits on the crest nearest the middle of the axes.
    crest = (phase + math.pi / 2) / 2.0
    while crest < X_MAX / 2 - math.pi / 2:
        crest += math.pi
    mx, my = crest, wave(crest, phase)

    s.begin_group(1, 0, 0, 1, 0, 0, clip=(AX_X, AX_Y, AX_W, AX_H))
    s.add_path([to_page(x, y) for x, y in zip(xs, ys)], stroke_color=BLUE, stroke_width=2.0)
    px, py = to_page(mx, my)
    s.add_path([(px, py), (px, AX_Y + AX_H)], stroke_color=ORANGE, stroke_width=0.8,
               dash=[3.0, 2.0])
    s.add_markers_xform([mx], [my], AX_W / X_MAX, AX_X, -AX_H / (Y_MAX - Y_MIN),
                        AX_Y + AX_H * Y_MAX / (Y_MAX - Y_MIN), "o", 10.0, ORANGE, BLACK, 1.0)
    s.end_group()
    s.add_path([(AX_X, AX_Y), (AX_X + AX_W, AX_Y), (AX_X + AX_W, AX_Y + AX_H), (AX_X, AX_Y + AX_H)],
               stroke_color=FRAME, stroke_width=1.0, close=True, join="miter")
    s.add_text(px + 8.0, py - 8.0, f"x = {mx:.2f}, y = {my:.2f}", 10.0, BLACK)
    s.add_text(AX_X, 20.0, f"Travelling wave   t = {k / FPS:.2f} s", 13.0, BLACK)
    return s


def render(out_dir):
    scenes = [frame_scene(k) for k in range(FRAMES)]
    (out_dir / "anim.gif").write_bytes(vc.scenes_to_gif(scenes, DPI / 72.0, 100 // FPS))
    (out_dir / "anim.png").write_bytes(vc.scenes_to_apng(scenes, DPI, 1, FPS))
    return ["anim.gif", "anim.png"]
