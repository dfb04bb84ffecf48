"""What a small predict costs by the way its label column is held: a list of
str, an object array (what `df[col].to_numpy()` hands on), a chararray and a
plain NumPy str array, each of `--rows` labels, on the main thread. A fit
Poisson model (two numeric features, one categorical of 5 labels) predicts
the rows again and again; the figures are the fastest call and the median of
`--calls` calls, in rounds taken in turn over the column kinds, and each
kind's median against the list's.

    python bench/label_column_call_bench.py [--rows 10] [--calls 2000] [--rounds 5]
"""

import argparse
import statistics
import time

import numpy as np

import vostrel._vostrel as vr


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=10)
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    rng = np.random.default_rng(1)
    n = 2000
    x = rng.normal(size=(n, 2)).astype(np.float32)
    y = rng.poisson(0.1, n).astype(np.float32)
    labels = rng.choice(["north", "south", "east", "west", "centre"], n)
    model = vr._Booster(objective="poisson", n_trees=20, max_depth=3, seed=1).fit(x, y, cat_x=[labels])
    rows, column = x[:args.rows], labels[:args.rows]
    kinds = {
        "list": column.tolist(),
        "object array": column.astype(object),
        "chararray": column.view(np.char.chararray),
        "ndarray": column,
    }
    times = {k: [] for k in kinds}
    for _ in range(args.rounds):
        for kind, col in kinds.items():
            for _ in range(args.calls // args.rounds):
                t0 = time.perf_counter()
                model.predict(rows, cat_x=[col])
                times[kind].append(time.perf_counter() - t0)
    base = statistics.median(times["list"])
    print(f"{'column':<14} {'fastest (us)':>13} {'median (us)':>12} {'median / list':>14}")
    for kind, ts in times.items():
        med = statistics.median(ts)
        print(f"{kind:<14} {min(ts) * 1e6:13.1f} {med * 1e6:12.1f} {med / base:14.2f}")


if __name__ == "__main__":
    main()
