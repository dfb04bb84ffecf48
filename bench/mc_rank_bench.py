"""The support census and multiclass banding from Python: a 5-class outer-bag fit
(4 bags, 200 rounds, depth 3) on 200,000 synthetic rows, then `to_tables` (the
lossless tables-only form), `mc_supports` and `band_tables`, best of three each.
The work runs on the default pool: set VOSTREL_NUM_THREADS for its width. The
ranked path has no Python entry; bench/mc_ranked_path_bench.cpp times it on a fit
of the same shape.

    VOSTREL_NUM_THREADS=8 python bench/mc_rank_bench.py [--rows 200000] [--classes 5]
"""

import argparse
import json
import os
import platform
import time

import numpy as np

import vostrel._vostrel as native
from bags_bench import best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--features", type=int, default=8)
    ap.add_argument("--classes", type=int, default=5)
    ap.add_argument("--bags", type=int, default=4)
    ap.add_argument("--trees", type=int, default=200)
    a = ap.parse_args()
    rng = np.random.default_rng(0)
    x = rng.normal(size=(a.rows, a.features)).astype(np.float32)
    s = x[:, 0] + 0.5 * x[:, 1] * x[:, 2] - 0.3 * x[:, 3] + 0.5 * rng.normal(size=a.rows)
    y = np.digitize(s, np.quantile(s, np.arange(1, a.classes) / a.classes)).astype(np.float32)
    w = np.ones(a.rows, np.float32)
    labels = [f"c{k}" for k in range(a.classes)]
    t0 = time.perf_counter()
    mb = native._Booster(n_trees=a.trees, max_depth=3, learning_rate=0.1, n_bags=a.bags, seed=1).fit_multiclass(
        x, y, a.classes, labels)
    fit_s = time.perf_counter() - t0
    print(f"machine: {platform.node()} cpus={os.cpu_count()} load={os.getloadavg()} "
          f"VOSTREL_NUM_THREADS={os.environ.get('VOSTREL_NUM_THREADS')}")
    print(f"{a.rows} rows x {a.features} features, {a.classes} classes, {a.bags} bags x {a.trees} rounds; "
          f"fit {fit_s:.1f}s")
    if hasattr(mb, "to_tables"):
        t_tables, mbt = best(lambda: mb.to_tables(x, w))
    else:
        hooks = __import__("vostrel._vostrel_testing", fromlist=["x"])
        t_tables, doc = best(lambda: hooks.multiclass_tables_document(mb, x))
        mbt = native._MultiClassTableModel.from_bytes(doc)
        print("(to_tables not built in: the tables form comes from the test hook's document, timed with its encoding)")
    t_sup, supports = best(lambda: mb.mc_supports(x))
    t_band, (banded, text) = best(lambda: mb.band_tables(mbt, x, y, w, 0.5, 0.01))
    reports = json.loads(text)
    print(f"to_tables {t_tables:.3f}s | mc_supports {t_sup:.3f}s ({t_sup / t_tables:.2f}x to_tables, "
          f"{len(supports)} supports) | band_tables {t_band:.3f}s")
    for k, r in enumerate(reports):
        print(f"  class {k}: budget {r['budget']:.3g} (noise {r['noise_budget']}, deviance {r['deviance_budget']:.3g}), "
              f"cells {sum(r['cells_before'].values())} -> {sum(r['cells_after'].values())}")


if __name__ == "__main__":
    main()
