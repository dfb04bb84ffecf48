"""Multiclass tables-only serving against multiclass tree serving.

Fits a softmax model (default 5 classes, 300 rounds of depth 3 on 1 M rows x 20
features), turns every class's full purified bank into a multiclass tables-only
model through the test-hook module (build with VOSTREL_TEST_HOOKS=ON), then
times, best of a few runs: _MultiClassTableModel.predict_raw and predict_proba
against _MultiClassModel at n_jobs None, 1 and 8, the first call on a fresh
object (which fills the serve cache) against the second, effect_contributions,
and to_bytes / from_bytes / to_json / from_json. Results are compared for
equality across widths.

    python bench/mc_table_serving_bench.py [--rows 1000000] [--features 20] [--classes 5] [--rounds 300]
        [--depth 3] [--repeat 3]
"""

import argparse
import os
import platform
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vostrel._vostrel as native  # noqa: E402
import vostrel._vostrel_testing as hooks  # noqa: E402
from bench_timing import best_of  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--classes", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=300)
    ap.add_argument("--depth", type=int, default=3)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    rng = np.random.default_rng(7)
    x = rng.normal(size=(a.rows, a.features)).astype(np.float32)
    score = x[:, 0] - 0.5 * x[:, 1] + 0.3 * x[:, 2] * x[:, 3] + 0.5 * rng.normal(size=a.rows)
    y = np.digitize(score, np.quantile(score, np.arange(1, a.classes) / a.classes)).astype(np.float32)
    labels = [f"class{k}" for k in range(a.classes)]
    print(f"python {platform.python_version()}, {os.cpu_count()} cpus, load {os.getloadavg()[0]:.1f}")
    t = time.perf_counter()
    mc = native._Booster(n_trees=a.rounds, max_depth=a.depth, learning_rate=0.05, seed=1).fit_multiclass(
        x, y, a.classes, labels)
    print(f"fit {a.classes} classes x {a.rounds} rounds: {time.perf_counter() - t:.1f} s")
    t = time.perf_counter()
    doc = hooks.multiclass_tables_document(mc, x)
    print(f"multiclass tables document (full banks): {time.perf_counter() - t:.1f} s, {len(doc) / 1e6:.2f} MB")
    t = time.perf_counter()
    fresh = native._MultiClassTableModel.from_bytes(doc)
    first = fresh.predict_raw(x)
    t_first = time.perf_counter() - t
    _, t_second = best_of(lambda: fresh.predict_raw(x), 1)
    print(f"predict_raw on a fresh object: first call {t_first * 1e3:.1f} ms (fills the serve cache), "
          f"second {t_second * 1e3:.1f} ms")
    mct = fresh
    print(f"deployed tables over the classes: {mct.deployed_table_count()}, census {mct.deployed_census()}")
    _, t_cells = best_of(lambda: mct.cell_indices(x), a.repeat)
    print(f"cell_indices (one design and class 0's cells): {t_cells * 1e3:.1f} ms")
    trees_raw = mc.predict_raw(x)
    print(f"max |tables - trees| logit: {np.max(np.abs(first - trees_raw)):.2e}")
    for method in ("predict_raw", "predict_proba"):
        tables_ref = getattr(mct, method)(x)
        trees_ref = getattr(mc, method)(x)
        for n_jobs in (None, 1, 8):
            got, t_tables = best_of(lambda: getattr(mct, method)(x, n_jobs=n_jobs), a.repeat)
            assert got.tobytes() == tables_ref.tobytes()
            got, t_trees = best_of(lambda: getattr(mc, method)(x, n_jobs=n_jobs), a.repeat)
            assert got.tobytes() == trees_ref.tobytes()
            print(f"{method} n_jobs={n_jobs}: tables {t_tables * 1e3:.1f} ms "
                  f"({a.rows / t_tables / 1e6:.1f} M rows/s), trees {t_trees * 1e3:.1f} ms, "
                  f"speed-up {t_trees / t_tables:.1f}x")
    for n_jobs in (None, 8):
        _, t_effects = best_of(lambda: mct.effect_contributions(x, n_jobs=n_jobs), a.repeat)
        print(f"effect_contributions n_jobs={n_jobs}: {t_effects * 1e3:.1f} ms")
    data, t_bytes = best_of(mct.to_bytes, a.repeat)
    loaded, t_load = best_of(lambda: native._MultiClassTableModel.from_bytes(data), a.repeat)
    assert loaded.to_bytes() == data
    text, t_json = best_of(mct.to_json, a.repeat)
    parsed, t_parse = best_of(lambda: native._MultiClassTableModel.from_json(text), a.repeat)
    assert parsed.to_json() == text
    print(f"to_bytes {t_bytes * 1e3:.1f} ms ({len(data) / 1e6:.2f} MB); from_bytes {t_load * 1e3:.1f} ms; "
          f"to_json {t_json * 1e3:.1f} ms ({len(text) / 1e6:.2f} MB); from_json {t_parse * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
