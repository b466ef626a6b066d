"""Module contents: registration order, the type stub, the internal error type."""
import ast
import pathlib

import _vexil_core as vc

FUNCTION_ORDER = [
    "nice_ticks", "cube_screen_bbox", "project3d", "solve_layout",
    "data_range", "positive_range", "paired_range", "offset_range",
    "histogram", "map_colors", "scenes_to_gif", "scenes_to_apng",
    "set_sans_serif", "get_sans_serif", "set_mathtext_fontset", "get_mathtext_fontset",
    "resolved_font_name", "resolved_font_variants", "body_font_bytes",
    "contour_lines", "contourf_image", "hist2d", "gaussian_kde", "hexbin",
    "colormap_table", "colormap_table_from_stops", "categorical_palette", "list_colormaps",
    "list_palettes", "colormap_rgba_lut",
    "srgb_to_oklab", "oklab_to_srgb", "srgb_to_oklch", "oklch_to_srgb", "srgb_to_lab",
    "lab_to_srgb", "srgb_to_xyz", "xyz_to_srgb", "srgb_to_linear", "linear_to_srgb",
    "srgb_to_cam16ucs", "cam16ucs_to_srgb", "cam16ucs_distance",
    "simulate_cvd", "cvd_safety_ratio", "perceptual_uniformity",
]
CLASS_ORDER = ["Scene", "Rect", "AxesLayout", "Layout"]


def public_members():
    return [(k, v) for k, v in vars(vc).items() if not k.startswith("_")]


def test_classes_first_then_functions_in_published_order():
    members = public_members()
    kinds = [isinstance(v, type) for _, v in members]
    # Every class precedes every function.
    assert kinds == sorted(kinds, reverse=True)
    classes = [k for k, v in members if isinstance(v, type)]
    functions = [k for k, v in members if not isinstance(v, type)]
    assert classes == [c for c in CLASS_ORDER if c in classes]
    assert "Scene" in classes
    assert set(functions) <= set(FUNCTION_ORDER)
    assert functions == [f for f in FUNCTION_ORDER if f in functions]


def test_stub_covers_everything_registered():
    stub = pathlib.Path(vc.__file__).with_name("_vexil_core-stubs") / "__init__.pyi"
    tree = ast.parse(stub.read_text())
    top = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            top[node.name] = node
    for name, obj in public_members():
        assert name in top, f"{name} missing from the stub"
        if isinstance(obj, type):
            methods = {n.name for n in top[name].body if isinstance(n, ast.FunctionDef)}
            for attr in vars(obj):
                if not attr.startswith("_") and callable(getattr(obj, attr)):
                    assert attr in methods, f"{name}.{attr} missing from the stub"


def test_docstrings_start_with_text_signature():
    # CPython moves a docstring's leading "name(...)\n--\n\n" into
    # __text_signature__; its presence shows the docstring started with it.
    for name, obj in public_members():
        if not isinstance(obj, type):
            assert obj.__text_signature__ is not None, name
            assert obj.__text_signature__.startswith("("), name
    for attr, meth in vars(vc.Scene).items():
        if not attr.startswith("_") and callable(meth):
            assert meth.__text_signature__.startswith("($self"), attr
