import inspect
import os
import re
import sys
import threading

import numpy as np
import pytest

import vostrel._vostrel as native
from conftest import in_fork_child, run_fresh

B = native._Booster
VVE = native.VostrelValueError


def data(n=10, m=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.permutation(n * m).reshape(n, m).astype(np.float32)
    y = rng.uniform(0.0, 3.0, n).astype(np.float32)
    return x, y


def poisson_data(n=3000, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3)).astype(np.float32)
    e = rng.uniform(0.3, 1.5, n).astype(np.float32)
    y = rng.poisson(e * np.exp(0.4 * x[:, 0] - 0.2 * x[:, 1])).astype(np.float32)
    cats = [["north", "south", "east", "west", "centre"][i % 5] for i in range(n)]
    return x, y, e, cats


X3, Y10 = data()


def test_fit_signature():
    sig = inspect.signature(B.fit)
    assert list(sig.parameters) == ["self", "x", "y", "weight", "exposure", "feature_names", "class_labels",
                                    "monotone", "cat_x", "es_holdout", "bag_groups", "observer"]
    assert B.fit.__doc__ is None or B.fit.__doc__ == ""


FIT_CHECKS = [
    ({"monotone": [1, 0, -1, 0]}, "shape mismatch: monotone len 4 != n_features 3"),
    ({"monotone": [1, 2, 0]}, "invalid config: monotone[1] must be -1, 0, or 1, got 2"),
    ({"monotone": [-5, 2, 0]}, "invalid config: monotone[0] must be -1, 0, or 1, got -5"),
    ({"monotone": [1, 0, -1, 0], "es_holdout": [False] * 9}, "shape mismatch: monotone len 4 != n_features 3"),
    ({"es_holdout": [False] * 9}, "shape mismatch: es_holdout len 9 != y len 10"),
    ({"feature_names": ["a", "b"]}, "shape mismatch: feature_names len 2 != n_features 3"),
]


@pytest.mark.parametrize("observed", [False, True])
@pytest.mark.parametrize("kwargs,message", FIT_CHECKS)
def test_fit_checks(kwargs, message, observed):
    calls = []
    extra = {"observer": lambda *a: calls.append(a)} if observed else {}
    with pytest.raises(VVE) as info:
        B(n_trees=3).fit(X3, Y10, **kwargs, **extra)
    assert str(info.value) == message
    # Every length is checked before the first round: the observer never hears of one.
    assert calls == []


LAYOUT = [
    (lambda: (np.zeros((10, 0), np.float32), Y10, {}), VVE,
     "invalid input: x must contain at least one feature (numeric or categorical)"),
    (lambda: (np.zeros((10, 0), np.float32), Y10, {"cat_x": []}), VVE,
     "invalid input: x must contain at least one feature (numeric or categorical)"),
    (lambda: (X3.astype(np.float64), Y10, {}), TypeError, None),
    (lambda: (np.zeros((10, 6), np.float32)[:, ::2], Y10, {}), TypeError,
     "x must be a C- or F-contiguous numpy.ndarray with dtype float32"),
    (lambda: (X3, np.zeros(20, np.float32)[::2], {}), ValueError,
     "y must be a C-contiguous numpy.ndarray with dtype float32"),
    (lambda: (X3, Y10, {"weight": np.ones(20, np.float32)[::2]}), ValueError,
     "weight must be a C-contiguous numpy.ndarray with dtype float32"),
    (lambda: (X3, Y10, {"bag_groups": np.zeros(20, np.uint32)[::2]}), ValueError,
     "bag_groups must be contiguous uint32: The given array is not contiguous or is misaligned."),
    (lambda: (X3, Y10, {"bag_groups": np.zeros(10, np.int64)}), TypeError, None),
    (lambda: (X3, Y10, {"es_holdout": [0, 1] * 5}), TypeError, None),
    (lambda: (X3, Y10, {"cat_x": ["abc"] * 1}), TypeError, "Can't extract `str` to `Vec`"),
    (lambda: (X3, Y10, {"monotone": [1, 0, 300]}), OverflowError, None),
    (lambda: (X3, Y10, {"weight": np.ones(9, np.float32)}), VVE, "shape mismatch: weight len 9 != n_rows 10"),
]


