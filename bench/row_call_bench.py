"""What a row call of the tables-only models costs on the main thread against
another thread: each call over a few rows (a quote) timed call by call, in
rounds of a batch on the main thread then one on a thread of its own; the
fastest call and the median of each, "ratio" main / other. On the main thread
a long call runs its work on a thread it starts while the caller waits for
Ctrl-C, which a call this small need not pay. Then, for each call over `--large` rows, the
longest it kept the interpreter lock from a thread that ticks every 5 ms and
the delay from a SIGINT sent halfway into it to the KeyboardInterrupt.

    python bench/row_call_bench.py [--rows 1 100 1000 10000] [--fit-rows 20000] [--trees 300] [--depth 6]
                                   [--order 3] [--large 200000] [--batch 0.2] [--repeat 7] [--only NAME ...]

The model is a Poisson fit with exposure on 6 numeric columns and one
categorical one (the interrupt bench's book), its tables-only model of every
support, and a 3-class softmax fit of the same shape and its tables-only
model; calls take their rows from another draw of the book, categorical column
as labels.
"""

import argparse
import json
import os
import platform
import signal
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vostrel._vostrel as vr  # noqa: E402
from interrupt_delay_bench import LockWatch, delay_after_signal, poisson_book, timed  # noqa: E402


def batch_size(call, batch):
    """How many calls fill `batch` seconds."""
    t = time.perf_counter()
    call()
    return max(1, int(batch / max(time.perf_counter() - t, 1e-7)))


def call_times(call, n):
    out = []
    for _ in range(n):
        t = time.perf_counter()
        call()
        out.append(time.perf_counter() - t)
    return out


