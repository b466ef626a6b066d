"""Colour functions as the Python layer sees them: values, conversion errors,
exceptions and signatures."""

import inspect
import math
import threading

import numpy as np
import pytest

import _vexil_core as v


SIGNATURES = {
    "map_colors": "(values, lut, vmin, vmax, norm)",
    "colormap_table": "(name)",
    "colormap_table_from_stops": "(stops, space)",
    "categorical_palette": "(name)",
    "list_colormaps": "(category=None)",
    "list_palettes": "()",
    "colormap_rgba_lut": "(table, alpha)",
    "srgb_to_oklab": "(rgb)", "oklab_to_srgb": "(lab)",
    "srgb_to_oklch": "(rgb)", "oklch_to_srgb": "(lch)",
    "srgb_to_lab": "(rgb)", "lab_to_srgb": "(lab)",
    "srgb_to_xyz": "(rgb)", "xyz_to_srgb": "(xyz)",
    "srgb_to_linear": "(rgb)", "linear_to_srgb": "(rgb)",
    "srgb_to_cam16ucs": "(rgb)", "cam16ucs_to_srgb": "(ucs)",
    "cam16ucs_distance": "(a, b)",
    "simulate_cvd": "(rgb, kind)",
    "cvd_safety_ratio": "(table, kind)",
    "perceptual_uniformity": "(table)",
}


def test_signatures():
    for name, sig in SIGNATURES.items():
        assert str(inspect.signature(getattr(v, name))) == sig, name


@pytest.mark.parametrize("call, expected", [
    (lambda: v.srgb_to_linear((10, 10, 10)), ((10 / 255) * (1 / 12.92),) * 3),
    (lambda: v.srgb_to_linear((255, 255, 255)), (1.0, 1.0, 1.0)),
    (lambda: v.linear_to_srgb((-0.5, 0.5, 2.0)), (0, 188, 255)),
    (lambda: v.srgb_to_lab((0, 0, 0)), (0.0, 0.0, 0.0)),
    (lambda: v.cam16ucs_to_srgb((0, 25, 90)), (0, 0, 0)),
    (lambda: v.xyz_to_srgb(v.srgb_to_xyz((12, 200, 99))), (12, 200, 99)),
    (lambda: v.lab_to_srgb(v.srgb_to_lab((12, 200, 99))), (12, 200, 99)),
    (lambda: v.oklab_to_srgb(v.srgb_to_oklab((12, 200, 99))), (12, 200, 99)),
    (lambda: v.oklch_to_srgb(v.srgb_to_oklch((12, 200, 99))), (12, 200, 99)),
    (lambda: v.cam16ucs_to_srgb(v.srgb_to_cam16ucs((12, 200, 99))), (12, 200, 99)),
])
def test_conversion_values(call, expected):
    got = call()
    assert type(got) is tuple and got == expected
    assert all(type(x) is type(e) for x, e in zip(got, expected))


