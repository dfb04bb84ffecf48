"""How soon Ctrl-C stops the long calls: for each call, the time it takes
uninterrupted and the longest it kept the interpreter lock from a thread that
ticks every 5 ms (argument conversion included), then the delay from a SIGINT
sent by another process at several points inside it to the KeyboardInterrupt
(the largest delay is the figure to watch).

    python bench/interrupt_delay_bench.py [--rows 200000] [--trees 1000] [--numeric 6] [--categorical 1]
                                          [--points 3] [--only NAME ...] [--refit-trees 300]
                                          [--mc-fit-trees 10]
                                          [--setup-rows 5000000] [--setup-features 40] [--skip-setup]

The post-fit calls run on one Poisson model with exposure, `--numeric` numeric
and `--categorical` categorical columns (`--trees` trees on `--rows` rows; the
"rebalance" and "joint" cases are the same calls with `rebalance=True` and
`ref_measure="joint"`), its tables-only model of the mains and pairs, and a 3-class softmax model of a quarter of its trees (and its
mains-and-pairs tables); the tables-only models' calls over rows ("_TableModel.tables" re-centred on the rows
by exposure, "_MultiClassTableModel.tables" by weight, "joint" as above) run on the same rows; "fit_multiclass"
is a 3-class fit of `--mc-fit-trees` rounds on the same rows, "fit_multiclass_pruned" the deploy of such a fit
selected on every fifth row, signalled in the last fifth of the call (the "rebalance" case with
`rebalance=True`, whose rebalance comes last). `--categorical 0` leaves the categorical columns out;
"ridge_refit" is a fit whose refit of `--refit-trees`
trees follows its rounds (the signals land inside the refit); "fit_setup" is a
one-tree fit of `--setup-rows` x `--setup-features` signalled within its first
3 s, inside the binning. "ridge_refit_observed" and "fit_setup_observed" are the
same fits with an observer that lets every round go on. A call the signal did
not stop is reported as "ran to its end" (the call ended before the signal).
"""

import argparse
import json
import os
import platform
import signal
import subprocess
import sys
import threading
import time

import numpy as np

import vostrel._vostrel as vr


def timed(call):
    t = time.perf_counter()
    call()
    return time.perf_counter() - t


# Sends SIGINT to `pid` at the monotonic time `at` (the clock is the system's,
# so both processes read the same one) and prints when it sent it.
SENDER = """
import os, signal, sys, time
pid, at = int(sys.argv[1]), float(sys.argv[2])
time.sleep(max(0.0, at - time.monotonic()))
sent = time.monotonic()
os.kill(pid, signal.SIGINT)
print(sent, flush=True)
"""


def delay_after_signal(call, at):
    """Has another process send SIGINT `at` seconds into `call` (as Ctrl-C comes,
    whoever holds the interpreter lock); returns the seconds from the signal to
    the KeyboardInterrupt, or None when the call ended first."""
    sender = subprocess.Popen([sys.executable, "-c", SENDER, str(os.getpid()), str(time.monotonic() + at)],
                              stdout=subprocess.PIPE, text=True)
    try:
        call()
    except KeyboardInterrupt:
        got = time.monotonic()
        return got - float(sender.communicate()[0])
    # The call ended before the signal: take the late interrupt here.
    try:
        sender.wait()
        time.sleep(0.2)
    except KeyboardInterrupt:
        pass
    return None


