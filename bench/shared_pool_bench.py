"""Serving from several Python threads at once: T threads each make one
`predict` of `--rows` rows of the same tree model, started together, under each
way of choosing `n_jobs`:

- `same k`: every thread asks for `n_jobs=k`. The serving pool of a width is
  made once and kept, so all T calls share its k workers and queue there.
- `None`: every thread gives `n_jobs=None`; the calls' parallel loops share the
  process's default pool (`VOSTREL_NUM_THREADS`, else the CPUs).
- `distinct`: thread i asks for `n_jobs=i + 1`, a pool of its own per width (the
  cache keeps 4 widths, so beyond 4 threads pools are made again and again).
- `cycled`: thread i asks for `n_jobs=i % 4 + 1`: 4 pools, kept, each shared by
  a quarter of the threads.

For each, the wall time from the start until every call has returned, and the
calls' own times (their mean and the slowest), of the round of least wall time
of `--repeat` rounds after one untimed round that makes the pools; one call
alone (T = 1) is the reference. The fit built the default pool at the CPUs'
width; last, a fresh process loads the model and makes its first call at
`n_jobs=1`, which makes the default pool one thread wide, and then serves the
`None` way.

    python bench/shared_pool_bench.py [--rows 1000000] [--threads 1,4,16] [--widths 1,4] [--repeat 3]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import vostrel._vostrel as vr


def fit_model(rows):
    rng = np.random.default_rng(7)
    n_fit = 50_000
    x = rng.normal(size=(n_fit, 8)).astype(np.float32)
    y = rng.poisson(np.exp(0.3 * x[:, 0] - 0.2 * x[:, 1] * x[:, 2])).astype(np.float32)
    model = vr._Booster(objective="poisson", n_trees=200, max_depth=6, max_bin=32, seed=1).fit(x, y)
    return model, rng.normal(size=(rows, 8)).astype(np.float32)


def round_of(model, x, widths):
    """(wall seconds, mean call's seconds, slowest call's seconds) of len(widths)
    threads started together."""
    barrier = threading.Barrier(len(widths) + 1)
    took = [0.0] * len(widths)

    def call(i):
        barrier.wait()
        t0 = time.perf_counter()
        model.predict(x, n_jobs=widths[i])
        took[i] = time.perf_counter() - t0

    threads = [threading.Thread(target=call, args=(i,)) for i in range(len(widths))]
    for t in threads:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - t0, sum(took) / len(took), max(took)


def loaded_first_at_one(args):
    """In this fresh process: the saved model, a first call at n_jobs=1, then the `None` way."""
    model = vr._Model.from_json(open(args.loaded).read())
    x = np.random.default_rng(8).normal(size=(args.rows, 8)).astype(np.float32)
    model.predict(x, n_jobs=1)
    out = {}
    for threads in map(int, args.threads.split(",")):
        widths = [None] * threads
        round_of(model, x, widths)
        wall, mean, slowest = min(round_of(model, x, widths) for _ in range(args.repeat))
        out[f"{threads} x None after a first call at 1"] = {"wall": round(wall, 3), "mean_call": round(mean, 3),
                                                             "slowest_call": round(slowest, 3)}
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--threads", default="1,4,16")
    ap.add_argument("--widths", default="1,4", help="the k of the `same k` cases")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--loaded", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.loaded:
        loaded_first_at_one(args)
        return
    model, x = fit_model(args.rows)
    model.predict(x[:10])
    ways = [(f"same {k}", lambda t, k=k: [k] * t) for k in map(int, args.widths.split(","))]
    ways += [("None", lambda t: [None] * t), ("distinct", lambda t: list(range(1, t + 1))),
             ("cycled", lambda t: [i % 4 + 1 for i in range(t)])]
    out = {}
    for threads in map(int, args.threads.split(",")):
        for name, widths_of in ways:
            widths = widths_of(threads)
            round_of(model, x, widths)
            wall, mean, slowest = min(round_of(model, x, widths) for _ in range(args.repeat))
            out[f"{threads} x {name}"] = {"wall": round(wall, 3), "mean_call": round(mean, 3),
                                          "slowest_call": round(slowest, 3)}
            print(f"{threads:3d} threads, n_jobs {name:9s}: all done in {wall:7.3f} s, a call {mean:7.3f} s on "
                  f"average, the slowest {slowest:7.3f} s", flush=True)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "model.json")
        with open(path, "w") as f:
            f.write(model.to_json())
        run = subprocess.run([sys.executable, os.path.abspath(__file__), "--rows", str(args.rows), "--threads",
                              args.threads, "--repeat", str(args.repeat), "--loaded", path],
                             check=True, capture_output=True, text=True)
    for name, case in json.loads(run.stdout.strip().splitlines()[-1]).items():
        out[name] = case
        print(f"{name}: all done in {case['wall']:7.3f} s, a call {case['mean_call']:7.3f} s on average, the "
              f"slowest {case['slowest_call']:7.3f} s", flush=True)
    print(json.dumps({"rows": args.rows, "cases": out}))


if __name__ == "__main__":
    main()
