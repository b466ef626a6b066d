"""Helpers shared by the gallery panels."""
import pathlib


def save_figure(scene, out_dir, stem, dpi=200.0, transparent=False):
    """Writes stem.png, and stem.svg and stem.pdf beside it when the scene
    can export them; returns the file names written.

    dpi sets the PNG's pixel density and the density of the images embedded
    in the vector files; the vector pages themselves are resolution-free.
    """
    out_dir = pathlib.Path(out_dir)
    written = []
    png = f"{stem}.png"
    (out_dir / png).write_bytes(scene.to_png(dpi=dpi, transparent=transparent))
    written.append(png)
    if hasattr(scene, "to_svg"):
        svg = f"{stem}.svg"
        (out_dir / svg).write_text(scene.to_svg(dpi=dpi), encoding="utf-8")
        written.append(svg)
    if hasattr(scene, "to_pdf"):
        pdf = f"{stem}.pdf"
        (out_dir / pdf).write_bytes(scene.to_pdf(dpi=dpi))
        written.append(pdf)
    return written
