#!/usr/bin/env python3
"""Generate src/color/registry_data.cpp, the built-in colormap and palette tables.

Each registered name denotes the published colormap or palette of that name:
matplotlib (3.10 or newer) for its own maps and qualitative palettes, cmocean
for the cmo_* maps, colorcet for the cet_* maps and the glasbey palettes,
seaborn for the sns_* palettes, and Okabe and Ito's eight colours. Continuous
maps are sampled at 256 evenly spaced points. Units become bytes by
round(clamp(v, 0, 1) * 255) with halves away from zero.

These packages are needed only to run this script, never to build:

    python3 -m venv /tmp/cmapvenv
    /tmp/cmapvenv/bin/pip install 'matplotlib>=3.10' cmocean colorcet seaborn
    /tmp/cmapvenv/bin/python tools/gen_colormaps.py
"""

import math
import pathlib
import sys

import colorcet
import cmocean
import matplotlib
import numpy as np
import seaborn

OUT = pathlib.Path(__file__).resolve().parent.parent / "src" / "color" / "registry_data.cpp"

CATEGORIES = {
    "perceptually_uniform": ["cividis", "inferno", "magma", "plasma", "viridis"],
    "sequential": [
        "Blues", "BuGn", "BuPu", "GnBu", "Grays", "Greens", "Greys", "OrRd", "Oranges", "PuBu",
        "PuBuGn", "PuRd", "Purples", "RdPu", "Reds", "Wistia", "YlGn", "YlGnBu", "YlOrBr",
        "YlOrRd", "afmhot", "autumn", "binary", "bone", "cet_bgy", "cet_bgyw", "cet_blues",
        "cet_bmw", "cet_bmy", "cet_dimgray", "cet_fire", "cet_gouldian", "cet_gray", "cet_kb",
        "cet_kbc", "cet_kbgyw", "cet_kg", "cet_kgy", "cet_kr", "cmo_algae", "cmo_amp",
        "cmo_deep", "cmo_dense", "cmo_gray", "cmo_haline", "cmo_ice", "cmo_matter", "cmo_oxy",
        "cmo_rain", "cmo_solar", "cmo_speed", "cmo_tempo", "cmo_thermal", "cmo_turbid", "cool",
        "copper", "gist_gray", "gist_grey", "gist_heat", "gist_yarg", "gist_yerg", "gray",
        "grays", "grey", "hot", "pink", "spring", "summer", "winter",
    ],
    "diverging": [
        "BrBG", "PRGn", "PiYG", "PuOr", "RdBu", "RdGy", "RdYlBu", "RdYlGn", "Spectral", "berlin",
        "bwr", "cet_bjy", "cet_bkr", "cet_bky", "cet_bwy", "cet_coolwarm", "cet_cwr", "cet_gwv",
        "cmo_balance", "cmo_curl", "cmo_delta", "cmo_diff", "cmo_tarn", "coolwarm", "managua",
        "seismic", "vanimo",
    ],
    "cyclic": ["cet_colorwheel", "cet_isolum", "cmo_phase", "hsv", "twilight", "twilight_shifted"],
    "miscellaneous": [
        "CMRmap", "brg", "cet_rainbow", "cet_rainbow4", "cmo_topo", "cubehelix", "flag",
        "gist_earth", "gist_ncar", "gist_rainbow", "gist_stern", "gnuplot", "gnuplot2", "jet",
        "nipy_spectral", "ocean", "prism", "rainbow", "terrain", "turbo",
    ],
}

# Names that share the table of another name (same published colours).
ALIASES = {
    "Grays": "Greys", "grays": "Greys",
    "gist_grey": "gist_gray", "gist_yerg": "gist_yarg", "grey": "gray",
}

# Category tags as spelled in the C++ enum.
CATEGORY_ENUM = {
    "perceptually_uniform": "PerceptuallyUniform", "sequential": "Sequential",
    "diverging": "Diverging", "cyclic": "Cyclic", "miscellaneous": "Miscellaneous",
}

PALETTES = [
    ("Accent", 8), ("Dark2", 8), ("Paired", 12), ("Pastel1", 9), ("Pastel2", 8), ("Set1", 9),
    ("Set2", 8), ("Set3", 12), ("cet_glasbey", 256), ("cet_glasbey_cool", 256),
    ("cet_glasbey_dark", 256), ("cet_glasbey_hv", 256), ("cet_glasbey_light", 256),
    ("cet_glasbey_warm", 256), ("okabe_ito", 8), ("sns_bright", 10), ("sns_colorblind", 10),
    ("sns_dark", 10), ("sns_deep", 10), ("sns_muted", 10), ("sns_pastel", 10), ("tab10", 10),
    ("tab20", 20), ("tab20b", 20), ("tab20c", 20),
]

# Okabe and Ito, "Color Universal Design" (2002): black, orange, sky blue,
# bluish green, yellow, blue, vermillion, reddish purple.
OKABE_ITO = [
    (0, 0, 0), (230, 159, 0), (86, 180, 233), (0, 158, 115),
    (240, 228, 66), (0, 114, 178), (213, 94, 0), (204, 121, 167),
]


