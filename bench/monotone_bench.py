"""Times of _TableModel.enforce_monotone on the tables form of a fitted Poisson model
(default: 500 depth-3 trees on 1,000,000 rows x 20 features, three constrained
features), at n_jobs None, 1 and 8, and of the certified (unchanged) second call.
The tables form comes from the test hook module (build with VOSTREL_TEST_HOOKS=ON).

    python bench/monotone_bench.py [--rows 1000000] [--features 20] [--trees 500] [--repeat 3]
"""

import argparse
import json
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
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--trees", type=int, default=500)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    rng = np.random.default_rng(5)
    x = rng.normal(size=(a.rows, a.features)).astype(np.float32)
    eta = 0.4 * x[:, 0] - 0.3 * np.sin(2 * x[:, 1]) + 0.2 * x[:, 2] * x[:, 3]
    y = rng.poisson(np.exp(eta)).astype(np.float32)
    w = np.ones(a.rows, np.float32)
    print(f"python {platform.python_version()}, {os.cpu_count()} cpus, load {os.getloadavg()[0]:.1f}")
    t = time.perf_counter()
    m = native._Booster(objective="poisson", n_trees=a.trees, max_depth=3, learning_rate=0.05, seed=1).fit(x, y)
    tm = native._TableModel.from_bytes(hooks.tables_document(m, x))
    print(f"fit + tables form {time.perf_counter() - t:.1f} s")
    h = (w * tm.predict(x)).astype(np.float64)
    monotone = [1, 1, -1] + [0] * (a.features - 3)
    texts = set()
    for n_jobs in (None, 1, 8):
        (t2, text), secs = best_of(lambda: tm.enforce_monotone(x, h, monotone, y, w, n_jobs=n_jobs), a.repeat)
        texts.add(text)
        rep = json.loads(text)
        (_, text3), again = best_of(lambda: t2.enforce_monotone(x, h, monotone, y, w, n_jobs=n_jobs), a.repeat)
        assert json.loads(text3)["certified"]
        clipped = sum(len(f["clipped"]) for f in rep["features"])
        print(f"n_jobs={n_jobs}: projection {secs:.3f} s (certified {rep['certified']}, {clipped} clipped), "
              f"certified second call {again:.3f} s")
    assert len(texts) == 1


if __name__ == "__main__":
    main()
