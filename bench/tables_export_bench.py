"""_Model.tables end to end against the decomposition alone (_Model.explain):
(a) a 1000-tree depth-3 Poisson model over 8 raw features, decomposed over 1 M rows;
(b) a 500-tree depth-6 model over 8 raw features, decomposed over 200 k rows.
Each case times explain(x), tables(x) and tables(x, ref_measure="joint"), best of
--repeat runs, and checks that every run of a call gives the same text (tables) or
the same intercept and shares (explain). The models are fitted on 100 k rows; the
pool width is the default pool's, set by VOSTREL_NUM_THREADS (8 by default here).

    VOSTREL_NUM_THREADS=8 python bench/tables_export_bench.py [--repeat 3] [--small]
"""

import argparse
import os
import platform
import time

import numpy as np

os.environ.setdefault("VOSTREL_NUM_THREADS", "8")

import vostrel._vostrel as V  # noqa: E402


def data(rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 8)).astype(np.float32)
    eta = 0.3 * x[:, 0] - 0.2 * x[:, 1] + 0.15 * x[:, 2] * x[:, 3] + 0.1 * np.sin(2 * x[:, 4])
    y = rng.poisson(0.2 * np.exp(eta)).astype(np.float32)
    return x, y


def best(repeat, call, key):
    times, first = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        r = call()
        times.append(time.perf_counter() - t)
        k = key(r)
        if first is None:
            first = k
        elif k != first:
            raise SystemExit("two runs differ")
    return min(times), r


def case(name, trees, depth, rows, repeat):
    x_fit, y_fit = data(100_000, 1)
    t = time.perf_counter()
    m = V._Booster(objective="poisson", n_trees=trees, max_depth=depth, learning_rate=0.05, seed=3,
                   n_jobs=int(os.environ["VOSTREL_NUM_THREADS"])).fit(x_fit, y_fit)
    fit_s = time.perf_counter() - t
    x, _ = data(rows, 2)
    ex_s, bank = best(repeat, lambda: m.explain(x), lambda b: (b.f0, b.sobol()))
    tb_s, text = best(repeat, lambda: m.tables(x), lambda s: s)
    jt_s, joint = best(repeat, lambda: m.tables(x, ref_measure="joint"), lambda s: s)
    print(f"{name}: {m.n_trees} trees depth {depth}, {rows} rows, {bank.n_tables} tables (fit {fit_s:.1f} s)")
    print(f"  explain {ex_s * 1e3:.0f} ms | tables {tb_s * 1e3:.0f} ms ({len(text) / 1e6:.2f} MB, "
          f"+{(tb_s - ex_s) * 1e3:.0f} ms) | tables joint {jt_s * 1e3:.0f} ms ({len(joint) / 1e6:.2f} MB)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--small", action="store_true", help="a tenth of the rows, for a quick check")
    a = ap.parse_args()
    scale = 10 if a.small else 1
    print(f"{platform.processor() or platform.machine()}, {os.cpu_count()} cpus, width "
          f"{os.environ['VOSTREL_NUM_THREADS']}, load {os.getloadavg()[0]:.1f}")
    case("(a)", 1000, 3, 1_000_000 // scale, a.repeat)
    case("(b)", 500, 6, 200_000 // scale, a.repeat)


if __name__ == "__main__":
    main()
