"""Font settings, face resolution and selectors, seen from Python."""
import pathlib
import subprocess
import sys
import textwrap

import pytest

import _vexil_core as vc

FONTS = pathlib.Path(__file__).resolve().parents[2] / "resources" / "fonts"
BUILTIN_NAMES = [
    ("body", "LiberationSans-Regular"),
    ("body-bold", "LiberationSans-Bold"),
    ("body-italic", "LiberationSans-Italic"),
    ("body-bolditalic", "LiberationSans-BoldItalic"),
]


@pytest.fixture
def builtin_body():
    """Body faces resolved to the built-in Liberation Sans, whatever the host has."""
    vc.set_sans_serif(["No Such Font"])
    yield
    vc.set_sans_serif([])


def run_isolated(tmp_path, font_files, code):
    """Runs code in a fresh interpreter whose font configuration sees only
    copies of font_files; returns its stdout."""
    fonts = tmp_path / "fonts"
    fonts.mkdir()
    for f in font_files:
        (fonts / f.name).write_bytes(f.read_bytes())
    conf = tmp_path / "fonts.conf"
    conf.write_text(
        '<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "fonts.dtd">\n'
        f"<fontconfig><dir>{fonts}</dir><cachedir>{tmp_path / 'cache'}</cachedir></fontconfig>\n"
    )
    import os

    env = dict(os.environ, FONTCONFIG_FILE=str(conf))
    # A sanitizer build's module needs its runtimes preloaded in the child.
    if env.get("VEXIL_SANITIZER_PRELOAD"):
        env["LD_PRELOAD"] = env["VEXIL_SANITIZER_PRELOAD"]
    out = subprocess.run(
        [sys.executable, "-c", "import _vexil_core as vc\n" + textwrap.dedent(code)],
        env=env, capture_output=True, text=True, check=True,
    )
    return out.stdout


def test_sans_serif_setting_round_trip():
    try:
        vc.set_sans_serif(("Foo Sans", "bar", "Foo Sans"))
        assert vc.get_sans_serif() == ["Foo Sans", "bar", "Foo Sans"]
        vc.set_sans_serif([])
        assert vc.get_sans_serif() == ["Arial", "Helvetica", "Liberation Sans"]
    finally:
        vc.set_sans_serif([])


@pytest.mark.parametrize(
    "arg, message",
    [
        ("Arial", "argument 'families': Can't extract `str` to `Vec`"),
        (5, "argument 'families': 'int' object is not an instance of 'Sequence'"),
        (["Arial", 3], "argument 'families': 'int' object is not an instance of 'str'"),
    ],
)
def test_set_sans_serif_rejects_non_sequences(arg, message):
    vc.set_sans_serif(["Kept"])
    try:
        with pytest.raises(TypeError) as e:
            vc.set_sans_serif(arg)
        assert str(e.value) == message
        assert vc.get_sans_serif() == ["Kept"]
    finally:
        vc.set_sans_serif([])


def test_mathtext_fontset_names():
    try:
        assert vc.get_mathtext_fontset() == "sans"
        vc.set_mathtext_fontset("stix")
        assert vc.get_mathtext_fontset() == "stix"
        for bad, shown in [
            ("STIX", '"STIX"'),
            ("", '""'),
            ("sans ", '"sans "'),
            ('a"b\\c\n', '"a\\"b\\\\c\\n"'),
        ]:
            with pytest.raises(ValueError) as e:
                vc.set_mathtext_fontset(bad)
            assert str(e.value) == f"unknown mathtext fontset {shown}; expected 'sans' or 'stix'"
            assert vc.get_mathtext_fontset() == "stix"
        with pytest.raises(TypeError):
            vc.set_mathtext_fontset(None)
    finally:
        vc.set_mathtext_fontset("sans")


def test_unknown_family_resolves_to_builtin_faces(builtin_body):
    assert vc.resolved_font_name() == "Liberation Sans"
    assert vc.resolved_font_variants() == BUILTIN_NAMES
    assert vc.body_font_bytes() == (FONTS / "LiberationSans-Regular.ttf").read_bytes()


