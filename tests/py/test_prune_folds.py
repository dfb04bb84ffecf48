"""`_Booster.fit_prune_folds` and `_Booster.fit_prune_selection`: the surface,
the argument refusals in order, the fold reports and their aggregation, and
the results' independence of pool widths and of a fork."""
import inspect
import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vostrel._vostrel as native

B = native._Booster
VVE = native.VostrelValueError

rng = np.random.default_rng(47)
N = 2000
X = rng.normal(size=(N, 4)).astype(np.float32)
W = rng.uniform(0.5, 1.5, N).astype(np.float32)
E = rng.uniform(0.5, 2.0, N).astype(np.float32)
Y = rng.poisson(np.exp(0.4 * X[:, 0] + 0.3 * X[:, 1] * X[:, 2] - 0.2 * X[:, 3])).astype(np.float32)
FOLD = (np.arange(N) % 3).astype(np.int64)
CATS = [list(np.array(["a", "b", "c", "d"])[rng.integers(0, 4, N)])]

FOLD_RANGE = ("invalid input: fold_of values must be in 0..k_folds ({}); an out-of-range value matches no fold id "
              "and would silently train on every fold, held out by none")
LOO = ("invalid config: validation_fraction with native categoricals is not supported under cat_leakage='loo' "
       "(own-target mean-shift pathology); use 'kfold' (default) or 'ordered', or an external validation split")
CONTIGUOUS = "fold_of must be contiguous int64: The given array is not contiguous or is misaligned."

REPORT_KEYS = ["cascade_removed", "closure_added", "cv_folds", "drop_z", "effective_order", "evidence_admitted",
               "evidence_budget", "evidence_budget_bound", "evidence_candidates", "evidence_scores", "fold_fidelity",
               "fold_table_scores", "keep_budget", "kept", "legacy_selected", "main_effect_policy", "min_mean_gain",
               "min_stability", "selector", "table_scores"]


def booster(**kw):
    return B(objective="poisson", n_trees=50, max_depth=3, seed=1, **kw)


@pytest.fixture(scope="module")
def b():
    return booster()


@pytest.fixture(scope="module")
def full_supports(b):
    return [list(s) for s in b.fit(X, Y, weight=W).table_supports(X)]


@pytest.fixture(scope="module")
def folds(b):
    return b.fit_prune_folds(X, Y, FOLD, 3, weight=W)


def test_surface():
    assert str(inspect.signature(B.fit_prune_folds)) == (
        "(self, /, x, y, fold_of, k_folds, weight=None, exposure=None, feature_names=None, class_labels=None, "
        "monotone=None, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001, se_rule=0.0, "
        "lambda_boxes=0.0, n_folds=1, reanchor=True, es_holdout=None, lambda_tables=0.0, table_min_arity=3)")
    assert str(inspect.signature(B.fit_prune_selection)) == (
        "(self, /, x, y, fold_of, k_folds, full_supports, weight=None, exposure=None, feature_names=None, "
        "class_labels=None, monotone=None, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001, "
        "se_rule=0.0, lambda_boxes=0.0, n_folds=1, reanchor=True, min_stability=0.5, min_mean_gain=0.0, "
        "es_holdout=None, drop_z=None, keep_budget=0, lambda_tables=0.0, table_min_arity=3, fold_fidelity=False, "
        "prune_main_effects=False)")
    assert "aggregates" in B.fit_prune_selection.__doc__
    # Method-table order; the multiclass fit-and-prune entry may sit between.
    names = [k for k in vars(B) if k.startswith("fit")]
    order = [n for n in names if n in ("fit", "fit_multiclass", "fit_prune_folds", "fit_prune_selection")]
    assert order == ["fit", "fit_multiclass", "fit_prune_folds", "fit_prune_selection"]


def test_fold_reports(folds):
    assert isinstance(folds, list) and len(folds) == 3
    for text in folds:
        assert isinstance(text, str)
        report = json.loads(text)
        assert next(iter(report)) == "kept"
        # Main effects are sticky in the prune-fold phase.
        assert all(len(u) > 1 for u in report["dropped"])
        assert all(len(u) == 1 for u in report["kept"] if len(u) == 1)
        assert [len(u) for u in report["kept"]].count(1) == 4


