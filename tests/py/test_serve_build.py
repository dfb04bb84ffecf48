"""A fresh tables-only object's serving form (cell maps, label maps and the
compiled bank with its group tables) is built once, by one call, with the
interpreter lock given up, and Ctrl-C stops that build: a thread that ticks
keeps ticking through a first `tables(x)`; concurrent first calls of one object
cost about one build, each with the right answer; SIGINT during a first call
raises KeyboardInterrupt well before the build would end, and the object
builds again on its next call. Every bound is a share of one build's time (or
CPU time) measured on a fresh object of the same model just before, so it
holds on an idle, a loaded or a faster machine. The models are deep (a depth-8
Poisson model of 120 trees, a 5-class depth-6 one of 100 rounds), so that one
build takes a large share of a second here."""

import json
import time

import numpy as np
import pytest

import vostrel._vostrel as native
from interrupt_rows import rows
from serve_timing import tick_gap, together

TM = native._TableModel
MCT = native._MultiClassTableModel
VVE = native.VostrelValueError

X, REGION, EXPOSURE, CLAIMS = rows(20_000, seed=0)
CAT_X = [REGION]
Q, CQ = X[:1], [REGION[:1]]
W = np.ones(len(CLAIMS), np.float32)


@pytest.fixture(scope="module")
def deep():
    """The document of a depth-8, order-4 tables-only model of 120 trees."""
    booster = native._Booster(objective="poisson", n_trees=120, max_depth=8, max_interaction_order=4, max_bin=32,
                              seed=1)
    trees = booster.fit(X, CLAIMS, exposure=EXPOSURE, cat_x=CAT_X)
    supports = trees.table_supports(X, cat_x=CAT_X)
    return trees.apply_keepset(X, CLAIMS, W, supports, exposure=EXPOSURE, cat_x=CAT_X).to_bytes()


@pytest.fixture(scope="module")
def deep_mc():
    """The document of a 5-class, depth-6 multiclass tables-only model of 100 rounds."""
    score = X[:, 0] + 0.5 * X[:, 1] * X[:, 2]
    cls = np.digitize(score, np.quantile(score, np.arange(1, 5) / 5)).astype(np.float32)
    booster = native._Booster(n_trees=100, max_depth=6, max_interaction_order=6, max_bin=32, seed=1)
    trees = booster.fit_multiclass(X, cls, 5, [f"c{i}" for i in range(5)], cat_x=CAT_X)
    supports = [list(s) for s, _ in trees.mc_supports(X, cat_x=CAT_X)]
    return trees.mc_apply_keepset(X, cls, W, supports, cat_x=CAT_X).to_bytes()


def one_build(kind, doc, method):
    """(wall, CPU) seconds of one build: the shorter of two fresh objects' first
    one-row calls (the row's own lookups are microseconds)."""
    runs = []
    for _ in range(2):
        fresh = kind.from_bytes(doc)
        t, c = time.perf_counter(), time.process_time()
        getattr(fresh, method)(Q, cat_x=CQ)
        runs.append((time.perf_counter() - t, time.process_time() - c))
    return min(r[0] for r in runs), min(r[1] for r in runs)


def test_a_first_tables_call_builds_with_the_lock_given_up(hooks, deep):
    # Rows one column short fail in their binding, after the build: the call
    # is the build and nothing else (no export to write). Built under the lock,
    # the build would keep the ticker from its first tick in the call to its end.
    build, _ = one_build(TM, deep, "predict")
    fresh = TM.from_bytes(deep)

    def first_tables():
        with pytest.raises(VVE, match="^shape mismatch: "):
            fresh.tables(np.ascontiguousarray(X[:10, :5]), cat_x=[REGION[:10]])

    longest, call = tick_gap(first_tables)
    assert hooks.serve_cache_filled(fresh)
    assert call > build / 2, dict(call=call, build=build)
    assert longest < build / 3, dict(longest_gap=longest, build=build, call=call)


CALLS = {
    "predict": lambda m: m.predict(Q, cat_x=CQ),
    "predict/2": lambda m: m.predict(Q, cat_x=CQ, n_jobs=2),
    "predict_raw": lambda m: m.predict_raw(Q, cat_x=CQ),
    "effect_contributions": lambda m: m.effect_contributions(Q, cat_x=CQ)[1],
    "cell_indices": lambda m: m.cell_indices(Q, cat_x=CQ),
    "table_cell_indices/2": lambda m: m.table_cell_indices(Q, cat_x=CQ, n_jobs=2)[0][1],
    "feature_contributions": lambda m: m.feature_contributions(Q, cat_x=CQ)[1],
}
MC_CALLS = {
    "predict_proba": lambda m: m.predict_proba(Q, cat_x=CQ),
    "predict_raw/2": lambda m: m.predict_raw(Q, cat_x=CQ, n_jobs=2),
    "effect_contributions": lambda m: m.effect_contributions(Q, cat_x=CQ)[0][1],
    "cell_indices": lambda m: m.cell_indices(Q, cat_x=CQ),
}