def test_math_selector_follows_fontset(builtin_body):
    s = vc.Scene(100, 100)
    try:
        sans = s.font_vmetrics(10, "math")
        vc.set_mathtext_fontset("stix")
        stix = s.font_vmetrics(10, "math")
    finally:
        vc.set_mathtext_fontset("sans")
    assert sans != stix
    assert s.font_vmetrics(10, "math") == sans


def test_selectors_pick_body_styles(builtin_body):
    # Liberation Sans italics share the upright advances, so widths tell only
    # bold from regular here; the C++ tests check every selector's face.
    s = vc.Scene(100, 100)
    text = "Hamburgefonstiv"
    width = {sel: s.measure_text(text, 12, sel) for sel in
             ["body", "Body", "xxxx", "sans", "Bold", "bold", "body-bold", "bold oblique"]}
    assert width["bold"] != width["body"]
    assert width["body-bold"] == width["bold oblique"] == width["bold"]
    assert width["Body"] == width["xxxx"] == width["sans"] == width["Bold"] == width["body"]


def test_isolated_host_family_and_fallback_chain(tmp_path):
    subset = FONTS / "DejaVuSans-MathSubset.ttf"
    out = run_isolated(tmp_path, [subset], """
        s = vc.Scene(10, 10)
        print(vc.resolved_font_name())
        print(vc.resolved_font_variants()[0][1])
        print(repr(s.missing_glyphs("x\\u203d")))
        vc.set_sans_serif(["dejavu sans"])
        print(vc.resolved_font_name())
        print(sorted(set(n for _, n in vc.resolved_font_variants())))
        print(len(vc.body_font_bytes()))
    """).splitlines()
    # The default preference finds the Liberation Sans faces the database
    # always holds; the host's "DejaVu Sans" joins the fallback chain, so the
    # interrobang it alone has is not reported.
    assert out[0] == "Liberation Sans"
    assert out[1] == "LiberationSans"
    assert out[2] == "[]"
    assert out[3] == "DejaVu Sans"
    assert out[4] == "['DejaVuSans']"
    assert int(out[5]) == subset.stat().st_size


def test_isolated_empty_host(tmp_path):
    out = run_isolated(tmp_path, [], """
        s = vc.Scene(10, 10)
        vc.set_sans_serif(["DejaVu Sans"])
        print(vc.resolved_font_variants())
        print(repr(s.missing_glyphs("\\u203d \\u4e2d\\u203d\\t")))
    """).splitlines()
    expected = [("body", "LiberationSans-Regular"), ("body-bold", "LiberationSans-Bold"),
                ("body-italic", "LiberationSans-Italic"),
                ("body-bolditalic", "LiberationSans-BoldItalic")]
    assert out[0] == repr(expected)
    assert out[1] == repr(["\u203d", "\u4e2d"])


def test_settings_and_text_calls_from_many_threads():
    """Changing the preference while other threads shape and measure never
    fails and every answer is one of the two faces' answers."""
    import threading

    text = "Threads \u2200 share faces"
    s = vc.Scene(100, 100)
    vc.set_sans_serif(["No Such Font"])
    builtin = s.measure_text(text, 11)
    vc.set_sans_serif(["DejaVu Sans"])
    host = s.measure_text(text, 11)
    errors, seen = [], set()

    def measure():
        try:
            for _ in range(200):
                seen.add(vc.Scene(50, 50).measure_text(text, 11))
                sc = vc.Scene(50, 50)
                sc.add_text(1, 10, text, 11)
                sc.font_vmetrics(11)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def toggle():
        for i in range(200):
            vc.set_sans_serif(["No Such Font"] if i % 2 else ["DejaVu Sans"])
            vc.resolved_font_variants()

    threads = [threading.Thread(target=measure) for _ in range(3)] + [threading.Thread(target=toggle)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        vc.set_sans_serif([])
    assert not errors
    assert seen <= {builtin, host}
