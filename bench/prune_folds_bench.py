"""Times of cross-validated table selection: `_Booster.fit_prune_folds` with 5
folds on 200,000 rows x 20 features (300 trees, depth 4) at n_jobs 1 and 8 (the
reports must be identical), then `fit_prune_selection` over the same folds
with and without fold fidelity. The aggregation runs inside
`fit_prune_selection` after the same fold phase, so its share is the gap
between that call and `fit_prune_folds` at the same width (an upper bound: the
gap also holds the per-fold JSON the latter writes and the former does not).

    python bench/prune_folds_bench.py [--rows 200000] [--trees 300] [--folds 5] [--repeat 1]
"""

import argparse
import json
import os
import platform
import re
import tempfile
import time

import numpy as np

import vostrel._vostrel as native


def data(rows, features, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, features)).astype(np.float32)
    eta = 0.4 * x[:, 0] - 0.3 * np.sin(2 * x[:, 1]) + 0.2 * x[:, 2] * x[:, 3] + 0.1 * x[:, 4] * x[:, 5] * x[:, 6]
    y = rng.poisson(np.exp(eta)).astype(np.float32)
    return x, y, rng.uniform(0.5, 1.5, rows).astype(np.float32)


def timed(label, f, repeat):
    best, out = None, None
    for _ in range(repeat):
        t = time.perf_counter()
        out = f()
        s = time.perf_counter() - t
        best = s if best is None else min(best, s)
    print(f"{label}: {best:.3f} s", flush=True)
    return out, best


def with_profile(f):
    """Runs f with VOSTREL_PROFILE set and file descriptor 2 captured; returns
    (its result, the aggregation milliseconds of its profile line)."""
    os.environ["VOSTREL_PROFILE"] = "1"
    saved = os.dup(2)
    with tempfile.TemporaryFile() as err:
        os.dup2(err.fileno(), 2)
        try:
            out = f()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            del os.environ["VOSTREL_PROFILE"]
        err.seek(0)
        text = err.read().decode(errors="replace")
    ms = [float(m) for m in re.findall(r"^\[prune\] selection aggregate: ([0-9.]+) ms$", text, re.M)]
    return out, ms[-1] if ms else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--trees", type=int, default=300)
    ap.add_argument("--folds", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=1)
    a = ap.parse_args()
    print(f"python {platform.python_version()}, {os.cpu_count()} cpus, load {os.getloadavg()[0]:.1f}", flush=True)

    x, y, w = data(a.rows, 20, 7)
    fold = (np.arange(a.rows) % a.folds).astype(np.int64)

    def booster(n_jobs):
        return native._Booster(objective="poisson", n_trees=a.trees, max_depth=4, learning_rate=0.05, seed=1,
                               n_jobs=n_jobs)

    t = time.perf_counter()
    supports = booster(8).fit(x, y, weight=w).table_supports(x)
    print(f"full-data fit and supports ({len(supports)}): {time.perf_counter() - t:.1f} s", flush=True)

    times = {}
    reports = {}
    for n in (1, 8):
        reports[n], times[n] = timed(f"fit_prune_folds, {a.folds} folds, n_jobs={n}",
                                     lambda: booster(n).fit_prune_folds(x, y, fold, a.folds, weight=w), a.repeat)
    assert reports[1] == reports[8], "fold reports differ between widths"
    print(f"speed-up 8 vs 1: {times[1] / times[8]:.2f}x", flush=True)

    for fidelity in (False, True):
        def call():
            return booster(8).fit_prune_selection(x, y, fold, a.folds, supports, weight=w, fold_fidelity=fidelity)
        (keep, rep), s = timed(f"fit_prune_selection, n_jobs=8, fold_fidelity={fidelity}", call, a.repeat)
        report = json.loads(rep)
        print(f"  kept {len(keep)} of {len(report['table_scores'])} candidates, "
              f"{len(report['fold_table_scores'])} fold scores", flush=True)
        (_, again), ms = with_profile(call)
        assert again == rep
        print(f"  aggregation {ms:.3f} ms ({100 * ms / 1000 / s:.4f}% of the call)", flush=True)
    print(f"load at end {os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