class LockWatch:
    """A thread that ticks every 5 ms while a call runs: the longest gap between
    its ticks, less the tick, is the longest the call kept the interpreter lock
    from the other threads."""

    TICK = 0.005

    def __enter__(self):
        self.worst = 0.0
        self.stop = threading.Event()

        def tick():
            last = time.perf_counter()
            while not self.stop.is_set():
                time.sleep(self.TICK)
                now = time.perf_counter()
                self.worst = max(self.worst, now - last - self.TICK)
                last = now

        self.thread = threading.Thread(target=tick, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def measure(name, call, points, lo=0.0, hi=None, record=None, last=None):
    """`last`: signal only within that share at the end of the shorter of two
    uninterrupted calls, from its start on (a loaded machine varies the time)."""
    first = timed(call)  # the first call may build caches the others reuse
    with LockWatch() as lock:
        whole = timed(call)
    hi = whole if hi is None else hi
    if last is not None:
        hi = min(first, whole)
        lo = hi * (1.0 - last)
    delays = []
    for k in range(points):
        at = lo + (hi - lo) * (k / points if last is not None else (k + 1) / (points + 1))
        delays.append(delay_after_signal(call, at))
    shown = " ".join("ran to its end" if d is None else f"{d:.3f}" for d in delays)
    worst = max((d for d in delays if d is not None), default=None)
    print(f"{name:40s} call {whole:7.2f} s   lock held {lock.worst:6.3f} s   delays {shown}"
          + (f"   (max {worst:.3f})" if worst is not None else ""), flush=True)
    if record is not None:
        record[name] = {"seconds": whole, "lock_held": lock.worst, "delays": delays}


def poisson_book(rows, numeric=6, categorical=1, seed=7):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, numeric)).astype(np.float32)
    region = rng.choice(["north", "south", "east", "west", "centre"], rows)
    # Further categorical columns: 12, 24, ... levels.
    more = [rng.choice([f"v{j}" for j in range(12 * k)], rows) for k in range(1, categorical)]
    exposure = rng.uniform(0.2, 1.0, rows).astype(np.float32)
    lin = 0.3 * x[:, 0] - 0.2 * x[:, 1] * x[:, 2] + 0.1 * x[:, 3] * x[:, 4] * x[:, 5]
    claims = rng.poisson(0.1 * exposure * np.exp(lin)).astype(np.float32)
    return x, [region] + more, exposure, claims


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--trees", type=int, default=1000)
    ap.add_argument("--numeric", type=int, default=6, help="numeric columns (at least 6)")
    ap.add_argument("--categorical", type=int, default=1, help="categorical columns (0: none)")
    ap.add_argument("--points", type=int, default=3)
    ap.add_argument("--refit-trees", type=int, default=300)
    ap.add_argument("--mc-fit-trees", type=int, default=10)
    ap.add_argument("--setup-rows", type=int, default=5_000_000)
    ap.add_argument("--setup-features", type=int, default=40)
    ap.add_argument("--skip-setup", action="store_true")
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--json", help="write the figures to this file")
    a = ap.parse_args()
    signal.signal(signal.SIGINT, signal.default_int_handler)
    print(f"machine {platform.machine()} cores {os.cpu_count()} threads "
          f"{os.environ.get('VOSTREL_NUM_THREADS', 'all')}; {a.rows} rows, {a.trees} trees", flush=True)
    want = lambda name: not a.only or name in a.only  # noqa: E731
    record = {}

    x, cx, exposure, claims = poisson_book(a.rows, a.numeric, a.categorical)
    if a.categorical == 0:
        cx = None
    n = a.rows
    w = np.ones(n, np.float32)
    t = time.perf_counter()
    model = vr._Booster(objective="poisson", n_trees=a.trees, max_depth=6, max_interaction_order=3,
                        seed=1).fit(x, claims, exposure=exposure, cat_x=cx)
    print(f"poisson fit {time.perf_counter() - t:.1f} s", flush=True)
    supports = model.table_supports(x, cat_x=cx)
    keep = [s for s in supports if len(s) <= 2]
    sel = list(range(0, n, 5))
    # The tables-only model keeps the mains and pairs: banding every table of a
    # 1000-tree model takes many minutes.
    tm = model.apply_keepset(x, claims, w, keep, exposure=exposure, cat_x=cx)
    mu = tm.predict(x, cat_x=cx).astype(np.float64) * exposure
    h = w * mu
    mass = (w * exposure).astype(np.float64)
    target = tm.predict_raw(x, cat_x=cx).astype(np.float64)
    updates = [(p[0], list(p[3])) for p in tm.graduation_tables(max_cells=2500) if len(p[1]) == 1]
    signs = [1, -1] + [0] * (a.numeric + a.categorical - 2)

    calls = {
        "_Model.tables": lambda: model.tables(x, ref_measure="exposure", exposure=exposure, cat_x=cx),
        "_Model.tables joint": lambda: model.tables(x, ref_measure="joint", exposure=exposure, cat_x=cx),
        "_Model.explain": lambda: model.explain(x, cat_x=cx),
        "_Model.predict": lambda: model.predict(x, cat_x=cx),
        "_Model.table_supports": lambda: model.table_supports(x, cat_x=cx),
        "_Model.apply_keepset": lambda: model.apply_keepset(x, claims, w, keep, exposure=exposure, cat_x=cx),
        "_Model.apply_keepset_budgeted": lambda: model.apply_keepset_budgeted(
            x, claims, w, supports, 64, exposure=exposure, cat_x=cx, table_budget=8),
        "_Model.apply_keepset rebalance": lambda: model.apply_keepset(x, claims, w, keep, exposure=exposure,
                                                                      cat_x=cx, rebalance=True),
        "_Model.apply_keepset_budgeted rebalance": lambda: model.apply_keepset_budgeted(
            x, claims, w, supports, 64, exposure=exposure, cat_x=cx, table_budget=8, rebalance=True),
        "_Model.prune_to_tables": lambda: model.prune_to_tables(x, claims, w, sel, exposure=exposure, cat_x=cx),
        "_TableModel.band": lambda: tm.band(x, h, mass, target, sigma=0.05, cat_x=cx),
        "_TableModel.enforce_monotone": lambda: tm.enforce_monotone(x, h, signs, claims, w, exposure=exposure,
                                                                    cat_x=cx),
        "_TableModel.apply_graduation": lambda: tm.apply_graduation(x, claims, w, updates, exposure=exposure,
                                                                    cat_x=cx),
        "_TableModel.apply_high_order_graduation": lambda: tm.apply_high_order_graduation(
            x, claims, w, updates, 0.5, exposure=exposure, cat_x=cx),
    }
    for name, call in calls.items():
        if want(name):
            measure(name, call, a.points, record=record)

    # The tables-only model's calls over rows, as a deployed model serves them.
    tm_calls = {
        "_TableModel.tables": lambda: tm.tables(x, exposure=exposure, cat_x=cx),
        "_TableModel.tables joint": lambda: tm.tables(x, ref_measure="joint", exposure=exposure, cat_x=cx),
        "_TableModel.feature_contributions": lambda: tm.feature_contributions(x, exposure=exposure, cat_x=cx),
        "_TableModel.feature_contributions joint": lambda: tm.feature_contributions(
            x, ref_measure="joint", exposure=exposure, cat_x=cx),
        "_TableModel.effect_contributions": lambda: tm.effect_contributions(x, cat_x=cx),
        "_TableModel.table_cell_indices": lambda: tm.table_cell_indices(x, cat_x=cx),
        "_TableModel.cell_indices": lambda: tm.cell_indices(x, cat_x=cx),
        "_TableModel.predict": lambda: tm.predict(x, cat_x=cx),
        "_TableModel.predict_raw": lambda: tm.predict_raw(x, cat_x=cx),
    }
    for name, call in tm_calls.items():
        if want(name):
            measure(name, call, a.points, record=record)

    cls = np.digitize(x[:, 0] + 0.5 * x[:, 1] * x[:, 2], [-0.5, 0.5]).astype(np.float32)
    mc_fit = vr._Booster(n_trees=a.mc_fit_trees, max_depth=6, max_interaction_order=3, seed=1)
    fit_calls = {
        "fit_multiclass": (lambda: mc_fit.fit_multiclass(x, cls, 3, ["a", "b", "c"], cat_x=cx), None),
        "fit_multiclass_pruned": (lambda: mc_fit.fit_multiclass_pruned(x, cls, 3, ["a", "b", "c"], sel, cat_x=cx),
                                  0.2),
        "fit_multiclass_pruned rebalance": (lambda: mc_fit.fit_multiclass_pruned(
            x, cls, 3, ["a", "b", "c"], sel, cat_x=cx, rebalance=True), 0.2),
    }
    for name, (call, last) in fit_calls.items():
        if want(name):
            measure(name, call, a.points, record=record, last=last)

    mc_names = ["_MultiClassModel." + s for s in ("tables", "to_tables", "mc_apply_keepset", "mc_supports",
                                                  "prune_to_tables", "band_tables")]
    mc_names.append("_MultiClassTableModel.apply_graduation")
    mc_table_names = ["_MultiClassTableModel." + s for s in (
        "tables", "tables joint", "feature_contributions", "feature_contributions joint", "effect_contributions",
        "cell_indices", "predict_raw", "predict_proba")]
    mc_names += mc_table_names
    if any(want(s) for s in mc_names):
        t = time.perf_counter()
        mc = vr._Booster(n_trees=max(1, a.trees // 4), max_depth=6, max_interaction_order=3,
                         seed=1).fit_multiclass(x, cls, 3, ["a", "b", "c"], cat_x=cx)
        print(f"multiclass fit {time.perf_counter() - t:.1f} s", flush=True)
        lossless = mc.to_tables(x, w, cat_x=cx)
        mc_keep = [list(s) for s, _ in mc.mc_supports(x, cat_x=cx) if len(s) <= 2]
        # Banding and graduation on the mains and pairs, as for the single-output model.
        kept_mc = mc.mc_apply_keepset(x, cls, w, mc_keep, cat_x=cx)
        mc_updates = [(k, p[0], list(p[3])) for k, per_class in enumerate(kept_mc.graduation_tables(max_cells=2500))
                      for p in per_class if len(p[1]) == 1]
        labels = cls.astype(np.uint32)
        mc_calls = {
            "_MultiClassModel.tables": lambda: mc.tables(x, cat_x=cx),
            "_MultiClassModel.to_tables": lambda: mc.to_tables(x, w, cat_x=cx),
            "_MultiClassModel.mc_apply_keepset": lambda: mc.mc_apply_keepset(x, cls, w, mc_keep, cat_x=cx),
            "_MultiClassModel.mc_supports": lambda: mc.mc_supports(x, cat_x=cx),
            "_MultiClassModel.prune_to_tables": lambda: mc.prune_to_tables(x, labels, w, sel, cat_x=cx),
            "_MultiClassModel.band_tables": lambda: mc.band_tables(kept_mc, x, cls, w, 0.75, 0.001, cat_x=cx),
            "_MultiClassTableModel.apply_graduation": lambda: kept_mc.apply_graduation(x, cls, w, mc_updates,
                                                                                       0.5, cat_x=cx),
        }
        for name, call in mc_calls.items():
            if want(name):
                measure(name, call, a.points, record=record)
        mc_table_calls = dict(zip(mc_table_names, [
            lambda: kept_mc.tables(x, weight=w, cat_x=cx),
            lambda: kept_mc.tables(x, ref_measure="joint", cat_x=cx),
            lambda: kept_mc.feature_contributions(x, weight=w, cat_x=cx),
            lambda: kept_mc.feature_contributions(x, ref_measure="joint", cat_x=cx),
            lambda: kept_mc.effect_contributions(x, cat_x=cx),
            lambda: kept_mc.cell_indices(x, cat_x=cx),
            lambda: kept_mc.predict_raw(x, cat_x=cx),
            lambda: kept_mc.predict_proba(x, cat_x=cx),
        ]))
        for name, call in mc_table_calls.items():
            if want(name):
                measure(name, call, a.points, record=record)

    def observer(bag, trees, n_trees, train, held_out):
        return None

    for observed in (False, True):
        name = "ridge_refit" + ("_observed" if observed else "")
        if not want(name):
            continue
        obs = {"observer": observer} if observed else {}
        booster = dict(n_trees=a.refit_trees, max_depth=3, learning_rate=0.02, seed=1)
        rows = min(n, 20_000)
        rounds = timed(lambda: vr._Booster(**booster).fit(x[:rows], claims[:rows], **obs))
        refit = lambda: vr._Booster(ridge_refit_l2=1.0, **booster).fit(x[:rows], claims[:rows], **obs)  # noqa: E731
        whole = timed(refit)
        print(f"{name} of {a.refit_trees} trees: rounds {rounds:.2f} s, with the refit {whole:.2f} s", flush=True)
        measure(name, refit, a.points, lo=rounds, hi=whole, record=record)

    if not a.skip_setup and (want("fit_setup") or want("fit_setup_observed")):
        rng = np.random.default_rng(11)
        big = rng.normal(size=(a.setup_rows, a.setup_features)).astype(np.float32)
        yb = rng.normal(size=a.setup_rows).astype(np.float32)
        for observed in (False, True):
            name = "fit_setup" + ("_observed" if observed else "")
            if not want(name):
                continue
            obs = {"observer": observer} if observed else {}
            setup = lambda: vr._Booster(n_trees=1, max_depth=3).fit(big, yb, **obs)  # noqa: E731
            measure(name, setup, a.points, hi=min(timed(setup), 3.0), record=record)

    if a.json:
        with open(a.json, "w") as f:
            json.dump(record, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
