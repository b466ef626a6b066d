"""Scene math methods: arguments, measuring, unknown commands, colours,
font sets, pixels against glyph-by-glyph text, deep labels."""
import inspect
import threading
from io import BytesIO

import numpy as np
import pytest
from PIL import Image

import _vexil_core as vc


@pytest.fixture(autouse=True)
def builtin_fonts():
    # Built-in Liberation Sans for body text and the default math set.
    vc.set_sans_serif(["No Such Font"])
    vc.set_mathtext_fontset("sans")
    yield
    vc.set_sans_serif([])
    vc.set_mathtext_fontset("sans")


def pixels(scene, dpi=144):
    return np.asarray(Image.open(BytesIO(scene.to_png(dpi=dpi, transparent=True))).convert("RGBA"))


def test_signatures_and_argument_errors():
    sig = {n: str(inspect.signature(getattr(vc.Scene, n)))
           for n in ["add_math", "measure_math", "math_unknown_commands"]}
    assert sig["add_math"] == "(self, /, x, y, text, size, color=Ellipsis, font='body')"
    assert sig["measure_math"] == "(self, /, text, size, font='body')"
    assert sig["math_unknown_commands"] == "(self, /, text, size, font='body')"
    s = vc.Scene(100, 50)
    cases = [
        (s.add_math, ("a", 1, "$x$", 10), TypeError, "argument 'x': must be real number, not str"),
        (s.add_math, (1, None, "$x$", 10), TypeError, "argument 'y': must be real number, not NoneType"),
        (s.add_math, (1, 2, b"$x$", 10), TypeError,
         "argument 'text': 'bytes' object is not an instance of 'str'"),
        (s.add_math, (1, 2, "$x$", "10"), TypeError, "argument 'size': must be real number, not str"),
        (s.add_math, (1, 2, "$x$", 10, (0, 0, 0)), ValueError,
         "expected tuple of length 4, but got tuple of length 3"),
        (s.add_math, (1, 2, "$x$", 10, (0, 0, 0, 256)), OverflowError,
         "out of range integral type conversion attempted"),
        (s.add_math, (1, 2, "$x$", 10, (0, 0, 0, 255), 3), TypeError,
         "argument 'font': 'int' object is not an instance of 'str'"),
        (s.measure_math, (None, 10), TypeError,
         "argument 'text': 'None' is not an instance of 'str'"),
        (s.math_unknown_commands, ("$x$", [1]), TypeError,
         "argument 'size': must be real number, not list"),
    ]
    for fn, args, exc, message in cases:
        with pytest.raises(exc) as e:
            fn(*args)
        assert str(e.value) == message
    with pytest.raises(TypeError):
        s.add_math(1, 2, "$x$")
    with pytest.raises(TypeError):
        s.measure_math("$x$", 10, colour=None)
    # Nothing was appended by the failed calls.
    assert pixels(s)[:, :, 3].max() == 0
    s.add_math(x=1, y=20, text="$x$", size=10, color=(1, 2, 3, 255), font="bold")
    assert pixels(s)[:, :, 3].max() > 0


def test_measure_edge_cases():
    s = vc.Scene(100, 50)
    # Plain text: the width of the shaped text, the body face's line metrics.
    assert s.measure_math("abc", 10)[0] == pytest.approx(s.measure_text("abc", 10), abs=1e-5)
    asc, desc, _ = s.font_vmetrics(10)
    assert s.measure_math("", 10) == pytest.approx((0.0, asc, desc), abs=1e-5)
    assert s.measure_math("$$", 10) == (0.0, 0.0, 0.0)
    assert s.measure_math("$$$$", 10) == (0.0, 0.0, 0.0)
    # Mixed labels join segments without spacing.
    w_text = s.measure_math("t = ", 10)[0]
    w_math = s.measure_math("$x^2$", 10)[0]
    assert s.measure_math("t = $x^2$", 10)[0] == pytest.approx(w_text + w_math, abs=1e-4)
    # Spacing: a+b is wider than a, +, b by two medium spaces.
    parts = sum(s.measure_math(f"${c}$", 10)[0] for c in "a+b")
    assert s.measure_math("$a+b$", 10)[0] == pytest.approx(parts + 2 * 40 / 18, abs=1e-4)
    # Escaped dollars stay text; a lone dollar opens math to the end.
    assert s.measure_math(r"1\$", 10)[0] == pytest.approx(s.measure_text("1$", 10), abs=1e-5)
    assert s.measure_math("$x", 10) == s.measure_math("$x$", 10)
    # Sizes and ascent grow with content.
    w, a, d = s.measure_math(r"$\frac{1}{2}$", 10)
    assert d > 0 and a > s.measure_math("$1$", 10)[1]
    w2, a2, d2 = s.measure_math(r"$\frac{1}{2}$", 20)
    assert w2 == pytest.approx(2 * w, rel=1e-4)
    # Hostile sizes never fail.
    for size in [0.0, -10.0, float("nan"), float("inf"), 1e30]:
        s.measure_math(r"$\sqrt{x}^2_\sum \left(\frac{a}{b}\right)$", size)


