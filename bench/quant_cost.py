"""What `hist_precision="quantized"` costs against "full": the peers' Poisson
fit (1M x 20 float32, log exposure, lr 0.05, `max_interaction_order` 3) at each
depth and width asked, the two precisions fitted in one process one after the
other (which goes first alternates by repetition), so that both see the same
load. Prints every run (wall and process CPU time), then the median of each cell, the ratio quantized /
full, and each precision's prediction digest and deviance (a change of bits
shows as a second digest).

    python bench/quant_cost.py [--rows 1000000] [--trees 200] [--depths 3 6] [--widths 8 1] [--repeats 3]
"""

import argparse
import hashlib
import statistics
import subprocess
import time

import numpy as np

from fit_predict_bench import make_data
from peers import poisson_deviance


def fit_once(native, x, y, e, depth, trees, width, precision):
    b = native._Booster(objective="poisson", n_trees=trees, learning_rate=0.05, max_depth=depth,
                        max_interaction_order=min(3, depth), n_jobs=width, seed=1, hist_precision=precision)
    t, c = time.perf_counter(), time.process_time()
    m = b.fit(x, y, exposure=e)
    wall, cpu = time.perf_counter() - t, time.process_time() - c
    raw = np.asarray(m.predict_raw(x, n_jobs=width))
    digest = hashlib.sha256(np.ascontiguousarray(raw).tobytes()).hexdigest()[:16]
    return wall, cpu, digest, poisson_deviance(y, raw + np.log(e))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--trees", type=int, default=200)
    ap.add_argument("--depths", type=int, nargs="+", default=[3, 6])
    ap.add_argument("--widths", type=int, nargs="+", default=[8, 1])
    ap.add_argument("--repeats", type=int, default=3)
    a = ap.parse_args()
    import vostrel._vostrel as native

    x, y, e = make_data(a.rows, 20, 7)
    walls = {}
    seen = {}
    for rep in range(a.repeats):
        for depth in a.depths:
            for width in a.widths:
                order = ("full", "quantized") if rep % 2 == 0 else ("quantized", "full")
                for precision in order:
                    wall, cpu, digest, dev = fit_once(native, x, y, e, depth, a.trees, width, precision)
                    walls.setdefault((depth, width, precision), []).append(wall)
                    seen.setdefault((depth, precision), set()).add((digest, f"{dev:.6f}"))
                    load = subprocess.run(["cat", "/proc/loadavg"], capture_output=True, text=True).stdout.split()[0]
                    print(f"depth {depth} width {width} {precision:9s} {wall:7.2f} s (CPU {cpu:6.2f} s)  digest {digest}  "
                          f"deviance {dev:.6f}  load {load}", flush=True)
    print(f"\nmedians of {a.repeats} ({a.rows} rows, {a.trees} trees)")
    print("| depth | threads | full s | quantized s | quantized / full |")
    print("|---|---|---|---|---|")
    for depth in a.depths:
        for width in a.widths:
            f = statistics.median(walls[(depth, width, "full")])
            q = statistics.median(walls[(depth, width, "quantized")])
            print(f"| {depth} | {width} | {f:.2f} | {q:.2f} | {q / f:.2f} |")
    for (depth, precision), s in sorted(seen.items()):
        print(f"depth {depth} {precision}: " + ", ".join(f"digest {d} deviance {v}" for d, v in sorted(s)))


if __name__ == "__main__":
    main()
