import inspect

import numpy as np
import pytest

import vostrel._vostrel as native

B = native._Booster
M = native._Model
VVE = native.VostrelValueError

rng = np.random.default_rng(3)
X = rng.normal(size=(400, 3)).astype(np.float32)
E = rng.uniform(0.5, 1.5, 400).astype(np.float32)
Y_COUNT = rng.poisson(E * np.exp(0.5 * X[:, 0])).astype(np.float32)
Y_BIN = (rng.uniform(size=400) < 1 / (1 + np.exp(-X[:, 1]))).astype(np.float32)
Y_REAL = (X[:, 0] * 2 + X[:, 2]).astype(np.float32)
X3 = np.ascontiguousarray(X[:10])


@pytest.fixture(scope="module")
def models():
    return {
        "identity": B(n_trees=20, seed=1).fit(X, Y_REAL),
        "log": B(objective="poisson", n_trees=20, seed=1).fit(X, Y_COUNT, exposure=E),
        "logit": B(objective="logistic", n_trees=20, seed=1).fit(X, Y_BIN),
        "cat": B(objective="poisson", n_trees=20, seed=1).fit(X, Y_COUNT, exposure=E,
                                                             cat_x=[[f"c{i % 3}" for i in range(len(X))]]),
    }


def test_class_surface():
    assert M.__doc__ == "Low-level Python model wrapper."
    with pytest.raises(TypeError):
        M()
    assert str(inspect.signature(M.predict)) == "(self, /, x, out=None, cat_x=None, n_jobs=None)"
    assert str(inspect.signature(M.predict_raw)) == "(self, /, x, out=None, cat_x=None, n_jobs=None)"
    assert str(inspect.signature(M.predict_proba)) == "(self, /, x, cat_x=None, n_jobs=None)"


def test_properties(models):
    m = models["log"]
    assert m.n_trees == 20 and m.n_features == 3
    assert m.feature_names == ["f0", "f1", "f2"] and m.class_labels is None
    (report,) = m.fit_report()
    assert report[:3] == (20, 20, "max_trees")
    assert report[3] == [] and report[4] == []
    assert m.delta_step_gate is None or set(m.delta_step_gate) == {
        "engaged", "engaged_round", "bags_engaged", "bags_total", "min_log_rate_ratio", "log_threshold",
        "capped_step", "rounds_checked"}
    a, b = m.feature_names, m.feature_names
    assert a == b and a is not b
    a.append("zz")
    assert m.feature_names == ["f0", "f1", "f2"]
    assert m.categorical_labels() == [] and m.rare_labels() == []
    with pytest.raises(TypeError):
        m.fit_report(1)


def test_links(models):
    m = models["identity"]
    assert m.predict(X).tobytes() == m.predict_raw(X).tobytes()
    m = models["log"]
    raw, p = m.predict_raw(X), m.predict(X)
    assert p.dtype == np.float32 and raw.dtype == np.float32
    expect = np.exp(np.clip(raw, -30, 30)).astype(np.float32)
    assert np.all(np.abs(p.view(np.int32) - expect.view(np.int32)) <= 1)
    m = models["logit"]
    proba = m.predict_proba(X)
    assert proba.shape == (400, 2) and proba.dtype == np.float32
    assert proba[:, 1].tobytes() == m.predict(X).tobytes()
    assert proba[:, 0].tobytes() == (np.float32(1) - proba[:, 1]).tobytes()


@pytest.mark.parametrize("x", [X3, X3[::2]])
def test_proba_refused_on_other_links(models, x):
    with pytest.raises(TypeError) as info:
        models["log"].predict_proba(x)
    assert type(info.value) is TypeError
    assert str(info.value) == "predict_proba is only available for logit-link models"


@pytest.mark.parametrize("method", ["predict", "predict_raw", "predict_proba"])
@pytest.mark.parametrize("n_jobs", [None, 1, 2, 4])
def test_serving_bit_identical_across_widths(models, method, n_jobs):
    m = models["logit"]
    base = getattr(m, method)(X)
    assert getattr(m, method)(X, n_jobs=n_jobs).tobytes() == base.tobytes()
    assert getattr(m, method)(np.asfortranarray(X), n_jobs=n_jobs).tobytes() == base.tobytes()


# (model, the call's arguments, the error): label columns are read by a model with categorical features only.
SERVING_ORDER = [
    ("log", lambda: (X3.astype(np.float64), {"n_jobs": 0}), TypeError, None),
    ("log", lambda: (X3, {"n_jobs": 0}), VVE, "invalid config: n_jobs must be >= 1 when set"),
    ("log", lambda: (X3[::2], {"n_jobs": 0}), TypeError,
     "x must be a C- or F-contiguous numpy.ndarray with dtype float32"),
    ("log", lambda: (X3, {"n_jobs": -1}), OverflowError, None),
    ("cat", lambda: (X3, {"cat_x": "abc"}), TypeError, "Can't extract `str` to `Vec`"),
    ("cat", lambda: (X3, {"cat_x": ["abc"]}), TypeError, "Can't extract `str` to `Vec`"),
    ("log", lambda: (np.ascontiguousarray(X3[:, :2]), {}), VVE,
     "shape mismatch: x has 2 columns, model has 3 features"),
    ("log", lambda: (X3[0], {}), TypeError, None),
]


