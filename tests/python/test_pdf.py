"""PDF export checked by readers we did not write: qpdf for structure,
poppler (pdftotext, pdffonts, pdftoppm) and PDFium for text and pixels,
pypdf for text, tags and metadata, fontTools for the embedded subsets."""
import io
import math
import re
import shutil
import subprocess
import threading

import numpy as np
import pytest
from PIL import Image

import _vexil_core as vc

pypdf = pytest.importorskip("pypdf", reason="pip install pypdf (listed in the test extras)")


def tool(name, package):
    path = shutil.which(name)
    if path is None:
        pytest.fail(f"{name} is missing: install the Debian package {package}")
    return path


def pdfium():
    try:
        import pypdfium2
    except ImportError:
        pytest.fail("pypdfium2 is missing: pip install pypdfium2 (listed in the test extras)")
    return pypdfium2


def qpdf_check(pdf, tmp_path):
    path = tmp_path / "check.pdf"
    path.write_bytes(pdf)
    r = subprocess.run([tool("qpdf", "qpdf"), "--check", str(path)], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "No syntax or stream encoding errors" in r.stdout


def pdftotext(pdf, tmp_path):
    path = tmp_path / "text.pdf"
    path.write_bytes(pdf)
    r = subprocess.run([tool("pdftotext", "poppler-utils"), "-raw", str(path), "-"],
                       capture_output=True, check=True)
    return r.stdout.decode("utf-8")


def pypdf_text(pdf):
    return pypdf.PdfReader(io.BytesIO(pdf)).pages[0].extract_text()


def words(text):
    return text.split()


def rect(x, y, w, h):
    return [(x, y), (x + w, y), (x + w, y + h), (x, y + h)]


# ------------------------------------------------------------- pixels

def ours(scene, dpi):
    return np.asarray(Image.open(io.BytesIO(scene.to_png(dpi=dpi))).convert("RGB")).astype(np.int16)


def poppler_pixels(pdf, dpi, tmp_path):
    path = tmp_path / "page.pdf"
    path.write_bytes(pdf)
    out = tmp_path / "page"
    subprocess.run([tool("pdftoppm", "poppler-utils"), "-r", str(dpi), "-png", "-singlefile",
                    str(path), str(out)], check=True)
    return np.asarray(Image.open(f"{out}.png").convert("RGB")).astype(np.int16)


def pdfium_pixels(pdf, dpi):
    doc = pdfium().PdfDocument(pdf)
    img = doc[0].render(scale=dpi / 72.0).to_pil().convert("RGB")
    return np.asarray(img).astype(np.int16)


def thick_differences(a, b, threshold=96):
    """Pixels that differ strongly together with all eight neighbours: an
    anti-aliasing seam along an edge (one or two pixels wide) leaves none,
    a missing or misplaced shape leaves many."""
    m = np.abs(a - b).max(axis=2) > threshold
    core = m[1:-1, 1:-1].copy()
    h, w = m.shape
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            core &= m[1 + dy:h - 1 + dy, 1 + dx:w - 1 + dx]
    return int(core.sum())


def assert_agrees(ref, other, what):
    assert ref.shape == other.shape, what
    mean = np.abs(ref - other).mean()
    assert mean < 2.0, f"{what}: mean difference {mean:.3f}/255"
    thick = thick_differences(ref, other)
    assert thick == 0, f"{what}: {thick} pixels in clusters wider than an edge seam"


# ------------------------------------------------------------ gallery

SEGMENT = [(0, 30), (25, 0), (50, 30)]


def gallery():
    """One page with what plots draw: every cap and join, dashes, nested
    clips, group opacity, markers plain and coloured, an image with alpha,
    text in several faces and sizes."""
    s = vc.Scene(420, 330)
    s.add_path(rect(0, 0, 420, 330), fill_color=(250, 250, 245, 255))
    # Strokes: caps (columns) x joins (rows).
    for i, cap in enumerate(["butt", "round", "square"]):
        for j, join in enumerate(["miter", "round", "bevel"]):
            x, y = 15 + i * 65, 12 + j * 45
            s.add_path([(x + px, y + py) for px, py in SEGMENT], stroke_color=(31, 119, 180, 255),
                       stroke_width=7, cap=cap, join=join)
    s.add_path([(10, 150), (200, 150)], stroke_color=(214, 39, 40, 255), stroke_width=3,
               dash=[9, 4])
    s.add_path([(10, 160), (200, 175)], stroke_color=(44, 160, 44, 200), stroke_width=2,
               dash=[2, 2, 8, 3], cap="round")
    # Fills: non-zero and even-odd of one self-overlapping star.
    star = [(25 * math.cos(a * 4 * math.pi / 5 - math.pi / 2), 25 * math.sin(a * 4 * math.pi / 5 - math.pi / 2))
            for a in range(5)]
    s.add_path([(240 + x, 40 + y) for x, y in star], fill_color=(148, 103, 189, 255), close=True)
    s.add_path([(300 + x, 40 + y) for x, y in star], fill_color=(148, 103, 189, 255), close=True,
               fill_rule="evenodd", stroke_color=(0, 0, 0, 255), stroke_width=1)
    # Nested clips: a circle around a rectangle clip, with a transform.
    s.begin_group(1, 0, 0, 1, 0, 0, clip_circle=(380, 45, 32))
    s.begin_group(1, 0, 0, 1, 5, 0, clip=(345, 30, 80, 30))
    s.add_path(rect(330, 0, 90, 100), fill_color=(255, 127, 14, 255))
    s.end_group()
    s.end_group()
    # Group opacity: two overlapping squares composited as one layer.
    s.begin_group(1, 0, 0, 1, 0, 0, opacity=0.5)
    s.add_path(rect(230, 90, 50, 50), fill_color=(0, 0, 200, 255))
    s.add_path(rect(255, 110, 50, 50), fill_color=(200, 0, 0, 255))
    s.end_group()
    # Markers: uniform with edges, and per-point colours.
    xs = [float(i) for i in range(12)]
    s.add_markers_xform(xs, [math.sin(x) for x in xs], 14, 220, -12, 210, "o", 9,
                        (23, 190, 207, 255), edge_color=(0, 0, 0, 255), edge_width=1)
    colours = [(int(255 * i / 11), 80, 255 - int(255 * i / 11), 255 - 10 * i) for i in range(12)]
    s.add_markers_xform_colored(xs, [math.cos(x) for x in xs], 14, 220, -12, 245, "s", 8, colours)
    # An image with alpha, scaled up (nearest-neighbour in every reader).
    px = bytearray()
    for y in range(4):
        for x in range(4):
            px += bytes([60 * x, 60 * y, 255 - 40 * (x + y), 255 if (x + y) % 3 else 90])
    s.add_image(bytes(px), 4, 4, 340, 90, 64, 64)
    # Text in three faces and sizes.
    s.add_text(12, 215, "Office flow 0.25", 18)
    s.add_text(12, 245, "Bold label", 12, color=(120, 30, 30, 255), font="body-bold")
    s.add_text(12, 270, "italic note", 14, font="body-italic")
    s.add_text(12, 300, "x + y", 16, font="math")
    return s


GALLERY_TEXT = ["Office", "flow", "0.25", "Bold", "label", "italic", "note", "x", "+", "y"]
DPI = 144


def test_gallery_agrees_with_poppler_and_pdfium(tmp_path):
    s = gallery()
    pdf = s.to_pdf(dpi=DPI)
    qpdf_check(pdf, tmp_path)
    ref = ours(s, DPI)
    assert_agrees(ref, poppler_pixels(pdf, DPI, tmp_path), "pdftoppm")
    assert_agrees(ref, pdfium_pixels(pdf, DPI), "PDFium")


def test_gallery_text_extracts_exactly(tmp_path):
    pdf = gallery().to_pdf()
    assert words(pdftotext(pdf, tmp_path)) == GALLERY_TEXT
    assert words(pypdf_text(pdf)) == GALLERY_TEXT
