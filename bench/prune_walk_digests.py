"""Digests of the held-out selection walks on larger fitted models than the
test's (tests/py/test_prune_walk_digests.py, whose case runner this reuses):
for each case the candidate count and the sha256 of the prune report and the
pruned model's bytes, single-output and multiclass, over several losses,
depths, fold counts and a bank of 1000+ candidates (the lazy block choice).
Run it before and after a change to the walks, at several pool widths
(VOSTREL_NUM_THREADS), and compare the printed lines.

    python bench/prune_walk_digests.py
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "py"))
import test_prune_walk_digests as walks  # noqa: E402

SINGLE = [
    ("poisson-d4-f5", "poisson", 4, 200, 20, 5, {}),
    ("poisson-d3-f3-exposure", "poisson", 3, 150, 12, 3, {"exposure": True}),
    ("gamma-d3-f1", "gamma", 3, 120, 10, 1, {}),
    ("tweedie-d5-f4-boxes", "tweedie", 5, 150, 14, 4, {"lambda_boxes": 1e-4, "se_rule": 0.5}),
    ("logistic-d4-f5", "logistic", 4, 150, 14, 5, {"se_rule": 0.0}),
    ("lazy-poisson-d6-f5", "poisson", 6, 400, 40, 5, {}),
]
MULTI = [
    ("mc3-d3-f5", 3, 3, 120, 10, 5, 0.0),
    ("mc4-d4-f2", 4, 4, 80, 12, 2, 1.0),
    ("mc3-d3-f1", 3, 3, 60, 8, 1, 0.0),
]


def main():
    print(f"width {os.environ.get('VOSTREL_NUM_THREADS', 'default')}, load {os.getloadavg()[0]:.1f}", flush=True)
    start = [time.perf_counter()]

    def log(name, value):
        now = time.perf_counter()
        print(f"{name}: {value[0]} candidates, {value[1]}  ({now - start[0]:.2f} s with the fit)", flush=True)
        start[0] = now

    walks.digests(SINGLE, MULTI, rows=20_000, fit_rows=15_000, log=log)


if __name__ == "__main__":
    main()
