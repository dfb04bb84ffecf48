"""Where a fit's rounds go, pass by pass: the peers' Poisson fit (1M x 20
float32, log exposure, lr 0.05) or their softmax fit, under VOSTREL_PROFILE,
at each width asked, each in a fresh interpreter so the profile holds one fit.
Prints the wall time, the prediction digest (so that a change of bits shows)
and the fit's phase table.

    python bench/fit_passes.py [--rows 1000000] [--trees 200] [--depth 3] [--widths 1 8] [--softmax] [--repeats 1]
                               [--precision full|quantized]
"""

import argparse
import hashlib
import os
import subprocess
import sys
import time

import numpy as np

from fit_predict_bench import make_classes, make_data


def child(args):
    import vostrel._vostrel as native

    if args.softmax:
        x, y = make_classes(args.rows, 20, 5, 3)
        b = native._Booster(n_trees=args.trees, learning_rate=0.1, max_depth=args.depth, max_interaction_order=3,
                            n_jobs=args.width, seed=1, hist_precision=args.precision)
        t = time.perf_counter()
        m = b.fit_multiclass(x, y, 5, [f"c{i}" for i in range(5)])
        wall = time.perf_counter() - t
        pred = m.predict_proba(x[:100000])
    else:
        x, y, e = make_data(args.rows, 20, 7)
        b = native._Booster(objective="poisson", n_trees=args.trees, learning_rate=0.05, max_depth=args.depth,
                            max_interaction_order=min(3, args.depth), n_jobs=args.width, seed=1,
                            hist_precision=args.precision)
        t = time.perf_counter()
        m = b.fit(x, y, exposure=e)
        wall = time.perf_counter() - t
        pred = m.predict_raw(x[:100000])
    digest = hashlib.sha256(np.ascontiguousarray(pred).tobytes()).hexdigest()[:16]
    print(f"width {args.width}: wall {wall:.3f} s  digest {digest}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--trees", type=int, default=200)
    ap.add_argument("--depth", type=int, default=3)
    ap.add_argument("--widths", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--softmax", action="store_true")
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--precision", choices=["full", "quantized"], default="full", help="hist_precision of the fit")
    ap.add_argument("--width", type=int, default=0, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.width:
        child(args)
        return
    env = dict(os.environ, VOSTREL_PROFILE="1")
    for _ in range(args.repeats):
        for w in args.widths:
            cmd = [sys.executable, os.path.abspath(__file__), "--rows", str(args.rows), "--trees", str(args.trees),
                   "--depth", str(args.depth), "--width", str(w), "--precision", args.precision] + (
                       ["--softmax"] if args.softmax else [])
            subprocess.run(cmd, env=env, check=True)


if __name__ == "__main__":
    main()
