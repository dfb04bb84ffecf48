import inspect
import math
import os

import numpy as np
import pytest

import vostrel._vostrel as native
from conftest import in_fork_child, quantile_classes

B = native._Booster
MC = native._MultiClassModel
VVE = native.VostrelValueError
FORK_TEXT = ("invalid input: native worker state was inherited through fork; use multiprocessing's spawn or "
             "forkserver start method")
LEAKAGE_TEXT = ("invalid config: multiclass validation_fraction with native categoricals requires "
                "cat_leakage='kfold' (the default); the ordered one-honest-holdout path is single-output-only in "
                "v1 \u2014 use 'kfold' or an external validation split")
LABELS = ["a", "b", "c"]


def make_data(n, seed=0, n_levels=5):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3)).astype(np.float32)
    region = rng.integers(0, n_levels, n)
    score = x[:, 0] + 0.5 * x[:, 1] + 0.4 * (region % 3) + 0.3 * rng.normal(size=n)
    y = quantile_classes(score)
    cats = [f"r{r}" for r in region]
    return x, y, cats


X, Y, CATS = make_data(1200)


@pytest.fixture(scope="module")
def plain():
    return B(n_trees=15, seed=1).fit_multiclass(X, Y, 3, LABELS)


@pytest.fixture(scope="module")
def categorical():
    # Fifty frequent levels: enough for a count channel beside the mean.
    _, _, cats = make_data(len(Y), n_levels=50)
    return B(n_trees=10, seed=2, cat_channels=["mean", "count"]).fit_multiclass(X, Y, 3, LABELS, cat_x=[cats])


def clamped_softmax(raw):
    """Row softmax in float32 with the differences clamped to [-30, 30]."""
    raw = raw.astype(np.float32)
    out = np.empty_like(raw)
    for r, row in enumerate(raw):
        finite = row[~np.isnan(row)]
        m = np.float32(finite.max()) if finite.size else np.float32(-np.inf)
        if not np.isfinite(m):
            m = np.float32(0.0)
        d = np.clip(row - m, np.float32(-30), np.float32(30))
        # exp in double, rounded once: the correctly rounded float32 exp.
        e = np.array([math.exp(float(v)) for v in d], dtype=np.float32)
        s = np.float32(0.0)
        for v in e:
            s = np.float32(s + v)
        out[r] = np.full_like(row, 1 / len(row)) if (s == 0 or not np.isfinite(s)) else e / s
    return out


# ---- the fit ----------------------------------------------------------------------------------------------


def test_class_and_method_surface():
    assert MC.__doc__ == "Low-level Python native-softmax multiclass model wrapper (`K` per-class exact logits)."
    with pytest.raises(TypeError):
        MC()
    with pytest.raises(TypeError):
        type("Sub", (MC,), {})
    assert str(inspect.signature(B().fit_multiclass)) == (
        "(x, y, n_classes, class_labels, weight=None, feature_names=None, monotone=None, cat_x=None, "
        "es_holdout=None, bag_groups=None)")
    assert B.fit_multiclass.__doc__.endswith(
        "Fit a native-softmax (multinomial) multiclass model. `y` holds integer class labels in\n"
        "`0..n_classes`; `class_labels` are the human-readable labels. Returns a `_MultiClassModel`.\n"
        "`self.objective` is ignored (softmax is implied); exposure is not applicable and is not\n"
        "accepted here.")
    for name in ("predict_raw", "predict_proba"):
        assert str(inspect.signature(getattr(MC, name))) == "(self, /, x, cat_x=None, n_jobs=None)"
    assert native.__all__[7:13] == ["_Booster", "_Model", "_MultiClassModel", "_TableBank", "_TableModel",
                                   "_MultiClassTableModel"]
    with pytest.raises(TypeError, match="exposure"):
        B().fit_multiclass(X, Y, 3, LABELS, exposure=np.ones(len(Y), np.float32))
    with pytest.raises(TypeError):
        B().fit_multiclass(X, Y, 3, "abc")


