"""What a quote costs: a tables-only model against the tree model it came from,
call by call, by rows, and while another thread runs a long call.

    python bench/serve_bench.py [--models 3x3 4x4 6x3 8x8 mc6x3] [--rows 1 10 100 1000 10000 1000000]
                                [--jobs 1 all] [--cases sizes quote first] [--batch 0.1] [--repeat 3]
                                [--first-rows 1000000] [--first-calls NAME ...] [--quotes 500] [--quote-model 6x3]
                                [--long-rows 600000]
                                [--long feature_contributions effect_contributions predict tree_predict]

Models ("DxO": depth D, interaction order O; "mcDxO": multiclass): a Poisson fit
of 200 trees, max_bin=32, on 60,000 rows of 7 numeric and 2 categorical columns
(6 and 40 labels), and its tables-only model of every support
(`apply_keepset(x, y, w, table_supports(x))`); a 3-class softmax fit of 100
rounds and its tables-only model of every class's supports (`mc_apply_keepset`),
served by `predict_proba`. The calls take their rows from another draw of the
book, categorical columns as labels.

sizes: `predict` (multiclass: `predict_proba`) of the tables-only model and of
the tree model at each row count and width (`n_jobs=1`; "all": `n_jobs=None`, the
default pool, as wide as the process's CPUs), in rounds of a batch of calls
of one then of the other, so that both see the same load: the median and the
fastest call, and tables / trees of each.

first (not run by default): for each tables-only method over rows, the first call
on `--first-rows` rows of a fresh object (loaded from the model's document: the
call also fills its serve cache) against the next one.

quote: a one-row `predict` of the `--quote-model` models ("tables": the tables-only
model at `n_jobs=None`, "tables/1" at `n_jobs=1`, "trees": the tree model at
`n_jobs=None`), timed `--quotes` times on the main thread while another thread
runs a long call of the same tables-only model (or the tree model's `predict`:
"tree_predict") on `--long-rows` rows, again and again: the median and the longest
quote ("alone": with no other call). A quote that a long call holds back
for seconds would make 500 of them take long: the loop stops after
`--quote-budget` seconds and says how many it timed.
"""

import argparse
import json
import os
import platform
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vostrel._vostrel as vr  # noqa: E402
from bench_data import rating_book  # noqa: E402
from bench_timing import best  # noqa: E402
from row_call_bench import call_times  # noqa: E402

try:
    import vostrel._vostrel_testing as hooks  # noqa: E402
except ImportError:  # a module built without its test hooks
    hooks = None

FIT_ROWS = 60_000
TREES = 200
MC_ROUNDS = 100


def parse_model(name):
    """"6x3" -> (False, 6, 3); "mc6x3" -> (True, 6, 3)."""
    multiclass = name.startswith("mc")
    depth, order = name.removeprefix("mc").split("x")
    return multiclass, int(depth), int(order)


def fit_pair(name, book):
    """(tree model, tables-only model, the call that scores rows) of one model name."""
    x, cat_x, y = book
    multiclass, depth, order = parse_model(name)
    w = np.ones(len(y), np.float32)
    if multiclass:
        cls = np.digitize(x[:, 0] + 0.5 * x[:, 1] * x[:, 2], [-0.5, 0.5]).astype(np.float32)
        booster = vr._Booster(n_trees=MC_ROUNDS, max_depth=depth, max_interaction_order=order, max_bin=32, seed=1)
        trees = booster.fit_multiclass(x, cls, 3, ["a", "b", "c"], cat_x=cat_x)
        supports = [list(s) for s, _ in trees.mc_supports(x, cat_x=cat_x)]
        tables = trees.mc_apply_keepset(x, cls, w, supports, cat_x=cat_x)
        return trees, tables, "predict_proba"
    booster = vr._Booster(objective="poisson", n_trees=TREES, max_depth=depth, max_interaction_order=order,
                          max_bin=32, seed=1)
    trees = booster.fit(x, y, cat_x=cat_x)
    tables = trees.apply_keepset(x, y, w, trees.table_supports(x, cat_x=cat_x), cat_x=cat_x)
    return trees, tables, "predict"


def shape(tables):
    """(columns, tables, factored boxes) of a tables-only model, the tables and
    boxes summed over the classes of a multiclass one: what a row reads."""
    doc = json.loads(tables.to_json())
    doc = doc.get("model", doc)
    classes = doc["classes"] if "classes" in doc else [doc]
    return (len(classes[0]["grids"]), sum(len(c["bank"]["tables"]) for c in classes),
            sum(len(f["boxes"]) for c in classes for f in c["bank"]["factored"]))


