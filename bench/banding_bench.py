"""Times of _TableModel.band on the tables form of a fitted Poisson model (default:
depth-3 trees on 200,000 rows x 8 features, pairs and triples), at the default
options with VOSTREL_PROFILE=1, so the phase lines go to stderr. The tables form
comes from the test hook module (build with VOSTREL_TEST_HOOKS=ON).

    python bench/banding_bench.py [--rows 200000] [--features 8] [--trees 200] [--repeat 2]
"""

import argparse
import json
import os
import platform
import time

import numpy as np

import vostrel._vostrel as native
import vostrel._vostrel_testing as hooks


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--features", type=int, default=8)
    ap.add_argument("--trees", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=2)
    a = ap.parse_args()
    rng = np.random.default_rng(5)
    x = rng.normal(size=(a.rows, a.features)).astype(np.float32)
    eta = 0.4 * x[:, 0] - 0.3 * np.sin(2 * x[:, 1]) + 0.2 * x[:, 2] * x[:, 3] + 0.15 * x[:, 0] * x[:, 4] * x[:, 5]
    y = rng.poisson(np.exp(eta)).astype(np.float32)
    w = np.ones(a.rows, np.float32)
    print(f"python {platform.python_version()}, {os.cpu_count()} cpus, load {os.getloadavg()[0]:.1f}")
    t = time.perf_counter()
    m = native._Booster(objective="poisson", n_trees=a.trees, max_depth=3, learning_rate=0.1, seed=1).fit(x, y)
    tm = native._TableModel.from_bytes(hooks.tables_document(m, x))
    print(f"fit + tables form {time.perf_counter() - t:.1f} s")
    h = (w * tm.predict(x)).astype(np.float64)
    mass = w.astype(np.float64)
    target = tm.predict_raw(x).astype(np.float64)
    os.environ["VOSTREL_PROFILE"] = "1"
    for _ in range(a.repeat):
        t = time.perf_counter()
        _, text = tm.band(x, h, mass, target, 0.1)
        print(f"band {time.perf_counter() - t:.2f} s", flush=True)
    rep = json.loads(text)
    print({k: rep[k] for k in ("tables", "cells_before", "cells_after", "combined_mse", "budget", "skipped")})


if __name__ == "__main__":
    main()
