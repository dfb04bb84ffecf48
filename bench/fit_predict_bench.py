"""Fit and predict throughput of the Python road at several pool widths, with a
check that every width fits and predicts byte for byte alike: a Poisson
frequency model with exposure, and a softmax model of K classes.

    python bench/fit_predict_bench.py [--rows 1000000] [--features 20] [--trees 200] [--depths 3 6] [--widths 1 4]
                                      [--cases poisson multiclass] [--classes 5] [--mc-trees 50]
"""

import argparse
import os
import platform
import time

import numpy as np

import vostrel._vostrel as native


def make_data(rows, features, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, features)).astype(np.float32)
    exposure = rng.uniform(0.1, 1.0, rows).astype(np.float32)
    eta = 0.3 * x[:, 0] - 0.2 * x[:, 1] + 0.1 * x[:, 2] * x[:, 3]
    y = rng.poisson(0.1 * exposure * np.exp(eta)).astype(np.float32)
    return x, y, exposure


def make_classes(rows, features, k, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, features)).astype(np.float32)
    score = x[:, 0] - 0.5 * x[:, 1] + 0.3 * x[:, 2] * x[:, 3] + 0.5 * rng.normal(size=rows)
    y = np.digitize(score, np.quantile(score, np.arange(1, k) / k)).astype(np.float32)
    return x, y


def timed(f):
    t = time.perf_counter()
    r = f()
    return r, time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--trees", type=int, default=200)
    ap.add_argument("--depths", type=int, nargs="+", default=[3, 6])
    ap.add_argument("--widths", type=int, nargs="+", default=[1, os.cpu_count() or 1])
    ap.add_argument("--cases", nargs="+", default=["poisson", "multiclass"], choices=["poisson", "multiclass"])
    ap.add_argument("--classes", type=int, default=5)
    ap.add_argument("--mc-trees", type=int, default=50)
    a = ap.parse_args()
    print(f"machine {platform.machine()} {platform.processor() or ''} cores {os.cpu_count()}; "
          f"{a.rows} rows x {a.features} features")
    if "poisson" in a.cases:
        poisson_case(a)
    if "multiclass" in a.cases:
        multiclass_case(a)


def multiclass_case(a):
    k = a.classes
    x, y = make_classes(a.rows, a.features, k, seed=2025)
    labels = [f"class{i}" for i in range(k)]
    print(f"multiclass: K = {k}, {a.mc_trees} rounds ({k} trees each)")
    native._Booster(n_trees=1).fit_multiclass(x[:1000].copy(), y[:1000].copy(), k, labels)
    for depth in a.depths:
        raws = {}
        for w in a.widths:
            b = native._Booster(n_trees=a.mc_trees, max_depth=depth, max_interaction_order=min(3, depth), seed=7,
                                n_jobs=w)
            m, t = timed(lambda: b.fit_multiclass(x, y, k, labels))
            raws[w] = m.predict_raw(x).tobytes()
            print(f"depth {depth} fit_multiclass n_jobs={w}: {t:.2f} s ({a.rows / t:,.0f} rows/s)")
        assert len(set(raws.values())) == 1, "multiclass fits differ across pool widths"
        print(f"depth {depth}: multiclass fits identical across widths {a.widths}")
        for nj in [None] + a.widths:
            m.predict_proba(x, n_jobs=nj)
            _, t = timed(lambda: m.predict_proba(x, n_jobs=nj))
            print(f"depth {depth} predict_proba n_jobs={nj}: {t:.3f} s ({a.rows / t:,.0f} rows/s)")


def poisson_case(a):
    print(f"poisson: {a.trees} trees")
    x, y, e = make_data(a.rows, a.features, seed=2024)
    xf = np.asfortranarray(x)
    # Warm-up; it also builds the default pool at the machine's width.
    native._Booster(n_trees=1).fit(x, y)
    for depth in a.depths:
        preds = {}
        for w in a.widths:
            b = native._Booster(objective="poisson", n_trees=a.trees, max_depth=depth,
                                max_interaction_order=min(3, depth), seed=7, n_jobs=w)
            m, t = timed(lambda: b.fit(x, y, exposure=e))
            preds[w] = m.predict_raw(x).tobytes()
            print(f"depth {depth} fit n_jobs={w}: {t:.2f} s ({a.rows / t:,.0f} rows/s), {m.n_trees} trees")
        assert len(set(preds.values())) == 1, "fits differ across pool widths"
        print(f"depth {depth}: fits identical across widths {a.widths}")
        for nj in [None] + a.widths:
            m.predict(x, n_jobs=nj)
            p, t = timed(lambda: m.predict(x, n_jobs=nj))
            print(f"depth {depth} predict n_jobs={nj}: {t:.3f} s ({a.rows / t:,.0f} rows/s)")
    # The copy of x and its binning dominate the predict of a one-tree model.
    small = native._Booster(n_trees=1, max_depth=3).fit(x[:1000].copy(), y[:1000].copy())
    for name, arr in (("C", x), ("F", xf)):
        small.predict(arr)
        _, t = timed(lambda: small.predict(arr))
        print(f"predict with {name}-ordered x (copy + bin + 1 tree): {t:.3f} s ({a.rows / t:,.0f} rows/s)")


if __name__ == "__main__":
    main()