def interleaved(calls, batch, repeat, slow):
    """Seconds per call of each of `calls`, in `repeat` rounds of a batch of each
    (as many calls as fill `batch` seconds, at least one; one round when a call
    takes over `slow` seconds), after two calls of each, the faster sizing the
    batch (a fresh object's first call builds its serve cache), not counted: per
    call, (median, fastest)."""
    first = [best(c, 2)[0] for c in calls]
    sizes = [max(1, int(batch / max(t, 1e-7))) for t in first]
    times = [[] for _ in calls]
    for _ in range(1 if max(first) > slow else repeat):
        for call, n, out in zip(calls, sizes, times):
            out += call_times(call, n)
    return [(float(np.median(t)), min(t)) for t in times]


def us(s):
    """Seconds as a short figure in us, ms or s."""
    if s < 1e-3:
        return f"{s * 1e6:.0f} us"
    if s < 1.0:
        return f"{s * 1e3:.1f} ms"
    return f"{s:.2f} s"


def sizes_case(models, x, cat_x, a):
    print("\n## tables-only against trees by rows: median (fastest); ratio tables / trees of the medians "
          "(of the fastest)", flush=True)
    print(f"{'model':7s} {'rows':>8s} {'n_jobs':>6s} {'tables':>22s} {'trees':>22s} {'ratio':>13s}")
    for name, (trees, tables, method) in models.items():
        for rows in a.rows:
            xs, cs = x[:rows], [c[:rows] for c in cat_x]
            for jobs in a.jobs:
                n_jobs = None if jobs == "all" else int(jobs)
                fs = [lambda m=m: getattr(m, method)(xs, cat_x=cs, n_jobs=n_jobs) for m in (tables, trees)]
                (tm, tl), (rm, rl) = interleaved(fs, a.batch, a.repeat, a.slow)
                print(f"{name:7s} {rows:8d} {jobs:>6s} {us(tm):>10s} ({us(tl):>9s}) {us(rm):>10s} ({us(rl):>9s}) "
                      f"{tm / rm:5.2f} ({tl / rl:5.2f})", flush=True)


def row_calls(tables, multiclass):
    """The tables-only model's calls over rows, by name: f(model, x, cat_x)."""
    calls = {
        "predict": lambda m, xs, cs: m.predict_proba(xs, cat_x=cs) if multiclass else m.predict(xs, cat_x=cs),
        "cell_indices": lambda m, xs, cs: m.cell_indices(xs, cat_x=cs),
        "effect_contributions": lambda m, xs, cs: m.effect_contributions(xs, cat_x=cs),
        "feature_contributions": lambda m, xs, cs: m.feature_contributions(xs, cat_x=cs),
    }
    if not multiclass:
        calls["table_cell_indices"] = lambda m, xs, cs: m.table_cell_indices(xs, cat_x=cs)
    return calls


def first_case(models, x, cat_x, a):
    rows = a.first_rows
    xs, cs = x[:rows], [c[:rows] for c in cat_x]
    print(f"\n## the first call over {rows} rows of a fresh object against the next", flush=True)
    for name, (_, tables, _) in models.items():
        multiclass = parse_model(name)[0]
        kind = vr._MultiClassTableModel if multiclass else vr._TableModel
        doc = tables.to_bytes()
        for call_name, call in row_calls(tables, multiclass).items():
            if a.first_calls and call_name not in a.first_calls:
                continue
            fresh = kind.from_bytes(doc)
            first, _ = best(lambda: call(fresh, xs, cs), 1)
            second, _ = best(lambda: call(fresh, xs, cs), 1)
            print(f"{name:7s} {call_name:24s} first {us(first):>9s}  next {us(second):>9s}  "
                  f"ratio {first / second:5.2f}", flush=True)
            del fresh


def quotes_behind(quote, long_call, count, budget):
    """Seconds of each of up to `count` calls of `quote` while another thread runs
    `long_call` again and again (none: alone), and how many long calls ended."""
    stop = threading.Event()
    started = threading.Event()
    ended = [0]

    def loop():
        started.set()
        while not stop.is_set():
            long_call()
            ended[0] += 1

    th = None
    if long_call is not None:
        th = threading.Thread(target=loop, daemon=True)
        th.start()
        started.wait()
        time.sleep(0.05)  # into the call's loops
    out = []
    t0 = time.perf_counter()
    while len(out) < count and time.perf_counter() - t0 < budget:
        t = time.perf_counter()
        quote()
        out.append(time.perf_counter() - t)
    stop.set()
    if th is not None:
        th.join()
    return out, ended[0]


