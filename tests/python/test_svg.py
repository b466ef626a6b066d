"""SVG export end to end: the document text, XML well-formedness, embedded
fonts and images, threads, and pictures drawn by independent SVG readers
(librsvg for shapes and images, headless Chromium for text with its
embedded web fonts) compared with our own PNG of the same scene."""
import base64
import io
import math
import re
import shutil
import subprocess
import threading
import time
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from PIL import Image

import _vexil_core as vc

HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n'
        '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" ')
SVG = "{http://www.w3.org/2000/svg}"
XLINK_HREF = "{http://www.w3.org/1999/xlink}href"


def rect(x, y, w, h):
    return [(x, y), (x + w, y), (x + w, y + h), (x, y + h)]


def parse(doc):
    return ET.fromstring(doc.encode("utf-8"))


def body(doc):
    """The document between the <svg> start tag line and the closing tag."""
    start = doc.index(">\n", doc.index("<svg ")) + 2
    return doc[start:doc.rindex("</svg>\n")]


def embedded_pngs(doc):
    return [base64.b64decode(m) for m in re.findall(r'data:image/png;base64,([A-Za-z0-9+/=]*)"', doc)]


def embedded_fonts(doc):
    return re.findall(r"font-family:'(VexilFont\d+)';src:url\(data:font/ttf;base64,([A-Za-z0-9+/=]*)\)", doc)


# -------------------------------------------------------------- the method

def test_signature_arguments_and_empty_scene():
    assert vc.Scene.to_svg.__text_signature__ == "($self, dpi=200.0)"
    s = vc.Scene(100, 50)
    empty = HEAD + 'width="100pt" height="50pt" viewBox="0 0 100 50">\n</svg>\n'
    assert s.to_svg() == empty
    assert s.to_svg(72) == empty and s.to_svg(dpi=float("nan")) == empty
    with pytest.raises(TypeError, match=r"^argument 'dpi': "):
        s.to_svg(dpi="high")
    with pytest.raises(TypeError):
        s.to_svg(1.0, 2.0)
    assert vc.Scene(612.5, 792).to_svg().split("\n")[1].endswith(
        'width="612.5pt" height="792pt" viewBox="0 0 612.5 792">')


def test_exact_text_of_a_small_scene():
    s = vc.Scene(40, 30)
    s.add_path([(0, 0), (10, 0), (5, 8)], fill_color=(255, 0, 0, 128), close=True)
    s.begin_group(1, 0, 0, 1, 0, 0)
    s.add_path([(1, 2), (3, 4)], stroke_color=(0, 0, 0, 255), stroke_width=0.5, dash=[2, 1],
               cap="square", join="miter")
    s.end_group()
    s.begin_group(2, 0, 0, 2, 5, 5, clip=(0, 0, 4, 4), opacity=0.5)
    s.add_markers_xform([1.0, 2.0], [1.0, 2.0], 1, 0, 1, 0, "s", 2.0, (0, 0, 255, 255))
    s.end_group()
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(1, 1, 2, 2))
    s.end_group()
    s.begin_group(1, 0, 0, 1, 0, 0)  # never closed: not exported
    s.add_path([(0, 0), (1, 1)], fill_color=(0, 0, 0, 255))
    doc = s.to_svg()
    assert doc.startswith(HEAD + 'width="40pt" height="30pt" viewBox="0 0 40 30">\n<defs>'
                          '<clipPath id="clip0" clipPathUnits="userSpaceOnUse"><path d="M0.000 0.000 '
                          'L4.000 0.000 L4.000 4.000 L0.000 4.000 Z"/></clipPath>\n<path id="m0" d="')
    assert '<clipPath id="clip1" clipPathUnits="userSpaceOnUse"><path d="M1.000 1.000' in doc
    assert doc[doc.index("</defs>\n") + 8:] == (
        '<path d="M0.000 0.000 L10.000 0.000 L5.000 8.000 Z" fill="#ff0000" fill-opacity="0.502" '
        'stroke="none"/>\n'
        '<g>\n'
        '<path d="M1.000 2.000 L3.000 4.000" fill="none" stroke="#000000" stroke-width="0.500" '
        'stroke-linecap="square" stroke-dasharray="2.000,1.000"/>\n'
        '</g>\n'
        '<g transform="matrix(2.000,0.000,0.000,2.000,5.000,5.000)" opacity="0.500" '
        'clip-path="url(#clip0)">\n'
        '<g fill="#0000ff" stroke="none">\n'
        '<use xlink:href="#m0" x="1.000" y="1.000"/>\n'
        '<use xlink:href="#m0" x="2.000" y="2.000"/>\n'
        '</g>\n'
        '</g>\n'
        '<g clip-path="url(#clip1)">\n'
        '</g>\n'
        '</svg>\n')


