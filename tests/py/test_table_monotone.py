import json
import math

import numpy as np
import pytest

from conftest import native_threads

import vostrel._vostrel as native

B = native._Booster
TM = native._TableModel
VVE = native.VostrelValueError

rng = np.random.default_rng(23)
N = 4000
X = rng.normal(size=(N, 4)).astype(np.float32)
W = rng.uniform(0.5, 2.0, N).astype(np.float32)
# A non-monotone effect of feature 0 (rises, then dips) and a 0 x 1 interaction.
ETA = 0.5 * X[:, 0] - 0.6 * np.exp(-4 * (X[:, 0] - 0.8) ** 2) + 0.3 * X[:, 0] * X[:, 1]
Y = rng.poisson(np.exp(ETA)).astype(np.float32)
RISING0 = [1, 0, 0, 0]


@pytest.fixture(scope="module")
def hooks():
    return pytest.importorskip("vostrel._vostrel_testing", reason="built only with VOSTREL_TEST_HOOKS=ON")


@pytest.fixture(scope="module")
def doc(hooks):
    m = B(objective="poisson", n_trees=60, max_depth=3, learning_rate=0.2, seed=3).fit(X, Y, weight=W)
    return hooks.tables_document(m, X)


@pytest.fixture(scope="module")
def tm(doc):
    return TM.from_bytes(doc)


@pytest.fixture(scope="module")
def h(tm):
    return (W * tm.predict(X)).astype(np.float64)


@pytest.fixture(scope="module")
def projected(tm, h):
    return tm.enforce_monotone(X, h, RISING0, Y, W)


def edited(tm, edit):
    d = json.loads(tm.to_json())
    edit(d["model"])
    return TM.from_json(json.dumps(d))


def cell_values(tm, raw):
    """One value inside every non-missing merged cell of a raw feature."""
    borders = json.loads(tm.to_json())["model"]["bank"]["merged_grids"][raw]["borders"]
    inner = [(a + b) / 2 for a, b in zip(borders, borders[1:])]
    return np.array([borders[0] - 1.0] + inner + [borders[-1] + 1.0], np.float32)


def test_docstring():
    # The signature and the method-table position are checked with the class surface.
    doc = TM.enforce_monotone.__doc__
    assert "(model, report_json)" in doc and "curvature" in doc and "unchanged" in doc


def test_projection_makes_feature_zero_monotone(tm, h, projected, doc):
    t2, text = projected
    rep = json.loads(text)
    assert rep["certified"] is False
    f0 = rep["features"][0]
    assert f0["feature"] == 0 and f0["sign"] == 1
    assert f0["worst_step_before"] < -1e-9
    assert f0["worst_step_after"] >= -1e-9
    assert [0] in f0["tables"] and [0, 1] in f0["tables"]
    # Sweeping feature 0 over its merged cells never lowers the raw prediction.
    rows = np.ascontiguousarray(X[rng.choice(N, 200, replace=False)])
    values = cell_values(tm, 0)
    raws = []
    for v in values:
        x = rows.copy()
        x[:, 0] = v
        raws.append(t2.predict_raw(x))
    steps = np.diff(np.stack(raws), axis=0)
    assert steps.min() >= -1e-6
    assert tm.to_bytes() == doc  # the source never changes
    # Re-anchored: the weighted predicted total is the observed one again.
    assert math.isclose(float(np.sum(W.astype(np.float64) * t2.predict(X))), float(np.sum(W.astype(np.float64) * Y)),
                        rel_tol=1e-5)


@pytest.mark.parametrize("reanchor", [True, False])
def test_a_monotone_model_comes_back_certified(projected, h, reanchor):
    t2, _ = projected
    t3, text = t2.enforce_monotone(X, h, RISING0, Y, W, reanchor=reanchor)
    assert json.loads(text)["certified"] is True
    assert t3 is not t2
    assert t3.to_bytes() == t2.to_bytes()


def test_no_constraint_and_constraints_beyond_the_features(tm, h):
    t, text = tm.enforce_monotone(X, h, [0, 0, 0, 0], Y, W)
    assert text == '{"features":[],"certified":true}'
    assert t is not tm and t.to_bytes() == tm.to_bytes()
    t, text = tm.enforce_monotone(X, h, [0, 0, 0, 0, 1], Y, W)
    assert t.to_bytes() == tm.to_bytes()
    assert text == ('{"features":[{"feature":4,"sign":1,"tables":[],"certificate":"exact","worst_step_before":0.0,'
                    '"worst_step_after":0.0,"main_change":0.0,"clipped":[],"clip_change":0.0}],"certified":true}')


