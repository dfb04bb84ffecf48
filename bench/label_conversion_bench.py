"""How long one label column takes to convert, by the way it is held: a plain
NumPy str array, an np.memmap, a plain ndarray subclass, a chararray, a
subclass with an iteration of its own, a list of str and an object array.
The call is a predict whose argument after `cat_x` fails (`n_jobs=-1`), so
only the conversion runs; the figure is the best of `--repeat` runs.

    python bench/label_conversion_bench.py [--rows 1000000] [--repeat 5]

With `--predict`, whole tables-only predicts instead: one label column of
`--rows` labels, all distinct, of 100,000, 10,000, 1,000 or of 5 distinct texts, held as a NumPy
str array or as a list of str, each case in a fresh interpreter. Its figures:
the best time of `--repeat` predicts on a model whose first call was made, and
the peak memory the first of them added (VmHWM after it less VmRSS before it,
the high-water mark reset to the resident set first: what the C++ side holds
is not seen by tracemalloc).

    python bench/label_conversion_bench.py --predict [--rows 1000000] [--repeat 5]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import vostrel._vostrel as vr


class Sub(np.ndarray):
    pass


class OwnIteration(np.ndarray):
    def __iter__(self):
        return np.ndarray.__iter__(self.view(np.ndarray))


def conversion(args):
    rng = np.random.default_rng(3)
    n = args.rows
    x = rng.normal(size=(n, 2)).astype(np.float32)
    y = rng.poisson(0.1, n).astype(np.float32)
    labels = rng.choice(["north", "south", "east", "west", "centre"], n)
    model = vr._Booster(objective="poisson", n_trees=20, max_depth=3, seed=1).fit(x[:5000], y[:5000],
                                                                                  cat_x=[labels[:5000]])
    with tempfile.TemporaryFile() as f:
        mapped = np.memmap(f, dtype=labels.dtype, mode="w+", shape=labels.shape)
        mapped[:] = labels
        columns = {
            "ndarray": labels,
            "memmap": mapped,
            "subclass": labels.view(Sub),
            "chararray": labels.view(np.char.chararray),
            "own_iteration": labels.view(OwnIteration),
            "list": labels.tolist(),
            "object_array": labels.astype(object),
        }
        out = {}
        for name, column in columns.items():
            best = float("inf")
            for _ in range(args.repeat):
                t0 = time.perf_counter()
                try:
                    model.predict(x, cat_x=[column], n_jobs=-1)
                except OverflowError:
                    pass
                best = min(best, time.perf_counter() - t0)
            out[name] = round(best, 4)
            print(f"{name:14s} {best:.4f} s")
    print(json.dumps({"rows": n, "seconds": out}))


# Label sets of the predict cases: "all" makes every row's label its own.
DISTINCT = {"all": None, "100000": 100_000, "10000": 10_000, "1000": 1000, "5": 5}
HOLDERS = ("array", "list")
FIT_ROWS = 20_000


def status_kb():
    """VmRSS and VmHWM of this process in kB."""
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            parts = line.split()
            if parts and parts[0] in ("VmRSS:", "VmHWM:"):
                out[parts[0][:-1]] = int(parts[1])
    return out


def reset_peak():
    """Resets the high-water mark to the resident set (Linux 4.0+)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def label_column(distinct, n, rng):
    """n labels of 8 characters: each its own, or drawn from `distinct` texts."""
    if distinct is None:
        return np.char.add("c", np.char.zfill(rng.permutation(n).astype(str), 7))
    texts = np.char.add("c", np.char.zfill(np.arange(distinct).astype(str), 7))
    return texts[rng.integers(0, distinct, n)]


def predict_child(args):
    """One case in this fresh interpreter; prints its figures as JSON."""
    import gc

    holder, distinct = args.child.split(":")
    rng = np.random.default_rng(5)
    n = args.rows
    fit_labels = label_column(1000, FIT_ROWS, rng)
    xf = rng.normal(size=(FIT_ROWS, 2)).astype(np.float32)
    yf = rng.poisson(np.exp(0.2 * xf[:, 0] + 0.3 * (np.char.endswith(fit_labels, "7")))).astype(np.float32)
    trees = vr._Booster(objective="poisson", n_trees=50, max_depth=3, max_bin=32, seed=1).fit(
        xf, yf, cat_x=[fit_labels])
    w = np.ones(FIT_ROWS, np.float32)
    tables = trees.apply_keepset(xf, yf, w, trees.table_supports(xf, cat_x=[fit_labels]), cat_x=[fit_labels])
    tables.predict(xf[:10], cat_x=[fit_labels[:10]])  # the first call builds what every later one shares
    x = rng.normal(size=(n, 2)).astype(np.float32)
    column = label_column(DISTINCT[distinct], n, rng)
    if holder == "list":
        column = column.tolist()
    gc.collect()
    reset_peak()
    before = status_kb()["VmRSS"]
    t0 = time.perf_counter()
    first = tables.predict(x, cat_x=[column])
    best = time.perf_counter() - t0
    peak = status_kb()["VmHWM"] - before
    del first
    for _ in range(args.repeat - 1):
        t0 = time.perf_counter()
        tables.predict(x, cat_x=[column])
        best = min(best, time.perf_counter() - t0)
    print(json.dumps({"seconds": best, "peak_mb": peak / 1024}))


def predicts(args):
    out = {}
    for distinct in DISTINCT:
        for holder in HOLDERS:
            case = f"{holder}:{distinct}"
            run = subprocess.run([sys.executable, os.path.abspath(__file__), "--rows", str(args.rows), "--repeat",
                                  str(args.repeat), "--child", case], check=True, capture_output=True, text=True)
            out[case] = json.loads(run.stdout.strip().splitlines()[-1])
        a, l = out[f"array:{distinct}"], out[f"list:{distinct}"]
        print(f"{distinct:>5s} distinct: array {a['seconds']:.3f} s {a['peak_mb']:6.1f} MB, "
              f"list {l['seconds']:.3f} s {l['peak_mb']:6.1f} MB, "
              f"array/list {a['seconds'] / l['seconds']:.2f}x time {a['peak_mb'] / l['peak_mb']:.2f}x memory")
    print(json.dumps({"rows": args.rows, "cases": out}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--predict", action="store_true")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        predict_child(args)
    elif args.predict:
        predicts(args)
    else:
        conversion(args)


if __name__ == "__main__":
    main()