def test_plain_fit_properties_and_report(plain):
    m = plain
    assert isinstance(m, MC)
    assert (m.n_classes, m.n_features) == (3, 3)
    assert m.class_labels == LABELS and m.feature_names == ["f0", "f1", "f2"]
    assert m.cell_refit_report is None
    (report,) = m.fit_report()
    assert report[2] in ("max_trees", "early_stopping", "no_split", "callback")
    assert report[:3] == (15, 15, "max_trees") and report[3] == [] and report[4] == []
    assert m.categorical_labels() == [] and m.rare_labels() == []
    pooled = B(n_trees=15, seed=1, fit_pool_width=2).fit_multiclass(X, Y, 3, LABELS)
    assert pooled.predict_raw(X).tobytes() == m.predict_raw(X).tobytes()


def test_early_stopping_history_is_the_multinomial_deviance_per_round():
    m = B(n_trees=30, seed=1, validation_fraction=0.25, early_stopping_rounds=5).fit_multiclass(X, Y, 3, LABELS)
    ((kept, rounds, reason, train, evals),) = m.fit_report()
    assert train == [] and len(evals) == rounds and kept <= rounds
    assert reason in ("max_trees", "early_stopping")
    assert all(math.isfinite(d) and d > 0 for d in evals)


def test_two_classes_fit_and_one_is_refused():
    y2 = (Y > 0).astype(np.float32)
    assert B(n_trees=3).fit_multiclass(X, y2, 2, ["n", "y"]).n_classes == 2
    with pytest.raises(VVE, match=r"^invalid input: multiclass requires >= 2 classes, got 1$"):
        B(n_trees=3).fit_multiclass(X, y2, 1, ["a"])


def test_objective_has_no_effect(plain):
    other = B(n_trees=15, seed=1, objective="tweedie", tweedie_rho=1.3).fit_multiclass(X, Y, 3, LABELS)
    assert other.predict_raw(X).tobytes() == plain.predict_raw(X).tobytes()


BAD_Y = Y.copy()
BAD_Y[7] = 2.5
MASK10 = [i in (0, 5) for i in range(10)]


@pytest.mark.parametrize("booster, args, kwargs, message", [
    # The bindings check y only when they draw the stratified holdout themselves.
    (dict(validation_fraction=0.2), (X, BAD_Y, 3, LABELS), dict(cat_x=[CATS]),
     "invalid input: invalid multiclass target index"),
    (dict(validation_fraction=0.2), (X, np.where(Y == 2, -1, Y).astype(np.float32), 3, LABELS),
     dict(cat_x=[CATS]), "invalid input: invalid multiclass target index"),
    (dict(validation_fraction=0.2), (X, Y, 2, ["a", "b"]), dict(cat_x=[CATS]),
     "invalid input: invalid multiclass target index"),
    (dict(), (X[:10], Y[:10], 3, LABELS), dict(es_holdout=MASK10, weight=np.ones(9, np.float32)),
     "shape mismatch: weight and holdout lengths differ"),
    (dict(), (X[:10], Y[:10], 3, LABELS), dict(es_holdout=MASK10[:9]), "shape mismatch: es_holdout len 9 != y len 10"),
    (dict(validation_fraction=0.2, cat_leakage="ordered"), (X[:10], Y[:10], 3, LABELS),
     dict(cat_x=[CATS[:10]], es_holdout=MASK10), LEAKAGE_TEXT),
    (dict(validation_fraction=0.2, cat_leakage="loo"), (X, Y, 3, LABELS), dict(cat_x=[CATS]), LEAKAGE_TEXT),
    # An empty cat_x counts as given.
    (dict(validation_fraction=0.2, cat_leakage="ordered"), (X, Y, 3, LABELS), dict(cat_x=[]), LEAKAGE_TEXT),
    (dict(), (X, Y, 3, LABELS), dict(monotone=[1, 0]), "shape mismatch: monotone len 2 != n_features 3"),
    (dict(), (X, Y, 3, LABELS), dict(feature_names=["a", "b"]), "shape mismatch: feature_names len 2 != n_features 3"),
    (dict(), (X, Y, 3, LABELS), dict(cat_x=[CATS], feature_names=["a", "b", "c"]),
     "shape mismatch: feature_names len 3 != n_input_features 4 (3 numeric + 1 categorical)"),
    # Duplicate labels are refused before any fit work, even with a weight the engine would refuse.
    (dict(), (X, Y, 3, ["a", "b", "a"]), dict(weight=np.ones(5, np.float32)),
     "invalid input: duplicate class label `a`"),
    (dict(), (np.zeros((4, 0), np.float32), Y[:4], 3, LABELS), dict(),
     "invalid input: x must contain at least one feature (numeric or categorical)"),
], ids=["y_fraction", "y_negative", "y_above_k", "weight_vs_mask", "mask_len", "ordered_with_mask", "loo",
        "empty_cat_x", "monotone", "names_numeric", "names_walk", "duplicate", "no_feature"])
