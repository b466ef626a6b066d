"""Scene text methods: measuring, metrics, coverage and argument handling."""
import pathlib

import numpy as np
import pytest
from fontTools.ttLib import TTFont

import _vexil_core as vc

FONTS = pathlib.Path(__file__).resolve().parents[2] / "resources" / "fonts"


@pytest.fixture(scope="module")
def liberation():
    return TTFont(FONTS / "LiberationSans-Regular.ttf")


@pytest.fixture
def scene():
    vc.set_sans_serif(["No Such Font"])
    yield vc.Scene(200, 100)
    vc.set_sans_serif([])


@pytest.mark.parametrize("text", ["0123456789", "minimum", "x", ""])
@pytest.mark.parametrize("size", [10.0, 13.7, 0.0, -8.0])
def test_measure_text_is_the_single_precision_sum_of_advances(scene, liberation, text, size):
    cmap = liberation.getBestCmap()
    upem = liberation["head"].unitsPerEm
    scale = np.float32(size) / np.float32(upem)
    total = np.float32(0)
    for ch in text:
        total = np.float32(total + np.float32(liberation["hmtx"][cmap[ord(ch)]][0]) * scale)
    assert scene.measure_text(text, size) == float(total)


def test_measure_text_counts_notdef_for_characters_the_face_lacks(scene, liberation):
    notdef = liberation["hmtx"][".notdef"][0] * 10 / liberation["head"].unitsPerEm
    assert scene.measure_text("\u4e2d", 10) == pytest.approx(notdef, rel=1e-6)


def test_vmetrics_scale_exactly_with_size(scene, liberation):
    for font in ["body", "body-bold", "math"]:
        m10, m20 = scene.font_vmetrics(10, font), scene.font_vmetrics(size=20, font=font)
        d10, d20 = scene.text_decorations(10, font), scene.text_decorations(20, font)
        assert m20 == tuple(2 * v for v in m10)
        assert d20 == tuple(2 * v for v in d10)
    hhea, post, os2 = liberation["hhea"], liberation["post"], liberation["OS/2"]
    s = 10 / liberation["head"].unitsPerEm
    assert scene.font_vmetrics(10) == pytest.approx(
        (hhea.ascent * s, -hhea.descent * s, hhea.lineGap * s), rel=1e-6)
    ul, ut, so, st = scene.text_decorations(10)
    assert ul > 0 and so < 0
    assert (ul, ut, so, st) == pytest.approx(
        (-post.underlinePosition * s, post.underlineThickness * s,
         -os2.yStrikeoutPosition * s, os2.yStrikeoutSize * s), rel=1e-6)


def test_missing_glyphs_consults_fallback_faces(scene):
    assert scene.missing_glyphs("Plain ASCII text, 123!") == []
    assert scene.missing_glyphs(" \t\n\r\x00\x85\u3000") == []
    # U+2200 is not in Liberation Sans but the math face has it.
    assert scene.missing_glyphs("\u2200x", "body") == []
    # A private-use code point no face maps is listed once.
    assert scene.missing_glyphs("a\U000F0001b\U000F0001", font="body") == ["\U000F0001"]


def test_add_text_arguments(scene):
    scene.add_text(10, 20, "", 12)
    scene.add_text(10, 20, "Label \u2200 x", 12, (255, 0, 0, 128), "body-bold")
    scene.add_text(x=1.5, y=2, text="kw", size=9, font="italic")
    cases = [
        ((10, 20, 5, 12), TypeError, "argument 'text': 'int' object is not an instance of 'str'"),
        ((10, 20, "t", "12"), TypeError, "argument 'size': must be real number, not str"),
        ((10, 20, "t", 12, (0, 0, 256, 0)), OverflowError,
         "out of range integral type conversion attempted"),
        ((10, 20, "t", 12, (0, 0, 0)), ValueError,
         "expected tuple of length 4, but got tuple of length 3"),
        ((10, 20, "t", 12, (0, 0, 0, 255), None), TypeError,
         "argument 'font': 'None' is not an instance of 'str'"),
    ]
    for args, exc, message in cases:
        with pytest.raises(exc) as e:
            scene.add_text(*args)
        assert str(e.value) == message
    with pytest.raises(TypeError):
        scene.add_text(1, 2, "t")
    with pytest.raises(TypeError):
        scene.measure_text("t", 10, font="body", colour=None)


def test_text_method_signatures():
    import inspect

    sig = {name: str(inspect.signature(getattr(vc.Scene, name))) for name in
           ["add_text", "measure_text", "font_vmetrics", "text_decorations", "missing_glyphs"]}
    assert sig["add_text"] == "(self, /, x, y, text, size, color=Ellipsis, font='body')"
    assert sig["measure_text"] == "(self, /, text, size, font='body')"
    assert sig["missing_glyphs"] == "(self, /, text, font='body')"
    for name in ["set_sans_serif", "get_sans_serif", "set_mathtext_fontset",
                 "get_mathtext_fontset", "resolved_font_name", "resolved_font_variants",
                 "body_font_bytes"]:
        inspect.signature(getattr(vc, name))


def test_rendered_text_leaves_ink_inside_its_box(scene):
    from io import BytesIO

    from PIL import Image

    x, y, size = 30.0, 40.0, 20.0
    text = "Ink \u2200"
    scene.add_text(x, y, text, size, (0, 0, 200, 255))
    width = scene.measure_text("Ink ", size) + size  # the fallback glyph is narrower than 1 em
    ascent, descent, _ = scene.font_vmetrics(size)
    scale = 2.0  # 144 dpi
    png = scene.to_png(dpi=72 * scale, transparent=True)
    alpha = np.asarray(Image.open(BytesIO(png)).convert("RGBA"))[:, :, 3]
    assert alpha.shape == (200, 400)
    inside = np.zeros_like(alpha, dtype=bool)
    inside[int((y - ascent) * scale):int((y + descent) * scale) + 1,
           int(x * scale):int((x + width) * scale) + 1] = True
    assert (alpha[inside] > 0).sum() > 300
    assert (alpha[~inside] > 0).sum() == 0
    # The fallback glyph is drawn from its own face, not as the body face's
    # .notdef box that a character no face has gets.
    def ink(t):
        sc = vc.Scene(40, 30)
        sc.add_text(5, 20, t, size)
        return np.asarray(Image.open(BytesIO(sc.to_png(dpi=144, transparent=True))))[:, :, 3]

    forall, notdef = ink("\u2200"), ink("\U000F0001")
    assert (forall > 0).sum() > 50 and (notdef > 0).sum() > 50
    assert not np.array_equal(forall, notdef)


def test_many_distinct_missing_characters(scene):
    # 65,534 distinct characters no face maps (plane 15 private use), twice:
    # each is listed once, in order of first appearance, and the text still
    # draws (listing them takes time linear in their number).
    chars = [chr(0xF0000 + i) for i in range(65534)]
    text = "".join(chars) * 2
    assert scene.missing_glyphs(text) == chars
    scene.add_text(1, 10, text, 5)
