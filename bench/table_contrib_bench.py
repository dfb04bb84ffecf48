"""Contributions and rating tables of a tables-only model.

Fits a Poisson model (default 1000 trees of depth 3 on 1 M rows x 8 features),
turns its full purified bank into a tables-only model through the test-hook
module (build with VOSTREL_TEST_HOOKS=ON), then times, best of a few runs:
effect_contributions and feature_contributions (stored bank, and re-centred
under "exposure" marginals with the exposure as row mass) at n_jobs 1 and 8, and
tables() (the stored bank by reference) and tables(x, ref_measure="joint") on the
first --export-rows rows. The joint export keeps the interpreter lock for the
whole call. Results are compared for equality across widths.

    python bench/table_contrib_bench.py [--rows 1000000] [--export-rows 200000] [--trees 1000] [--repeat 3]
"""

import argparse
import os
import platform
import time

import numpy as np

import vostrel._vostrel as native
import vostrel._vostrel_testing as hooks
from bench_data import poisson_exposure_rows
from bench_timing import best_of


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--export-rows", type=int, default=200_000)
    ap.add_argument("--features", type=int, default=8)
    ap.add_argument("--trees", type=int, default=1000)
    ap.add_argument("--depth", type=int, default=3)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    x, exposure, y = poisson_exposure_rows(a.rows, a.features)
    print(f"python {platform.python_version()}, {os.cpu_count()} cpus, load {os.getloadavg()[0]:.1f}")
    t = time.perf_counter()
    m = native._Booster(objective="poisson", n_trees=a.trees, max_depth=a.depth, learning_rate=0.05, seed=1).fit(
        x, y, exposure=exposure)
    print(f"fit {m.n_trees} trees: {time.perf_counter() - t:.1f} s")
    xe = np.ascontiguousarray(x[: a.export_rows])
    t = time.perf_counter()
    tm = native._TableModel.from_bytes(hooks.tables_document(m, xe))
    print(f"tables document (full bank over {a.export_rows} rows): {time.perf_counter() - t:.1f} s, "
          f"{tm.deployed_table_count()} effects")
    calls = {
        "effect_contributions": lambda n: tm.effect_contributions(x, n_jobs=n)[1],
        "feature_contributions": lambda n: tm.feature_contributions(x, n_jobs=n)[1],
        "feature_contributions exposure": lambda n: tm.feature_contributions(
            x, n_jobs=n, ref_measure="exposure", exposure=exposure)[1],
    }
    for name, call in calls.items():
        ref = None
        for n_jobs in (1, 8):
            got, secs = best_of(lambda: call(n_jobs), a.repeat)
            if ref is None:
                ref = got
            assert got.tobytes() == ref.tobytes()
            print(f"{name} n_jobs={n_jobs}: {secs * 1e3:.1f} ms ({a.rows / secs / 1e6:.2f} M rows/s)")
    text, secs = best_of(tm.tables, a.repeat)
    print(f"tables() by reference: {secs * 1e3:.2f} ms ({len(text) / 1e3:.0f} kB)")
    joint, secs = best_of(lambda: tm.tables(xe, ref_measure="joint"), a.repeat)
    print(f"tables(x, ref_measure='joint') on {a.export_rows} rows (lock held): {secs * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