def test_fit_refusals(booster, args, kwargs, message):
    with pytest.raises(VVE) as e:
        B(n_trees=3, **booster).fit_multiclass(*args, **kwargs)
    assert str(e.value) == message


def test_checks_that_apply_only_with_categoricals():
    # The same bad y without cat_x goes to the engine, which words its own refusal.
    with pytest.raises(VVE) as e:
        B(n_trees=3, validation_fraction=0.2).fit_multiclass(X, BAD_Y, 3, LABELS)
    assert "invalid multiclass target index" not in str(e.value)
    # The ordered scheme without categoricals fits.
    B(n_trees=3, validation_fraction=0.2, cat_leakage="ordered").fit_multiclass(X, Y, 3, LABELS,
                                                                                 es_holdout=[False] * len(Y))


def test_huge_class_counts_are_refused_without_allocating():
    with pytest.raises(VVE, match="^shape mismatch: class_labels len 3 != n_classes 1000000000000$"):
        B(n_trees=3).fit_multiclass(X, Y, 10**12, LABELS)
    with pytest.raises(VVE) as e:
        B(n_trees=3, cat_channels=["class_freq"]).fit_multiclass(X, Y, 10**10, LABELS, cat_x=[CATS])
    assert str(e.value) == ("invalid config: cat_channels=['class_freq'] supports at most 254 classes (encoder ids "
                            "are u8), got 10000000000")
    with pytest.raises(OverflowError):
        B().fit_multiclass(X, Y, -1, LABELS)


def test_class_frequency_channels_name_their_axes():
    m = B(n_trees=5, cat_channels=["class_freq"]).fit_multiclass(
        X, Y, 3, LABELS, cat_x=[CATS], feature_names=["a", "b", "c", "region"])
    assert m.feature_names == ["a", "b", "c", "region", "region#cls1", "region#cls2"]
    assert m.n_features == 6
    both = B(n_trees=5, cat_channels=["mean", "class_freq"]).fit_multiclass(
        X, Y, 3, LABELS, cat_x=[CATS], feature_names=["a", "b", "c", "region"])
    assert both.feature_names == ["a", "b", "c", "region", "region#cls0", "region#cls1", "region#cls2"]


def class_data(k, n_levels):
    n = 20 * k
    rng = np.random.default_rng(k)
    x = rng.normal(size=(n, 1)).astype(np.float32)
    y = (np.arange(n) % k).astype(np.float32)
    cats = [f"l{i % n_levels}" for i in range(n)]
    return x, y, cats


@pytest.mark.parametrize("k, n_levels, fails", [(255, 3, True), (255, 2, False), (254, 3, False)])
def test_class_channel_limit_applies_only_to_columns_that_admit_them(k, n_levels, fails):
    x, y, cats = class_data(k, n_levels)
    b = B(n_trees=1, cat_channels=["class_freq"], cat_min_data_per_group=1.0)
    labels = [f"c{i}" for i in range(k)]
    if fails:
        with pytest.raises(VVE, match=f"supports at most 254 classes \\(encoder ids are u8\\), got {k}$"):
            b.fit_multiclass(x, y, k, labels, cat_x=[cats])
    else:
        m = b.fit_multiclass(x, y, k, labels, cat_x=[cats])
        assert m.n_classes == k
        assert m.n_features == 1 + (k if n_levels >= 3 else 1)


def test_level_thresholds_are_judged_outside_the_holdout():
    # Two levels outside the holdout, a third only inside it: no class channels.
    x, y, _ = make_data(600, seed=4)
    cats = ["p" if i % 2 else "q" for i in range(600)]
    mask = [i >= 450 for i in range(600)]
    for i in range(450, 600):
        cats[i] = "h"
    b = B(n_trees=3, cat_channels=["class_freq"])
    assert b.fit_multiclass(x, y, 3, LABELS, cat_x=[cats], es_holdout=mask).n_features == 4
    assert b.fit_multiclass(x, y, 3, LABELS, cat_x=[cats]).n_features == 6


