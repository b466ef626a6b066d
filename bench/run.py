"""Peer benchmarks: runs every bench/bench_*.py module's workloads.

Each module defines `run(report)`; `report(name, ours_s, peer_s, note="")`
prints medians and the ratio peer / ours. Run with `make bench`.
"""
import importlib.util
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent


def report(name, ours, peer, note=""):
    ratio = (peer / ours) if ours > 0 and peer is not None else float("nan")
    peer_txt = f"{peer * 1e3:9.1f} ms" if peer is not None else "        -"
    print(f"{name:<44} ours {ours * 1e3:9.1f} ms   peer {peer_txt}   x{ratio:6.2f}  {note}", flush=True)


def main(argv):
    only = set(argv[1:])
    mods = sorted(HERE.glob("bench_*.py"))
    for path in mods:
        if only and path.stem not in only:
            continue
        loader_info = importlib.util.spec_from_file_location(path.stem, path)
        mod = importlib.util.module_from_spec(loader_info)
        loader_info.loader.exec_module(mod)
        print(f"== {path.stem}", flush=True)
        mod.run(report)


if __name__ == "__main__":
    main(sys.argv)
