"""Decomposition from Python: a depth-3 model over 20 raw features (fitted once on
synthetic rows of the bench shape) decomposed at pool widths 1 and 8, each width in
a fresh interpreter with VOSTREL_NUM_THREADS set (the decomposition runs on the
default pool). Per width: `table_supports` (the ungated build), `explain` (every
gate), and the per-phase figures of one gated run under VOSTREL_PROFILE. Checks
that the banks' f0 and Sobol shares agree between widths.

    python bench/explain_bench.py [--rows 1000000] [--trees 1000] [--widths 1 8]
"""

import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile
import time

import numpy as np

import vostrel._vostrel as native

CHILD = r"""
import json, os, sys, time
import numpy as np
import vostrel._vostrel as native
m = native._Model.from_bytes(open(sys.argv[1], "rb").read())
x = np.load(sys.argv[2])
def best(f):
    t = []
    for _ in range(3):
        t0 = time.perf_counter(); f(); t.append(time.perf_counter() - t0)
    return min(t)
ungated = best(lambda: m.table_supports(x))
gated = best(lambda: m.explain(x))
os.environ["VOSTREL_PROFILE"] = ""
b = m.explain(x)
print(json.dumps({"ungated": ungated, "gated": gated, "f0": b.f0, "n_tables": b.n_tables,
                  "sobol": b.sobol()}))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--trees", type=int, default=1000)
    ap.add_argument("--widths", type=int, nargs="+", default=[1, 8])
    a = ap.parse_args()
    rng = np.random.default_rng(1)
    x = rng.normal(size=(a.rows, a.features)).astype(np.float32)
    y = (x[:, 0] * x[:, 1] * x[:, 2] + 0.5 * x[:, 3] - 0.3 * x[:, 4] * x[:, 5] + 0.5 * rng.normal(size=a.rows))
    t0 = time.perf_counter()
    m = native._Booster(n_trees=a.trees, max_depth=3, max_interaction_order=3, seed=1).fit(x, y.astype(np.float32))
    print(f"machine {platform.machine()} cores {os.cpu_count()} load {os.getloadavg()[0]:.1f}; "
          f"{a.rows} rows x {a.features} features; {m.n_trees} depth-3 trees fitted in {time.perf_counter() - t0:.1f} s")
    results = {}
    with tempfile.TemporaryDirectory() as d:
        model_path = os.path.join(d, "model.bin")
        x_path = os.path.join(d, "x.npy")
        with open(model_path, "wb") as f:
            f.write(m.to_bytes())
        np.save(x_path, x)
        for w in a.widths:
            env = dict(os.environ, VOSTREL_NUM_THREADS=str(w))
            env.pop("VOSTREL_PROFILE", None)
            proc = subprocess.run([sys.executable, "-c", CHILD, model_path, x_path], env=env, capture_output=True,
                                  text=True, check=True)
            r = json.loads(proc.stdout.strip().splitlines()[-1])
            results[w] = r
            print(f"width {w}: table_supports (ungated) {r['ungated']:.3f} s, explain (gated) {r['gated']:.3f} s, "
                  f"{r['n_tables']} effects")
            for line in proc.stderr.splitlines():
                if line.startswith("[explain] "):
                    print("   ", line)
    first = results[a.widths[0]]
    for w, r in results.items():
        if r["f0"] != first["f0"] or r["sobol"] != first["sobol"]:
            print(f"width {w} differs from width {a.widths[0]}")
            sys.exit(1)
    print("f0 and Sobol shares identical at every width")


if __name__ == "__main__":
    main()
