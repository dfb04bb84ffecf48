"""Times of _TableModel.apply_graduation and apply_high_order_graduation on the
tables form of a fitted Poisson model (default: 1000 depth-3 trees, 10 features),
at 250,000 / 500,000 / 1,000,000 rows and n_jobs None, 1 and 8. One dense update
(table 0 at its current values) is applied, so each call binds the design once,
predicts both models and measures both deviances. The tables form comes from
the test hook module (build with VOSTREL_TEST_HOOKS=ON).

    python bench/graduation_bench.py [--rows 1000000] [--features 10] [--trees 1000] [--repeat 3]
"""

import argparse
import os
import platform
import time

import numpy as np

import vostrel._vostrel as native
import vostrel._vostrel_testing as hooks
from bench_timing import best_of


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=10)
    ap.add_argument("--trees", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    rng = np.random.default_rng(34)
    # Coarse values keep the merged grids small, so every pair table of the tables form stays dense.
    x = (np.round(rng.normal(size=(a.rows, a.features)) * 4) / 4).astype(np.float32)
    eta = 0.4 * x[:, 0] - 0.3 * np.sin(2 * x[:, 1]) + 0.2 * x[:, 2] * x[:, 3]
    y = rng.poisson(np.exp(eta)).astype(np.float32)
    w = np.ones(a.rows, np.float32)
    print(f"python {platform.python_version()}, {os.cpu_count()} cpus, load {os.getloadavg()[0]:.1f}")
    t = time.perf_counter()
    m = native._Booster(objective="poisson", n_trees=a.trees, max_depth=3, learning_rate=0.05, seed=1).fit(x, y)
    tm = native._TableModel.from_bytes(hooks.tables_document(m, x))
    print(f"fit + tables form {time.perf_counter() - t:.1f} s")
    p = tm.graduation_tables()[0]
    update = [(p[0], p[3])]
    for rows in (a.rows // 4, a.rows // 2, a.rows):
        xs, ys, ws = np.ascontiguousarray(x[:rows]), y[:rows], w[:rows]
        for n_jobs in (None, 1, 8):
            (_, adopted), dense = best_of(lambda: tm.apply_graduation(xs, ys, ws, update, n_jobs=n_jobs), a.repeat)
            (_, _, text), high = best_of(
                lambda: tm.apply_high_order_graduation(xs, ys, ws, update, 0.5, n_jobs=n_jobs), a.repeat)
            print(f"rows={rows} n_jobs={n_jobs}: apply_graduation {dense:.3f} s (adopted {adopted}), "
                  f"apply_high_order_graduation {high:.3f} s ({text[:40]})")


if __name__ == "__main__":
    main()