@pytest.mark.parametrize("make,exc,message", LAYOUT)
def test_layouts(make, exc, message):
    x, y, kwargs = make()
    with pytest.raises(exc) as info:
        B(n_trees=3).fit(x, y, **kwargs)
    if exc in (TypeError, ValueError, OverflowError):
        assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_c_and_f_order_fit_identically():
    a = B(seed=7, n_trees=20).fit(X3, Y10).predict_raw(X3)
    b = B(seed=7, n_trees=20).fit(np.asfortranarray(X3), Y10).predict_raw(np.asfortranarray(X3))
    assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("weighted", [False, True])
def test_x_read_in_place_fits_every_layout_identically_and_stays_unchanged(weighted):
    # Enough rows for the bucketed sort, with missing values, infinities of
    # both signs, signed zeros and heavy ties.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(6000, 4)).astype(np.float32)
    x[::37, 1] = np.nan
    x[::53, 2] = np.inf
    x[5::61, 2] = -np.inf
    x[:, 3] = np.round(x[:, 3] * 3)
    x[::7, 3] = -0.0
    y = (x[:, 0] + rng.normal(size=6000)).astype(np.float32)
    kwargs = {"weight": rng.uniform(0.5, 2.0, 6000).astype(np.float32)} if weighted else {}
    before = x.tobytes()
    ref = B(seed=3, n_trees=10).fit(x, y, **kwargs).to_bytes()
    read_only = x.copy()
    read_only.flags.writeable = False
    for layout in (np.asfortranarray(x), read_only):
        assert B(seed=3, n_trees=10).fit(layout, y, **kwargs).to_bytes() == ref
    assert x.tobytes() == before


@pytest.mark.parametrize("value", [0.0, -1.0, float("nan"), float("inf")])
@pytest.mark.parametrize("with_cats", [False, True])
def test_bad_exposure_refused(value, with_cats):
    x, y, e, cats = poisson_data(200)
    e = e.copy()
    e[17] = value
    kwargs = {"cat_x": [cats]} if with_cats else {}
    with pytest.raises(VVE) as info:
        B(objective="poisson", n_trees=3).fit(x, y, exposure=e, **kwargs)
    assert str(info.value).startswith("invalid input: ")
    assert "exposure" in str(info.value)


def test_leave_one_out_gate():
    x, y, e, cats = poisson_data(300)
    b = B(validation_fraction=0.2, cat_leakage="loo", n_trees=3)
    with pytest.raises(VVE) as info:
        b.fit(x, y, cat_x=[cats])
    assert str(info.value) == (
        "invalid config: validation_fraction with native categoricals is not supported under cat_leakage='loo' "
        "(own-target mean-shift pathology); use 'kfold' (default) or 'ordered' (one-honest-holdout), or set "
        "validation_fraction=None")
    assert b.fit(x, y).n_trees > 0


@pytest.mark.parametrize("widths", [{"n_jobs": 1}, {"fit_pool_width": 4}, {"n_jobs": 3}, {"fit_pool_width": 2, "n_jobs": 1}])
@pytest.mark.parametrize("with_cats", [False, True])
def test_fits_bit_identical_across_pool_widths(widths, with_cats):
    x, y, e, cats = poisson_data()
    kwargs = {"cat_x": [cats]} if with_cats else {}
    opts = dict(objective="poisson", n_trees=25, seed=11, validation_fraction=0.2, max_depth=4)
    base = B(**opts).fit(x, y, exposure=e, **kwargs).predict_raw(x, **kwargs)
    other = B(**opts, **widths).fit(x, y, exposure=e, **kwargs).predict_raw(x, **kwargs)
    assert base.tobytes() == other.tobytes()


