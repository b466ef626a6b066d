"""Colormap strips: every built-in colormap by category, the categorical
palettes, tables built from colour stops, and a colour-vision view.

Each colormap strip is a 256 x 1 scalar ramp drawn with
Scene.add_colormapped_image through the map's RGBA lookup table; palettes and
simulated colours are plain RGBA images (Scene.add_image).
"""
import _vexil_core as vc
from common import save_figure

CATEGORIES = ["perceptually_uniform", "sequential", "diverging", "cyclic", "miscellaneous"]
RAMP = [i / 255 for i in range(256)]

STRIP_W, STRIP_H, ROW = 200.0, 8.0, 11.0
COLUMNS = 3
LABEL_SIZE = 7.0


def _label(scene, x, y, text):
    # Labels appear once the scene can draw text; strips never depend on them.
    if hasattr(scene, "add_text"):
        scene.add_text(x, y, text, LABEL_SIZE)


def _strip(scene, name, x, y):
    lut = vc.colormap_rgba_lut(vc.colormap_table(name), 1.0)
    scene.add_colormapped_image(RAMP, 256, 1, 0.0, 1.0, lut, True, x, y, STRIP_W, STRIP_H)


def _swatches(scene, colors, x, y, w, h):
    rgba = bytes(c for rgb in colors for c in (*rgb, 255))
    scene.add_image(rgba, len(colors), 1, x, y, w, h)


def _colormap_page():
    rows = []  # (heading or None, name)
    for cat in CATEGORIES:
        rows.append((cat, None))
        rows.extend((None, n) for n in vc.list_colormaps(cat))
    per_col = -(-len(rows) // COLUMNS)
    col_w = STRIP_W + 110.0
    width = 20.0 + COLUMNS * col_w
    height = 30.0 + per_col * ROW
    scene = vc.Scene(width, height)
    _label(scene, 20.0, 16.0, f"{len(vc.list_colormaps())} built-in colormaps")
    for i, (heading, name) in enumerate(rows):
        x = 20.0 + (i // per_col) * col_w
        y = 24.0 + (i % per_col) * ROW
        if heading:
            _label(scene, x, y + STRIP_H, heading.replace("_", " "))
        else:
            _strip(scene, name, x, y)
            _label(scene, x + STRIP_W + 6.0, y + STRIP_H - 1.0, name)
    return scene


def _palette_page():
    palettes = vc.list_palettes()
    stops = {
        "oklab": [(0.0, (0, 0, 128)), (0.5, (255, 255, 255)), (1.0, (200, 30, 0))],
        "lab": [(0.0, (0, 0, 128)), (0.5, (255, 255, 255)), (1.0, (200, 30, 0))],
        "linear": [(0.0, (0, 0, 0)), (1.0, (255, 255, 255))],
        "srgb": [(0.0, (0, 0, 0)), (1.0, (255, 255, 255))],
    }
    cvd_maps = ["viridis", "jet", "RdYlGn", "turbo", "cet_bwy", "cmo_balance"]
    kinds = ["protanopia", "deuteranopia", "tritanopia"]
    height = 40.0 + (len(palettes) + len(stops) + 4) * ROW + len(cvd_maps) * ROW
    scene = vc.Scene(20.0 + 4 * (STRIP_W * 0.6 + 10.0) + 100.0, height)
    y = 24.0
    _label(scene, 20.0, 16.0, "categorical palettes")
    for name in palettes:
        colors = vc.categorical_palette(name)
        _swatches(scene, colors, 20.0, y, STRIP_W, STRIP_H)
        _label(scene, 26.0 + STRIP_W, y + STRIP_H - 1.0, f"{name} ({len(colors)})")
        y += ROW
    y += ROW
    _label(scene, 20.0, y - 3.0, "tables from stops")
    for space, st in stops.items():
        table = vc.colormap_table_from_stops(st, space)
        _swatches(scene, table, 20.0, y, STRIP_W, STRIP_H)
        _label(scene, 26.0 + STRIP_W, y + STRIP_H - 1.0, space)
        y += ROW
    y += 2 * ROW
    _label(scene, 20.0, y - 3.0, "normal vision, " + ", ".join(kinds))
    w = STRIP_W * 0.6
    for name in cvd_maps:
        table = vc.colormap_table(name)
        views = [table] + [[vc.simulate_cvd(c, k) for c in table] for k in kinds]
        for j, view in enumerate(views):
            _swatches(scene, view, 20.0 + j * (w + 10.0), y, w, STRIP_H)
        ratio = min(vc.cvd_safety_ratio(table, k) for k in kinds)
        uniformity = vc.perceptual_uniformity(table)
        _label(scene, 20.0 + 4 * (w + 10.0), y + STRIP_H - 1.0,
               f"{name}  cvd {ratio:.2f}  unif {uniformity:.2f}")
        y += ROW
    return scene


def render(out_dir):
    written = []
    for stem, scene in (("colormaps", _colormap_page()),
                        ("colormaps_palettes", _palette_page())):
        written += save_figure(scene, out_dir, stem, dpi=150.0)
    return written