def test_text_runs_escaping_and_fonts_once_per_file():
    s = vc.Scene(200, 100)
    s.add_text(10, 20, 'a<b & "c"', 12)
    s.add_text(10, 40, "it's", 10.5, color=(255, 0, 0, 128))
    s.add_text(10, 60, "bold", 9, font="body-bold")
    doc = s.to_svg()
    texts = re.findall(r"<text [^>]*>.*?</text>\n", doc)
    assert len(texts) == 3
    assert texts[0].endswith('font-family="\'VexilFont0\', sans-serif" font-size="12" fill="#000000" '
                             'xml:space="preserve">a&lt;b &amp; &quot;c&quot;</text>\n')
    assert 'font-size="10.5" fill="#ff0000" opacity="0.502" xml:space="preserve">it\'s</text>' in texts[1]
    assert "'VexilFont1'" in texts[2]
    fonts = embedded_fonts(doc)
    assert [f for f, _ in fonts] == ["VexilFont0", "VexilFont1"]
    # The body face is embedded whole, byte for byte.
    assert base64.b64decode(fonts[0][1]) == vc.body_font_bytes()
    # One x and one y per glyph, each the text origin plus the glyph offset.
    xs = [float(v) for v in re.search(r'<text x="([^"]*)"', texts[0]).group(1).split()]
    assert len(xs) == len('a<b & "c"') and xs[0] == 10.0 and xs == sorted(xs)
    assert re.search(r'y="([^"]*)"', texts[0]).group(1) == " ".join(["20.000"] * len(xs))


def test_every_document_parses_as_xml():
    s = vc.Scene(300, 200)
    hostile = ['<>&"\'', "tab\tand\nnewline", "ctrl\x01\x02\x1f\x7f", "\ufffe\uffff", "é ü ß ∀∂ 中文 😀",
               "]]> <!-- --> <![CDATA[ x ]]>", ""]
    for i, t in enumerate(hostile):
        s.add_text(10, 20 + 20 * i, t, 10)
    s.begin_group(1, 0, 0, 1, 0, 0, clip_circle=(50, 50, 20), opacity=0.3)
    s.add_markers_xform_colored([0.0, 1.0], [0.0, 1.0], 10, 10, 10, 10, "^", 5.0,
                                [(1, 2, 3, 4), (5, 6, 7, 255)])
    s.add_path([(float("nan"), 0), (float("inf"), 1)], stroke_color=(0, 0, 0, 255))
    s.end_group()
    root = parse(s.to_svg())
    assert root.tag == SVG + "svg"
    texts = root.findall(f".//{SVG}text")
    assert len(texts) >= len(hostile) - 1
    # The markup characters come back as text; characters XML cannot carry
    # come back as U+FFFD.
    all_text = "".join(t.text or "" for t in texts)
    assert '<>&"\'' in all_text and "]]> <!-- -->" in all_text
    assert "ctrl\ufffd\ufffd\ufffd\x7f" in all_text and "\ufffd\ufffd" in all_text
    assert "é ü ß" in all_text


def test_images_are_resized_by_the_density_rule():
    def doc_for(width_px, drawn_w, dpi=200.0, height_px=None):
        height_px = height_px or width_px
        px = bytes([(i * 37) % 256 for i in range(width_px * height_px * 4)])
        s = vc.Scene(400, 400)
        s.add_image(px, width_px, height_px, 10, 20, drawn_w, drawn_w)
        return s.to_svg(dpi=dpi)

    cases = [(10, 100, 200.0, (278, 278)), (150, 100, 200.0, (150, 150)), (500, 100, 200.0, (278, 278)),
             (10, 100, 0.0, (278, 278)), (10, 100, 72.0, (100, 100))]
    for width_px, drawn, dpi, size in cases:
        doc = doc_for(width_px, drawn, dpi)
        (png,) = embedded_pngs(doc)
        im = Image.open(io.BytesIO(png))
        assert im.size == size and im.mode == "RGBA", (width_px, drawn, dpi)
        assert "dpi" not in im.info  # signature, IHDR, IDAT, IEND only
        assert (f'<image x="10.000" y="20.000" width="{drawn}.000" height="{drawn}.000" '
                'preserveAspectRatio="none" xlink:href="data:image/png;base64,') in doc