def test_feature_names_walk_over_channels():
    x, y, e, cats = poisson_data(1000)
    x2 = np.ascontiguousarray(x[:, :2])
    names = ["age", "power", "region"]
    m = B(objective="poisson", n_trees=5, cat_channels=["mean", "count"], cat_count_min_levels=3).fit(
        x2, y, exposure=e, cat_x=[cats], feature_names=names)
    assert m.feature_names == ["age", "power", "region", "region#count"]
    assert m.n_features == 4
    m = B(objective="poisson", n_trees=5, cat_channels=["mean", "count"], cat_count_min_levels=50).fit(
        x2, y, exposure=e, cat_x=[cats], feature_names=names)
    assert m.feature_names == names
    with pytest.raises(VVE) as info:
        B(n_trees=3).fit(x2, y, cat_x=[cats], feature_names=["a", "b"])
    assert str(info.value) == ("shape mismatch: feature_names len 2 != n_input_features 3 (2 numeric + 1 categorical)")
    m = B(n_trees=3).fit(x2, y, cat_x=[cats], class_labels=["lo", "hi"])
    assert m.feature_names == ["f0", "f1", "f2"] and m.class_labels == ["lo", "hi"]
    assert B(n_trees=3).fit(x2, y).class_labels is None


def test_monotone_constraint_holds():
    x, y, e, _ = poisson_data(2000)
    m = B(objective="poisson", n_trees=40, seed=2).fit(x, y, exposure=e, monotone=[-1, 0, 0])
    grid = np.repeat(x[:50], 21, axis=0)
    grid[:, 0] = np.tile(np.linspace(-3, 3, 21, dtype=np.float32), 50)
    p = m.predict(grid).reshape(50, 21)
    assert np.all(np.diff(p, axis=1) <= 0)


def test_booster_reusable_and_unchanged():
    b = B(n_trees=7, seed=5)
    first = b.fit(X3, Y10).predict_raw(X3)
    b.fit(X3 * 2, Y10[::-1].copy())
    assert b.fit(X3, Y10).predict_raw(X3).tobytes() == first.tobytes()


def test_concurrent_fits_on_one_booster():
    x, y, e, _ = poisson_data(2000)
    b = B(objective="poisson", n_trees=15, seed=4)
    expect = b.fit(x, y, exposure=e).predict_raw(x).tobytes()
    results = [None] * 4

    def run(i):
        results[i] = b.fit(x, y, exposure=e).predict_raw(x).tobytes()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expect] * 4


# ---- the progress observer ----

def test_observer_events():
    events = []
    m = B(n_trees=5).fit(X3, Y10, observer=lambda *a: events.append(a))
    assert [tuple(type(v) for v in e) for e in events] == [(int, int, int, float, type(None))] * 5
    assert [e[1] for e in events] == [1, 2, 3, 4, 5]
    assert {e[0] for e in events} == {0} and {e[2] for e in events} == {5}
    assert m.fit_report()[0][3] == [e[3] for e in events]
    x, y, e, _ = poisson_data(500)
    events.clear()
    B(n_trees=5, validation_fraction=0.2).fit(x, y, observer=lambda *a: events.append(a))
    assert events and all(type(ev[4]) is float for ev in events)


@pytest.mark.parametrize("answer,calls", [(True, 1), ([1], 1), ("x", 1), (0, 5), (None, 5), ([], 5), (False, 5)])
def test_observer_answer_stops(answer, calls):
    events = []

    def obs(*a):
        events.append(a)
        return answer

    m = B(n_trees=5).fit(X3, Y10, observer=obs)
    assert len(events) == calls
    assert m.n_trees == calls
    assert m.fit_report()[0][2] == ("callback" if calls == 1 else "max_trees")


def test_observer_exception_is_raised_as_is():
    err = ValueError("boom")
    events = []

    def obs(*a):
        events.append(a)
        if len(events) == 3:
            raise err

    with pytest.raises(ValueError) as info:
        B(n_trees=10).fit(X3, Y10, observer=obs)
    assert info.value is err
    assert len(events) == 3


def test_observer_truth_value_failure_is_raised():
    class Bad:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError, match="no truth"):
        B(n_trees=4).fit(X3, Y10, observer=lambda *a: Bad())


def test_observer_not_callable():
    with pytest.raises(TypeError):
        B(n_trees=4).fit(X3, Y10, observer=42)


