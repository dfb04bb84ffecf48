"""What a process still holds after a fit: each case in a fresh interpreter fits
40,000 rows first (pools, their threads and their fixed per-thread scratch
made), notes its resident set, fits the peers' Poisson case (`--rows` x 20,
log exposure, depth 6) and drops the model, then notes the resident set again;
both times after `malloc_trim(0)`, so that the C allocator's free pages do not
count. Prints the growth (MB) and its ratio to the rows, per precision and width.

    python bench/fit_resident.py [--rows 4000000] [--trees 10] [--widths 1 2] [--softmax]
"""

import argparse
import ctypes
import gc
import json
import os
import subprocess
import sys


def resident():
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGESIZE")


def child(a):
    import vostrel._vostrel as native
    from fit_predict_bench import make_classes, make_data

    if a.softmax:
        x, y = make_classes(a.rows, 20, 5, 3)
        fit = lambda b, n: b.fit_multiclass(x[:n], y[:n], 5, [f"c{i}" for i in range(5)])
    else:
        x, y, e = make_data(a.rows, 20, 7)
        fit = lambda b, n: b.fit(x[:n], y[:n], exposure=e[:n])
    opts = dict(n_trees=a.trees, max_depth=6, max_interaction_order=3, n_jobs=a.width, seed=1,
                hist_precision=a.precision)
    if not a.softmax:
        opts["objective"] = "poisson"
    fit(native._Booster(**opts), 40_000)
    before = resident()
    m = fit(native._Booster(**opts), a.rows)
    del m
    print(json.dumps(resident() - before))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=4_000_000)
    ap.add_argument("--trees", type=int, default=10)
    ap.add_argument("--widths", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--softmax", action="store_true")
    ap.add_argument("--width", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--precision", default="full", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.width:
        child(a)
        return
    here = os.path.dirname(os.path.abspath(__file__))
    print(f"{a.rows} rows, {a.trees} trees, depth 6{', softmax of 5 classes' if a.softmax else ''}")
    print("| precision | threads | held after the fit (MB) | bytes a row |")
    print("|---|---|---|---|")
    for precision in ("full", "quantized"):
        for width in a.widths:
            cmd = [sys.executable, os.path.abspath(__file__), "--rows", str(a.rows), "--trees", str(a.trees),
                   "--width", str(width), "--precision", precision] + (["--softmax"] if a.softmax else [])
            out = subprocess.run(cmd, capture_output=True, text=True, check=True, cwd=here).stdout
            grown = json.loads(out.split("\n")[-2])
            print(f"| {precision} | {width} | {grown / 1e6:.1f} | {grown / a.rows:.2f} |", flush=True)


if __name__ == "__main__":
    main()
