"""Digests of the held-out selection walks on real fitted models: for each case
the sha256 of the prune report and the pruned model's bytes, single-output
(_Model.prune_to_tables) and multiclass (_MultiClassModel.prune_to_tables),
over several losses, depths, fold counts and a bank of 1000+ candidates (the
lazy block choice). Run it before and after a change to the walks, at several
pool widths (VOSTREL_NUM_THREADS), and compare the printed lines.

    python bench/prune_walk_digests.py [--quick]
"""

import argparse
import hashlib
import os
import time

import numpy as np

import vostrel._vostrel as native


def data(rows, features, seed, kind):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, features)).astype(np.float32)
    eta = 0.4 * x[:, 0] - 0.3 * np.sin(2 * x[:, 1]) + 0.2 * x[:, 2] * x[:, 3] - 0.1 * x[:, 4] * x[:, 5] * x[:, 6]
    w = rng.uniform(0.5, 2.0, size=rows).astype(np.float32)
    if kind == "poisson":
        y = rng.poisson(np.exp(eta))
    elif kind in ("gamma", "tweedie"):
        y = rng.gamma(2.0, np.exp(eta) / 2.0)
        if kind == "tweedie":
            y = y * (rng.uniform(size=rows) < 0.6)
    elif kind == "logistic":
        y = rng.uniform(size=rows) < 1.0 / (1.0 + np.exp(-eta))
    else:
        y = eta + rng.normal(size=rows)
    return x, np.asarray(y, np.float32), w


def digest(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p.encode() if isinstance(p, str) else bytes(p))
    return h.hexdigest()[:16]


SINGLE = [
    # name, objective, depth, trees, features, folds, extra prune options
    ("poisson-d4-f5", "poisson", 4, 200, 20, 5, {}),
    ("poisson-d3-f3-exposure", "poisson", 3, 150, 12, 3, {"exposure": True}),
    ("gamma-d3-f1", "gamma", 3, 120, 10, 1, {}),
    ("tweedie-d5-f4-boxes", "tweedie", 5, 150, 14, 4, {"lambda_boxes": 1e-4, "se_rule": 0.5}),
    ("logistic-d4-f5", "logistic", 4, 150, 14, 5, {"se_rule": 0.0}),
    ("lazy-poisson-d6-f5", "poisson", 6, 400, 40, 5, {}),
]

MULTI = [
    # name, classes, depth, trees, features, folds, se_rule
    ("mc3-d3-f5", 3, 3, 120, 10, 5, 0.0),
    ("mc4-d4-f2", 4, 4, 80, 12, 2, 1.0),
    ("mc3-d3-f1", 3, 3, 60, 8, 1, 0.0),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="skip the 1000+ candidate case")
    a = ap.parse_args()
    rows = 20_000
    print(f"width {os.environ.get('VOSTREL_NUM_THREADS', 'default')}", flush=True)
    for name, objective, depth, trees, features, folds, extra in SINGLE:
        if a.quick and name.startswith("lazy"):
            continue
        x, y, w = data(rows, features, 11, objective)
        kw = dict(objective=objective, n_trees=trees, max_depth=depth, learning_rate=0.1, seed=3,
                  max_interaction_order=depth)
        m = native._Booster(**kw).fit(x[:15000], y[:15000], w[:15000])
        n_sup = len(m.table_supports(x))
        opts = dict(extra)
        if opts.pop("exposure", False):
            opts["exposure"] = np.exp(0.1 * x[:, 7]).astype(np.float32)
        sel = list(range(15000, rows))
        t = time.perf_counter()
        tm, rep = m.prune_to_tables(x, y, w, sel, n_folds=folds, **opts)
        dt = time.perf_counter() - t
        print(f"{name}: {n_sup} supports, {digest(rep, tm.to_bytes())}  ({dt:.2f} s)", flush=True)
    for name, k, depth, trees, features, folds, se_rule in MULTI:
        x, y, w = data(rows, features, 5, "squared")
        labels = np.digitize(y, np.quantile(y, np.linspace(0, 1, k + 1)[1:-1])).astype(np.uint32)
        b = native._Booster(n_trees=trees, max_depth=depth, learning_rate=0.1, seed=2, max_interaction_order=depth)
        mc = b.fit_multiclass(x[:15000], labels[:15000].astype(np.float32), k, [f"c{i}" for i in range(k)], weight=w[:15000])
        sel = list(range(15000, rows))
        t = time.perf_counter()
        tm, rep = mc.prune_to_tables(x, labels, w, sel, n_folds=folds, se_rule=se_rule)
        dt = time.perf_counter() - t
        print(f"{name}: {digest(rep, tm.to_bytes())}  ({dt:.2f} s)", flush=True)


if __name__ == "__main__":
    main()