def test_embedded_image_pixels():
    # Straight alpha survives; an image kept at its size is embedded exactly.
    px = np.zeros((3, 4, 4), dtype=np.uint8)
    px[..., 0] = np.arange(4) * 60
    px[..., 1] = np.arange(3)[:, None] * 100
    px[..., 2] = 200
    px[..., 3] = [[255, 128, 1, 0]] * 3
    s = vc.Scene(10, 10)
    s.add_image(px.tobytes(), 4, 3, 0, 0, 4, 3)  # 4 x 3 pt at 72 dpi: kept
    s.add_image(px.tobytes(), 4, 3, 0, 0, 8, 6, flip_y=True)  # 8 pt at 72 dpi: 8 px, doubled
    pngs = embedded_pngs(s.to_svg(dpi=72))
    kept = np.asarray(Image.open(io.BytesIO(pngs[0])))
    assert (kept == px).all()
    doubled = np.asarray(Image.open(io.BytesIO(pngs[1])))
    assert doubled.shape == (6, 8, 4)
    assert (doubled[::2, ::2][..., 3] == px[::-1][..., 3]).all()
    assert (doubled[::2, ::2][..., :3][doubled[::2, ::2][..., 3] > 0] ==
            px[::-1][..., :3][px[::-1][..., 3] > 0]).all()


def test_colormapped_image_is_resampled_in_the_data_domain():
    lut = bytes(v for i in range(256) for v in (i, 0, 255 - i, 255))
    values = [0.0, 1.0, float("nan"), 0.5]
    s = vc.Scene(10, 10)
    s.add_colormapped_image(values, 2, 2, 0.0, 1.0, lut, True, 0, 0, 1, 1)  # 2 x 2 px over 1 pt
    (png,) = embedded_pngs(s.to_svg(dpi=72))
    px = np.asarray(Image.open(io.BytesIO(png)))
    assert px.shape == (1, 1, 4)
    # The three finite values average to 0.5 (entry 128); a quarter is no data.
    assert tuple(px[0, 0]) == (128, 0, 127, 191)


def test_unencodable_images_are_left_out():
    s = vc.Scene(50, 50)
    s.add_image(b"", 0, 5, 0, 0, 10, 10)  # zero width: nothing to encode
    s.add_path(rect(1, 1, 5, 5), fill_color=(0, 0, 0, 255), close=True)
    doc = s.to_svg()
    assert "<image" not in doc
    assert body(doc).count("<path") == 1


# ------------------------------------------------------------------ threads

def heavy_scene():
    s = vc.Scene(600, 600)
    rng = np.random.default_rng(3)
    for _ in range(4):
        s.add_line_xform(np.arange(100_000, dtype=float), np.cumsum(rng.standard_normal(100_000)),
                         600 / 100_000, 0, 1, 300, (0, 0, 0, 255), 1.0, simplify=False)
    s.add_markers_xform(rng.random(100_000), rng.random(100_000), 600, 0, 600, 0, "o", 3.0,
                        (255, 0, 0, 255))
    return s


def test_exports_run_without_the_interpreter_lock():
    s = heavy_scene()
    ticks = []
    done = threading.Event()

    def counter():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=counter)
    t.start()
    time.sleep(0.01)
    results = []
    start = time.perf_counter()
    for _ in range(3):
        results.append(s.to_svg())
    end = time.perf_counter()
    done.set()
    t.join()
    assert results[0] == results[1] == results[2]
    assert len([x for x in ticks if start < x < end]) >= 5


def test_building_during_an_export_raises():
    s = heavy_scene()
    t = threading.Thread(target=s.to_svg)
    t.start()
    raised = None
    while t.is_alive() and raised is None:
        try:
            s.add_path([(0, 0), (1, 1)])
        except RuntimeError as exc:
            raised = exc
        time.sleep(0.0005)
    t.join()
    assert raised is not None and str(raised) == "Already borrowed"


# ------------------------------------------------- independent readers

# Pictures are compared at 96 dpi, where one CSS pixel is 3/4 point (the
# unit both readers use); page sizes are multiples of 3 points.
DPI = 96.0
# Two pictures agree when the mean difference per channel is under 2/255
# and no 3 x 3 block of pixels differs by more than this anywhere:
# anti-aliasing differences along edges are seams at most two pixels wide.
PIXEL_LIMIT = 48