def test_other_threads_run_during_observed_fit():
    x, y, e, _ = poisson_data(20000)
    stop = threading.Event()
    ticks = []

    def spin():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    t = threading.Thread(target=spin)
    t.start()
    seen_during = []
    try:
        B(n_trees=30, objective="poisson").fit(x, y, exposure=e, observer=lambda *a: seen_during.append(len(ticks)))
    finally:
        stop.set()
        t.join()
    assert seen_during[-1] > seen_during[0]


def test_observer_calls_back_into_module():
    x, y, e, _ = poisson_data(3000)
    other = B(n_trees=5).fit(x, y)
    preds = []

    def obs(*a):
        preds.append(other.predict(x))

    m = B(n_trees=6).fit(x, y, observer=obs)
    assert len(preds) == 6 and m.n_trees == 6


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_child_serving_refused_but_fits_run():
    m = B(n_trees=5).fit(X3, Y10)
    m.predict(X3)

    def child():
        code = 0
        for kw in ({}, {"n_jobs": 2}):
            try:
                m.predict(X3, **kw)
                code |= 1
            except native.VostrelValueError as e:
                if str(e) != ("invalid input: native worker state was inherited through fork; use "
                              "multiprocessing's spawn or forkserver start method"):
                    code |= 2
        if B(n_trees=3, n_jobs=2).fit(X3, Y10).n_trees != 3:
            code |= 4
        if B(n_trees=3).fit(X3, Y10).n_trees != 3:
            code |= 8
        return code

    assert in_fork_child(child) == 0


# An observer forks at its fifth event, and the child returns into the fit,
# whose work thread is not in the child: the child's fit ends at once with the
# fork refusal (a parent-side watchdog kills a child that waits instead), and
# the parent's fit goes on to the model it makes without a fork. With one bag
# and with three, whose other bags' events are waiting when the fork comes.
FORK_IN_OBSERVER = """
    import os
    import numpy as np
    import vostrel._vostrel as native
    from forked import print_forked_child

    rng = np.random.default_rng(4)
    x = rng.normal(size=(3000, 4)).astype(np.float32)
    y = (x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + rng.normal(size=3000)).astype(np.float32)
    opts = dict(n_trees=30, max_depth=3, seed=1, n_bags={bags}, n_jobs=2)
    want = bytes(native._Booster(**opts).fit(x, y).to_bytes())
    r, w = os.pipe()
    child = []

    def observer(bag, trees, n_trees, train, held_out):
        if trees == 5 and not child:
            child.append(os.fork())
        return False

    try:
        out = bytes(native._Booster(**opts).fit(x, y, observer=observer).to_bytes()) == want
    except BaseException as e:
        out = "%s: %s" % (type(e).__name__, e)
    print_forked_child(child[0], r, w, out)
    print("parent model the same:", out)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("bags", [1, 3])
def test_a_fork_inside_an_observer_ends_the_childs_fit_at_once(bags):
    out = run_fresh(FORK_IN_OBSERVER.format(bags=bags), timeout=120)
    assert out.splitlines() == [
        "child VostrelValueError: invalid input: native worker state was inherited through fork; use "
        "multiprocessing's spawn or forkserver start method",
        "parent model the same: True",
    ]


# The caller's code forks inside the wait of a long call whose work waits for
# the answer to its one request, as a bag waits for the observer's: in the
# signal check that comes before the request is run (the work raises SIGUSR1
# just before it posts the request, and the handler forks), or in the
# request's own code, after which the caller's side throws a C++ exception.
# The child's call ends at once with the fork refusal, never running the
# request there (a parent-side watchdog kills a child that waits instead);
# the parent's call ends as it would without a fork.
FORK_IN_WAIT = """
    import os, signal
    import vostrel._vostrel_testing as hooks
    from forked import print_forked_child

    parent = os.getpid()
    r, w = os.pipe()
    child = []

    def fork_once(*_):
        if not child:
            child.append(os.fork())

    signal.signal(signal.SIGUSR1, fork_once)

    def code():
        if os.getpid() != parent:
            os.write(w, b"the request ran in the child\\n")
        if {what!r} == "throw":
            fork_once()

    try:
        hooks.caller_fork({what!r}, code)
        out = "returned"
    except BaseException as e:
        out = "%s: %s" % (type(e).__name__, e)
    print_forked_child(child[0], r, w, out)
    print("parent", out)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("what,parent", [
    ("signal", "returned"),
    ("throw", "InternalError: the fit thread panicked"),
])
def test_a_fork_in_a_long_calls_wait_ends_the_childs_call_at_once(hooks, what, parent):
    out = run_fresh(FORK_IN_WAIT.format(what=what), timeout=120)
    assert out.splitlines() == [
        "child VostrelValueError: invalid input: native worker state was inherited through fork; use "
        "multiprocessing's spawn or forkserver start method",
        "parent " + parent,
    ]