def test_report_text_of_two_constraints(tm, h):
    _, text = tm.enforce_monotone(X, h, [1, -1, 0, 0], Y, W)
    assert " " not in text and "\n" not in text
    rep = json.loads(text)
    assert [f["feature"] for f in rep["features"]] == [0, 1]
    assert '"sign":-1,' in text
    keys = ["feature", "sign", "tables", "certificate", "worst_step_before", "worst_step_after", "main_change",
            "clipped", "clip_change"]
    assert all(list(f) == keys for f in rep["features"])
    assert list(rep) == ["features", "certified"]
    assert text.endswith(',"certified":false}')


def test_argument_errors(tm, h):
    y2 = np.repeat(Y, 2)
    h2 = np.repeat(h, 2)
    with pytest.raises(OverflowError):
        tm.enforce_monotone(X, h, [200, 0, 0, 0], Y, W)
    with pytest.raises(TypeError, match="'h'"):
        tm.enforce_monotone(X, h.astype(np.float32), RISING0, Y, W)
    with pytest.raises(TypeError, match="'y'"):
        tm.enforce_monotone(X, h, RISING0, Y.astype(np.float64), W)
    with pytest.raises(TypeError):
        tm.enforce_monotone(X, h, "1000", Y, W)
    msg = "The given array is not contiguous or is misaligned."
    with pytest.raises(ValueError, match="^y must be contiguous: " + msg):
        tm.enforce_monotone(X, h, RISING0, y2[::2], W)
    with pytest.raises(ValueError, match="^h must be contiguous float64: " + msg):
        tm.enforce_monotone(X, h2[::2], RISING0, Y, W)
    with pytest.raises(ValueError, match="^weight must be contiguous: " + msg):
        tm.enforce_monotone(X, h, RISING0, Y, np.repeat(W, 2)[::2])
    with pytest.raises(ValueError, match="^exposure must be contiguous: " + msg):
        tm.enforce_monotone(X, h, RISING0, Y, W, exposure=np.repeat(W, 2)[::2])
    for x in (X, np.ascontiguousarray(X[:, :3])):
        with pytest.raises(VVE, match="^invalid config: n_jobs must be >= 1 when set$"):
            tm.enforce_monotone(x, h, RISING0, Y, W, n_jobs=0)
    with pytest.raises(VVE, match="^shape mismatch: x has 3 columns, tables model has 4 features$"):
        tm.enforce_monotone(np.ascontiguousarray(X[:, :3]), h, RISING0, Y, W)


def test_lengths_and_exposure_are_checked(tm, h):
    with pytest.raises(VVE, match=f"^shape mismatch: monotone y len {N - 1} != n_rows {N}$"):
        tm.enforce_monotone(X, h, RISING0, Y[:-1], W)
    with pytest.raises(VVE, match=f"^shape mismatch: monotone weight len {N - 1} != n_rows {N}$"):
        tm.enforce_monotone(X, h, RISING0, Y, W[:-1])
    with pytest.raises(VVE, match=f"^shape mismatch: monotone exposure len {N - 1} != n_rows {N}$"):
        tm.enforce_monotone(X, h, RISING0, Y, W, exposure=W[:-1])
    with pytest.raises(VVE, match=fr"^shape mismatch: monotone h len {N + 1} != n_rows {N}$"):
        tm.enforce_monotone(X, np.append(h, 1.0), RISING0, Y, W)
    for bad in (0.0, -1.0, np.nan, np.inf):
        e = np.ones(N, np.float32)
        e[7] = bad
        with pytest.raises(VVE, match="^invalid input: exposure entries must be finite and > 0$"):
            tm.enforce_monotone(X, h, RISING0, Y, W, exposure=e)
    # A valid exposure enters the re-anchoring as ln(exposure).
    t, _ = tm.enforce_monotone(X, h, RISING0, Y, W, exposure=np.full(N, 2.0, np.float32))
    served = t.predict(X) * 2.0
    assert math.isclose(float(np.sum(W * served.astype(np.float64))), float(np.sum(W.astype(np.float64) * Y)),
                        rel_tol=1e-5)


def test_refused_models(tm, h):
    def drop_main_zero(m):
        m["bank"]["tables"] = [t for t in m["bank"]["tables"] if t["u"] != [0]]

    with pytest.raises(native.InternalError,
                       match="^monotone repair: a constrained feature has interactions but no main effect$"):
        edited(tm, drop_main_zero).enforce_monotone(X, h, RISING0, Y, W)

    def band_main_zero(m):
        t = next(t for t in m["bank"]["tables"] if t["u"] == [0])
        axis = t["axes"][0]
        n = axis["cells"]
        axis["band_of"] = [0, 1] + list(range(1, n - 1))  # cells 1 and 2 share band 1
        axis["cells"] = n - 1
        for key in ("values", "support"):
            dense = t[key]["data"]["Dense"]
            t[key] = {"shape": [n - 1], "data": {"Dense": dense[:2] + dense[3:]}}

    with pytest.raises(native.InternalError, match="^monotone repair: a constrained main effect is banded$"):
        edited(tm, band_main_zero).enforce_monotone(X, h, RISING0, Y, W)


