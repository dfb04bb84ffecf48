"""Times of _Model.apply_keepset on a fitted Poisson model: the full keep-set of a
1000-tree depth-3 model on 1,000,000 rows x 20 features at n_jobs None, 1 and 8,
then a 500-tree depth-6 model on 200,000 rows with and without rebalance. With
VOSTREL_PROFILE set (this script sets it) the engine prints its stage split to
standard error: the "[explain] <phase>" lines of the decomposition and the
"[prune] keepset+retain+score+reanchor" and "[prune] rebalance TOTAL" lines.

    python bench/keepset_bench.py [--rows 1000000] [--trees 1000] [--rows6 200000] [--trees6 500] [--repeat 1]
"""

import argparse
import os
import platform
import sys
import time

import numpy as np

os.environ["VOSTREL_PROFILE"] = "1"
import vostrel._vostrel as native  # noqa: E402


def data(rows, features, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, features)).astype(np.float32)
    eta = 0.4 * x[:, 0] - 0.3 * np.sin(2 * x[:, 1]) + 0.2 * x[:, 2] * x[:, 3]
    return x, rng.poisson(np.exp(eta)).astype(np.float32), np.ones(rows, np.float32)


def timed(label, f, repeat):
    best, out = None, None
    for _ in range(repeat):
        print(f"--- {label}", file=sys.stderr, flush=True)
        t = time.perf_counter()
        out = f()
        s = time.perf_counter() - t
        best = s if best is None else min(best, s)
    print(f"{label}: {best:.3f} s", flush=True)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--trees", type=int, default=1000)
    ap.add_argument("--rows6", type=int, default=200_000)
    ap.add_argument("--trees6", type=int, default=500)
    ap.add_argument("--repeat", type=int, default=1)
    a = ap.parse_args()
    print(f"python {platform.python_version()}, {os.cpu_count()} cpus, load {os.getloadavg()[0]:.1f}", flush=True)

    x, y, w = data(a.rows, 20, 5)
    t = time.perf_counter()
    m = native._Booster(objective="poisson", n_trees=a.trees, max_depth=3, learning_rate=0.05, seed=1).fit(x, y)
    print(f"fit depth 3: {time.perf_counter() - t:.1f} s", flush=True)
    keep = m.table_supports(x)
    docs = {timed(f"apply_keepset depth 3, n_jobs={n}", lambda: m.apply_keepset(x, y, w, keep, n_jobs=n),
                  a.repeat).to_bytes() for n in (None, 1, 8)}
    assert len(docs) == 1

    x, y, w = data(a.rows6, 20, 6)
    t = time.perf_counter()
    m = native._Booster(objective="poisson", n_trees=a.trees6, max_depth=6, learning_rate=0.05, seed=1).fit(x, y)
    print(f"fit depth 6: {time.perf_counter() - t:.1f} s", flush=True)
    keep = m.table_supports(x)
    for rebalance in (False, True):
        timed(f"apply_keepset depth 6, rebalance={rebalance}",
              lambda: m.apply_keepset(x, y, w, keep, rebalance=rebalance), a.repeat)


if __name__ == "__main__":
    main()
