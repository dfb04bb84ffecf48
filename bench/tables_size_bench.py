"""How long `_Model.explain` and `_Model.tables` take against the model's size, on
a narrow pool: per size a Poisson model with exposure over 8 raw features (the
rows of bench_data, one pair term in the log rate), fitted on the rows with a
fixed number of trees (no early stopping), then one explain(x) and one tables(x)
over the same rows. Every call runs on the default pool of VOSTREL_NUM_THREADS
threads (2 unless set: a two-CPU machine); the fit uses as many. A size is
TREES:DEPTH:ORDER:ROWS, ORDER being max_interaction_order.

    VOSTREL_NUM_THREADS=2 python bench/tables_size_bench.py [--sizes 1000:6:4:100000 300:6:4:100000]
"""

import argparse
import os
import platform
import time

os.environ.setdefault("VOSTREL_NUM_THREADS", "2")

import vostrel._vostrel as V  # noqa: E402

from bench_data import poisson_exposure_rows  # noqa: E402


def timed(call):
    t = time.perf_counter()
    r = call()
    return time.perf_counter() - t, r


def case(trees, depth, order, rows, width):
    x, exposure, y = poisson_exposure_rows(rows, 8, seed=1)
    load = os.getloadavg()[0]
    fit_s, m = timed(lambda: V._Booster(objective="poisson", n_trees=trees, max_depth=depth,
                                        max_interaction_order=order, learning_rate=0.05, seed=3,
                                        n_jobs=width).fit(x, y, exposure=exposure))
    explain_s, bank = timed(lambda: m.explain(x))
    tables_s, text = timed(lambda: m.tables(x))
    print(f"{m.n_trees} trees depth {depth} order {order}, {rows} rows: fit {fit_s:.1f} s, "
          f"explain {explain_s:.1f} s ({bank.n_tables} tables), tables {tables_s:.1f} s "
          f"({len(text) / 1e6:.1f} MB); load {load:.1f} before, {os.getloadavg()[0]:.1f} after", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", nargs="+", default=["1000:6:4:100000", "300:6:4:100000"])
    a = ap.parse_args()
    width = int(os.environ["VOSTREL_NUM_THREADS"])
    print(f"{platform.processor() or platform.machine()}, {os.cpu_count()} cpus, width {width}", flush=True)
    for size in a.sizes:
        case(*(int(v) for v in size.split(":")), width)


if __name__ == "__main__":
    main()
