"""Renders the demo gallery into a folder using only _vexil_core.

Every examples/panel_*.py module defines `render(out_dir)` and writes its
own files there. Usage: python examples/gallery.py out
"""
import importlib.util
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
# Panels share helpers from examples/common.py.
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))


def main(argv):
    out = pathlib.Path(argv[1] if len(argv) > 1 else "out")
    out.mkdir(parents=True, exist_ok=True)
    for path in sorted(HERE.glob("panel_*.py")):
        loader_info = importlib.util.spec_from_file_location(path.stem, path)
        mod = importlib.util.module_from_spec(loader_info)
        loader_info.loader.exec_module(mod)
        written = mod.render(out)
        for name in written or []:
            print(f"wrote {out / name}")


if __name__ == "__main__":
    main(sys.argv)