# The same with requests queued behind the one in hand when the handler
# forks, as another bag's events wait in an observed fit: the child leaves
# the inbox and what is queued in it as they are, since releasing a queued
# request would lock a mutex held by the work's thread, which the child does
# not have (a parent-side watchdog kills a child that waits for it).
@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_fork_in_a_long_calls_wait_leaves_the_queued_requests_alone(hooks):
    out = run_fresh(FORK_IN_WAIT.format(what="queued"), timeout=120)
    assert out.splitlines() == [
        "child VostrelValueError: invalid input: native worker state was inherited through fork; use "
        "multiprocessing's spawn or forkserver start method",
        "parent returned",
    ]


# A thread fits over and over while the main thread forks, each fork taken
# while that thread is inside a fit (its pools busy, their locks in use); the
# pools' fork handlers promise the child a fit of its own at once, on the
# default pool and a one-off one, both precisions. A lock the fork left held
# would stop the child's fit: the parent-side watchdog ends it.
FORK_DURING_FIT = """
    import threading, time
    import numpy as np
    import vostrel._vostrel as native
    from forked import report_from_child

    rng = np.random.default_rng(2)
    x = rng.normal(size=(3000, 3)).astype(np.float32)
    y = rng.poisson(np.exp(0.3 * x[:, 0])).astype(np.float32)
    stop = threading.Event()
    inside = threading.Event()

    def fit_on():
        while not stop.is_set():
            for precision in ("quantized", "full"):
                inside.set()
                native._Booster(hist_precision=precision, n_trees=40, max_depth=6, n_jobs=2, seed=1).fit(x, y)
                inside.clear()

    def child():
        for precision in ("quantized", "full"):
            for jobs in ({}, {"n_jobs": 2}):
                native._Booster(hist_precision=precision, n_trees=3, max_depth=6, **jobs).fit(x, y)
        return ["fitted"], 0

    t = threading.Thread(target=fit_on, daemon=True)
    t.start()
    inside_at_fork = 0
    for _ in range(4):
        inside.wait()
        time.sleep(0.02)
        inside_at_fork += inside.is_set()
        report_from_child(child, timeout=30.0)
    stop.set()
    t.join()
    print("forks inside a fit:", inside_at_fork > 0)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_fork_while_another_thread_fits_leaves_the_child_free_to_fit():
    out = run_fresh(FORK_DURING_FIT, timeout=180)
    assert out.splitlines() == ["fitted", "status 0"] * 4 + ["forks inside a fit: True"]


def fit_or_skip_bags(booster, *args, **kwargs):
    try:
        return booster.fit(*args, **kwargs)
    except VVE as e:
        if "OuterBag is not implemented" in str(e):
            pytest.skip("outer bags are not in the engine yet")
        raise


@pytest.mark.parametrize("widths", [{"n_jobs": 1}, {"fit_pool_width": 4}])
def test_bagged_categorical_fit_bit_identical_across_widths(widths):
    x, y, e, cats = poisson_data()
    opts = dict(objective="poisson", n_trees=15, seed=5, n_bags=3, bag_subsample=0.8)
    base = fit_or_skip_bags(B(**opts), x, y, exposure=e, cat_x=[cats]).predict_raw(x, cat_x=[cats])
    other = fit_or_skip_bags(B(**opts, **widths), x, y, exposure=e, cat_x=[cats]).predict_raw(x, cat_x=[cats])
    assert base.tobytes() == other.tobytes()


def test_bagged_observer_events_and_callback_into_module():
    x, y, e, _ = poisson_data(2000)
    other = B(n_trees=3).fit(x, y)
    events = []

    def obs(*a):
        events.append(a)
        other.predict(x)  # served on the default pool while every bag waits

    n_bags = (os.cpu_count() or 1) + 2
    m = fit_or_skip_bags(B(n_bags=n_bags, n_trees=5), x, y, observer=obs)
    assert {ev[0] for ev in events} == set(range(n_bags))
    for bag in range(n_bags):
        assert [ev[1] for ev in events if ev[0] == bag] == [1, 2, 3, 4, 5]
    assert len(m.fit_report()) == n_bags


def test_bagged_observer_stops_each_bag_once():
    x, y, e, _ = poisson_data(1000)
    events = []
    fit_or_skip_bags(B(n_bags=3, n_trees=5), x, y, observer=lambda *a: events.append(a) or True)
    assert sorted(ev[0] for ev in events) == [0, 1, 2]


@pytest.mark.parametrize("n_bags,expected", [(0, 1), (3, 3)])
def test_tweedie_auto_gate_report_merges_over_bags(n_bags, expected):
    x, y, e, _ = poisson_data(1500)
    m = B(objective="tweedie", n_trees=10, seed=3, n_bags=n_bags).fit(x, y, exposure=e)
    gate = m.delta_step_gate
    assert gate is not None and gate["bags_total"] == expected
    assert 0 <= gate["bags_engaged"] <= expected
    assert B(objective="tweedie", n_trees=10, max_delta_step_gated=False).fit(x, y).delta_step_gate is None


def test_fit_text_signature():
    assert B.fit.__text_signature__ == (
        "($self, x, y, weight=None, exposure=None, feature_names=None, class_labels=None, monotone=None, "
        "cat_x=None, es_holdout=None, bag_groups=None, observer=None)")


def test_categorical_only_fit():
    cats = [["a", "b", "c"][i % 3] for i in range(300)]
    y = np.array([i % 3 for i in range(300)], np.float32)
    m = B(n_trees=5).fit(np.zeros((300, 0), np.float32), y, cat_x=[cats])
    assert m.n_features == 1
    p = m.predict(np.zeros((3, 0), np.float32), cat_x=[["a", "b", "c"]])
    assert p[0] < p[1] < p[2]


# The name and label lists are checked before the design is built: with a
# weight of the wrong length as well (which the engine refuses when it starts),
# the list's own text is the one raised.
SHORT_W = np.ones(9, np.float32)
CATS10 = [["a", "b"][i % 2] for i in range(10)]
LABELS3 = ["a", "b", "c"]
Y3 = (np.arange(10) % 3).astype(np.float32)
FOLDS10 = (np.arange(10) % 2).astype(np.int64)
EARLY_LENGTHS = [
    ("fit", lambda: B(n_trees=3).fit(X3, Y10, weight=SHORT_W, feature_names=["a"]),
     "feature_names len 1 != n_features 3"),
    ("fit_cat_x", lambda: B(n_trees=3).fit(X3, Y10, weight=SHORT_W, cat_x=[CATS10], feature_names=["a"]),
     "feature_names len 1 != n_input_features 4 (3 numeric + 1 categorical)"),
    # The fold fits check the weight themselves first; the names still come before any fold.
    ("prune_folds", lambda: B(n_trees=3).fit_prune_folds(X3, Y10, FOLDS10, 2, feature_names=["a"]),
     "feature_names len 1 != n_features 3"),
    ("multiclass", lambda: B(n_trees=3).fit_multiclass(X3, Y3, 3, LABELS3, weight=SHORT_W, feature_names=["a"]),
     "feature_names len 1 != n_features 3"),
    ("multiclass_cat_x", lambda: B(n_trees=3).fit_multiclass(X3, Y3, 3, LABELS3, weight=SHORT_W, cat_x=[CATS10],
                                                             feature_names=["a"]),
     "feature_names len 1 != n_input_features 4 (3 numeric + 1 categorical)"),
]


@pytest.mark.parametrize("call,message", [c[1:] for c in EARLY_LENGTHS], ids=[c[0] for c in EARLY_LENGTHS])
def test_lengths_are_checked_before_the_fit(call, message):
    with pytest.raises(VVE) as info:
        call()
    assert str(info.value) == "shape mismatch: " + message


def test_walked_names_checked_before_the_first_round():
    calls = []
    with pytest.raises(VVE, match="feature_names len 2 != n_input_features 4"):
        B(n_trees=3).fit(X3, Y10, cat_x=[CATS10], feature_names=["a", "b"], observer=lambda *a: calls.append(a))
    assert calls == []


def refit_bytes(rows, trees):
    # Leaf membership, the two packed triangles of the normal system, and the
    # fill's blocked copy of the training rows' leaves.
    p = 8 * trees
    return rows * trees + p * (p + 1) // 2 * 16 + rows * (-(-trees // 8) * 8)


# A refit larger than the machine is refused before the first round when no
# early stopping can cut the ensemble short, naming the option, the tree count
# and the bytes.
@pytest.mark.parametrize("n_trees,needs", [
    (200000, f"needs {refit_bytes(10, 200000)} bytes, more than the "),
    (2**32 - 1, "needs more than 18446744073709551615 bytes"),
])
def test_ridge_refit_too_large_is_refused_before_the_rounds(n_trees, needs):
    calls = []
    with pytest.raises(VVE) as info:
        B(n_trees=n_trees, ridge_refit_l2=1.0).fit(X3, Y10, observer=lambda *a: calls.append(a))
    assert str(info.value).startswith(f"invalid input: ridge_refit_l2: the refit of {n_trees} trees " + needs)
    assert calls == []
    # A refit that fits is not touched.
    assert B(n_trees=4, ridge_refit_l2=1.0).fit(X3, Y10).n_trees == 4


# What the children under a memory limit share: ten rows, the refit's bytes
# as the size check counts them, and what the process has mapped.
LIMIT_CHILD_PRELUDE = """
    import json, resource
    import numpy as np
    import vostrel._vostrel as native

    rng = np.random.default_rng(0)
    x = rng.normal(size=(10, 3)).astype(np.float32)
    y = rng.uniform(0.0, 3.0, 10).astype(np.float32)

    def refit_bytes(rows, trees):
        p = 8 * trees
        return rows * trees + p * (p + 1) // 2 * 16 + rows * (-(-trees // 8) * 8)

    def mapped():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * resource.getpagesize()