def unit_to_byte(v):
    v = float(v)
    if not v > 0.0:
        return 0
    if v >= 1.0:
        return 255
    x = v * 255.0
    return int(math.floor(x + 0.5))  # x >= 0: half away from zero


def hex_to_rgb(h):
    h = h.lstrip("#")
    return tuple(int(h[i:i + 2], 16) for i in (0, 2, 4))


def continuous(name):
    """The published colormap object behind a registered name."""
    if name.startswith("cet_"):
        return colorcet.cm[name[4:]]
    if name.startswith("cmo_"):
        return getattr(cmocean.cm, name[4:])
    return matplotlib.colormaps[name]


def sample(cmap):
    rgba = np.asarray(cmap(np.linspace(0.0, 1.0, 256)), dtype=np.float64)
    return [tuple(unit_to_byte(c) for c in row[:3]) for row in rgba]


def palette(name):
    if name == "okabe_ito":
        return list(OKABE_ITO)
    if name.startswith("cet_"):
        return [hex_to_rgb(h) for h in colorcet.palette[name[4:]]]
    if name.startswith("sns_"):
        return [tuple(unit_to_byte(c) for c in rgb) for rgb in seaborn.color_palette(name[4:])]
    return [tuple(unit_to_byte(c) for c in rgb) for rgb in matplotlib.colormaps[name].colors]


def byte_rows(triples, per_line=8):
    flat = [str(c) for t in triples for c in t]
    n = per_line * 3
    return ",\n".join("    " + ", ".join(flat[i:i + n]) for i in range(0, len(flat), n))


def main():
    major, minor = (int(p) for p in matplotlib.__version__.split(".")[:2])
    if (major, minor) < (3, 10):
        sys.exit(f"matplotlib >= 3.10 needed, found {matplotlib.__version__}")

    category_of = {n: c for c, names in CATEGORIES.items() for n in names}
    names = sorted(category_of, key=lambda s: s.encode())
    assert len(names) == 127, len(names)

    tables = []  # distinct tables in order of first use
    table_of = {}
    for name in names:
        canonical = ALIASES.get(name, name)
        if canonical not in table_of:
            table_of[canonical] = len(tables)
            tables.append(sample(continuous(canonical)))
        table_of[name] = table_of[canonical]
    assert len(tables) == 122, len(tables)

    pals = []
    for pname, size in PALETTES:
        colors = palette(pname)
        assert len(colors) == size, (pname, len(colors))
        pals.append((pname, colors))

    # The reference points every consumer relies on.
    viridis = tables[table_of["viridis"]]
    assert viridis[0] == (68, 1, 84) and viridis[255] == (253, 231, 37)
    assert tables[table_of["Greys"]][0] == (255, 255, 255)
    assert tables[table_of["gray"]][0] == (0, 0, 0)
    assert dict(pals)["okabe_ito"][0] == (0, 0, 0)
    assert dict(pals)["tab10"][0] == (31, 119, 180)

    versions = (f"matplotlib {matplotlib.__version__}, cmocean {cmocean.__version__}, "
                f"colorcet {colorcet.__version__}, seaborn {seaborn.__version__}")
    out = []
    out.append("// Generated by tools/gen_colormaps.py; do not edit by hand.")
    out.append(f"// Sources: {versions}.")
    out.append("// Colormaps sampled at 256 evenly spaced points; units to bytes by")
    out.append("// round(clamp(v, 0, 1) * 255), halves away from zero.")
    out.append('#include "color/registry_data.h"')
    out.append("")
    out.append("namespace vexil::color::data {")
    out.append("")
    out.append(f"const std::uint8_t COLORMAP_TABLES[{len(tables)} * 768] = {{")
    blocks = []
    for i, t in enumerate(tables):
        owner = next(n for n in names if table_of[n] == i)
        blocks.append(f"    // {i}: {owner}\n" + byte_rows(t))
    out.append(",\n".join(blocks))
    out.append("};")
    out.append("")
    out.append(f"const ColormapName COLORMAP_NAMES[{len(names)}] = {{")
    for n in names:
        out.append(f'    {{"{n}", Category::{CATEGORY_ENUM[category_of[n]]}, {table_of[n]}}},')
    out.append("};")
    out.append("")
    total = sum(len(c) for _, c in pals)
    out.append(f"const std::uint8_t PALETTE_COLORS[{total} * 3] = {{")
    blocks = []
    for pname, colors in pals:
        blocks.append(f"    // {pname}\n" + byte_rows(colors))
    out.append(",\n".join(blocks))
    out.append("};")
    out.append("")
    out.append(f"const PaletteName PALETTES[{len(pals)}] = {{")
    offset = 0
    for pname, colors in pals:
        out.append(f'    {{"{pname}", {offset}, {len(colors)}}},')
        offset += len(colors)
    out.append("};")
    out.append("")
    out.append("}  // namespace vexil::color::data")
    OUT.write_text("\n".join(out) + "\n")
    print(f"wrote {OUT} ({len(names)} names, {len(tables)} tables, {len(pals)} palettes)")


if __name__ == "__main__":
    main()