def rsvg_convert():
    exe = shutil.which("rsvg-convert")
    if exe is None:
        pytest.fail("rsvg-convert not found: install the Debian package librsvg2-bin")
    return exe


def chromium():
    for name in ("chromium-headless-shell", "chromium", "chromium-browser"):
        exe = shutil.which(name) or shutil.which(name, path="/usr/lib/chromium")
        if exe:
            return exe
    pytest.fail("headless Chromium not found: install the Debian package "
                "chromium-headless-shell (or chromium)")


def render_rsvg(doc, tmp_path):
    src = tmp_path / "page.svg"
    src.write_text(doc, encoding="utf-8")
    out = subprocess.run([rsvg_convert(), "--background-color", "white", "--dpi-x", "96",
                          "--dpi-y", "96", str(src)], capture_output=True, check=True, timeout=120)
    return Image.open(io.BytesIO(out.stdout))


def render_chromium(doc, size, tmp_path):
    src = tmp_path / "page.svg"
    src.write_text(doc, encoding="utf-8")
    shot = tmp_path / "shot.png"
    cmd = [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
           "--force-device-scale-factor=1", "--default-background-color=ffffffff",
           # Outlines as they are: no snapping of stems and baselines to the
           # pixel grid, which our rasteriser does not do either.
           "--font-render-hinting=none",
           f"--user-data-dir={tmp_path / 'profile'}", f"--window-size={size[0]},{size[1]}",
           f"--screenshot={shot}", src.as_uri()]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=180)
    assert shot.exists(), f"Chromium wrote no screenshot:\n{proc.stderr[-2000:]}"
    return Image.open(shot)


def disagreement(ours, theirs):
    """None when two pictures agree, else the reason."""
    a = np.asarray(ours.convert("RGB"), dtype=np.int16)
    b = np.asarray(theirs.convert("RGB"), dtype=np.int16)
    if a.shape != b.shape:
        return f"sizes differ: {a.shape} against {b.shape}"
    diff = np.abs(a - b)
    mean = diff.reshape(-1, 3).mean(axis=0)
    if (mean >= 2.0).any():
        return f"mean difference per channel {mean.round(2)} (limit 2/255)"
    bad = diff.max(axis=2) > PIXEL_LIMIT
    block = np.ones_like(bad[2:, 2:])
    for dy in range(3):
        for dx in range(3):
            block &= bad[dy:dy + bad.shape[0] - 2, dx:dx + bad.shape[1] - 2]
    if block.any():
        ys, xs = np.nonzero(block)
        return f"{int(block.sum())} 3x3 blocks differ by more than {PIXEL_LIMIT}/255, first at ({xs[0] + 1}, {ys[0] + 1})"
    return None


def ours(s):
    return Image.open(io.BytesIO(s.to_png(dpi=DPI)))


def painted(im):
    return int((np.asarray(im.convert("RGB")) < 250).any(axis=2).sum())


def strokes_scene():
    s = vc.Scene(360, 150)
    for i, cap in enumerate(["butt", "round", "square"]):
        for j, join in enumerate(["miter", "round", "bevel"]):
            x0 = 15 + 38 * (3 * i + j)
            s.add_path([(x0, 45), (x0 + 12, 12), (x0 + 24, 45)], stroke_color=(200, 40, 40, 255),
                       stroke_width=6, cap=cap, join=join)
    s.add_path([(10, 65), (350, 65)], stroke_color=(0, 0, 0, 255), stroke_width=2, dash=[8, 4, 2, 4])
    s.add_path([(10, 80), (180, 110), (350, 80)], stroke_color=(0, 100, 0, 160), stroke_width=3,
               dash=[5, 5], cap="round")
    xs = np.linspace(0, 1, 400)
    s.add_line_xform(xs, np.sin(xs * 20), 340, 10, -15, 130, (31, 119, 180, 255), 1.5)
    return s


