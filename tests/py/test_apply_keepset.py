import inspect

import numpy as np
import pytest

from conftest import POISSON_CHILD_FIT, native_threads, poisson_counts, run_script, softmax_model

import vostrel._vostrel as native

B = native._Booster
M = native._Model
TM = native._TableModel
VVE = native.VostrelValueError

rng = np.random.default_rng(31)
N = 3000
X, W, Y = poisson_counts(rng, N)
LEVELS = np.array(["north", "south", "east", "west", "centre"])
CATS = list(LEVELS[rng.integers(0, 5, N)])


@pytest.fixture(scope="module")
def hooks():
    return pytest.importorskip("vostrel._vostrel_testing", reason="built only with VOSTREL_TEST_HOOKS=ON")


@pytest.fixture(scope="module")
def m():
    return B(objective="poisson", n_trees=40, max_depth=3, max_interaction_order=3, seed=1).fit(X, Y, weight=W)


@pytest.fixture(scope="module")
def keep(m):
    return m.table_supports(X)


@pytest.fixture(scope="module")
def mcat():
    return B(objective="poisson", n_trees=30, max_depth=3, seed=1, cat_channels=["mean"]).fit(
        X, Y, weight=W, cat_x=[CATS])


def test_surface():
    assert str(inspect.signature(M.apply_keepset)) == (
        "(self, /, x, y, weight, keep, ref_measure=None, laplace=1.0, measure_floor=0.001, reanchor=True, "
        "rebalance=False, n_jobs=None, exposure=None, cat_x=None)"
    )
    assert M.apply_keepset.__doc__ == (
        "Apply an already-selected keep-set (list of raw-feature-id lists) to THIS model, producing a\n"
        "tables-only [`PyTableModel`] — no selection, just retain/re-anchor/optional rebalance."
    )


def road_rows(tm, x, cat_x):
    """Every serving output of a tables model on x, as bytes (one row per step of the road)."""
    kw = {} if cat_x is None else {"cat_x": cat_x}
    return {
        "predict": tm.predict(x, **kw).tobytes(),
        "predict_raw": tm.predict_raw(x, **kw).tobytes(),
        "cell_indices": tm.cell_indices(x, **kw).tobytes(),
    }


@pytest.mark.parametrize("with_cat", [False, True])
def test_fit_to_tables_model_road(m, mcat, with_cat):
    model, cat_x = (mcat, [CATS]) if with_cat else (m, None)
    kw = {} if cat_x is None else {"cat_x": cat_x}
    tm = model.apply_keepset(X, Y, W, model.table_supports(X, **kw), **kw)
    assert isinstance(tm, TM)
    want = road_rows(tm, X, cat_x)
    b = tm.to_bytes()
    for loaded in (TM.from_json(tm.to_json()), TM.from_bytes(b)):
        assert road_rows(loaded, X, cat_x) == want
    assert TM.from_bytes(b).to_bytes() == b


def test_full_keep_reproduces_trees_and_reanchor_is_one_shift(m, keep):
    plain = m.apply_keepset(X, Y, W, keep, reanchor=False)
    trees = m.predict_raw(X).astype(np.float64)
    np.testing.assert_allclose(plain.predict_raw(X), trees, rtol=1e-5, atol=1e-5)
    anchored = m.apply_keepset(X, Y, W, keep)
    diff = anchored.predict_raw(X).astype(np.float64) - plain.predict_raw(X)
    assert np.ptp(diff) < 1e-5
    total = float(np.sum(anchored.predict(X).astype(np.float64) * W))
    assert total == pytest.approx(float(np.sum(Y.astype(np.float64) * W)), rel=1e-5)


def test_keep_lists(m):
    assert m.apply_keepset(X, Y, W, [[3, 1, 3]]).to_bytes() == m.apply_keepset(X, Y, W, [[1, 3]]).to_bytes()
    empty = m.apply_keepset(X, Y, W, [])
    raw = empty.predict_raw(X)
    assert np.all(raw == raw[0])
    assert float(np.sum(empty.predict(X).astype(np.float64) * W)) == pytest.approx(
        float(np.sum(Y.astype(np.float64) * W)), rel=1e-5)
    for bad in ("ab", ["ab"], [[-1]], [[2**32]]):
        with pytest.raises((TypeError, OverflowError)) as e:
            m.apply_keepset(X, Y, W, bad)
        assert "while processing 'keep'" in getattr(e.value, "__notes__", [])


