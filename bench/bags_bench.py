"""Bag methods from Python: an outer-bag Poisson soup (8 bags of 200 depth-4 trees by
default) fitted once on synthetic rows, then `bag_oob_group_raw` with 30 table groups
(with_full True and False) and `bag_score_variance`, each at n_jobs 1 and 8. The bag
state lives only on the fitted object, so everything runs in one process. Prints the
best of three timings and checks the results agree between widths.

    python bench/bags_bench.py [--rows 200000] [--bags 8] [--trees 200] [--groups 30]
"""

import argparse
import os
import platform
import time

import numpy as np

import vostrel._vostrel as native
from bench_timing import best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--features", type=int, default=10)
    ap.add_argument("--bags", type=int, default=8)
    ap.add_argument("--trees", type=int, default=200)
    ap.add_argument("--groups", type=int, default=30)
    ap.add_argument("--widths", type=int, nargs="+", default=[1, 8])
    a = ap.parse_args()
    rng = np.random.default_rng(0)
    x = rng.normal(size=(a.rows, a.features)).astype(np.float32)
    mu = np.exp(0.3 * x[:, 0] + 0.2 * x[:, 1] * x[:, 2] - 0.1 * x[:, 3])
    y = rng.poisson(mu).astype(np.float32)
    t0 = time.perf_counter()
    m = native._Booster(objective="poisson", n_trees=a.trees, max_depth=4, n_bags=a.bags, bag_subsample=0.7,
                        seed=1).fit(x, y)
    fit_s = time.perf_counter() - t0
    supports = m.table_supports(x)
    groups = [supports[i :: a.groups] for i in range(a.groups)]
    groups = [g for g in groups if g]
    print(f"machine: {platform.node()} cpus={os.cpu_count()} load={os.getloadavg()}")
    print(f"{a.rows} rows x {a.features} features, {a.bags} bags x {a.trees} trees, {len(supports)} supports "
          f"in {len(groups)} groups; fit {fit_s:.1f}s")
    ref = None
    for n in a.widths:
        t_full, full = best(lambda: m.bag_oob_group_raw(x, groups, n_jobs=n, with_full=True))
        t_lean, lean = best(lambda: m.bag_oob_group_raw(x, groups, n_jobs=n, with_full=False))
        t_var, var = best(lambda: m.bag_score_variance(x, n_jobs=n))
        print(f"n_jobs={n}: oob with_full {t_full:.3f}s | without {t_lean:.3f}s ({t_lean / t_full:.2f}x) | "
              f"bag_score_variance {t_var:.3f}s")
        got = [r.tobytes() for r in full] + [var[0].tobytes()]
        if ref is None:
            ref = got
        elif got != ref:
            raise SystemExit(f"results differ at n_jobs={n}")
    print("results bit-identical across widths")


if __name__ == "__main__":
    main()