@pytest.mark.parametrize("fold_of, k_folds, want", [
    (np.zeros(N, np.int64), 1, [""]),  # every row held out, none to train on
    (np.zeros(0, np.int64), 0, []),
    (np.zeros(0, np.int64), 2, ["", ""]),
])
def test_folds_without_rows_are_empty_texts(b, fold_of, k_folds, want):
    y = Y if len(fold_of) else Y[:0]
    assert b.fit_prune_folds(X, y, fold_of, k_folds) == want


def test_a_fold_id_no_row_carries_is_an_empty_text(b, folds):
    # Ids 0 and 2 only: fold 1 is absent, and the others equal a 3-fold run
    # in which fold 2's rows stay fold 2.
    fold_of = np.where(FOLD == 1, 2, FOLD).astype(np.int64)
    r = b.fit_prune_folds(X, Y, fold_of, 4, weight=W)
    assert len(r) == 4 and r[1] == "" and r[3] == ""
    assert r[0] and r[2]


def _non_contiguous():
    return np.zeros(2 * N, np.int64)[::2]


def _args(**change):
    kw = dict(x=X, y=Y, fold_of=FOLD, k_folds=3, weight=W)
    kw.update(change)
    return kw


# The first failure of each call, in the methods' order of checks.
REFUSALS = [
    ("fold_float", _args(fold_of=FOLD.astype(np.float64)), TypeError, "argument 'fold_of': must have dtype int64"),
    ("fold_layout", _args(fold_of=_non_contiguous(), y=Y[:5]), ValueError, CONTIGUOUS),
    ("fold_len", _args(fold_of=FOLD[:-1], k_folds=0), VVE, "shape mismatch: fold_of len 1999 != n_rows 2000"),
    ("k0_rows", _args(k_folds=0), VVE, FOLD_RANGE.format(0)),
    ("id_eq_k", _args(fold_of=np.where(np.arange(N) == 7, 3, FOLD).astype(np.int64)), VVE, FOLD_RANGE.format(3)),
    ("id_negative", _args(fold_of=np.where(np.arange(N) == 9, -1, FOLD).astype(np.int64), k_folds=5), VVE,
     FOLD_RANGE.format(5)),
    ("es_short", _args(es_holdout=[False] * (N - 1), weight=W[:-1]), VVE,
     "shape mismatch: es_holdout len 1999 != n_rows 2000"),
    ("weight_layout", _args(weight=np.zeros(2 * N, np.float32)[::2]), ValueError,
     "weight must be a C-contiguous numpy.ndarray with dtype float32"),
    ("x_rows", _args(x=X[:-1], weight=W[:-1]), VVE, "shape mismatch: x rows 1999 != n_rows 2000"),
    ("cat_rows", _args(cat_x=[CATS[0], CATS[0][:-1]], weight=W[:-1]), VVE,
     "shape mismatch: cat_x column 1 len 1999 != n_rows 2000"),
    ("weight_short", _args(weight=W[:-1], exposure=E[:-1]), VVE, "shape mismatch: weight len 1999 != n_rows 2000"),
    ("exposure_short", _args(exposure=E[:-1]), VVE, "shape mismatch: exposure len 1999 != n_rows 2000"),
    ("no_feature", _args(x=np.zeros((N, 0), np.float32), monotone=[1]), VVE,
     "invalid input: x must contain at least one feature (numeric or categorical)"),
    ("monotone", _args(monotone=[1, 0], ref_measure="nope"), VVE, "shape mismatch: monotone len 2 != n_features 4"),
    ("ref_measure", _args(ref_measure="nope"), VVE, "invalid config: unknown reference measure `nope`"),
    ("exposure_zero", _args(exposure=np.where(np.arange(N) == 11, 0.0, E).astype(np.float32)), VVE,
     "invalid input: exposure entries must be finite and > 0"),
    ("exposure_nan", _args(exposure=np.where(np.arange(N) == 1, np.nan, E).astype(np.float32)), VVE,
     "invalid input: exposure entries must be finite and > 0"),
]