def test_errors_in_order(m, keep):
    soft = softmax_model(m)
    for kw in ({}, {"n_jobs": 0}):
        with pytest.raises(VVE, match=r"^invalid config: pruning is not supported for multiclass \(softmax\) models$"):
            soft.apply_keepset(X, Y, W, keep, **kw)
    with pytest.raises(VVE, match=r"^invalid config: n_jobs must be >= 1 when set$"):
        m.apply_keepset(X, Y, W, keep, n_jobs=0)
    with pytest.raises(native.VostrelError) as design:
        m.apply_keepset(X[:, :3].copy(), Y, W, keep, n_jobs=0)
    assert "n_jobs" not in str(design.value)
    y2 = np.repeat(Y, 2)
    with pytest.raises(ValueError, match=r"^y must be contiguous: The given array is not contiguous or is misaligned\.$"):
        m.apply_keepset(X, y2[::2], W, keep)
    for e in (0.0, -1.0, np.nan, np.inf):
        exposure = np.ones(N, np.float32)
        exposure[7] = e
        with pytest.raises(VVE, match=r"^invalid input: exposure entries must be finite and > 0$"):
            m.apply_keepset(X, Y, W, keep, exposure=exposure)
    with pytest.raises(VVE, match=rf"^shape mismatch: keep-set y len {N - 1} != n_rows {N}$"):
        m.apply_keepset(X, Y[:-1].copy(), W, keep)
    with pytest.raises(VVE, match=rf"^shape mismatch: keep-set weight len {N + 1} != n_rows {N}$"):
        m.apply_keepset(X, Y, np.append(W, np.float32(1)), keep)
    with pytest.raises(VVE, match=rf"^shape mismatch: keep-set exposure len {N - 1} != n_rows {N}$"):
        m.apply_keepset(X, Y, W, keep, exposure=np.ones(N - 1, np.float32))


def test_exposure_enters_the_reanchor(m, keep):
    e = rng.uniform(0.5, 2.0, N).astype(np.float32)
    tm = m.apply_keepset(X, Y, W, [[0]], exposure=e)
    mu = np.exp(tm.predict_raw(X).astype(np.float64) + np.log(e).astype(np.float64))
    assert float(np.sum(mu * W)) == pytest.approx(float(np.sum(Y.astype(np.float64) * W)), rel=1e-4)


def test_rebalance_and_loaded_models(m, mcat, keep):
    assert isinstance(m.apply_keepset(X, Y, W, keep, rebalance=True), TM)
    loaded_cat = M.from_bytes(mcat.to_bytes())
    cat_keep = mcat.table_supports(X, cat_x=[CATS])
    assert [4] in cat_keep or any(len(s) <= 2 for s in cat_keep)
    with pytest.raises(VVE, match=r"^invalid input: scoring the fit rows needs their training-time categorical bins, "
                                  r"which only a fresh fit carries \(a loaded model has none\)$"):
        loaded_cat.apply_keepset(X, Y, W, cat_keep, rebalance=True, cat_x=[CATS])
    assert isinstance(loaded_cat.apply_keepset(X, Y, W, cat_keep, cat_x=[CATS]), TM)
    fresh_cat = mcat.apply_keepset(X, Y, W, cat_keep, rebalance=True, cat_x=[CATS])
    assert isinstance(fresh_cat, TM)
    loaded = M.from_bytes(m.to_bytes())
    assert loaded.apply_keepset(X, Y, W, keep, rebalance=True).to_bytes() == \
        m.apply_keepset(X, Y, W, keep, rebalance=True).to_bytes()


def test_same_model_at_every_width_without_caching_pools(m, keep):
    m.apply_keepset(X, Y, W, keep)  # the default pool, if this is the first call that needs it
    threads_before = native_threads()
    for rebalance in (False, True):
        docs = {m.apply_keepset(X, Y, W, keep, rebalance=rebalance, n_jobs=n).to_bytes() for n in (None, 1, 4)}
        assert len(docs) == 1
    assert native_threads(settle_to=threads_before) == threads_before


FIT = POISSON_CHILD_FIT + """
    keep = m.table_supports(x)
"""


def run(code, env=None):
    return run_script(FIT, code, env)


def test_profile_lines():
    proc = run("""
        m.apply_keepset(x, y, w, keep)
        print("---", file=__import__("sys").stderr, flush=True)
        m.apply_keepset(x, y, w, keep, rebalance=True)
    """, {"VOSTREL_PROFILE": "1"})
    first, second = proc.stderr.split("---\n")
    assert sum(line.startswith("[prune] keepset+retain+score+reanchor (kept ") for line in first.splitlines()) == 1
    assert "[rebalance]" not in first and "rebalance TOTAL" not in first
    assert sum(line.startswith("[rebalance]  slice check ") for line in second.splitlines()) == 1
    assert sum(line.startswith("[prune] rebalance TOTAL ") for line in second.splitlines()) == 1
    assert "[prune]" not in run("m.apply_keepset(x, y, w, keep)").stderr


def test_forked_child_applies_the_keepset():
    proc = run("""
        import os, sys, time, warnings
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        m.predict(x)
        want = m.apply_keepset(x, y, w, keep).to_bytes()
        from forked import report_from_child

        def child():
            lines = []
            for kw in ({}, {"n_jobs": 2}):
                try:
                    lines.append("same " + str(m.apply_keepset(x, y, w, keep, **kw).to_bytes() == want))
                except BaseException as e:
                    lines.append("error %r" % (e,))
            return lines, 0

        report_from_child(child)
    """)
    assert proc.stdout.splitlines() == ["same True", "same True", "status 0"]