def test_unknown_commands_are_listed_in_order_with_duplicates():
    s = vc.Scene(100, 50)
    assert s.math_unknown_commands(r"$\foo + \foo$", 10) == ["foo", "foo"]
    assert s.math_unknown_commands(r"\foo", 10) == []
    assert s.math_unknown_commands(r"$\sfrac{1}{2}$", 10) == ["sfrac"]
    assert s.math_unknown_commands(r"$\{\}\%$ and $\boldsymbol{x}\end{x}$", 10) == \
        ["{", "}", "%", "boldsymbol", "end"]
    assert s.math_unknown_commands("$x\\", 10) == [""]  # a trailing backslash
    assert s.math_unknown_commands(r"$\alpha\frac{a}{b}\sqrt[3]{x}\left(\right)$", 10) == []
    # Unknown commands are drawn as their letters, their arguments as groups.
    assert s.measure_math(r"$\sfrac{1}{2}$", 10)[0] == \
        pytest.approx(s.measure_math(r"$\mathrm{sfrac}12$", 10)[0], abs=1e-5)


def test_drawn_nodes_take_their_colours():
    s = vc.Scene(60, 30)
    s.add_math(5, 22, r"$\textcolor{#f00}{M}M$", 20, (0, 0, 255, 255))
    px = pixels(s)
    r, g, b, a = (px[:, :, k].astype(int) for k in range(4))
    red = (r > 200) & (b < 50) & (a > 200)
    blue = (b > 200) & (r < 50) & (a > 200)
    assert red.sum() > 50 and blue.sum() > 50
    # Red ink lies left of the blue ink.
    assert np.nonzero(red)[1].max() < np.nonzero(blue)[1].min()
    # A colour box is painted behind its body and larger than it.
    s = vc.Scene(60, 30)
    s.add_math(20, 20, r"$\colorbox{#ff0}{x}$", 20)
    px = pixels(s)
    yellow = (px[:, :, 0] > 200) & (px[:, :, 1] > 200) & (px[:, :, 2] < 50)
    black = (px[:, :, 0] < 50) & (px[:, :, 3] > 200)
    assert yellow.sum() > 200 and black.sum() > 20
    ys, xs = np.nonzero(yellow)
    by, bx = np.nonzero(black)
    assert xs.min() < bx.min() and xs.max() > bx.max() and ys.min() < by.min()
    # An unparsable colour leaves the body in the label colour.
    s = vc.Scene(60, 30)
    s.add_math(5, 22, r"$\textcolor{red}{M}$", 20, (0, 0, 255, 255))
    px = pixels(s)
    assert ((px[:, :, 0] > 200) & (px[:, :, 2] < 50)).sum() == 0


def test_rendered_label_matches_the_glyphs_drawn_one_by_one():
    size = 24.0
    # Upright letters from the body face, placed by their advances.
    math = vc.Scene(120, 40)
    math.add_math(10, 30, r"$\mathrm{Wave}$", size)
    text = vc.Scene(120, 40)
    x = 10.0
    for ch in "Wave":
        text.add_text(x, 30, ch, size)
        x = np.float32(x) + np.float32(text.measure_text(ch, size))
    assert pixels(math)[:, :, 3].sum() > 0
    assert np.abs(pixels(math).astype(int) - pixels(text).astype(int)).max() <= 1
    # A default-style letter is the body italic face under "sans" and the
    # math face's Mathematical Italic under "stix"; upright under \mathrm.
    math = vc.Scene(40, 40)
    math.add_math(10, 30, "$x$", size)
    text = vc.Scene(40, 40)
    text.add_text(10, 30, "x", size, font="italic")
    assert np.array_equal(pixels(math), pixels(text))
    vc.set_mathtext_fontset("stix")
    math = vc.Scene(40, 40)
    math.add_math(10, 30, r"$\mathrm{x}$", size)
    text = vc.Scene(40, 40)
    text.add_text(10, 30, "x", size, font="math")
    assert np.array_equal(pixels(math), pixels(text))
    italic = vc.Scene(40, 40)
    italic.add_math(10, 30, "$x$", size)
    text = vc.Scene(40, 40)
    text.add_text(10, 30, "\U0001D465", size, font="math")
    assert np.array_equal(pixels(italic), pixels(text))


