"""Tables-only serving against tree serving, on one fitted Poisson model.

Fits a Poisson model (default 1000 trees of depth 3 on 1 M rows x 20 features),
turns its full purified bank into a tables-only model through the test-hook
module (build with VOSTREL_TEST_HOOKS=ON), then times, best of a few runs:
_TableModel.predict_raw against _Model.predict_raw at n_jobs None, 1 and 8,
_TableModel.cell_indices, and to_bytes / from_bytes / to_json / from_json of the
tables model. Results are compared for equality across widths.

    python bench/table_serving_bench.py [--rows 1000000] [--features 20] [--trees 1000] [--depth 3] [--repeat 3]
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
    ap.add_argument("--features", type=int, default=20)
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
    t = time.perf_counter()
    tm = native._TableModel.from_bytes(hooks.tables_document(m, x))
    print(f"tables document (full bank): {time.perf_counter() - t:.1f} s")
    trees_ref = m.predict_raw(x)
    tables_ref = tm.predict_raw(x)
    rel = np.max(np.abs(tables_ref - trees_ref) / np.maximum(np.abs(trees_ref), 1e-6))
    print(f"max relative difference tables vs trees: {rel:.2e}")
    for n_jobs in (None, 1, 8):
        got, t_tables = best_of(lambda: tm.predict_raw(x, n_jobs=n_jobs), a.repeat)
        assert got.tobytes() == tables_ref.tobytes()
        got, t_trees = best_of(lambda: m.predict_raw(x, n_jobs=n_jobs), a.repeat)
        assert got.tobytes() == trees_ref.tobytes()
        print(f"predict_raw n_jobs={n_jobs}: tables {t_tables * 1e3:.1f} ms ({a.rows / t_tables / 1e6:.1f} M rows/s), "
              f"trees {t_trees * 1e3:.1f} ms ({a.rows / t_trees / 1e6:.1f} M rows/s), "
              f"speed-up {t_trees / t_tables:.1f}x")
    _, t_cells = best_of(lambda: tm.cell_indices(x), a.repeat)
    print(f"cell_indices: {t_cells * 1e3:.1f} ms ({a.rows / t_cells / 1e6:.1f} M rows/s)")
    data, t_bytes = best_of(tm.to_bytes, a.repeat)
    loaded, t_load = best_of(lambda: native._TableModel.from_bytes(data), a.repeat)
    assert loaded.to_bytes() == data
    text, t_json = best_of(tm.to_json, a.repeat)
    parsed, t_parse = best_of(lambda: native._TableModel.from_json(text), a.repeat)
    assert parsed.to_json() == text
    print(f"to_bytes {t_bytes * 1e3:.1f} ms ({len(data) / 1e6:.2f} MB); from_bytes {t_load * 1e3:.1f} ms; "
          f"to_json {t_json * 1e3:.1f} ms ({len(text) / 1e6:.2f} MB); from_json {t_parse * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