def test_conversion_properties():
    L, a, b = v.srgb_to_lab((255, 255, 255))
    assert L == 100.0 and abs(a) < 1e-3 and abs(b) < 1e-3
    assert v.srgb_to_oklch((128, 128, 128))[1] < 1e-6
    assert v.cam16ucs_distance((0, 0, 0), (255, 255, 255)) == pytest.approx(100, abs=0.5)
    assert v.cam16ucs_distance((9, 99, 199), (9, 99, 199)) == 0.0
    # Numbers that are not floats convert; an out-of-gamut Oklab colour clips.
    assert v.oklab_to_srgb((1, 0, 0)) == (255, 255, 255)
    assert v.oklab_to_srgb((0.7, 0.4, 0.0))[:2] == (255, 0)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: v.srgb_to_lab((1, 2)), ValueError, "expected tuple of length 3, but got tuple of length 2"),
    (lambda: v.srgb_to_lab([1, 2, 3]), TypeError, "argument 'rgb': 'list' object is not an instance of 'tuple'"),
    (lambda: v.srgb_to_lab((1, 2, 256)), OverflowError, "out of range integral type conversion attempted"),
    (lambda: v.srgb_to_lab((1, 2, -1)), OverflowError, "out of range integral type conversion attempted"),
    (lambda: v.lab_to_srgb((1, "x", 3)), TypeError, "argument 'lab': "),
    (lambda: v.xyz_to_srgb(None), TypeError, "argument 'xyz': 'None' is not an instance of 'tuple'"),
    (lambda: v.oklch_to_srgb(()), ValueError, "expected tuple of length 3, but got tuple of length 0"),
    (lambda: v.cam16ucs_to_srgb(5), TypeError, "argument 'ucs': "),
    (lambda: v.cam16ucs_distance((0, 0, 0), (0, 0)), ValueError, "expected tuple of length 3"),
    (lambda: v.cam16ucs_distance((0, 0, 0), "abc"), TypeError, "argument 'b': "),
    (lambda: v.srgb_to_oklab(), TypeError, "srgb_to_oklab()"),
    (lambda: v.colormap_table_from_stops([(0.5, (1, 2))], "lab"), ValueError, "expected tuple of length 3"),
    (lambda: v.colormap_table_from_stops([(0.5,)], "lab"), ValueError, "expected tuple of length 2, but got tuple of length 1"),
    (lambda: v.colormap_table_from_stops([[0.5, (1, 2, 3)]], "lab"), TypeError, "argument 'stops': 'list' object is not an instance of 'tuple'"),
    (lambda: v.colormap_table_from_stops("abc", "lab"), TypeError, "argument 'stops': Can't extract `str` to `Vec`"),
    (lambda: v.colormap_rgba_lut([(0, 0, 0)] * 255, 1.0), ValueError, "colormap_rgba_lut needs exactly 256 entries"),
    (lambda: v.simulate_cvd((255, 0, 0), "Protanopia"), ValueError, 'unknown CVD kind "Protanopia"'),
    (lambda: v.cvd_safety_ratio([], 'a"b\\c\n'), ValueError, 'unknown CVD kind "a\\"b\\\\c\\n"'),
    (lambda: v.map_colors([1.0], b"\0" * 1020, 0.0, 1.0, "linear"), ValueError, "map_colors needs a lut of 1024 bytes (256 RGBA entries), got 1020 bytes"),
    (lambda: v.map_colors("abc", b"\0" * 1024, 0.0, 1.0, "linear"), TypeError, "argument 'values': "),
])
def test_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value).startswith(message)


def test_no_stops_is_a_value_error():
    # User input never surfaces as the module's internal failure.
    for stops in ([], ()):
        with pytest.raises(ValueError) as info:
            v.colormap_table_from_stops(stops, "oklab")
        assert str(info.value) == "table_from_stops needs at least one stop"


def test_registry():
    names = v.list_colormaps()
    assert len(names) == 127 and names[:3] == ["Blues", "BrBG", "BuGn"]
    assert names == sorted(names, key=str.encode)
    by_category = {c: v.list_colormaps(c) for c in
                   ["perceptually_uniform", "sequential", "diverging", "cyclic", "miscellaneous"]}
    assert sorted(n for ns in by_category.values() for n in ns) == sorted(names)
    assert by_category["cyclic"] == ["cet_colorwheel", "cet_isolum", "cmo_phase", "hsv",
                                     "twilight", "twilight_shifted"]
    assert v.list_colormaps("Sequential") == [] and v.list_colormaps(None) == names

    tables = {n: v.colormap_table(n) for n in names}
    assert all(len(t) == 256 and all(type(c) is tuple and len(c) == 3 for c in t)
               for t in tables.values())
    assert tables["viridis"][0] == (68, 1, 84) and tables["viridis"][-1] == (253, 231, 37)
    assert tables["Greys"][0] == (255, 255, 255) and tables["Greys"][-1] == (0, 0, 0)
    assert tables["gray"][0] == (0, 0, 0) and tables["gray"][-1] == (255, 255, 255)
    assert tables["Greys"] == tables["Grays"] == tables["grays"]
    assert v.colormap_table("viridis_r") == tables["viridis"][::-1]
    assert v.colormap_table("Viridis") is None and v.colormap_table("nosuch_r") is None
    # A copy each time: changing one result does not change the registry.
    tables["viridis"][0] = (0, 0, 0)
    assert v.colormap_table("viridis")[0] == (68, 1, 84)

    palettes = v.list_palettes()
    sizes = [len(v.categorical_palette(p)) for p in palettes]
    assert list(zip(palettes, sizes)) == [
        ("Accent", 8), ("Dark2", 8), ("Paired", 12), ("Pastel1", 9), ("Pastel2", 8), ("Set1", 9),
        ("Set2", 8), ("Set3", 12), ("cet_glasbey", 256), ("cet_glasbey_cool", 256),
        ("cet_glasbey_dark", 256), ("cet_glasbey_hv", 256), ("cet_glasbey_light", 256),
        ("cet_glasbey_warm", 256), ("okabe_ito", 8), ("sns_bright", 10), ("sns_colorblind", 10),
        ("sns_dark", 10), ("sns_deep", 10), ("sns_muted", 10), ("sns_pastel", 10), ("tab10", 10),
        ("tab20", 20), ("tab20b", 20), ("tab20c", 20)]
    assert v.categorical_palette("okabe_ito")[0] == (0, 0, 0)
    assert v.categorical_palette("tab10")[0] == (31, 119, 180)
    assert v.categorical_palette("tab10_r") is None