@pytest.mark.parametrize("widths", [{"fit_pool_width": 1}, {"fit_pool_width": 4}, {"n_jobs": 4}])
def test_fits_are_bit_identical_across_pool_widths(widths):
    opts = dict(n_trees=8, seed=9, n_bags=3, bag_subsample=0.8, validation_fraction=0.2, early_stopping_rounds=3)
    base = B(**opts).fit_multiclass(X, Y, 3, LABELS, cat_x=[CATS])
    other = B(**opts, **widths).fit_multiclass(X, Y, 3, LABELS, cat_x=[CATS])
    want = base.predict_raw(X, cat_x=[CATS]).tobytes()
    assert other.predict_raw(X, cat_x=[CATS]).tobytes() == want
    assert len(base.fit_report()) == 3
    for n_jobs in (None, 1, 4):
        assert base.predict_raw(X, cat_x=[CATS], n_jobs=n_jobs).tobytes() == want


# ---- serving ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["predict_raw", "predict_proba"])
def test_serving_shapes(plain, method):
    f = getattr(plain, method)
    out = f(X)
    assert out.dtype == np.float32 and out.shape == (len(X), 3) and out.flags.c_contiguous
    assert f(X[:0]).shape == (0, 3)
    assert f(np.asfortranarray(X)).tobytes() == out.tobytes()
    for n_jobs in (1, 4):
        assert f(X, n_jobs=n_jobs).tobytes() == out.tobytes()


def test_proba_is_the_clamped_softmax_of_raw(plain):
    raw, proba = plain.predict_raw(X), plain.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=3e-7)
    # The library's expf may differ from the correctly rounded value by one ulp.
    np.testing.assert_array_max_ulp(proba, clamped_softmax(raw), maxulp=1)


@pytest.mark.parametrize("call, exc, message", [
    (lambda m: m.predict_raw(X, n_jobs=0), VVE, "invalid config: n_jobs must be >= 1 when set"),
    (lambda m: m.predict_proba(X[::2], n_jobs=0), TypeError,
     "x must be a C- or F-contiguous numpy.ndarray with dtype float32"),
    (lambda m: m.predict_raw(X.astype(np.float64)), TypeError, None),
    (lambda m: m.predict_raw(np.zeros((2, 4), np.float32)), VVE, "shape mismatch: x has 4 columns, model has 3 features"),
    (lambda m: m.predict_proba(), TypeError, None),
], ids=["n_jobs_zero", "strided", "dtype", "columns", "missing_x"])
def test_serving_errors(plain, call, exc, message):
    with pytest.raises(exc) as e:
        call(plain)
    if message is not None:
        assert str(e.value) == message


def test_categorical_serving(categorical):
    x, y, cats = make_data(60, seed=8, n_levels=50)
    raw = categorical.predict_raw(x, cat_x=[cats])
    assert raw.shape == (60, 3)
    assert categorical.n_features == 5  # three numeric axes, mean and count of one feature
    with pytest.raises(VVE) as e:
        categorical.predict_proba(x)
    assert str(e.value) == ("invalid input: model was fit with 2 native categorical column(s); pass cat_x with the "
                            "raw category labels")
    with pytest.raises(TypeError) as e:
        categorical.predict_raw(x, cat_x="abc")
    assert str(e.value) == "Can't extract `str` to `Vec`"
    labels = dict(categorical.categorical_labels())
    assert sorted(labels[3]) == sorted(f"r{i}" for i in range(50))


# ---- hand-made models through the test module --------------------------------------------------------------


def fitted_with_labels(labels, targets, raw=3):
    """A single-output model whose categorical feature `raw` saw `labels`."""
    n = len(labels)
    x = np.zeros((n, raw), np.float32)
    x[:, 0] = np.arange(n, dtype=np.float32)
    return B(n_trees=2, cat_min_data_per_group=10.0).fit(x, np.asarray(targets, np.float32), cat_x=[labels])


@pytest.fixture(scope="module")
def label_models():
    # Known labels ["b", "a"] (b's mean is lower) and ["a", "c"].
    ba = fitted_with_labels(["a"] * 20 + ["b"] * 20, [1.0] * 20 + [0.0] * 20)
    ac = fitted_with_labels(["a"] * 20 + ["c"] * 20, [0.0] * 20 + [1.0] * 20)
    plain_at_5 = fitted_with_labels(["a"] * 20 + ["b"] * 20, [0.0] * 40, raw=5)
    rare_xy = fitted_with_labels(["a"] * 30 + ["x"] * 2 + ["y"] * 2, [0.0] * 34, raw=5)
    rare_z = fitted_with_labels(["a"] * 30 + ["z"] * 3, [0.0] * 33, raw=5)
    return dict(ba=ba, ac=ac, plain_at_5=plain_at_5, rare_xy=rare_xy, rare_z=rare_z)


