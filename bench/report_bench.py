"""Throughput of the three report functions at default-pool widths 1 and 8, with a
check that every width gives the same bytes: n rows x 20 raw features, up to 200
cells per feature, 5 quantile levels, at 1 M and 4 M rows. The 4 M / 1 M time ratio
shows how each function grows in rows (linear, the two sorts n log n).

    python bench/report_bench.py [--rows 1000000 4000000] [--features 20] [--widths 1 8] [--repeat 3]

The report functions take no n_jobs; each width runs in its own interpreter with
VOSTREL_NUM_THREADS set, so its default pool has that width.
"""

import argparse
import hashlib
import json
import os
import platform
import subprocess
import sys
import time

import numpy as np

LEVELS = [0.05, 0.25, 0.5, 0.75, 0.95]


def make_data(rows, features, seed):
    rng = np.random.default_rng(seed)
    n_cells = [int(c) for c in rng.integers(20, 201, features)]
    cells = np.empty((rows, features), np.uint32)
    for j, c in enumerate(n_cells):
        cells[:, j] = rng.integers(0, c, rows)
    exposure = rng.uniform(0.1, 1.0, rows)
    rate = np.exp(0.3 * rng.normal(size=rows))
    y = rng.poisson(0.1 * exposure * rate) / exposure
    values = rng.normal(size=(rows, features))
    weight = rng.uniform(0.5, 2.0, rows)
    return n_cells, cells, exposure, rate, y, values, weight


def child(rows, features, repeat):
    import vostrel._vostrel as V

    n_cells, cells, exposure, rate, y, values, weight = make_data(rows, features, 7)
    pred = rate * exposure
    calls = {
        "ranking": lambda: V._report_ranking(rate, y, exposure),
        "cell_sums": lambda: V._report_cell_sums(cells, n_cells, y * exposure, pred, weight, exposure, pred),
        "cell_quantiles": lambda: V._report_cell_quantiles(cells, n_cells, values, weight, LEVELS),
    }
    out = {}
    for name, call in calls.items():
        best = float("inf")
        for _ in range(repeat):
            t = time.perf_counter()
            r = call()
            best = min(best, time.perf_counter() - t)
        h = hashlib.sha256()
        if name == "ranking":
            h.update(json.dumps(r).encode())
        else:
            for f in r:
                for a in f:
                    h.update(a.tobytes())
        out[name] = {"seconds": best, "digest": h.hexdigest()}
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, nargs="+", default=[1_000_000, 4_000_000])
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--widths", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--child", type=int, default=None)
    a = ap.parse_args()
    if a.child is not None:
        child(a.child, a.features, a.repeat)
        return
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print(f"machine {platform.machine()} cores {os.cpu_count()} load {load:.1f}; "
          f"{a.features} features, up to 200 cells, {len(LEVELS)} levels; best of {a.repeat}")
    results = {}
    for rows in a.rows:
        for w in a.widths:
            env = dict(os.environ, VOSTREL_NUM_THREADS=str(w))
            proc = subprocess.run([sys.executable, __file__, "--child", str(rows), "--features", str(a.features),
                                   "--repeat", str(a.repeat)], env=env, capture_output=True, text=True, check=True)
            results[rows, w] = json.loads(proc.stdout)
    print(f"{'function':16} {'rows':>9} " + " ".join(f"{'w=' + str(w) + ' s':>9}" for w in a.widths)
          + f" {'speed-up':>9}")
    for name in ("ranking", "cell_sums", "cell_quantiles"):
        for rows in a.rows:
            digests = {results[rows, w][name]["digest"] for w in a.widths}
            if len(digests) != 1:
                raise SystemExit(f"{name} at {rows} rows differs between widths")
            secs = [results[rows, w][name]["seconds"] for w in a.widths]
            print(f"{name:16} {rows:>9} " + " ".join(f"{s:9.3f}" for s in secs) + f" {secs[0] / secs[-1]:9.2f}")
    if len(a.rows) >= 2:
        lo, hi = a.rows[0], a.rows[-1]
        print(f"time ratio {hi} / {lo} rows (ideal linear {hi / lo:.1f}):")
        for name in ("ranking", "cell_sums", "cell_quantiles"):
            ratios = [results[hi, w][name]["seconds"] / results[lo, w][name]["seconds"] for w in a.widths]
            print(f"  {name:16} " + " ".join(f"w={w}: {r:.2f}" for w, r in zip(a.widths, ratios)))
    print("every width gave the same bytes")


if __name__ == "__main__":
    main()