# 16 threads released together make the first call of one fresh object: the
# process's CPU over them is about one build's (16 builds would be 16 times
# it), and each call answers what it answers on an object built alone. In the
# mixed case the calls are every row-taking method, pooled or not, long calls
# or not, each waiting for the one build in its own call shape.
@pytest.mark.parametrize("case", ["predict", "mixed", "mc predict_proba", "mc mixed"])
def test_concurrent_first_calls_cost_about_one_build(case, deep, deep_mc):
    multiclass = case.startswith("mc")
    kind, doc, calls = (MCT, deep_mc, MC_CALLS) if multiclass else (TM, deep, CALLS)
    names = list(calls)
    chosen = [names[0]] * 16 if not case.endswith("mixed") else [names[i % len(names)] for i in range(16)]
    built_alone = kind.from_bytes(doc)
    want = {name: calls[name](built_alone) for name in set(chosen)}
    _, one_cpu = one_build(kind, doc, "predict_proba" if multiclass else "predict")
    fresh = kind.from_bytes(doc)
    got, errors, cpu, _ = together([lambda name=name: calls[name](fresh) for name in chosen])
    assert not errors, errors
    for name, g in zip(chosen, got):
        assert np.asarray(g).tobytes() == np.asarray(want[name]).tobytes(), name
    assert cpu < 3 * one_cpu, dict(cpu=cpu, one_build=one_cpu)


# The child installs the handler it relies on, measures one build, then sends
# itself SIGINT an eighth of a build into a fresh object's first call, and
# reports how the call ended and how long after the signal; whether the cache
# stayed empty; and whether the next call builds and answers as an object
# built undisturbed. The caller runs the handlers only at its looks every
# 50 ms, so a build must outlast several of them, on any core: its work is a
# fixed budget of group-table reads that no larger model grows (0.15-0.25 s
# here, a fast core a third of it), so the build runs on a CPU shared with as
# many busy processes as make one last 0.4 s.
CHILD = """
import json, signal
import numpy as np
import vostrel._vostrel as native
import vostrel._vostrel_testing as hooks

armed = [False]
def on_sigint(signum, frame):
    if armed[0]:
        armed[0] = False
        raise KeyboardInterrupt
signal.signal(signal.SIGINT, on_sigint)

from serve_timing import share_a_cpu, signalled
from test_serve_build import Q, CQ, one_build
kind = getattr(native, {kind!r})
method = {method!r}
with open({path!r}, "rb") as f:
    doc = f.read()
call = lambda m: getattr(m, method)(Q, cat_x=CQ)
want = call(kind.from_bytes(doc))
build, busy, end_busy = share_a_cpu(lambda: one_build(kind, doc, method)[0], 0.4)
fresh = kind.from_bytes(doc)
armed[0] = True
outcome, after_signal = signalled(lambda: call(fresh), build / 8)
end_busy()
filled = hooks.serve_cache_filled(fresh)
again = call(fresh)
print(json.dumps(dict(outcome=outcome, after_signal=after_signal, build=build, busy=busy, filled=filled,
                      filled_again=hooks.serve_cache_filled(fresh),
                      same=np.asarray(again).tobytes() == np.asarray(want).tobytes())))
"""


@pytest.mark.parametrize("kind,method", [("_TableModel", "predict"), ("_MultiClassTableModel", "predict_proba")])
def test_sigint_stops_a_first_call_while_it_builds(kind, method, deep, deep_mc, hooks, tmp_path, fresh):
    path = tmp_path / "model.bin"
    path.write_bytes(deep_mc if kind == "_MultiClassTableModel" else deep)
    out = json.loads(fresh(CHILD.format(kind=kind, method=method, path=str(path))).strip().splitlines()[-1])
    assert out["outcome"] == "raised", out
    # A long call's caller lets the signal handlers run every 50 ms; the build
    # then stops at its next check, within milliseconds. Kept to the build's
    # end it would answer seven eighths of a build after the signal.
    assert out["after_signal"] < 0.06 + out["build"] / 3, out
    assert not out["filled"], out
    assert out["filled_again"] and out["same"], out