def test_switching_the_fontset_between_labels():
    label = r"$\sum_{i=1}^{n} x_i$"
    s = vc.Scene(200, 40)
    sans = s.measure_math(label, 16)
    s.add_math(10, 30, label, 16)
    vc.set_mathtext_fontset("stix")
    stix = s.measure_math(label, 16)
    assert stix != sans
    s.add_math(110, 30, label, 16)
    both = pixels(s)
    # The first label kept its faces: it matches a scene drawn under sans.
    vc.set_mathtext_fontset("sans")
    ref = vc.Scene(200, 40)
    ref.add_math(10, 30, label, 16)
    left = slice(0, int(105 * 2))
    assert np.array_equal(both[:, left], pixels(ref)[:, left])
    # ... and the second one the stix faces.
    vc.set_mathtext_fontset("stix")
    ref = vc.Scene(200, 40)
    ref.add_math(110, 30, label, 16)
    right = slice(int(105 * 2), None)
    assert np.array_equal(both[:, right], pixels(ref)[:, right])


def test_fraction_rule_and_radical_are_drawn():
    s = vc.Scene(60, 60)
    s.add_math(10, 35, r"$\frac{\sqrt{x}}{2}$", 24)
    a = pixels(s)[:, :, 3]
    # The fraction rule: one row band holding ink over most of the width.
    widths = (a > 128).sum(axis=1)
    assert widths.max() >= 0.8 * widths[widths > 0].max()
    w, asc, desc = s.measure_math(r"$\frac{\sqrt{x}}{2}$", 24)
    cols = np.nonzero(a.max(axis=0))[0]
    assert (cols.max() - cols.min()) / 2 <= w + 1


def test_labels_of_every_construct_draw_ink_inside_their_box():
    labels = [
        r"$\int_0^\infty e^{-x^2}\,dx = \frac{\sqrt{\pi}}{2}$",
        r"$\nabla \times \vec{E} = -\frac{\partial \vec{B}}{\partial t}$",
        r"$\begin{pmatrix} a & b \\ c & d \end{pmatrix}$",
        r"$\binom{n}{k} \hat{x}\tilde{y}\bar{z}\dot{a}\ddot{b}\check{c}\breve{d}\acute{e}\grave{f}$",
        r"$\left\langle \psi \right| \mathbb{R}\mathcal{L}\mathfrak{g}\mathsf{A}\mathtt{1}$",
        r"$\displaystyle\sum_{n=0}^\infty \frac{1}{n!} \lim_{x \to 0} \sin x$",
        r"$f(x) = \begin{cases} 1 & x > 0 \\ 0 & \text{otherwise} \end{cases}$",
    ]
    for fontset in ["sans", "stix"]:
        vc.set_mathtext_fontset(fontset)
        for label in labels:
            s = vc.Scene(300, 80)
            x, y, size = 10.0, 45.0, 14.0
            s.add_math(x, y, label, size)
            w, asc, desc = s.measure_math(label, size)
            a = pixels(s, dpi=72)[:, :, 3]
            ys, xs = np.nonzero(a)
            assert len(xs) > 50, label
            assert xs.min() >= x - 3 and xs.max() <= x + w + 3, label
            assert ys.min() >= y - asc - 3 and ys.max() <= y + desc + 3, label


def test_building_during_a_math_export_and_the_lock_is_released():
    s = vc.Scene(100, 50)
    deep = "$" + r"\frac{x^2}{\sqrt{y}}" * 20000 + "$"
    t = threading.Thread(target=s.add_math, args=(0, 20, deep, 10))
    t.start()
    raised = None
    while t.is_alive() and raised is None:
        try:
            s.measure_math("$x$", 10)
        except RuntimeError as exc:
            raised = exc
    t.join()
    assert raised is not None and str(raised) == "Already mutably borrowed"


def test_deep_labels_on_a_thread_with_a_small_stack():
    n = 20000
    labels = [
        "{" * n + "x" + "}" * n,
        r"\frac{" * n + "x" + "}{y}" * n,
        "x" + "^{x" * n + "}" * n,
        r"\left(" * n + "x" + r"\right)" * n,
        r"\begin{bmatrix}" * n + r"x\\y" + r"\end{bmatrix}" * n,
        r"\sqrt[" * n + "x" + "]{y}" * n,
        "_" * n,
        r"\left" * n,
    ]
    results = []

    def run():
        s = vc.Scene(100, 50)
        for label in labels:
            results.append(s.measure_math("$" + label + "$", 10))
            s.math_unknown_commands("$" + label + "$", 10)
        s.add_math(0, 20, "$" + labels[0] + "$", 10)
        results.append(pixels(s, dpi=36)[:, :, 3].max())

    old = threading.stack_size(512 * 1024)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert len(results) == len(labels) + 1
    assert all(r[0] > 0 for r in results[:-2])
    assert results[-1] > 0
