"""PDF export checked by readers we did not write: qpdf for structure,
poppler (pdftotext, pdffonts, pdftoppm) and PDFium for text and pixels,
pypdf for text, tags and metadata, fontTools for the embedded subsets."""
import io
import math
import re
import shutil
import subprocess
import threading
import time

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


# ---------------------------------------------------------------- text

def test_text_in_several_faces_extracts_exactly_ligatures_included(tmp_path):
    lines = [
        ("Office flow 0.25 µs", "body"),
        ("Bold Δx label", "body-bold"),
        ("italic «note»", "body-italic"),
        # The math face forms fi, ffi and fl ligatures: one glyph stands for
        # several characters.
        ("fifty officers fled", "math"),
        ("x → y ≤ z", "math"),
    ]
    s = vc.Scene(400, 40 * len(lines) + 20)
    for i, (text, font) in enumerate(lines):
        s.add_text(10, 30 + 40 * i, text, 12 + 2 * i, font=font)
    pdf = s.to_pdf()
    qpdf_check(pdf, tmp_path)
    expected = " ".join(t for t, _ in lines).split()
    assert words(pdftotext(pdf, tmp_path)) == expected
    assert words(pypdf_text(pdf)) == expected
    content = pypdf.PdfReader(io.BytesIO(pdf)).pages[0].get_contents().get_data().decode("latin-1")
    # Fewer glyph codes than characters on the ligature line: ligatures
    # really formed and still extract as their letters.
    lig_line = re.findall(r"\[(.*?)\] TJ", content)[3]
    codes = sum(len(h) // 4 for h in re.findall(r"<([0-9A-F]+)>", lig_line))
    assert codes < len("fifty officers fled")


def test_each_face_is_embedded_once_as_a_subset(tmp_path):
    from fontTools.ttLib import TTFont

    s = vc.Scene(300, 120)
    s.add_text(10, 20, "Hello", 10)
    s.add_text(10, 40, "Hello again", 14)  # same face: no second font
    s.add_text(10, 60, "Bold", 10, font="body-bold")
    s.add_text(10, 80, "x+y", 10, font="math")
    pdf = s.to_pdf()
    path = tmp_path / "fonts.pdf"
    path.write_bytes(pdf)
    out = subprocess.run([tool("pdffonts", "poppler-utils"), str(path)], capture_output=True,
                         text=True, check=True).stdout.splitlines()[2:]
    assert len(out) == 3
    for line in out:
        name, emb_sub_uni = line.split()[0], line.split()[-5:-2]
        assert re.fullmatch(r"[A-Z]{6}\+\S+", name), line
        assert emb_sub_uni == ["yes", "yes", "yes"], line
    kinds = sorted(line.split("Identity-H")[0].split(None, 1)[1].strip() for line in out)
    assert kinds == ["CID TrueType", "CID TrueType", "CID Type 0C (OT)"]

    reader = pypdf.PdfReader(io.BytesIO(pdf))
    fonts = reader.pages[0]["/Resources"]["/Font"]
    seen = {}
    for ref in fonts.values():
        desc = ref.get_object()["/DescendantFonts"][0].get_object()["/FontDescriptor"].get_object()
        stream = (desc.get("/FontFile2") or desc.get("/FontFile3")).get_object()
        font = TTFont(io.BytesIO(stream.get_data()))
        seen[desc["/FontName"].split("+")[1]] = font
    regular = next(f for n, f in seen.items() if "Bold" not in n and "Math" not in n)
    # Original glyph ids are kept, but only the used glyphs keep outlines.
    glyf = regular["glyf"]
    drawn = [g for g in regular.getGlyphOrder() if glyf[g].numberOfContours != 0]
    assert len(drawn) <= len(set("HelloHello again")) + 1
    assert len(regular.getGlyphOrder()) > 3 * len(drawn)


def test_a_glyph_reused_for_another_text_gets_actual_text(tmp_path):
    # The math face maps the ligature glyph for "fi" once; plain text and
    # ligature text interleave, and extraction gives back each run's text.
    s = vc.Scene(300, 60)
    s.add_text(10, 20, "fi", 12, font="math")
    s.add_text(10, 45, "f i", 12, font="math")
    pdf = s.to_pdf()
    assert words(pdftotext(pdf, tmp_path)) == ["fi", "f", "i"]


# ---------------------------------------------------- structure and tags

def content_of(pdf):
    return pypdf.PdfReader(io.BytesIO(pdf)).pages[0].get_contents().get_data().decode("latin-1")


@pytest.mark.parametrize("alt, title", [(None, None), ("Sales by region", "Quarterly report ü")])
def test_tagged_export_has_one_figure_and_metadata(tmp_path, alt, title):
    s = vc.Scene(100, 80)
    s.add_path(rect(10, 10, 50, 50), fill_color=(0, 0, 255, 255))
    s.add_text(10, 75, "label", 10)
    pdf = s.to_pdf(tagged=True, alt=alt, title=title)
    qpdf_check(pdf, tmp_path)
    r = pypdf.PdfReader(io.BytesIO(pdf))
    root = r.trailer["/Root"]
    assert root["/MarkInfo"]["/Marked"] == True  # noqa: E712 (a pypdf boolean object)
    assert root["/Lang"] == "en"
    tree = root["/StructTreeRoot"]
    kids = tree["/K"]
    assert len(kids) == 1
    fig = kids[0].get_object()
    assert fig["/S"] == "/Figure"
    assert fig["/Alt"] == (alt if alt is not None else "figure")
    assert fig["/K"] == 0
    page = r.pages[0]
    assert page["/StructParents"] == 0
    assert tree["/ParentTree"]["/Nums"][1][0].get_object() == fig
    content = content_of(pdf)
    assert content.count("BDC") == 1 and "/Figure <</MCID 0>> BDC" in content
    assert content.rstrip().endswith("EMC")
    assert r.metadata["/Producer"] == "vexil"
    assert r.metadata.get("/Title") == title
    xmp = root["/Metadata"].get_object().get_data().decode("utf-8")
    assert "<pdf:Producer>vexil</pdf:Producer>" in xmp
    assert ("dc:title" in xmp) == (title is not None)
    if title:
        assert title in xmp
    assert words(pdftotext(pdf, tmp_path)) == ["label"]


def test_untagged_export_has_no_tags_and_ignores_title():
    s = vc.Scene(50, 50)
    s.add_path(rect(1, 1, 5, 5), fill_color=(0, 0, 0, 255))
    pdf = s.to_pdf(title="T")
    r = pypdf.PdfReader(io.BytesIO(pdf))
    root = r.trailer["/Root"]
    for key in ("/StructTreeRoot", "/MarkInfo", "/Metadata", "/Lang"):
        assert key not in root
    assert r.metadata is None
    assert "BDC" not in content_of(pdf)


def test_each_markers_node_is_one_form_drawn_at_every_position():
    s = vc.Scene(200, 100)
    s.add_markers_xform([1, 2, 3], [1, 1, 1], 40, 0, 0, 30, "o", 6, (255, 0, 0, 255))
    s.add_markers_xform([1, 2], [2, 2], 40, 0, 0, 30, "s", 6, (0, 0, 255, 255),
                        edge_color=(0, 0, 0, 255))
    pdf = s.to_pdf()
    xobjects = pypdf.PdfReader(io.BytesIO(pdf)).pages[0]["/Resources"]["/XObject"]
    forms = [k for k, v in xobjects.items() if v.get_object()["/Subtype"] == "/Form"]
    assert len(forms) == 2
    content = content_of(pdf)
    uses = sorted(content.count(f"{name} Do") for name in forms)
    assert uses == [2, 3]


def test_a_group_that_changes_nothing_pushes_nothing():
    s = vc.Scene(100, 100)
    s.begin_group(1, 0, 0, 1, 0, 0, opacity=1.0)
    s.add_path(rect(10, 10, 20, 20), fill_color=(0, 0, 0, 255))
    s.end_group()
    content = content_of(s.to_pdf())
    assert "q" not in content.split() and "Do" not in content


def test_sharp_miter_join_stays_mitred_with_limit_ten(tmp_path):
    # A 20-degree join: its miter ratio (about 5.8) is over the raster
    # backend's limit of 4 but under the PDF limit of 10.
    s = vc.Scene(120, 120)
    a = math.radians(20)
    tip = (20, 60)
    pts = [(tip[0] + 90 * math.cos(a / 2), tip[1] - 90 * math.sin(a / 2)), tip,
           (tip[0] + 90 * math.cos(a / 2), tip[1] + 90 * math.sin(a / 2))]
    s.add_path(pts, stroke_color=(0, 0, 0, 255), stroke_width=6, join="miter")
    pdf = s.to_pdf()
    assert "10 M" in content_of(pdf)
    dpi = 144
    k = dpi / 72
    probe = (int((tip[0] - 12) * k), int(tip[1] * k))  # beyond the bevel, inside the miter
    assert ours(s, dpi)[probe[1], probe[0]].tolist() == [255, 255, 255]
    assert poppler_pixels(pdf, dpi, tmp_path)[probe[1], probe[0]].tolist() == [0, 0, 0]


# ------------------------------------------------------- images and dpi

def image_sizes(pdf):
    xobjects = pypdf.PdfReader(io.BytesIO(pdf)).pages[0]["/Resources"].get("/XObject", {})
    out = []
    for v in xobjects.values():
        v = v.get_object()
        if v["/Subtype"] == "/Image":
            out.append((v["/Width"], v["/Height"], "/SMask" in v))
    return out


def test_images_follow_the_density_rule_and_carry_alpha_only_when_needed():
    opaque = bytes([10, 20, 30, 255]) * 100
    translucent = bytes([10, 20, 30, 128]) * 100
    cases = [
        (200.0, 100, (278, 278)),   # 10 px on 100 pt: up to the density
        (0.0, 100, (278, 278)),     # dpi 0 sizes as 200
        (72.0, 100, (100, 100)),
        (200.0, 5, (10, 10)),       # already denser than one pixel per point
    ]
    for dpi, extent, size in cases:
        s = vc.Scene(120, 120)
        s.add_image(opaque, 10, 10, 0, 0, extent, extent)
        assert image_sizes(s.to_pdf(dpi=dpi)) == [(*size, False)], (dpi, extent)
    s = vc.Scene(120, 120)
    s.add_image(translucent, 10, 10, 0, 0, 50, 50)
    assert image_sizes(s.to_pdf(dpi=72)) == [(50, 50, True)]


def test_images_that_cannot_be_encoded_draw_nothing(tmp_path):
    s = vc.Scene(50, 50)
    s.add_image(b"", 0, 0, 0, 0, 10, 10)  # zero size
    s.add_image(b"", 0, 3, 0, 0, 10, 10)
    s.add_path(rect(20, 20, 10, 10), fill_color=(0, 0, 0, 255))
    pdf = s.to_pdf()
    qpdf_check(pdf, tmp_path)
    assert image_sizes(pdf) == []


# ------------------------------------------------ odd input, errors, threads

def test_non_finite_geometry_is_skipped_and_the_file_stays_valid(tmp_path):
    nan, inf = float("nan"), float("inf")
    s = vc.Scene(100, 100)
    s.add_path([(0, 0), (nan, 5), (10, 10)], stroke_color=(0, 0, 0, 255))
    s.add_markers_xform([inf, nan, 3], [1, 2, nan], 10, 0, 10, 0, "o", 5, (0, 0, 0, 255))
    s.begin_group(nan, 0, 0, 1, 0, 0)
    s.add_path(rect(0, 0, 50, 50), fill_color=(255, 0, 0, 255))
    s.end_group()
    s.begin_group(1, 0, 0, 1, 0, 0, opacity=0.5)
    s.begin_group(0, 0, 0, 0, 0, 0, opacity=0.5)  # singular: draws nowhere
    s.add_path(rect(0, 0, 50, 50), fill_color=(255, 0, 0, 255))
    s.end_group()
    s.end_group()
    s.add_text(nan, 10, "gone", 10)
    s.add_path([(0, 0), (1e30, 1e30)], stroke_color=(0, 0, 0, 255), stroke_width=-1)
    pdf = s.to_pdf()
    qpdf_check(pdf, tmp_path)
    content = content_of(pdf)
    assert "nan" not in content.lower() and "inf" not in content.lower()
    assert (poppler_pixels(pdf, 72, tmp_path) == 255).all()


def test_deep_nesting_is_walked_without_recursion(tmp_path):
    s = vc.Scene(100, 100)
    depth = 50000
    for i in range(depth):
        s.begin_group(1, 0, 0, 1, 0.001, 0)
    s.add_path(rect(10, 10, 20, 20), fill_color=(0, 0, 0, 255))
    for i in range(depth):
        s.end_group()
    pdf = s.to_pdf()
    qpdf_check(pdf, tmp_path)
    assert content_of(pdf).count("cm") == depth + 1


@pytest.mark.parametrize("w, h, text", [
    (0, 100, "0 x 100"),
    (float("nan"), 100, "NaN x 100"),
    (100, -2.5, "100 x -2.5"),
    (float("inf"), 1, "inf x 1"),
    (3.5e38, 10, "350000000000000000000000000000000000000 x 10"),
    (10, 3.4028234663852886e38, "10 x 340282346638528860000000000000000000000"),
])
def test_bad_page_size_is_refused(w, h, text):
    with pytest.raises(ValueError) as e:
        vc.Scene(w, h).to_pdf()
    assert str(e.value) == f"figure size must be positive, got {text} pt"


def test_arguments_and_signature():
    s = vc.Scene(10, 10)
    assert vc.Scene.to_pdf.__text_signature__ == "($self, tagged=False, title=None, alt=None, dpi=200.0)"
    for kwargs, name in [({"tagged": "yes"}, "tagged"), ({"title": 5}, "title"),
                         ({"alt": b"x"}, "alt"), ({"dpi": "high"}, "dpi")]:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            s.to_pdf(**kwargs)
    assert s.to_pdf(False, None, None, 72.0).startswith(b"%PDF-1.7")


def test_same_scene_same_bytes_from_concurrent_exports():
    s = gallery()
    results = [None] * 4

    def work(i):
        results[i] = s.to_pdf(tagged=True, title="t")

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(results)) == 1 and results[0] is not None