"""


# Under an address-space or data limit (as containers and job schedulers set)
# a refit larger than the limit is refused before the first round, naming the
# limit, rather than failing to allocate after the whole fit. The child sets
# the soft limit a little above what it already uses and puts it back after
# each fit, and the tree count makes the refit just larger than the limit.
REFIT_UNDER_LIMIT_CHILD = LIMIT_CHILD_PRELUDE + """

    out = []
    for name in ("RLIMIT_AS", "RLIMIT_DATA"):
        res = getattr(resource, name)
        soft, hard = resource.getrlimit(res)
        limit = mapped() + (512 << 20)
        trees = 1
        while refit_bytes(10, trees) <= limit:
            trees += 1 + trees // 8
        calls = []
        resource.setrlimit(res, (limit, hard))
        try:
            native._Booster(n_trees=trees, ridge_refit_l2=1.0, n_jobs=2).fit(
                x, y, observer=lambda *a: calls.append(a))
            message = None
        except native.VostrelValueError as e:
            message = str(e)
        small = native._Booster(n_trees=4, ridge_refit_l2=1.0, n_jobs=2).fit(x, y).n_trees
        resource.setrlimit(res, (soft, hard))
        out.append(dict(name=name, limit=limit, trees=trees, message=message, rounds=len(calls), small=small))
    print(json.dumps(out))
