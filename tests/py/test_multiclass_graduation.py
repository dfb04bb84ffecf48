"""The graduation exchange of `_MultiClassTableModel`: payloads per class out,
smoothed values back under the multinomial no-harm guard."""
import inspect
import json

import numpy as np
import pytest

from conftest import quantile_classes

import vostrel._vostrel as native

B = native._Booster
MCT = native._MultiClassTableModel
VVE = native.VostrelValueError


def make_data(n, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3)).astype(np.float32)
    score = x[:, 0] + 0.6 * x[:, 1] * x[:, 2] + 0.3 * rng.normal(size=n)
    y = quantile_classes(score)
    w = rng.uniform(0.5, 2.0, n).astype(np.float32)
    return x, y, w


X, Y, W = make_data(1200)


@pytest.fixture(scope="module")
def mc():
    return B(n_trees=10, seed=5, max_depth=3).fit_multiclass(X, Y, 3, ["a", "b", "c"], weight=W)


@pytest.fixture(scope="module")
def mct(mc):
    return mc.to_tables(X, W)


@pytest.fixture(scope="module")
def anchored(mc):
    """The full keep-set with the K intercepts re-anchored on the training rows."""
    return mc.mc_apply_keepset(X, Y, W, [[0], [1], [2], [0, 1], [0, 2], [1, 2], [0, 1, 2]])


def identity_updates(model):
    return [(k, p[0], p[3]) for k, payloads in enumerate(model.graduation_tables()) for p in payloads]


def test_methods_sit_after_the_census_with_their_signatures(mct):
    methods = [n for n, v in MCT.__dict__.items() if not n.startswith("__") and callable(v)]
    at = methods.index("deployed_census")
    assert methods[at + 1:at + 3] == ["graduation_tables", "apply_graduation"]
    assert str(inspect.signature(mct.graduation_tables)) == "(max_cells=2500)"
    assert str(inspect.signature(mct.apply_graduation)) == (
        "(x, y, weight, updates, alpha=0.0, cat_x=None, n_jobs=None, box_budget=0)")
    assert MCT.graduation_tables.__doc__.endswith(
        "The dense order-1/2 tables of every class bank the graduation solver can smooth, one list\n"
        "per class (see `_TableModel.graduation_tables`).")
    assert MCT.apply_graduation.__doc__.endswith(
        "Returns the\nmodel, whether the smoothing was adopted, and the per-class high-order reports as JSON.")


def test_payloads_per_class(mct):
    per_class = mct.graduation_tables()
    assert len(per_class) == 3 and all(per_class)
    for payloads in per_class:
        for index, features, shape, values, support, non_numeric in payloads:
            assert isinstance(index, int) and features == sorted(features)
            assert len(values) == len(support) == int(np.prod(shape))
            assert len(non_numeric) == len(shape) and not any(non_numeric)
    assert mct.graduation_tables(max_cells=0) == [[], [], []]
    small = mct.graduation_tables(max_cells=2)
    assert all(len(p[3]) <= 2 for payloads in small for p in payloads)


@pytest.mark.parametrize("n_jobs", [None, 1, 4])
def test_unchanged_values_are_adopted_and_predict_alike(anchored, n_jobs):
    # Intercepts already anchored on these rows: the joint re-anchoring has
    # nothing left to move.
    out, adopted, reports = anchored.apply_graduation(X, Y, W, identity_updates(anchored), n_jobs=n_jobs)
    assert type(out) is MCT and out is not anchored and adopted is True
    assert reports == "[[],[],[]]"
    np.testing.assert_allclose(out.predict_proba(X), anchored.predict_proba(X), rtol=1e-5, atol=1e-7)


def test_the_graduated_model_meets_the_observed_class_totals(mct):
    out, adopted, _ = mct.apply_graduation(X, Y, W, identity_updates(mct))
    assert adopted is True
    p = out.predict_proba(X).astype(np.float64)
    observed = np.array([W[Y == k].sum() for k in range(3)], np.float64)
    np.testing.assert_allclose((p * W[:, None]).sum(axis=0), observed, rtol=1e-5)


def test_identical_at_every_width(mct):
    ups = [(k, t, [v + 0.01 for v in vals]) for k, t, vals in identity_updates(mct)]
    docs = {mct.apply_graduation(X, Y, W, ups, n_jobs=n)[0].to_bytes() for n in (None, 1, 4)}
    assert len(docs) == 1


def test_nothing_to_do_copies_even_with_mismatched_lengths(mct):
    out, adopted, reports = mct.apply_graduation(X, Y, W[:-5], [], alpha=0.0)
    assert out is not mct and adopted is True and reports == "[[],[],[]]"
    assert out.predict_raw(X).tobytes() == mct.predict_raw(X).tobytes()
    assert out.to_bytes() == mct.to_bytes()


