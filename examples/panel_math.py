"""Math panel: a dozen formulas a physics reader knows, typeset with both
math font sets side by side (Fira Math with the body face on the left, STIX
Two Math on the right)."""
import _vexil_core as vc
from common import save_figure

W, H = 620, 660
INK = (25, 25, 35, 255)
GREY = (120, 120, 130, 255)
RULE = (200, 200, 205, 255)

LABELS = [
    ("Gaussian integral", r"$\displaystyle\int_{-\infty}^{\infty} e^{-x^2}\,dx = \sqrt{\pi}$"),
    ("Gauss", r"$\nabla \cdot \mathbf{E} = \frac{\rho}{\varepsilon_0},\quad \nabla \cdot \mathbf{B} = 0$"),
    ("Faraday", r"$\nabla \times \mathbf{E} = -\frac{\partial \mathbf{B}}{\partial t}$"),
    ("Ampere-Maxwell",
     r"$\nabla \times \mathbf{B} = \mu_0 \mathbf{J} + \mu_0 \varepsilon_0 \frac{\partial \mathbf{E}}{\partial t}$"),
    ("Schroedinger", r"$i\hbar \frac{\partial}{\partial t}\Psi(\mathbf{r},t) = \hat{H}\Psi(\mathbf{r},t)$"),
    ("Basel sum", r"$\displaystyle\sum_{n=1}^{\infty} \frac{1}{n^2} = \frac{\pi^2}{6}$"),
    ("Pauli matrix", r"$\sigma_y = \begin{pmatrix} 0 & -i \\ i & 0 \end{pmatrix}$"),
    ("Continued fraction", r"$\sqrt{2} = 1 + \frac{1}{2 + \frac{1}{2 + \frac{1}{2 + \cdots}}}$"),
    ("Nested radicals", r"$2\cos\frac{\pi}{16} = \sqrt{2 + \sqrt{2 + \sqrt{2}}}$,  $\sqrt[3]{x^3} = x$"),
    ("Binomial", r"$\binom{n}{k} = \frac{n!}{k!\,(n-k)!}$"),
    ("Accents", r"$\dot{x},\ \ddot{x},\ \hat{p},\ \vec{v},\ \bar{z},\ \tilde{\psi},\ \widehat{xy}$"),
    ("Piecewise", r"$|x| = \begin{cases} x & x \geq 0 \\ -x & x < 0 \end{cases}$"),
    ("Axis labels", r"$T_{\mathrm{eff}}$ (K),  $\lambda$ (nm),  $\Phi$ ($\mathrm{W\,m^{-2}}$)"),
    ("Colour", r"$\textcolor{#c0392b}{\mathbf{F}} = m\,\textcolor{#2471a3}{\mathbf{a}}$,  "
               r"$\langle \psi | \phi \rangle \in \mathbb{C}$"),
]


def build():
    s = vc.Scene(W, H)
    s.add_path([(0, 0), (W, 0), (W, H), (0, H)], fill_color=(255, 255, 255, 255), close=True)
    before = vc.get_mathtext_fontset()
    columns = [("sans", "sans: Fira Math + body face", 20.0), ("stix", "stix: STIX Two Math", 320.0)]
    try:
        for fontset, title, x in columns:
            vc.set_mathtext_fontset(fontset)
            s.add_text(x, 24, title, 12, INK, "bold")
            y = 38.0
            for name, label in LABELS:
                w, ascent, depth = s.measure_math(label, 13)
                s.add_text(x, y + 10, name, 8, GREY)
                y += 12 + ascent
                s.add_math(x + 6, y, label, 13, INK)
                y += depth + 8
        s.add_path([(305, 12), (305, H - 12)], stroke_color=RULE, stroke_width=0.8)
    finally:
        vc.set_mathtext_fontset(before)
    return s


def render(out_dir):
    return save_figure(build(), out_dir, "math", dpi=200)


if __name__ == "__main__":
    import pathlib
    import sys

    print(render(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")))
