"""Text panel: sizes, bold and italic faces, an annotation with an arrow,
and characters drawn from fallback faces (math symbols always; CJK when the
host has a CJK font)."""
import math

import _vexil_core as vc
from common import save_figure

W, H = 400, 300
INK = (30, 30, 40, 255)
ACCENT = (200, 60, 40, 255)


def build():
    s = vc.Scene(W, H)
    s.add_path([(0, 0), (W, 0), (W, H), (0, H)], fill_color=(255, 255, 255, 255), close=True)

    # A size ladder on the left.
    y = 30.0
    for size in (8, 10, 12, 16, 20, 28):
        label = f"{size} pt Hamburg"
        ascent, descent, gap = s.font_vmetrics(size)
        y += ascent
        s.add_text(20, y, label, size, INK)
        y += descent + gap + 4

    # Styles, each measured so they sit side by side on one baseline.
    x, base = 20.0, 215.0
    for font in ("body", "body-bold", "body-italic", "body-bolditalic"):
        word = font.replace("body-", "").replace("body", "regular") + " "
        s.add_text(x, base, word, 13, INK, font)
        x += s.measure_text(word, 13, font)

    # Underline a word with the face's own decoration metrics.
    ul, ut, so, st = s.text_decorations(13)
    s.add_text(20, 245, "underlined", 13, INK)
    wu = s.measure_text("underlined", 13)
    s.add_path([(20, 245 + ul), (20 + wu, 245 + ul)], stroke_color=INK, stroke_width=ut)
    s.add_text(110, 245, "struck", 13, INK)
    ws = s.measure_text("struck", 13)
    s.add_path([(110, 245 + so), (110 + ws, 245 + so)], stroke_color=INK, stroke_width=st)

    # An annotation: a label, an arrow to a marked point.
    px, py = 330.0, 70.0
    s.add_path([(px - 3, py - 3), (px + 3, py - 3), (px + 3, py + 3), (px - 3, py + 3)],
               fill_color=ACCENT, close=True)
    lx, ly = 250.0, 140.0
    s.add_text(lx, ly, "peak \u2192 \u2200x \u2264 \u221e", 12, ACCENT)
    tail, tip = (lx + 30, ly - 14), (px - 5, py + 6)
    dx, dy = tip[0] - tail[0], tip[1] - tail[1]
    n = math.hypot(dx, dy)
    ux, uy = dx / n, dy / n
    base = (tip[0] - 8 * ux, tip[1] - 8 * uy)
    s.add_path([tail, base], stroke_color=ACCENT, stroke_width=1.2)
    s.add_path([tip, (base[0] - 3.5 * uy, base[1] + 3.5 * ux),
                (base[0] + 3.5 * uy, base[1] - 3.5 * ux)], fill_color=ACCENT, close=True)

    # Fallback faces: CJK appears when the host has a CJK face, otherwise the
    # Python layer would warn about the characters missing_glyphs lists.
    cjk = "\u6f22\u5b57 \u304b\u306a"
    missing = s.missing_glyphs(cjk)
    note = "CJK: " + cjk + ("" if not missing else f" ({len(missing)} missing here)")
    s.add_text(215, 200, note, 11, INK)
    s.add_text(215, 225, "math: \u2211 \u222b \u2202 \u2207 \u2297 \u27e8a\u27e9", 12, INK)
    return s


def render(out_dir):
    s = build()
    return save_figure(s, out_dir, "text", dpi=200)


if __name__ == "__main__":
    import pathlib
    import sys

    print(render(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")))