def test_a_harmful_candidate_is_rejected_and_predicts_like_the_source(mct):
    ups = [(k, t, [v * 60.0 * (-1) ** k for v in vals]) for k, t, vals in identity_updates(mct)]
    out, adopted, reports = mct.apply_graduation(X, Y, W, ups)
    assert adopted is False and out is not mct
    assert json.loads(reports) == [[], [], []]
    assert out.predict_raw(X).tobytes() == mct.predict_raw(X).tobytes()


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(updates=[(3, 0, [0.0])]), VVE, "^invalid input: graduation class 3 out of range for 3 classes$"),
        (dict(updates=[(0, 10_000, [0.0])]), VVE, "^invalid input: graduation table index 10000 out of range$"),
        (dict(updates=[(0, 0, [0.0])], weight=W[:-1]), VVE,
         "^shape mismatch: graduation input lengths y=1200, weight=1199$"),
        (dict(updates="VALID", y=Y[:-1], weight=W[:-1]), VVE,
         "^shape mismatch: graduation design has 1200 rows but y has 1199$"),
        (dict(updates=[[0, 0, [0.0]]]), TypeError, None),
        (dict(updates=[(0, 0, "00")]), TypeError, None),
        (dict(updates="00"), TypeError, None),
        (dict(updates=[(0, 0)]), TypeError, None),
        (dict(y=np.full(1200, 2.5, np.float32), n_jobs=0), ValueError, r"^label 2\.5 not in 0\.\.3$"),
        (dict(weight=np.repeat(W, 2)[::2]), ValueError,
         "^weight must be a C-contiguous numpy.ndarray with dtype float32$"),
        (dict(n_jobs=0), VVE, "^invalid config: n_jobs must be >= 1 when set$"),
    ],
)
def test_refusals(mct, kwargs, exc, message):
    args = dict(x=X, y=Y, weight=W, updates=[])
    args.update(kwargs)
    if args["updates"] == "VALID":
        args["updates"] = identity_updates(mct)[:1]
    with pytest.raises(exc, match=message) as info:
        mct.apply_graduation(**args)
    assert type(info.value) is exc


# A categorical feature of several encoding channels sits on one joint axis per
# class bank, which graduation keeps when it re-purifies: brand has 30 levels,
# so every channel asked for is admitted.
cat_rng = np.random.default_rng(73)
CAT_X = cat_rng.normal(size=(900, 2)).astype(np.float32)
BRAND = cat_rng.choice([f"b{i}" for i in range(30)], 900)
_brand_effect = dict(zip([f"b{i}" for i in range(30)], cat_rng.normal(0.0, 0.5, 30)))
CAT_Y = quantile_classes(CAT_X[:, 0] + np.array([_brand_effect[b] for b in BRAND]) + 0.3 * cat_rng.normal(size=900))
CAT_W = np.ones(900, np.float32)


def assert_multiclass_document_loads_back_equal(model):
    assert MCT.from_json(model.to_json()).to_bytes() == model.to_bytes()
    assert MCT.from_bytes(model.to_bytes()).to_json() == model.to_json()


@pytest.mark.parametrize("channels", [["mean", "count"], ["count", "mean"], ["class_freq"], ["mean", "class_freq"]],
                         ids="+".join)
def test_graduation_on_every_channel_set(channels):
    """Every table of class 1's bank: its own values handed back move the class scores by the re-anchored
    intercepts alone, and a real update moves class 1's scores by exactly its change at each row's cell beyond
    them; the result loads back equal."""
    fit = B(n_trees=8, seed=5, max_depth=3, cat_channels=channels).fit_multiclass(
        CAT_X, CAT_Y, 3, ["a", "b", "c"], weight=CAT_W, cat_x=[BRAND])
    model = fit.mc_apply_keepset(CAT_X, CAT_Y, CAT_W, [[0], [1], [2], [0, 1], [0, 2], [1, 2]], cat_x=[BRAND])
    raw = model.predict_raw(CAT_X, cat_x=[BRAND]).astype(np.float64)
    cells = model.cell_indices(CAT_X, cat_x=[BRAND], class_index=1)
    payloads = model.graduation_tables()[1]
    assert any(True in p[5] for p in payloads)
    for index, features, shape, values, _, _ in payloads:
        for delta in (np.zeros(len(values)), 0.005 * np.sin(np.arange(len(values)))):
            graduated, adopted, _ = model.apply_graduation(CAT_X, CAT_Y, CAT_W, [(1, index, list(values + delta))],
                                                           cat_x=[BRAND])
            assert adopted is True, features
            moved = graduated.predict_raw(CAT_X, cat_x=[BRAND]) - raw
            moved[:, 1] -= delta[np.ravel_multi_index(tuple(cells[:, features].T), tuple(shape))]
            np.testing.assert_allclose(moved, np.broadcast_to(moved[0], moved.shape), rtol=0, atol=1e-6,
                                       err_msg=str(features))
            assert_multiclass_document_loads_back_equal(graduated)