def test_label_listings_merge_over_classes(hooks, label_models):
    m = label_models
    assert m["ba"].categorical_labels() == [(3, ["b", "a"])]
    assert m["ac"].categorical_labels() == [(3, ["a", "c"])]
    mc = hooks.multiclass_from_models([m["ba"], m["ac"]], ["p", "q"])
    assert type(mc) is MC
    assert mc.categorical_labels() == [(3, ["b", "a", "c"])]
    assert m["plain_at_5"].rare_labels() == []
    assert m["rare_xy"].rare_labels() == [(5, ["x", "y"])]
    assert hooks.multiclass_from_models([m["plain_at_5"], m["rare_xy"]], ["p", "q"]).rare_labels() == [(5, ["x", "y"])]
    assert hooks.multiclass_from_models([m["rare_z"], m["rare_xy"]], ["p", "q"]).rare_labels() == [(5, ["z"])]


@pytest.mark.parametrize("report, declined, coverage", [
    ((0.0, 3, 1, 2, 40), True, 0.75),
    ((float("nan"), 0, 0, 0, 0), False, 1.0),
    ((0.5, 7, 0, 1, 9), False, 1.0),
    ((-1.0, 0, 4, 0, 0), True, 0.0),
])
def test_cell_refit_report_dict(hooks, label_models, report, declined, coverage):
    mc = hooks.multiclass_from_models([label_models["ba"], label_models["ac"]], ["p", "q"], report)
    d = mc.cell_refit_report
    assert list(d) == ["lambda", "declined", "n_supports", "n_blocked", "reachable_coverage", "n_rejected",
                       "guard_rows"]
    lam, n_supports, n_blocked, n_rejected, guard_rows = report
    assert d["declined"] is declined and d["reachable_coverage"] == coverage
    assert (d["n_supports"], d["n_blocked"], d["n_rejected"], d["guard_rows"]) == report[1:]
    assert d["lambda"] == lam or (math.isnan(lam) and math.isnan(d["lambda"]))
    assert mc.cell_refit_report is not d


def test_model_without_classes(hooks):
    mc = hooks.multiclass_from_models([], [])
    assert (mc.n_classes, mc.n_features, mc.feature_names, mc.class_labels) == (0, 0, [], [])
    assert mc.fit_report() is None and mc.cell_refit_report is None
    assert mc.categorical_labels() == [] and mc.rare_labels() == []
    for method in (mc.predict_raw, mc.predict_proba):
        for n_jobs in (None, 2):
            with pytest.raises(native.InternalError, match="^multiclass model has no classes$"):
                method(X, n_jobs=n_jobs)


def test_hand_made_model_serves_and_reports_the_first_class(hooks, plain):
    single = B(n_trees=4, seed=3).fit(X, Y)
    other = B(n_trees=6, seed=3).fit(X, Y)
    mc = hooks.multiclass_from_models([single, other], ["p", "q"])
    assert mc.fit_report() == single.fit_report()
    raw = mc.predict_raw(X)
    np.testing.assert_array_equal(raw[:, 0], single.predict_raw(X))
    np.testing.assert_array_equal(raw[:, 1], other.predict_raw(X))
    np.testing.assert_array_max_ulp(mc.predict_proba(X), clamped_softmax(raw), maxulp=1)


# ---- fork ----------------------------------------------------------------------------------------------


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_child_serving_refused_but_fits_run(plain):
    plain.predict_proba(X)

    def child():
        code = 0
        for method in (plain.predict_raw, plain.predict_proba):
            for kw in ({}, {"n_jobs": 2}):
                try:
                    method(X, **kw)
                    code |= 1
                except VVE as e:
                    if str(e) != FORK_TEXT:
                        code |= 2
        if B(n_trees=3, n_jobs=2).fit_multiclass(X, Y, 3, LABELS).n_classes != 3:
            code |= 4
        if B(n_trees=3).fit_multiclass(X, Y, 3, LABELS, cat_x=[CATS]).n_classes != 3:
            code |= 8
        return code

    assert in_fork_child(child) == 0