def fills_scene():
    s = vc.Scene(360, 180)
    star = [(60 + 40 * math.cos(math.pi / 2 + k * 4 * math.pi / 5),
             90 - 40 * math.sin(math.pi / 2 + k * 4 * math.pi / 5)) for k in range(5)]
    s.add_path(star, fill_color=(30, 60, 200, 255), close=True)
    s.add_path([(x + 90, y) for x, y in star], fill_color=(30, 60, 200, 200), close=True,
               fill_rule="evenodd", stroke_color=(0, 0, 0, 255), stroke_width=1)
    s.begin_group(1, 0, 0, 1, 0, 0, clip_circle=(250, 60, 45))  # nested clips
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(210, 30, 100, 50))
    s.add_path(rect(190, 10, 120, 120), fill_color=(250, 160, 0, 255), close=True)
    s.end_group()
    s.end_group()
    # Group opacity under a transform, clipped in the group's own coordinates.
    s.begin_group(0.8, 0.2, -0.2, 0.8, 60, 40, opacity=0.5, clip=(205, 95, 95, 60))
    s.add_path(rect(200, 90, 80, 50), fill_color=(0, 150, 150, 255), close=True)
    s.add_path(rect(230, 110, 80, 50), fill_color=(150, 0, 150, 255), close=True)
    s.end_group()
    s.add_band_xform([0, 1, 2, 3], [0, 1, 0.5, 1.5], [1, 2, 2, 2.5], 40, 10, -30, 175,
                     (0, 120, 0, 120))
    return s


def markers_scene():
    s = vc.Scene(360, 120)
    xs = np.linspace(0, 1, 25)
    ys = 0.5 + 0.4 * np.sin(6 * xs)
    s.add_markers_xform(xs, ys, 160, 10, -80, 100, "o", 8, (31, 119, 180, 255),
                        edge_color=(0, 0, 0, 255), edge_width=1)
    cols = [(int(255 * x), 80, int(255 * (1 - x)), 255 if i % 2 else 110) for i, x in enumerate(xs)]
    s.add_markers_xform_colored(xs, ys, 160, 190, -80, 100, "s", 7, cols)
    many_x = np.random.default_rng(5).random(300)
    s.add_markers_xform(many_x, many_x ** 2, 340, 10, -20, 115, "^", 4, (200, 0, 0, 150))
    return s


def images_scene():
    s = vc.Scene(360, 150)
    w, h = 24, 12
    px = bytearray()
    for y in range(h):
        for x in range(w):
            px += bytes((x * 10, y * 20, 200, 255 if (x + y) % 3 else 90))
    s.add_path(rect(0, 0, 360, 150), fill_color=(230, 230, 230, 255), close=True)
    s.add_image(bytes(px), w, h, 12, 12, 144, 72)  # whole pixels at 96 dpi: 192 x 96
    field = np.sin(np.linspace(0, 3, 60))[None, :] * np.cos(np.linspace(0, 2, 30))[:, None]
    lut = bytes(v for i in range(256) for v in (i, 255 - i // 2, 90, 255))
    s.add_colormapped_image(field.ravel(), 60, 30, -1.0, 1.0, lut, True, 180, 12, 150, 75)
    return s


@pytest.mark.parametrize("make", [strokes_scene, fills_scene, markers_scene, images_scene])
def test_librsvg_draws_what_we_draw(make, tmp_path):
    s = make()
    reference = ours(s)
    assert painted(reference) > 2000
    doc = s.to_svg(dpi=DPI)
    parse(doc)
    theirs = render_rsvg(doc, tmp_path)
    reason = disagreement(reference, theirs)
    assert reason is None, f"{make.__name__}: {reason}"


def test_comparison_catches_a_lost_clip(tmp_path):
    # A check that cannot fail proves nothing: dropping one clip must show.
    s = fills_scene()
    doc = s.to_svg(dpi=DPI).replace(' clip-path="url(#clip1)"', "", 1)
    assert disagreement(ours(s), render_rsvg(doc, tmp_path)) is not None


def text_scene():
    s = vc.Scene(360, 180)
    s.add_path(rect(6, 6, 348, 168), fill_color=(240, 240, 250, 255), close=True)
    s.add_text(15, 40, "Sphinx of black quartz, judge my vow", 18, color=(20, 30, 120, 255))
    s.add_text(15, 70, "Bold 0123456789", 14, font="body-bold")
    s.add_text(15, 95, "Italic text, 10.5 pt", 10.5, font="body-italic", color=(160, 0, 0, 255))
    s.add_text(15, 130, "x = α + β ∀ε", 22, font="math")
    s.add_text(200, 160, "half <see-through> & \"quoted\"", 9, color=(0, 0, 0, 140))
    return s


def test_chromium_draws_text_in_the_embedded_fonts(tmp_path):
    s = text_scene()
    doc = s.to_svg(dpi=DPI)
    parse(doc)
    assert len(embedded_fonts(doc)) >= 3
    reference = ours(s)
    assert painted(reference) > 2000
    theirs = render_chromium(doc, reference.size, tmp_path)
    reason = disagreement(reference, theirs)
    assert reason is None, reason
