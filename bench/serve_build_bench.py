"""What a fresh tables-only object's first call costs: the build of its serving
form (cell maps, label maps and the compiled bank with its group tables), what
the other threads see meanwhile, concurrent first calls, and Ctrl-C during it.

    python bench/serve_build_bench.py [--models 8x8 mc6x6x2 mc6x6x5] [--trees 120] [--threads 16]
                                      [--cases build wait concurrent interrupt] [--repeat 3]

Models ("DxO": a Poisson fit of `--trees` trees of depth D and interaction
order O; "mcDxOxK": a K-class softmax fit of `--rounds` rounds): fitted with
max_bin=32 on 60,000 rows of bench_data's rating book (7 numeric, 2
categorical columns), turned into a tables-only model of every support. Each
case takes fresh objects loaded from that model's document, so every first
call builds.

build: a fresh object's first one-row `predict` (multiclass: `predict_proba`),
wall, process CPU and peak resident growth, against the next call; the next
call on 1,000 rows; and the serving form's heap bytes (serve_plan_bytes, with
the test hooks).

wait: the longest gap of a thread that ticks every 1 ms while the main thread
makes a fresh object's first call, against the next such call on the same
object: the time the interpreter lock was kept from the other threads. The
calls: one-row scoring; for single-class models `tables(x)` on 10 rows, and on
the same rows one column short, which fail in their binding after the build
(the build alone, without the export, whose text is made into a str under the
lock at its end).

concurrent: `--threads` threads, released together by a barrier, each make the
first one-row call of one fresh object: wall, the process's CPU and the peak
of its resident size above where it stood, against one build's.

interrupt: a fresh object's first one-row call on the main thread, SIGINT sent
at a quarter of one build's measured time: how long after the signal
KeyboardInterrupt came (or the call returned), and whether the cache stayed
empty.
"""

import argparse
import os
import platform
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "py"))

import vostrel._vostrel as vr  # noqa: E402
from bench_data import rating_book  # noqa: E402
from serve_timing import signalled, tick_gap, together  # noqa: E402

try:
    import vostrel._vostrel_testing as hooks  # noqa: E402
except ImportError:  # a module built without its test hooks
    hooks = None

FIT_ROWS = 60_000


def parse_model(name):
    """"8x8" -> (1, 8, 8); "mc6x6x5" -> (5, 6, 6): (classes, depth, order)."""
    if name.startswith("mc"):
        depth, order, k = name.removeprefix("mc").split("x")
        return int(k), int(depth), int(order)
    depth, order = name.split("x")
    return 1, int(depth), int(order)


def fit(name, book, a):
    """(the tables-only model's document, its class, the name of its scoring call)."""
    x, cat_x, y = book
    k, depth, order = parse_model(name)
    w = np.ones(len(y), np.float32)
    if k > 1:
        cut = np.quantile(x[:, 0] + 0.5 * x[:, 1] * x[:, 2], np.linspace(0, 1, k + 1)[1:-1])
        cls = np.digitize(x[:, 0] + 0.5 * x[:, 1] * x[:, 2], cut).astype(np.float32)
        booster = vr._Booster(n_trees=a.rounds, max_depth=depth, max_interaction_order=order, max_bin=32, seed=1)
        trees = booster.fit_multiclass(x, cls, k, [f"c{i}" for i in range(k)], cat_x=cat_x)
        supports = [list(s) for s, _ in trees.mc_supports(x, cat_x=cat_x)]
        tables = trees.mc_apply_keepset(x, cls, w, supports, cat_x=cat_x)
        return tables.to_bytes(), vr._MultiClassTableModel, "predict_proba"
    booster = vr._Booster(objective="poisson", n_trees=a.trees, max_depth=depth, max_interaction_order=order,
                          max_bin=32, seed=1)
    trees = booster.fit(x, y, cat_x=cat_x)
    tables = trees.apply_keepset(x, y, w, trees.table_supports(x, cat_x=cat_x), cat_x=cat_x)
    return tables.to_bytes(), vr._TableModel, "predict"