def quote_case(models, x, cat_x, a):
    rows = a.long_rows
    xl, cl = x[:rows], [c[:rows] for c in cat_x]
    q, cq = x[rows:rows + 1], [c[rows:rows + 1] for c in cat_x]
    print(f"\n## a one-row quote, {a.quotes} times, while another thread runs a long call of "
          f"the same model on {rows} rows", flush=True)
    print(f"{'model':7s} {'quote':8s} {'behind':24s} {'quotes':>6s} {'long calls':>10s} {'median':>10s} "
          f"{'longest':>10s}")
    for name in a.quote_model:
        trees, tables, method = models[name]
        multiclass = parse_model(name)[0]
        longs = {"alone": None}
        calls = row_calls(tables, multiclass)
        for long_name in a.long:
            if long_name == "tree_predict":
                longs["tree_predict"] = lambda: getattr(trees, method)(xl, cat_x=cl)
            else:
                longs[long_name] = lambda f=calls[long_name]: f(tables, xl, cl)
        for quoter, m, n_jobs in (("tables", tables, None), ("tables/1", tables, 1), ("trees", trees, None)):
            quote = lambda m=m, n_jobs=n_jobs: getattr(m, method)(q, cat_x=cq, n_jobs=n_jobs)  # noqa: E731
            quote()
            for long_name, long_call in longs.items():
                got, ended = quotes_behind(quote, long_call, a.quotes, a.quote_budget)
                print(f"{name:7s} {quoter:8s} {long_name:24s} {len(got):6d} {ended:10d} "
                      f"{us(float(np.median(got))):>10s} {us(max(got)):>10s}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", nargs="*", default=["3x3", "4x4", "6x3", "8x8", "mc6x3"])
    ap.add_argument("--rows", type=int, nargs="*", default=[1, 10, 100, 1000, 10_000, 1_000_000])
    ap.add_argument("--jobs", nargs="*", default=["1", "all"], help="n_jobs values; all: n_jobs=None")
    ap.add_argument("--cases", nargs="*", default=["sizes", "quote"], help="sizes, first, quote")
    ap.add_argument("--batch", type=float, default=0.1, help="seconds of calls per round and model")
    ap.add_argument("--repeat", type=int, default=3, help="rounds")
    ap.add_argument("--slow", type=float, default=2.0, help="seconds of a call past which one round is run")
    ap.add_argument("--first-rows", type=int, default=1_000_000)
    ap.add_argument("--first-calls", nargs="*", help="the methods of the first case (default: every one)")
    ap.add_argument("--quotes", type=int, default=500)
    ap.add_argument("--quote-budget", type=float, default=30.0, help="seconds at most per quote loop")
    ap.add_argument("--quote-model", nargs="*", default=["6x3"])
    ap.add_argument("--long-rows", type=int, default=600_000)
    ap.add_argument("--long", nargs="*", default=["feature_contributions", "effect_contributions", "predict",
                                                  "tree_predict"])
    a = ap.parse_args()
    print(f"python {platform.python_version()}, {len(os.sched_getaffinity(0))} cpus, threads "
          f"{os.environ.get('VOSTREL_NUM_THREADS', 'all')}, load {os.getloadavg()[0]:.1f}", flush=True)
    book = rating_book(FIT_ROWS)
    needed = set(a.models) | (set(a.quote_model) if "quote" in a.cases else set())
    models = {}
    for name in [m for m in a.models if m in needed] + sorted(needed - set(a.models)):
        t = time.perf_counter()
        models[name] = fit_pair(name, book)
        doc = models[name][1].to_bytes()
        columns, tables, boxes = shape(models[name][1])
        # What the serve cache holds for scoring, where the build has the hook for it.
        plan = getattr(hooks, "serve_plan_bytes", None)
        held = ""
        if plan is not None:
            size, box_reads = plan(models[name][1])
            held = f"; serve cache {size / 1e6:.2f} MB, {box_reads} box reads a row"
        print(f"{name}: tree model and tables-only model in {time.perf_counter() - t:.1f} s, "
              f"document {len(doc) / 1e6:.2f} MB, {columns} columns, {tables} tables, {boxes} factored boxes"
              f"{held}", flush=True)
    rows = max([*a.rows, a.first_rows if "first" in a.cases else 0,
                a.long_rows + 1 if "quote" in a.cases else 0])
    x, cat_x, _ = rating_book(rows, seed=8)
    if "sizes" in a.cases:
        sizes_case({n: models[n] for n in a.models}, x, cat_x, a)
    if "first" in a.cases:
        first_case({n: models[n] for n in a.models}, x, cat_x, a)
    if "quote" in a.cases:
        quote_case(models, x, cat_x, a)
    return 0


if __name__ == "__main__":
    sys.exit(main())