@pytest.mark.parametrize("rho, error", [
    (None, None),
    (2.0, "invalid config: Tweedie rho must be in (1, 2) exclusive, got 2"),
])
def test_tweedie_power(tm, h, rho, error):
    def tweedie(m):
        m["schema"]["objective"] = {"link": "Log", "loss": "Tweedie", "tweedie_rho": rho}

    t = edited(tm, tweedie)
    if error is None:
        _, text = t.enforce_monotone(X, h, RISING0, Y, W)
        assert json.loads(text)["certified"] is False
    else:
        with pytest.raises(VVE, match="^" + error.replace("(", r"\(").replace(")", r"\)") + "$"):
            t.enforce_monotone(X, h, RISING0, Y, W)


def test_softmax_models_are_refused(tm, h):
    def softmax(m):
        m["schema"]["objective"] = {"link": "Log", "loss": "Softmax", "tweedie_rho": None}

    t = edited(tm, softmax)
    with pytest.raises(VVE, match=r"^invalid config: pruning is not supported for multiclass \(softmax\) models$"):
        t.enforce_monotone(X, h, RISING0, Y, W)


def test_same_result_at_every_width_without_caching_pools(tm, h):
    tm.enforce_monotone(X, h, RISING0, Y, W)  # the default pool, if this is the first call that needs it
    threads_before = native_threads()
    runs = [tm.enforce_monotone(X, h, RISING0, Y, W, n_jobs=n) for n in (None, 1, 4)]
    assert len({t.to_bytes() for t, _ in runs}) == 1
    assert len({text for _, text in runs}) == 1
    assert native_threads(settle_to=threads_before) == threads_before


def test_forked_child_projects(doc, fresh, tmp_path):
    path = tmp_path / "tables.bin"
    path.write_bytes(doc)
    out = fresh(f"""
        import os, sys, time, warnings
        import numpy as np
        import vostrel._vostrel as n
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        tm = n._TableModel.from_bytes(open({str(path)!r}, "rb").read())
        rng = np.random.default_rng(1)
        x = rng.normal(size=(3000, 4)).astype(np.float32)
        y = rng.poisson(np.exp(0.5 * x[:, 0])).astype(np.float32)
        w = np.ones(3000, np.float32)
        h = tm.predict(x).astype(np.float64)
        tm.predict(x, n_jobs=2)
        want = tm.enforce_monotone(x, h, [1, 1, 0, 0], y, w)[0].to_bytes()
        from forked import report_from_child

        def child():
            lines = []
            for kw in ({{}}, {{"n_jobs": 2}}):
                try:
                    got = tm.enforce_monotone(x, h, [1, 1, 0, 0], y, w, **kw)[0].to_bytes()
                    lines.append("same " + str(got == want))
                except BaseException as e:
                    lines.append("error %r" % (e,))
            return lines, 0

        report_from_child(child)
    """)
    assert out.splitlines() == ["same True", "same True", "status 0"]


# Squared-error targets in the billions: the repair's rounding grows with the
# values, and its final check allows -1e-9 times their scale.
@pytest.mark.parametrize("s", [1.0, 1e9])
def test_repair_at_every_target_scale(hooks, s):
    g = np.random.default_rng(61)
    y = (s * (1 + ETA + 0.1 * g.normal(size=N))).astype(np.float32)
    m = B(n_trees=40, max_depth=3, seed=3).fit(X, y)
    tm = TM.from_bytes(hooks.tables_document(m, X))
    ones = np.ones(N, np.float32)
    t, text = tm.enforce_monotone(X, np.ones(N), RISING0, y, ones)
    report = json.loads(text)
    assert not report["certified"]
    assert report["features"][0]["worst_step_before"] < -1e-9 * s
    assert report["features"][0]["worst_step_after"] >= -1e-9 * s * 10
    # Along feature 0, every row's prediction rises (up to that rounding).
    v = cell_values(t, 0)
    for row in X[:20]:
        rows = np.repeat(row[None, :], len(v), axis=0)
        rows[:, 0] = v
        p = t.predict(rows).astype(np.float64)
        assert np.all(np.diff(p) >= -1e-6 * s)
