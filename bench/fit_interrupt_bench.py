"""What the fits' per-round interrupt check costs: the time of a large fit
without an observer, and digests of the documents of one fit of every kind that
runs rounds, to compare before and after a change to the round loops.

    python bench/fit_interrupt_bench.py [--rows 1000000] [--features 20] [--trees 200] [--repeats 3]
                                        [--record FILE | --check FILE]
"""

import argparse
import hashlib
import json
import os
import platform
import sys
import time

import numpy as np

import vostrel._vostrel as native

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_data import poisson_exposure_rows  # noqa: E402


def documents(obj):
    """The binary documents of every model in a fit's result, in order."""
    if hasattr(obj, "to_bytes"):
        return [bytes(obj.to_bytes())]
    if isinstance(obj, dict):
        return [d for k in sorted(obj) for d in documents(obj[k])]
    if isinstance(obj, (list, tuple)):
        return [d for v in obj for d in documents(v)]
    return [repr(obj).encode()] if isinstance(obj, (int, float, str)) else []


def digest_cases():
    rng = np.random.default_rng(3)
    n = 4000
    x = rng.normal(size=(n, 5)).astype(np.float32)
    exposure = rng.uniform(0.5, 1.5, n).astype(np.float32)
    y = rng.poisson(exposure * np.exp(0.3 * x[:, 0] - 0.2 * x[:, 1] * x[:, 2])).astype(np.float32)
    cls = np.digitize(x[:, 0] + 0.5 * x[:, 1], [-0.5, 0.5]).astype(np.float32)
    fold_of = (np.arange(n) % 3).astype(np.int64)
    sel = [int(i) for i in range(0, n, 4)]
    poisson = dict(objective="poisson", n_trees=60, seed=1)
    return {
        "poisson": lambda: native._Booster(**poisson).fit(x, y, exposure=exposure),
        "early_stop": lambda: native._Booster(n_trees=300, validation_fraction=0.2, early_stopping_rounds=5,
                                              seed=2).fit(x, y),
        "ridge_refit": lambda: native._Booster(n_trees=30, ridge_refit_l2=1.0).fit(x, y),
        "bags": lambda: native._Booster(n_trees=30, n_bags=3, bag_subsample=0.7, seed=4).fit(x, y),
        "multiclass": lambda: native._Booster(n_trees=30).fit_multiclass(x, cls, 3, ["a", "b", "c"]),
        "prune_folds": lambda: native._Booster(**poisson).fit_prune_folds(x, y, fold_of, 3, exposure=exposure),
        "multiclass_pruned": lambda: native._Booster(n_trees=20).fit_multiclass_pruned(
            x, cls, 3, ["a", "b", "c"], sel, n_folds=2),
    }


def digests():
    out = {}
    for name, fit in digest_cases().items():
        h = hashlib.sha256()
        for d in documents(fit()):
            h.update(d)
        out[name] = h.hexdigest()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--trees", type=int, default=200)
    ap.add_argument("--repeats", type=int, default=3)
    g = ap.add_mutually_exclusive_group()
    g.add_argument("--record")
    g.add_argument("--check")
    a = ap.parse_args()
    print(f"machine {platform.machine()} cores {os.cpu_count()}; {a.rows} rows x {a.features} features, "
          f"{a.trees} trees")
    x, exposure, y = poisson_exposure_rows(a.rows, a.features)
    times = []
    for _ in range(a.repeats):
        t = time.perf_counter()
        native._Booster(objective="poisson", n_trees=a.trees).fit(x, y, exposure=exposure)
        times.append(time.perf_counter() - t)
    print("fit seconds: " + " ".join(f"{s:.3f}" for s in times) + f"  (min {min(times):.3f})")
    if a.record or a.check:
        got = digests()
        if a.record:
            with open(a.record, "w") as f:
                json.dump(got, f, indent=1)
            print(f"recorded {len(got)} digests")
        else:
            with open(a.check) as f:
                want = json.load(f)
            bad = [k for k in want if got.get(k) != want[k]]
            print("identical" if not bad else "DIFFERENT: " + ", ".join(bad))
            return 1 if bad else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
