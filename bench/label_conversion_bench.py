"""How long one label column takes to convert, by the way it is held: a plain
NumPy str array, an np.memmap, a plain ndarray subclass, a chararray, a
subclass with an iteration of its own, a list of str and an object array.
The call is a predict whose argument after `cat_x` fails (`n_jobs=-1`), so
only the conversion runs; the figure is the best of `--repeat` runs.

    python bench/label_conversion_bench.py [--rows 1000000] [--repeat 5]
"""

import argparse
import json
import tempfile
import time

import numpy as np

import vostrel._vostrel as vr


class Sub(np.ndarray):
    pass


class OwnIteration(np.ndarray):
    def __iter__(self):
        return np.ndarray.__iter__(self.view(np.ndarray))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    rng = np.random.default_rng(3)
    n = args.rows
    x = rng.normal(size=(n, 2)).astype(np.float32)
    y = rng.poisson(0.1, n).astype(np.float32)
    labels = rng.choice(["north", "south", "east", "west", "centre"], n)
    model = vr._Booster(objective="poisson", n_trees=20, max_depth=3, seed=1).fit(x[:5000], y[:5000],
                                                                                  cat_x=[labels[:5000]])
    with tempfile.TemporaryFile() as f:
        mapped = np.memmap(f, dtype=labels.dtype, mode="w+", shape=labels.shape)
        mapped[:] = labels
        columns = {
            "ndarray": labels,
            "memmap": mapped,
            "subclass": labels.view(Sub),
            "chararray": labels.view(np.char.chararray),
            "own_iteration": labels.view(OwnIteration),
            "list": labels.tolist(),
            "object_array": labels.astype(object),
        }
        out = {}
        for name, column in columns.items():
            best = float("inf")
            for _ in range(args.repeat):
                t0 = time.perf_counter()
                try:
                    model.predict(x, cat_x=[column], n_jobs=-1)
                except OverflowError:
                    pass
                best = min(best, time.perf_counter() - t0)
            out[name] = round(best, 4)
            print(f"{name:14s} {best:.4f} s")
    print(json.dumps({"rows": n, "seconds": out}))


if __name__ == "__main__":
    main()