"""


def test_ridge_refit_beyond_a_resource_limit_is_refused_before_the_rounds():
    import json

    words = {"RLIMIT_AS": "this process's address-space limit (RLIMIT_AS)",
             "RLIMIT_DATA": "this process's data limit (RLIMIT_DATA)"}
    for case in json.loads(run_fresh(REFIT_UNDER_LIMIT_CHILD)):
        trees, limit = case["trees"], case["limit"]
        assert case["message"] == (f"invalid input: ridge_refit_l2: the refit of {trees} trees needs "
                                   f"{refit_bytes(10, trees)} bytes, more than the {limit} bytes of "
                                   f"{words[case['name']]}"), case
        assert case["rounds"] == 0, case
        # A refit within the limit still runs under it.
        assert case["small"] == 4, case


# The size check compares the refit with the limit, not with what is left
# under it: a refit just inside the limit can still fail to allocate. That is
# the caller's request outgrowing this process, the built-in MemoryError naming
# the buffer, never InternalError; the buffers already had are given back, so a
# small fit under the same limit runs afterwards.
REFIT_OUT_OF_MEMORY_CHILD = LIMIT_CHILD_PRELUDE + """

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = mapped() + (384 << 20)
    # The most trees whose refit the size check lets through.
    trees = int((limit / 128) ** 0.5)
    while refit_bytes(10, trees + 1) <= limit:
        trees += 1
    while refit_bytes(10, trees) > limit:
        trees -= 1
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    try:
        native._Booster(n_trees=trees, ridge_refit_l2=1.0, n_jobs=2).fit(x, y)
        error = None
    except BaseException as e:
        error = [type(e).__name__, str(e)]
    small = native._Booster(n_trees=4, ridge_refit_l2=1.0, n_jobs=2).fit(x, y).n_trees
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(json.dumps(dict(trees=trees, limit=limit, error=error, small=small)))
"""


def test_ridge_refit_that_cannot_allocate_is_a_memory_error():
    import json

    case = json.loads(run_fresh(REFIT_OUT_OF_MEMORY_CHILD))
    assert refit_bytes(10, case["trees"]) <= case["limit"] < refit_bytes(10, case["trees"] + 1), case
    assert case["error"] is not None, case
    name, message = case["error"]
    assert name == "MemoryError", case
    assert re.fullmatch(r"refit (normal|solve) matrix allocation failed", message), case
    assert case["small"] == 4, case


@pytest.fixture(scope="module")
def served():
    x, y, e, cats = poisson_data(600)
    x4 = np.ascontiguousarray(np.c_[x, x[:, 0]])
    plain = B(objective="poisson", n_trees=5).fit(x4, y, exposure=e)
    with_cat = B(objective="poisson", n_trees=5).fit(x4, y, exposure=e, cat_x=[cats])
    tables = with_cat.prune_to_tables(x4, y, e, list(range(0, 600, 3)), exposure=e, cat_x=[cats])[0]
    return x4, cats, plain, with_cat, tables


# A wrong numeric column count is named first, with both counts, whether or
# not the model has categorical columns.
SERVING_COUNTS = [
    ("plain_predict", lambda x, c, p, m, t: p.predict(x), "x has 5 columns, model has 4 features"),
    ("cat_predict", lambda x, c, p, m, t: m.predict(x, cat_x=[c]), "x has 5 columns, model has 4 numeric features"),
    ("cat_predict_raw", lambda x, c, p, m, t: m.predict_raw(x, cat_x=[c]),
     "x has 5 columns, model has 4 numeric features"),
    ("cat_explain", lambda x, c, p, m, t: m.explain(x, cat_x=[c]), "x has 5 columns, model has 4 numeric features"),
    ("cat_too_few", lambda x, c, p, m, t: m.predict(np.ascontiguousarray(x[:, :3]), cat_x=[c]),
     "x has 3 columns, model has 4 numeric features"),
    ("tables_labels", lambda x, c, p, m, t: t.predict(x, cat_x=[c]),
     "x has 5 columns, tables model has 4 numeric features"),
    ("tables_codes", lambda x, c, p, m, t: t.predict(x, cat_codes=[(np.zeros(len(c), np.uint32), ["north"])]),
     "x has 5 columns, tables model has 4 numeric features"),
]


@pytest.mark.parametrize("call,message", [c[1:] for c in SERVING_COUNTS], ids=[c[0] for c in SERVING_COUNTS])
def test_serving_names_the_numeric_column_count(served, call, message):
    x4, cats, plain, with_cat, tables = served
    x5 = np.ascontiguousarray(np.c_[x4, x4[:, 0]])
    with pytest.raises(VVE) as info:
        call(x5, cats, plain, with_cat, tables)
    assert str(info.value) == "shape mismatch: " + message
    # The right count serves.
    assert with_cat.predict(x4, cat_x=[cats]).shape == (600,)