def test_stops():
    bw = [(0.0, (0, 0, 0)), (1.0, (255, 255, 255))]
    assert v.colormap_table_from_stops(bw, "srgb") == [(i, i, i) for i in range(256)]
    lin = v.colormap_table_from_stops(bw, "linear")
    assert lin[127] == (187, 187, 187) and lin[128] == (188, 188, 188)
    ok = v.colormap_table_from_stops(bw, "oklab")
    assert 0 < ok[127][0] < 127  # Oklab's mid lightness is darker than the byte midpoint
    assert v.colormap_table_from_stops(bw, "anything") == ok
    # Unsorted input, numpy scalars as positions, and a hard edge.
    edge = v.colormap_table_from_stops(
        [(np.float64(1.0), (0, 0, 255)), (0.5, (255, 0, 0)), (0.5, (0, 0, 255)), (0, (255, 0, 0))],
        "srgb")
    assert edge[127] == (255, 0, 0) and edge[128] == (0, 0, 255)


def test_lut_and_map_colors():
    table = v.colormap_table("viridis")
    lut = v.colormap_rgba_lut(table, 0.5)
    assert type(lut) is bytes and len(lut) == 1024
    assert set(lut[3::4]) == {128}
    assert lut[:3] == bytes(table[0])
    assert set(v.colormap_rgba_lut(table, 2.0)[3::4]) == {255}
    assert set(v.colormap_rgba_lut(table, float("nan"))[3::4]) == {0}

    entry = lambda k: tuple(lut[4 * k:4 * k + 4])
    values = np.array([10.0, 0.0, -5.0, 1000.0, np.nan])
    got = v.map_colors(values, lut, 1.0, 100.0, "log")
    assert got == [entry(128), (0, 0, 0, 0), (0, 0, 0, 0), entry(255), (0, 0, 0, 0)]
    # Lists, bytearrays and int sequences convert too; any unknown norm is linear.
    assert v.map_colors([0, 0.5, 1], bytearray(lut), 0.0, 1.0, "bogus") == \
        [entry(0), entry(128), entry(255)]
    assert v.map_colors([5.0, 5.5], list(lut), 5.0, 5.0, "linear") == [entry(0), entry(128)]
    assert v.map_colors([], lut, 0.0, 1.0, "linear") == []


def test_map_colors_from_threads():
    lut = v.colormap_rgba_lut(v.colormap_table("magma"), 1.0)
    values = np.linspace(-1.0, 2.0, 200_000)
    expected = v.map_colors(values, lut, 0.0, 1.0, "linear")
    results = [None] * 4

    def work(i):
        results[i] = v.map_colors(values, lut, 0.0, 1.0, "linear")

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == expected for r in results)


def test_cvd_and_metrics():
    for kind in ("protanopia", "deuteranopia", "tritanopia"):
        assert v.simulate_cvd((0, 0, 0), kind) == (0, 0, 0)
        assert min(v.simulate_cvd((255, 255, 255), kind)) >= 250
    assert math.isnan(v.cvd_safety_ratio([], "protanopia"))
    assert math.isnan(v.cvd_safety_ratio([(1, 2, 3)], "protanopia"))
    assert v.cvd_safety_ratio([(1, 2, 3), (90, 0, 0), (1, 2, 3)], "protanopia") == 1.0
    r = v.cvd_safety_ratio(v.colormap_table("viridis"), "deuteranopia")
    assert 0.0 <= r <= 1.0
    assert v.perceptual_uniformity([(5, 5, 5)] * 10) == 0.0
    assert v.perceptual_uniformity([(0, 0, 0), (255, 255, 255)]) == 0.0
    assert v.perceptual_uniformity(v.colormap_table("viridis")) < \
        v.perceptual_uniformity(v.colormap_table("jet"))