def test_export_releases_the_interpreter_and_holds_the_scene():
    s = vc.Scene(600, 600)
    rng = np.random.default_rng(7)
    # Long enough on any machine for the other thread to run many times.
    s.add_markers_xform(rng.random(1_000_000), rng.random(1_000_000), 600, 0, 600, 0, "o", 3,
                        (0, 0, 0, 255))
    ticks = []
    raised = []
    done = threading.Event()

    def other():
        while not done.is_set():
            ticks.append(time.perf_counter())
            try:
                s.add_path([(0, 0), (1, 1)])
            except RuntimeError as exc:
                raised.append(str(exc))
            time.sleep(0.001)

    t = threading.Thread(target=other)
    t.start()
    time.sleep(0.01)
    start = time.perf_counter()
    s.to_pdf()
    end = time.perf_counter()
    done.set()
    t.join()
    assert end - start > 0.05
    assert len([x for x in ticks if start < x < end]) >= 5
    assert "Already borrowed" in raised


def test_a_long_run_is_split_into_arrays_and_stays_in_place(tmp_path):
    text = " ".join(f"w{i:04d}" for i in range(1200))  # 7199 characters, one run
    s = vc.Scene(8200, 12)
    s.add_text(5, 9, text, 2)
    pdf = s.to_pdf()
    assert content_of(pdf).count("TJ") == 2
    assert words(pdftotext(pdf, tmp_path)) == text.split()
    assert_agrees(ours(s, 72), poppler_pixels(pdf, 72, tmp_path), "pdftoppm")