@pytest.mark.parametrize("which,make,exc,message", SERVING_ORDER)
def test_serving_errors_in_order(models, which, make, exc, message):
    x, kwargs = make()
    with pytest.raises(exc) as info:
        models[which].predict(x, **kwargs)
    if exc is not VVE:
        assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_out_array(models):
    m = models["log"]
    x5 = np.ascontiguousarray(X[:5])
    out = np.full(4, 7.0, np.float32)
    with pytest.raises(VVE) as info:
        m.predict(x5, out=out)
    assert str(info.value) == "shape mismatch: out len 4 != prediction len 5"
    assert np.all(out == 7.0)
    ro = np.zeros(5, np.float32)
    ro.flags.writeable = False
    with pytest.raises(TypeError) as info:
        m.predict(x5, out=ro)
    assert str(info.value) == "out must be a writable contiguous float32 array"
    strided = np.zeros(10, np.float32)[::2]
    with pytest.raises(TypeError) as info:
        m.predict(x5, out=strided)
    assert str(info.value) == "out must be a contiguous writable float32 array"
    with pytest.raises(TypeError):
        m.predict(x5, out=np.zeros(5, np.float64))
    good = np.zeros(5, np.float32)
    assert m.predict(x5, out=good) is good
    assert good.tobytes() == m.predict(x5).tobytes()
    raw = np.zeros(5, np.float32)
    assert m.predict_raw(x5, out=raw) is raw and raw.tobytes() == m.predict_raw(x5).tobytes()


def test_zero_rows(models):
    empty = np.zeros((0, 3), np.float32)
    p = models["log"].predict(empty)
    assert p.shape == (0,) and p.dtype == np.float32
    out = np.zeros(0, np.float32)
    assert models["log"].predict(empty, out=out) is out
    assert models["logit"].predict_proba(empty).shape == (0, 2)


def test_missing_values_take_the_missing_bin(models):
    m = models["identity"]
    x = X3.copy()
    x[:, 1] = np.nan
    assert np.all(np.isfinite(m.predict(x)))


def test_result_outlives_model():
    m = B(n_trees=5).fit(X, Y_REAL)
    p = m.predict(X)
    copy = p.copy()
    del m
    assert p.tobytes() == copy.tobytes()


def test_categorical_serving():
    cats = [["a", "b", "c", "d"][i % 4] for i in range(400)]
    m = B(objective="poisson", n_trees=10, cat_channels=["mean", "count"], cat_count_min_levels=2).fit(
        X, Y_COUNT, exposure=E, cat_x=[cats])
    assert m.n_features == 5
    assert [(raw, sorted(v)) for raw, v in m.categorical_labels()] == [(3, ["a", "b", "c", "d"])]
    assert m.rare_labels() == []
    with pytest.raises(VVE) as info:
        m.predict(X)
    assert str(info.value) == ("invalid input: model was fit with 2 native categorical column(s); pass cat_x with "
                               "the raw category labels")
    p = m.predict(X, cat_x=[cats])
    assert m.predict(X, cat_x=[cats], n_jobs=3).tobytes() == p.tobytes()
    unseen = m.predict(X[:3], cat_x=[["zz", "zz", "zz"]])
    assert np.all(np.isfinite(unseen))
    # Label columns of a model without categorical axes are ignored.
    plain = B(n_trees=5).fit(X, Y_REAL)
    assert plain.predict(X, cat_x=[["q"]]).tobytes() == plain.predict(X).tobytes()


def test_rare_labels_listed():
    labels = ["common"] * 300 + ["mid"] * 95 + ["r1", "r2", "r3", "r4", "r5"]
    m = B(n_trees=3, cat_min_data_per_group=10.0).fit(X, Y_REAL, cat_x=[labels])
    known = dict(m.categorical_labels())[3]
    assert sorted(known) == sorted(set(labels))
    assert [(raw, sorted(v)) for raw, v in m.rare_labels()] == [(3, ["r1", "r2", "r3", "r4", "r5"])]


def test_gate_report_of_poisson_fit(models):
    g = models["log"].delta_step_gate
    if g is not None:
        assert list(g) == ["engaged", "engaged_round", "bags_engaged", "bags_total", "min_log_rate_ratio",
                           "log_threshold", "capped_step", "rounds_checked"]
        assert type(g["engaged"]) is bool and g["bags_total"] == 1