@pytest.mark.parametrize("method", ["fit_prune_folds", "fit_prune_selection"])
@pytest.mark.parametrize("case", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals_in_order(b, method, case):
    _, kw, exc, text = case
    kw = dict(kw)
    if method == "fit_prune_selection":
        kw["full_supports"] = [[0], [1]]
    with pytest.raises(exc) as info:
        getattr(b, method)(**kw)
    assert str(info.value) == text


def test_loo_refusal():
    bl = booster(validation_fraction=0.2, cat_leakage="loo")
    for method, extra in (("fit_prune_folds", {}), ("fit_prune_selection", {"full_supports": []})):
        with pytest.raises(VVE) as info:
            getattr(bl, method)(X, Y, FOLD, 3, cat_x=[], **extra)
        assert str(info.value) == LOO


def test_zero_numeric_columns_with_a_categorical_column_pass(b):
    r = b.fit_prune_folds(np.zeros((N, 0), np.float32), Y, FOLD, 3, cat_x=CATS)
    assert len(r) == 3 and all(json.loads(t)["kept"] for t in r)


def test_n_jobs_zero_is_refused_by_the_constructor():
    with pytest.raises(VVE) as info:
        booster(n_jobs=0)
    assert str(info.value) == "invalid config: n_jobs must be >= 1 when set"


def test_pool_widths_give_identical_reports(folds):
    for kw in ({"n_jobs": 1}, {"n_jobs": 4}, {"fit_pool_width": 2, "n_jobs": 3}):
        assert booster(**kw).fit_prune_folds(X, Y, FOLD, 3, weight=W) == folds, kw


def test_exposure_reaches_fits_and_scoring(b, folds):
    with_exposure = b.fit_prune_folds(X, Y, FOLD, 3, weight=W, exposure=E)
    assert len(with_exposure) == 3 and with_exposure != folds
    # Twice the same call: the same bytes.
    assert b.fit_prune_folds(X, Y, FOLD, 3, weight=W, exposure=E) == with_exposure


SCRIPT = """
import numpy as np, vostrel._vostrel as n
rng = np.random.default_rng(47)
N = 2000
x = rng.normal(size=(N, 4)).astype(np.float32)
w = rng.uniform(0.5, 1.5, N).astype(np.float32)
rng.uniform(0.5, 2.0, N)
y = rng.poisson(np.exp(0.4 * x[:, 0] + 0.3 * x[:, 1] * x[:, 2] - 0.2 * x[:, 3])).astype(np.float32)
fold = (np.arange(N) % 3).astype(np.int64)
b = n._Booster(objective="poisson", n_trees=50, max_depth=3, seed=1)
"""


@pytest.mark.parametrize("threads", ["1", "8"])
def test_default_pool_width_gives_identical_reports(fresh, folds, threads):
    out = fresh(SCRIPT + "import json\nprint(json.dumps(b.fit_prune_folds(x, y, fold, 3, weight=w)))",
                env_threads=threads)
    assert json.loads(out) == folds


def test_forked_child_runs_the_folds(fresh, folds):
    out = fresh(SCRIPT + textwrap.dedent("""
        import json
        from forked import report_from_child
        b.fit(x, y, weight=w)
        want = b.fit_prune_folds(x, y, fold, 3, weight=w)

        def child():
            got = b.fit_prune_folds(x, y, fold, 3, weight=w)
            return ["same " + str(got == want)], 0

        report_from_child(child, timeout=60.0)
        print(json.dumps(want))
    """), timeout=180)
    lines = out.splitlines()
    assert lines[:2] == ["same True", "status 0"]
    assert json.loads(lines[2]) == folds


# ---- fit_prune_selection ----

@pytest.fixture(scope="module")
def selection(b, full_supports):
    keep, rep = b.fit_prune_selection(X, Y, FOLD, 3, full_supports, weight=W)
    return keep, json.loads(rep), rep


def test_selection_result(selection, full_supports):
    keep, report, text = selection
    assert isinstance(keep, list) and all(isinstance(u, list) for u in keep)
    assert keep == sorted(keep) and all(u == sorted(u) for u in keep)
    mains = [u for u in full_supports if len(u) == 1]
    assert mains and all(u in keep for u in mains)
    assert list(report) == REPORT_KEYS
    assert text.startswith('{"cascade_removed":') and " " not in text
    assert report["selector"] == "heldout_contribution_stability"
    assert report["main_effect_policy"] == "sticky"
    assert report["cv_folds"] == 3
    assert report["drop_z"] is None
    assert report["fold_fidelity"] is False
    assert report["kept"] == keep
    assert [e["u"] for e in report["table_scores"]] == sorted(map(list, set(map(tuple, full_supports))))


def test_selection_aggregates_the_fold_reports(selection, folds):
    # The same folds as fit_prune_folds: their scores, in fold then report order.
    _, report, _ = selection
    want = []
    for text in folds:
        for s in json.loads(text)["table_scores"]:
            want.append({"fold_selected": s["selected"], "mean_gain": s["mean_gain"], "order": s["order"],
                         "se_gain": s["se_gain"], "sticky": s["sticky"], "u": s["u"], "variance": s["variance"]})
    assert report["fold_table_scores"] == want
    for entry in report["table_scores"]:
        gains = [s["mean_gain"] for s in want if s["u"] == entry["u"]]
        kept = sum(entry["u"] in json.loads(t)["kept"] for t in folds)
        assert entry["kept_rate"] == kept / 3
        assert entry["mean_gain"] == pytest.approx(sum(gains) / max(len(gains), 1), rel=1e-15, abs=0)


def test_selection_is_independent_of_the_pool(selection, full_supports):
    _, _, text = selection
    for kw in ({"n_jobs": 1}, {"n_jobs": 4}):
        assert booster(**kw).fit_prune_selection(X, Y, FOLD, 3, full_supports, weight=W)[1] == text


def test_selection_candidates_are_canonical(b):
    nine = list(range(9))
    keep, rep = b.fit_prune_selection(X, Y, FOLD, 3, [[3, 1, 3], [1, 3], [], nine], weight=W)
    report = json.loads(rep)
    assert [e["u"] for e in report["table_scores"]] == [nine, [1, 3]]
    nine_entry = report["table_scores"][0]
    assert nine_entry["order"] == 9 and nine_entry["selected"] is False and nine_entry["kept_rate"] == 0.0
    assert nine not in keep


def test_selection_options_reach_the_report(b, full_supports):
    keep, rep = b.fit_prune_selection(X, Y, FOLD, 3, full_supports, weight=W, drop_z=1.5, keep_budget=4,
                                      fold_fidelity=True, prune_main_effects=True, min_stability=0.25,
                                      min_mean_gain=-0.5)
    report = json.loads(rep)
    assert report["fold_fidelity"] is True
    assert report["main_effect_policy"] == "prunable"
    assert report["drop_z"] == 1.5 and report["keep_budget"] == 4
    assert report["min_stability"] == 0.25 and report["min_mean_gain"] == -0.5
    judged = [e["u"] for e in report["table_scores"]]
    assert [e["u"] for e in report["evidence_scores"]] == judged
    assert not any(e["sticky"] for e in report["fold_table_scores"])
    assert report["kept"] == keep


def test_selection_without_folds(b, full_supports):
    keep, rep = b.fit_prune_selection(X, Y, np.zeros(N, np.int64), 1, full_supports)
    report = json.loads(rep)
    assert report["cv_folds"] == 0 and report["fold_table_scores"] == []
    assert keep == [u for u in sorted(full_supports) if len(u) == 1]
    assert all(e["kept_rate"] == 0.0 and e["mean_gain"] == 0.0 for e in report["table_scores"])
    keep, rep = b.fit_prune_selection(X, Y, FOLD, 3, [])
    assert keep == [] and json.loads(rep)["effective_order"] == 0
