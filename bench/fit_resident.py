"""What a process still holds after a fit: each case in a fresh interpreter fits
40,000 rows first (pools, their threads and their fixed per-thread scratch
made), takes its measures, fits the peers' Poisson case (`--rows` x 20, log
exposure, depth 6; or their softmax case) and drops the model, then takes them
again. Three measures, each the growth over the fit in MB:
- in use: the bytes glibc has handed out and not got back, over every arena
  (`mallinfo2`: uordblks + hblkhd), i.e. what the process still uses;
- resident: the resident set after `malloc_trim(0)`, with glibc's defaults;
- resident, fixed threshold: the same in a child run with MALLOC_MMAP_THRESHOLD_
  at 1 MiB, so that every large block is mapped on its own and unmapped when
  freed.
By default glibc may keep freed memory at the top of a work thread's arena, up
to twice its moving mmap threshold (at most 64 MB an arena); `malloc_trim` does
not hand that back, so the default resident figure mixes what is used with
what the allocator keeps.

With `--peak`, the peak of the fit instead: each width in a fresh interpreter
(no warm-up fit) resets its resident high-water mark once the inputs are made,
fits full precision and prints the high-water mark less the resident set
before the fit, with glibc's defaults and with MALLOC_ARENA_MAX=1 (every
thread in one arena, so that what the workers' arenas keep of freed buffers
drops out).

With `--uneven` the softmax labels are uneven instead of quintiles: class =
clip(int(2 |x0|), 0, 4), about 38/30/18/9/5 % (the class trees' levels and
children then differ in size). `--subsample F` fits with row sampling.

    python bench/fit_resident.py [--rows 4000000] [--trees 10] [--widths 1 2] [--softmax [--uneven]]
                                 [--subsample 0.5] [--peak]
"""

import argparse
import ctypes
import gc
import json
import os
import subprocess
import sys


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def measures():
    gc.collect()
    libc = ctypes.CDLL(None)
    libc.malloc_trim(0)
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    with open("/proc/self/statm") as f:
        resident = int(f.read().split()[1]) * os.sysconf("SC_PAGESIZE")
    return [info.uordblks + info.hblkhd, resident]


def status_bytes(key):
    with open("/proc/self/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name == key:
                return int(value.split()[0]) * 1024


def child(a):
    import numpy as np
    import vostrel._vostrel as native
    from fit_predict_bench import make_classes, make_data

    if a.softmax:
        x, y = make_classes(a.rows, 20, 5, 3)
        if a.uneven:
            y = np.clip((2 * np.abs(x[:, 0])).astype(np.int64), 0, 4).astype(np.float32)
        fit = lambda b, n: b.fit_multiclass(x[:n], y[:n], 5, [f"c{i}" for i in range(5)])
    else:
        x, y, e = make_data(a.rows, 20, 7)
        fit = lambda b, n: b.fit(x[:n], y[:n], exposure=e[:n])
    opts = dict(n_trees=a.trees, max_depth=6, max_interaction_order=3, n_jobs=a.width, seed=1,
                hist_precision=a.precision)
    if not a.softmax:
        opts["objective"] = "poisson"
    if a.subsample is not None:
        opts["subsample"] = a.subsample
    if a.peak:
        gc.collect()
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status_bytes("VmRSS")
        fit(native._Booster(**opts), a.rows)
        print(json.dumps(status_bytes("VmHWM") - before))
        return
    fit(native._Booster(**opts), 40_000)
    before = measures()
    m = fit(native._Booster(**opts), a.rows)
    del m
    print(json.dumps([after - b for after, b in zip(measures(), before)]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=4_000_000)
    ap.add_argument("--trees", type=int, default=10)
    ap.add_argument("--widths", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--softmax", action="store_true")
    ap.add_argument("--uneven", action="store_true")
    ap.add_argument("--subsample", type=float)
    ap.add_argument("--peak", action="store_true")
    ap.add_argument("--width", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--precision", default="full", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.width:
        child(a)
        return
    here = os.path.dirname(os.path.abspath(__file__))
    case = (["--softmax"] if a.softmax else []) + (["--uneven"] if a.uneven else []) + \
        (["--subsample", str(a.subsample)] if a.subsample is not None else [])
    print(f"{a.rows} rows, {a.trees} trees, depth 6{', softmax of 5 classes' if a.softmax else ''}"
          f"{', uneven' if a.uneven else ''}{f', subsample {a.subsample}' if a.subsample is not None else ''}")
    if a.peak:
        print("| threads | peak (MB) | peak, one arena (MB) |")
        print("|---|---|---|")
        for width in a.widths:
            cmd = [sys.executable, os.path.abspath(__file__), "--rows", str(a.rows), "--trees", str(a.trees),
                   "--width", str(width), "--peak"] + case
            got = [json.loads(subprocess.run(cmd, capture_output=True, text=True, check=True, cwd=here,
                                             env=dict(os.environ, **env)).stdout.split("\n")[-2])
                   for env in ({}, {"MALLOC_ARENA_MAX": "1"})]
            print(f"| {width} | {got[0] / 1e6:.1f} | {got[1] / 1e6:.1f} |", flush=True)
        return
    print("| precision | threads | in use (MB) | resident (MB) | resident, fixed threshold (MB) |")
    print("|---|---|---|---|---|")
    for precision in ("full", "quantized"):
        for width in a.widths:
            cmd = [sys.executable, os.path.abspath(__file__), "--rows", str(a.rows), "--trees", str(a.trees),
                   "--width", str(width), "--precision", precision] + case
            got = []
            for env in ({}, {"MALLOC_MMAP_THRESHOLD_": str(1 << 20)}):
                out = subprocess.run(cmd, capture_output=True, text=True, check=True, cwd=here,
                                     env=dict(os.environ, **env)).stdout
                got.append(json.loads(out.split("\n")[-2]))
            (used, resident), (_, fixed) = got
            print(f"| {precision} | {width} | {used / 1e6:.1f} | {resident / 1e6:.1f} | {fixed / 1e6:.1f} |",
                  flush=True)

if __name__ == "__main__":
    main()