def rss():
    """Resident bytes of this process now."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class PeakRss:
    """The largest resident size seen while the block runs, sampled every ms."""

    def __enter__(self):
        self.before = rss()
        self.peak = self.before
        self.stop = threading.Event()
        self.th = threading.Thread(target=self.sample)
        self.th.start()
        return self

    def sample(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss())
            time.sleep(0.001)

    def __exit__(self, *exc):
        self.stop.set()
        self.th.join()
        self.peak = max(self.peak, rss())
        self.grown = self.peak - self.before


def ms(s):
    return f"{s * 1e3:8.1f} ms"


class Subject:
    """One model's document, its class, its scoring call and the rows its calls take."""

    def __init__(self, name, book, a):
        self.name = name
        self.doc, self.kind, self.method = fit(name, book, a)
        x, cat_x, _ = book
        self.rows = {n: (x[:n], [c[:n] for c in cat_x]) for n in (1, 10, 1000)}

    def fresh(self):
        return self.kind.from_bytes(self.doc)

    def score(self, m, n=1):
        x, cat_x = self.rows[n]
        return getattr(m, self.method)(x, cat_x=cat_x)


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def build_case(s, a):
    """(wall, CPU) of one build: the shortest of `repeat` fresh objects' first calls."""
    runs = []
    for i in range(a.repeat):
        fresh = s.fresh()
        with PeakRss() as peak:
            t, c = time.perf_counter(), time.process_time()
            s.score(fresh)
            runs.append((time.perf_counter() - t, time.process_time() - c))
        if i == 0:
            grown = peak.grown
    wall, cpu = min(r[0] for r in runs), min(r[1] for r in runs)
    nxt = min(timed(lambda: s.score(fresh)) for _ in range(20))
    rows = min(timed(lambda: s.score(fresh, 1000)) for _ in range(5))
    plan = ""
    if hooks is not None:
        nbytes, box_reads = hooks.serve_plan_bytes(fresh)
        plan = f"  serving form {nbytes / 2**20:7.2f} MB, {box_reads} box reads a row"
    print(f"{s.name:9s} first {ms(wall)} (cpu {ms(cpu)}, resident +{grown / 2**20:6.1f} MB)  next {ms(nxt)}  "
          f"1000 rows {ms(rows)}{plan}", flush=True)
    return wall, cpu


def wait_case(s, a):
    x, cat_x = s.rows[10]
    calls = {s.method: lambda m: s.score(m)}
    if s.kind is vr._TableModel:
        # Rows one column short fail in their binding, after the build: the
        # call is the build alone, without the export (whose text is made
        # into a str under the lock at the end).
        short = np.ascontiguousarray(x[:, :-1])

        def short_tables(m):
            try:
                m.tables(short, cat_x=cat_x)
            except vr.VostrelValueError:
                pass

        calls["tables(x)"] = lambda m: m.tables(x, cat_x=cat_x)
        calls["tables(x short)"] = short_tables
    for label, call in calls.items():
        first, second = [], []
        for _ in range(a.repeat):
            fresh = s.fresh()
            first.append(tick_gap(lambda: call(fresh)))
            second.append(tick_gap(lambda: call(fresh)))
        print(f"{s.name:9s} {label:15s} first {ms(min(t for _, t in first))}, longest tick gap "
              f"{ms(max(g for g, _ in first))}; next {ms(min(t for _, t in second))}, longest tick gap "
              f"{ms(max(g for g, _ in second))}", flush=True)


def concurrent_case(s, a, one):
    _, one_cpu = one
    for _ in range(a.repeat):
        fresh = s.fresh()
        with PeakRss() as peak:
            _, errors, cpu, wall = together([lambda: s.score(fresh)] * a.threads)
        assert not errors, errors
        print(f"{s.name:9s} {a.threads} first calls: wall {ms(wall)} cpu {ms(cpu)} ({cpu / one_cpu:5.2f} x one "
              f"build's {ms(one_cpu)}), resident +{peak.grown / 2**20:7.1f} MB", flush=True)


def interrupt_case(s, a, one):
    one_wall, _ = one
    for _ in range(a.repeat):
        fresh = s.fresh()
        how, after = signalled(lambda: s.score(fresh), one_wall / 4)
        filled = hooks.serve_cache_filled(fresh) if hooks is not None else "?"
        print(f"{s.name:9s} SIGINT a quarter into a {ms(one_wall)} build: {how} {ms(after)} after it; "
              f"cache filled: {filled}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", nargs="*", default=["8x8", "mc6x6x2", "mc6x6x5"])
    ap.add_argument("--trees", type=int, default=120)
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--threads", type=int, default=16)
    ap.add_argument("--cases", nargs="*", default=["build", "wait", "concurrent", "interrupt"])
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    print(f"# {platform.processor() or platform.machine()}, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}")
    book = rating_book(FIT_ROWS)
    for name in a.models:
        s = Subject(name, book, a)
        one = build_case(s, a)
        if "wait" in a.cases:
            wait_case(s, a)
        if "concurrent" in a.cases:
            concurrent_case(s, a, one)
        if "interrupt" in a.cases:
            interrupt_case(s, a, one)


if __name__ == "__main__":
    main()
