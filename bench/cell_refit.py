"""Seconds of the out-of-bag cell refit of an outer-bag fit next to the bag loop of
the same fit, at fit pool widths 1 and 8, with a check that every width gives the
same model bytes. n rows x 14 numeric features (14 singles + 91 pairs, about 100
supports once the trees realise them: depth-4 trees on half the features each), 3 bags.

    python bench/cell_refit.py [--rows 1000000] [--features 14] [--trees 100] [--widths 1 8]

Each width runs in its own interpreter with VOSTREL_PROFILE set; the figures come
from the profile lines of the fit ("[cell_refit] solve(design+CG) ...",
"[outer-bag] bag_loop ... | cell_refit attach ...").
"""

import argparse
import hashlib
import json
import os
import platform
import re
import subprocess
import sys
import time

import numpy as np


def make_data(rows, features, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, features)).astype(np.float32)
    # Neighbouring pairs interact, so the trees realise most pairs.
    score = x.sum(axis=1) * 0.2
    for j in range(features - 1):
        score += 0.15 * x[:, j] * x[:, j + 1]
    for j in range(features - 3):
        score += 0.1 * x[:, j] * x[:, j + 3]
    y = (score + 0.5 * rng.normal(size=rows)).astype(np.float32)
    return x, y


def child(rows, features, trees, width):
    import vostrel._vostrel as V

    x, y = make_data(rows, features, 3)
    booster = V._Booster(n_trees=trees, n_bags=3, bag_subsample=0.7, cell_refit_base=1.0, seed=1, max_depth=4,
                         colsample_bytree=0.5, fit_pool_width=width)
    t0 = time.perf_counter()
    model = booster.fit(x, y)
    wall = time.perf_counter() - t0
    print(json.dumps({"wall": wall, "digest": hashlib.sha256(model.to_bytes()).hexdigest()}))


SOLVE = re.compile(r"\[cell_refit\] solve\(design\+CG\) ([0-9.]+)s \| guard\(held-out \u03bb=([0-9.]+)\) "
                   r"([0-9.]+)s \| (\d+) supports")
LOOP = re.compile(r"\[outer-bag\] bag_loop ([0-9.]+)s \(OOB-predict cpu-sum ([0-9.]+)s, overlaps fit\) \| "
                  r"soup ([0-9.]+)s \| cell_refit attach ([0-9.]+)s")
DESIGN = re.compile(r"\[mem\] cell_refit design: active ~(\d+) MB \((\d+) supports x (\d+) fit rows, u16\)")


def run(rows, features, trees, width):
    env = dict(os.environ, VOSTREL_PROFILE="")
    cmd = [sys.executable, __file__, "--child", str(rows), str(features), str(trees), str(width)]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
    res = json.loads(out.stdout.strip().splitlines()[-1])
    solve, loop, design = SOLVE.search(out.stderr), LOOP.search(out.stderr), DESIGN.search(out.stderr)
    if not (solve and loop and design):
        raise SystemExit("profile lines missing:\n" + out.stderr[-2000:])
    res.update(solve=float(solve[1]), lam=solve[2], guard=float(solve[3]), supports=int(solve[4]),
               bag_loop=float(loop[1]), oob_predict=float(loop[2]), soup=float(loop[3]),
               attach=float(loop[4]), design_mb=int(design[1]), fit_rows=int(design[3]))
    return res


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(*(int(a) for a in sys.argv[2:6]))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=14)
    ap.add_argument("--trees", type=int, default=100)
    ap.add_argument("--widths", type=int, nargs="+", default=[1, 8])
    a = ap.parse_args()
    print(f"{platform.processor() or platform.machine()}, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}; "
          f"{a.rows} rows x {a.features} features, {a.trees} depth-4 trees x 3 bags")
    digests = set()
    print("| width | supports | fit rows | design MB | solve s | guard s | attach s | bag loop s | attach/loop | "
          "lambda | fit wall s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for w in a.widths:
        r = run(a.rows, a.features, a.trees, w)
        digests.add(r["digest"])
        print(f"| {w} | {r['supports']} | {r['fit_rows']} | {r['design_mb']} | {r['solve']:.2f} | {r['guard']:.2f} | "
              f"{r['attach']:.2f} | {r['bag_loop']:.2f} | {r['attach'] / max(r['bag_loop'], 1e-9):.3f} | "
              f"{r['lam']} | {r['wall']:.2f} |")
    print("same model bytes at every width:", len(digests) == 1)
    if len(digests) != 1:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
