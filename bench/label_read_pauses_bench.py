"""How a long label read lets other threads and Ctrl-C in, by the way the
column is held: a list, a tuple, a plain sequence of the caller's, a NumPy str
array read by the label reader (a fit model's predict) and by the coded
reader (a tables-only predict), a chararray (read from its buffer, its items
stripped as its item access strips them), and labels of 4,000 characters as a list
and as a NumPy array. Each call reads one column and then fails (the
argument after it, or too few rows), so only the read runs. Then each layout
of bench/label_conversion_bench.py's `--predict` (all distinct, drawn from
100,000 ... 5 texts, pairs, ids of 66 and 100 characters, UUIDs) as a NumPy array and as a
list through the coded reader ("layout_<name>_array", "layout_<name>_list").

Two figures per kind:
- the longest wait of a thread that sleeps 1 ms again and again while the
  main thread reads (its oversleep: how long it waited for the lock), at the
  interpreter's default switch interval;
- the seconds from a SIGINT (a timer on the monotonic clock, sent half a
  read in) to the call's KeyboardInterrupt, at the default interval and with
  sys.setswitchinterval(1.0), marked * where it came only after the call
  returned. `--repeat` of each.

    python bench/label_read_pauses_bench.py [--rows 10000000] [--repeat 3] [--only list,ndarray]
"""

import argparse
import gc
import json
import os
import signal
import sys
import threading
import time

import numpy as np

import vostrel._vostrel as vr

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "py"))
from signal_timer import CLOCK_MONOTONIC, CpuTimer  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from label_conversion_bench import LAYOUTS, label_column  # noqa: E402


class Seq:
    """A plain sequence of the caller's."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def texts(n, width, distinct, rng):
    """n labels of `width` characters drawn from `distinct` texts."""
    base = np.char.add("c", np.char.zfill(np.arange(distinct).astype(str), 7))
    if width > 8:
        base = np.char.add(base, np.full(distinct, "x" * (width - 8)))
    return base[rng.integers(0, distinct, n)]


def models(rng):
    fit_rows = 20_000
    labels = texts(fit_rows, 8, 1000, rng)
    x = rng.normal(size=(fit_rows, 2)).astype(np.float32)
    y = rng.poisson(np.exp(0.2 * x[:, 0] + 0.3 * np.char.endswith(labels, "7"))).astype(np.float32)
    trees = vr._Booster(objective="poisson", n_trees=20, max_depth=3, max_bin=32, seed=1).fit(x, y, cat_x=[labels])
    tables = trees.apply_keepset(x, y, np.ones(fit_rows, np.float32), trees.table_supports(x, cat_x=[labels]),
                                 cat_x=[labels])
    tables.predict(x[:10], cat_x=[labels[:10]])
    return trees, tables, x[:10]


def kinds(rows, rng):
    """name -> (make the column, reader)."""
    short = lambda: texts(rows, 8, 1000, rng)  # noqa: E731
    layouts = {}
    for layout in LAYOUTS:
        layouts[f"layout_{layout}_array"] = (lambda layout=layout: label_column(layout, rows, rng), "codes")
        layouts[f"layout_{layout}_list"] = (lambda layout=layout: label_column(layout, rows, rng).tolist(), "codes")
    return {
        "list": (lambda: short().tolist(), "labels"),
        "tuple": (lambda: tuple(short().tolist()), "labels"),
        "sequence": (lambda: Seq(short().tolist()), "labels"),
        "ndarray": (short, "labels"),
        "ndarray_coded": (short, "codes"),
        "chararray": (lambda: short().view(np.char.chararray), "labels"),
        "list_4000": (lambda: texts(100_000, 4000, 5, rng).tolist(), "labels"),
        "ndarray_4000": (lambda: texts(20_000, 4000, 5, rng), "labels"),
        **layouts,
    }


class Ticker(threading.Thread):
    """Sleeps 1 ms again and again; records its longest oversleep."""

    def __init__(self):
        super().__init__(daemon=True)
        self.longest, self.stop = 0.0, threading.Event()

    def run(self):
        while not self.stop.is_set():
            t0 = time.perf_counter()
            time.sleep(0.001)
            self.longest = max(self.longest, time.perf_counter() - t0 - 0.001)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    rng = np.random.default_rng(7)
    trees, tables, x = models(rng)

    def read(column, reader):
        try:
            if reader == "labels":
                trees.predict(x, cat_x=[column], n_jobs=-1)
            else:
                tables.predict(x, cat_x=[column])
        except (OverflowError, ValueError):
            pass

    signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = CpuTimer(CLOCK_MONOTONIC)
    # What the machine gives a thread that sleeps 1 ms while the main thread
    # sleeps too: the floor of the figures below.
    idle = Ticker()
    idle.start()
    time.sleep(3.0)
    idle.stop.set()
    idle.join()
    print(f"{'idle':14s} ticker longest {idle.longest:.3f} s", flush=True)
    out = {}
    wanted = set(filter(None, args.only.split(",")))
    for name, (make, reader) in kinds(args.rows, rng).items():
        if wanted and name not in wanted:
            continue
        column = make()
        seconds = float("inf")
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            read(column, reader)
            seconds = min(seconds, time.perf_counter() - t0)
        waits = []
        for _ in range(args.repeat):
            ticker = Ticker()
            ticker.start()
            read(column, reader)
            ticker.stop.set()
            ticker.join()
            waits.append(ticker.longest)
        delays = {}
        for interval in (0.005, 1.0):
            sys.setswitchinterval(interval)
            got = []
            for _ in range(args.repeat):
                sent, ended, during = time.perf_counter() + seconds / 2, None, False
                try:
                    try:
                        timer.arm(seconds / 2)
                        read(column, reader)
                    except KeyboardInterrupt:
                        ended, during = time.perf_counter(), True
                    time.sleep(0.05)
                except KeyboardInterrupt:
                    ended = time.perf_counter()
                got.append(None if ended is None else [ended - sent, during])
            sys.setswitchinterval(0.005)
            delays[str(interval)] = got
        out[name] = {"read_s": seconds, "ticker_longest_s": waits, "sigint_delay_s": delays}
        # "*": the KeyboardInterrupt came only after the call returned.
        fmt = lambda v: "missed" if v is None else f"{v[0]:.3f}{'' if v[1] else '*'}"  # noqa: E731
        print(f"{name:20s} read {seconds:6.3f} s  ticker longest {min(waits):.3f}-{max(waits):.3f} s  "
              f"SIGINT delay at 5 ms: {', '.join(map(fmt, delays['0.005']))}  "
              f"at 1 s: {', '.join(map(fmt, delays['1.0']))}", flush=True)
        del column
        gc.collect()
    print(json.dumps({"rows": args.rows, "idle_ticker_longest_s": idle.longest, "kinds": out}))


if __name__ == "__main__":
    main()