def main_and_other(call, batch, repeat):
    """Seconds per call on the main thread and on another thread, each timed
    alone, over `repeat` rounds of a batch on the main thread then one on a new
    thread, so that both see the same load: (main, other) fastest calls and
    (main, other) medians."""
    n = batch_size(call, batch)
    main, other = [], []
    for _ in range(repeat):
        main += call_times(call, n)
        th = threading.Thread(target=lambda: other.extend(call_times(call, n)))
        th.start()
        th.join()
    return (min(main), min(other)), (float(np.median(main)), float(np.median(other)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, nargs="*", default=[1, 100, 1000, 10000])
    ap.add_argument("--fit-rows", type=int, default=20_000)
    ap.add_argument("--trees", type=int, default=300)
    ap.add_argument("--depth", type=int, default=6)
    ap.add_argument("--order", type=int, default=3)
    ap.add_argument("--large", type=int, default=200_000, help="rows of the large calls (0: none)")
    ap.add_argument("--batch", type=float, default=0.2)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--only", nargs="*")
    a = ap.parse_args()
    signal.signal(signal.SIGINT, signal.default_int_handler)
    print(f"python {platform.python_version()}, {os.cpu_count()} cpus, threads "
          f"{os.environ.get('VOSTREL_NUM_THREADS', 'all')}, load {os.getloadavg()[0]:.1f}", flush=True)
    # The models are fitted on a book of their own, so that they are the same
    # whatever rows the calls take.
    xf, cf, ef, yf = poisson_book(a.fit_rows)
    t = time.perf_counter()
    booster = dict(n_trees=a.trees, max_depth=a.depth, max_interaction_order=a.order, seed=1)
    model = vr._Booster(objective="poisson", **booster).fit(xf, yf, exposure=ef, cat_x=cf)
    print(f"poisson fit {time.perf_counter() - t:.1f} s", flush=True)
    w = np.ones(a.fit_rows, np.float32)
    tm = model.apply_keepset(xf, yf, w, model.table_supports(xf, cat_x=cf), exposure=ef, cat_x=cf)
    print(f"tables-only model {time.perf_counter() - t:.1f} s", flush=True)
    cls = np.digitize(xf[:, 0] + 0.5 * xf[:, 1] * xf[:, 2], [-0.5, 0.5]).astype(np.float32)
    mc = vr._Booster(**booster).fit_multiclass(xf, cls, 3, ["a", "b", "c"], cat_x=cf)
    mct = mc.mc_apply_keepset(xf, cls, w, [list(s) for s, _ in mc.mc_supports(xf, cat_x=cf)], cat_x=cf)
    x, cx, exposure, _ = poisson_book(max([a.large] + a.rows), seed=8)
    print(f"models {time.perf_counter() - t:.1f} s: {len(tm.sobol())} tables, "
          f"multiclass {mct.deployed_table_count()} over 3 classes", flush=True)

    def reads(doc):
        """What a contribution call reads a row: columns, tables, factored boxes."""
        bank = doc["model"]["bank"] if "model" in doc else doc["bank"]
        return len(bank["tables"]) + sum(len(f["boxes"]) for f in bank["factored"])

    tm_doc = json.loads(tm.to_json())
    mc_doc = json.loads(mct.to_json())
    mc_classes = mc_doc["model"]["classes"] if "model" in mc_doc else mc_doc["classes"]
    # A column bound counts as 6 reads.
    print(f"a contribution row reads: {6 * len(tm_doc['model']['grids']) + reads(tm_doc)} (tables-only), "
          f"{6 * len(mc_classes[0]['grids']) + sum(reads(c) for c in mc_classes)} (multiclass)", flush=True)

    def calls(n):
        xs, cs, es = x[:n], [c[:n] for c in cx], exposure[:n]
        ws = np.ones(n, np.float32)
        return {
            "_TableModel.cell_indices": lambda: tm.cell_indices(xs, cat_x=cs),
            "_TableModel.table_cell_indices": lambda: tm.table_cell_indices(xs, cat_x=cs),
            "_TableModel.effect_contributions": lambda: tm.effect_contributions(xs, cat_x=cs),
            "_TableModel.feature_contributions": lambda: tm.feature_contributions(xs, cat_x=cs),
            "_TableModel.feature_contributions exposure": lambda: tm.feature_contributions(
                xs, exposure=es, cat_x=cs),
            "_TableModel.tables": lambda: tm.tables(xs, exposure=es, cat_x=cs),
            "_MultiClassTableModel.cell_indices": lambda: mct.cell_indices(xs, cat_x=cs),
            "_MultiClassTableModel.effect_contributions": lambda: mct.effect_contributions(xs, cat_x=cs),
            "_MultiClassTableModel.feature_contributions": lambda: mct.feature_contributions(xs, cat_x=cs),
            "_MultiClassTableModel.tables": lambda: mct.tables(xs, weight=ws, cat_x=cs),
            "_TableModel.predict": lambda: tm.predict(xs, cat_x=cs),
        }

    want = lambda name: not a.only or name in a.only  # noqa: E731
    for n in a.rows:
        for name, call in calls(n).items():
            if not want(name):
                continue
            (lo_m, lo_o), (med_m, med_o) = main_and_other(call, a.batch, a.repeat)
            print(f"{name:46s} {n:7d} rows   fastest main {lo_m * 1e6:9.1f} us other {lo_o * 1e6:9.1f} us "
                  f"ratio {lo_m / lo_o:5.2f}   median main {med_m * 1e6:9.1f} us other {med_o * 1e6:9.1f} us "
                  f"ratio {med_m / med_o:5.2f}", flush=True)
    if a.large:
        for name, call in calls(a.large).items():
            if not want(name) or name == "_TableModel.predict":
                continue
            timed(call)
            with LockWatch() as lock:
                whole = timed(call)
            d = delay_after_signal(call, whole / 2)
            shown = "ran to its end" if d is None else f"{d:.3f} s"
            print(f"{name:46s} {a.large:7d} rows   call {whole:6.3f} s   lock held {lock.worst:6.3f} s   "
                  f"Ctrl-C at half: {shown}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
