"""Save and load times of fitted 1000-tree models: to_json(), to_bytes(),
_Model.from_json() and _Model.from_bytes(), best of a few runs, with the document sizes. The tables-model figures come from the C++
program bench/documents_bench.cpp (bench/run.sh documents_bench), since a tables
model is not yet reachable from Python.

    python bench/documents_bench.py [--rows 20000] [--features 10] [--trees 1000] [--depths 6 8] [--repeat 5]
"""

import argparse
import os
import platform

import numpy as np

import vostrel._vostrel as native
from bench_timing import best_of


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=20000)
    ap.add_argument("--features", type=int, default=10)
    ap.add_argument("--trees", type=int, default=1000)
    ap.add_argument("--depths", type=int, nargs="+", default=[6, 8])
    ap.add_argument("--repeat", type=int, default=5)
    a = ap.parse_args()
    rng = np.random.default_rng(7)
    x = rng.normal(size=(a.rows, a.features)).astype(np.float32)
    y = (x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + 0.3 * rng.normal(size=a.rows)).astype(np.float32)
    print(f"python {platform.python_version()}, {os.cpu_count()} cpus, load {os.getloadavg()[0]:.1f}")
    for depth in a.depths:
        m = native._Booster(n_trees=a.trees, max_depth=depth, learning_rate=0.05, seed=1).fit(x, y)
        text, t_json = best_of(m.to_json, a.repeat)
        data, t_bytes = best_of(m.to_bytes, a.repeat)
        assert m.to_bytes() == data and m.to_json() == text
        loaded, t_load = best_of(lambda: native._Model.from_bytes(data), a.repeat)
        assert loaded.to_bytes() == data
        parsed, t_parse = best_of(lambda: native._Model.from_json(text), a.repeat)
        assert parsed.to_json() == text
        print(f"depth {depth}: {m.n_trees} trees; to_json {t_json * 1e3:.1f} ms ({len(text) / 1e6:.2f} MB, "
              f"{len(text) / t_json / 1e6:.0f} MB/s); to_bytes {t_bytes * 1e3:.1f} ms ({len(data) / 1e6:.2f} MB, "
              f"{len(data) / t_bytes / 1e6:.0f} MB/s); from_bytes {t_load * 1e3:.1f} ms "
              f"({len(data) / t_load / 1e6:.0f} MB/s, {1 / t_load:.0f} loads/s); from_json {t_parse * 1e3:.1f} ms "
              f"({len(text) / t_parse / 1e6:.0f} MB/s)")


if __name__ == "__main__":
    main()
