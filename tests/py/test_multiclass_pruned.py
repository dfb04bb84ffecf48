"""`_Booster.fit_multiclass_pruned`: the one-call multiclass deploy road."""
import inspect
import json
import os
import sys
import threading
import time

import numpy as np
import pytest

import vostrel._vostrel as native

B = native._Booster
MCT = native._MultiClassTableModel
VVE = native.VostrelValueError
LABELS = ["a", "b", "c"]

SIGNATURE = (
    "(x, y, n_classes, class_labels, sel_rows, weight=None, feature_names=None, monotone=None, cat_x=None, "
    "ref_measure=None, laplace=1.0, measure_floor=0.001, se_rule=0.0, lambda_boxes=0.0, n_folds=5, es_holdout=None, "
    "deploy_es_holdout=None, prune_guard_min_rows=500, sel_bags=1, box_budget=0, lambda_tables=0.0, table_budget=0, "
    "table_min_arity=3, fold_of=None, k_folds=0, fold_es_holdout=None, fold_es_patience=None, min_stability=0.5, "
    "min_mean_gain=0.0, drop_z=None, keep_budget=0, bag_groups=None, ranked_path=False, path_steps=32, "
    "path_fraction=1.0, band_tolerance=None, band_deviance_cap=0.001, path_tolerance=0.0, prune_main_effects=False, "
    "path_min_share=0.0, rebalance=False)")
FOLD_RANGE_TEXT = ("invalid input: fold_of values must be in 0..k_folds (5); an out-of-range value matches no fold id "
                   "and would silently train on every fold, held out by none")


def make_data(n, seed=0):
    """Three classes driven by features 0 and 1 and their product, four features in all."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4)).astype(np.float32)
    score = x[:, 0] + 0.6 * x[:, 1] + 0.5 * x[:, 0] * x[:, 1] + 0.4 * rng.normal(size=n)
    y = np.digitize(score, np.quantile(score, [1 / 3, 2 / 3])).astype(np.float32)
    return x, y


X, Y = make_data(2000)
SEL = list(range(0, 2000, 4))  # a quarter of the rows held out
FOLDS = (np.arange(2000) % 3).astype(np.int64)


@pytest.fixture(scope="module")
def b():
    return B(n_trees=30, seed=3)


@pytest.fixture(scope="module")
def bb():
    return B(n_trees=30, seed=3, n_bags=4)


# ---- the method's surface and its argument checks ------------------------------------------------------


def test_signature_and_doc():
    assert str(inspect.signature(B().fit_multiclass_pruned)) == SIGNATURE
    assert B.fit_multiclass_pruned.__text_signature__ == "($self, " + SIGNATURE[1:]
    assert B.fit_multiclass_pruned.__doc__ == (
        "Fit a native softmax model on the complement of `sel_rows` and prune its per-class banks with one keep-set\n"
        "shared by every class, selected on those held-out rows. The full design crosses the Python boundary once;\n"
        "row gathering, fitting, full-data serving and pruning run on one bounded worker pool.")
    names = [m for m in B.__dict__ if not m.startswith("__")]
    assert names.index("fit_multiclass_pruned") == names.index("fit_multiclass") + 1


SMALL_X, SMALL_Y = make_data(100, seed=1)


def small_args(**over):
    a = dict(x=SMALL_X, y=SMALL_Y, n_classes=3, class_labels=LABELS, sel_rows=[1, 2, 3])
    a.update(over)
    return a


def labels_with(row, value):
    y = SMALL_Y.copy()
    y[row] = value
    return y


CHECKS = [
    ("no rows", dict(y=np.zeros(0, np.float32)), VVE, "invalid input: multiclass fit-and-prune requires at least one row"),
    ("x shorter than y", dict(x=SMALL_X[:10], y=np.zeros(11, np.float32)), VVE,
     "shape mismatch: x column 0 len 10 != y len 11"),
    ("weight length", dict(weight=np.ones(99, np.float32)), VVE, "shape mismatch: weight len 99 != y len 100"),
    ("categorical column length", dict(cat_x=[["u"] * 99]), VVE,
     "shape mismatch: categorical column 0 len 99 != y len 100"),
    ("no feature", dict(x=np.zeros((100, 0), np.float32)), VVE,
     "invalid input: x must contain at least one feature (numeric or categorical)"),
    ("no selection row", dict(sel_rows=[]), VVE,
     "invalid input: selection rows must be non-empty and leave training data (got 0 of 100)"),
    ("every row selected", dict(sel_rows=list(range(100))), VVE,
     "invalid input: selection rows must be non-empty and leave training data (got 100 of 100)"),
    ("repeats counted", dict(sel_rows=[5] * 100), VVE,
     "invalid input: selection rows must be non-empty and leave training data (got 100 of 100)"),
    ("repeated row", dict(sel_rows=[3, 7, 3]), VVE, "invalid input: selection row 3 appears more than once"),
    ("row out of range", dict(sel_rows=[3, 100]), VVE, "invalid input: selection row 100 out of range for 100 rows"),
    ("label 3", dict(y=labels_with(7, 3.0)), VVE,
     "invalid input: multiclass label[7] must be an integer in 0..3, got 3"),
    ("label 1.5", dict(y=labels_with(7, 1.5)), VVE,
     "invalid input: multiclass label[7] must be an integer in 0..3, got 1.5"),
    ("label NaN", dict(y=labels_with(7, np.nan)), VVE,
     "invalid input: multiclass label[7] must be an integer in 0..3, got NaN"),
    ("no classes", dict(n_classes=0, y=np.zeros(100, np.float32)), VVE,
     "invalid input: multiclass label[0] must be an integer in 0..0, got 0"),
    ("fold_of without k_folds", dict(fold_of=np.zeros(100, np.int64)), VVE,
     "invalid input: k_folds must be >= 2 for CV selection, got 0"),
    ("fold id 5 of 5", dict(fold_of=np.full(100, 5, np.int64), k_folds=5), VVE, FOLD_RANGE_TEXT),
    ("fold id -1", dict(fold_of=np.full(100, -1, np.int64), k_folds=5), VVE, FOLD_RANGE_TEXT),
    ("fold_of length", dict(fold_of=np.zeros(99, np.int64), k_folds=2), VVE,
     "shape mismatch: fold_of len 99 != n_rows 100"),
    ("fold early-stopping mask", dict(fold_of=np.zeros(100, np.int64), k_folds=2, fold_es_holdout=[True] * 3), VVE,
     "shape mismatch: fold_es_holdout len 3 != n_rows 100"),
    ("strided fold_of", dict(fold_of=np.zeros(200, np.int64)[::2], k_folds=2), ValueError,
     "fold_of must be contiguous int64: The given array is not contiguous or is misaligned."),
    ("strided bag_groups", dict(bag_groups=np.zeros(200, np.uint32)[::2]), ValueError,
     "bag_groups must be contiguous uint32: The given array is not contiguous or is misaligned."),
    ("strided y", dict(y=np.zeros(200, np.float32)[::2]), ValueError,
     "y must be a C-contiguous numpy.ndarray with dtype float32"),
    ("strided weight", dict(weight=np.ones(200, np.float32)[::2]), ValueError,
     "weight must be a C-contiguous numpy.ndarray with dtype float32"),
    ("unknown measure", dict(ref_measure="nope"), VVE, "invalid config: unknown reference measure `nope`"),
    # Found by the split walk, before its fit.
    ("es_holdout over the complement", dict(es_holdout=[False] * 100), VVE,
     "shape mismatch: es_holdout len 100 != complement rows 97 (mask is over the complement of sel_rows, in "
     "ascending original-row order)"),
    ("short bag_groups", dict(bag_groups=np.zeros(50, np.uint32)), VVE, "shape mismatch: bag_groups len 50 has no row 50"),
]


@pytest.mark.parametrize("name,over,exc,text", CHECKS, ids=[c[0] for c in CHECKS])
def test_argument_checks(b, name, over, exc, text):
    with pytest.raises(exc) as e:
        b.fit_multiclass_pruned(**small_args(**over))
    assert str(e.value) == text


def test_categorical_column_alone_is_a_feature():
    cats = [["u", "v"][i % 2] for i in range(100)]
    with pytest.raises(VVE, match="multiclass label"):
        B().fit_multiclass_pruned(**small_args(x=np.zeros((100, 0), np.float32), cat_x=[cats], y=labels_with(0, 9.0)))


def test_fold_of_accepts_empty_selection():
    # With fold ids the selection rows need not be non-empty; the value checks pass and the call proceeds.
    with pytest.raises(VVE, match="multiclass label"):
        B().fit_multiclass_pruned(**small_args(sel_rows=[], fold_of=np.zeros(100, np.int64), k_folds=2,
                                               y=labels_with(0, 9.0)))


CONVERSIONS = [
    (dict(sel_bags=70000), OverflowError),
    (dict(table_min_arity=256), OverflowError),
    (dict(fold_es_patience=2**32), OverflowError),
    (dict(monotone=[0, 128, 0, 0]), OverflowError),
    (dict(sel_rows=[-1]), OverflowError),
    (dict(fold_of=np.zeros(100, np.int32), k_folds=2), TypeError),
    (dict(ranked_path=1), TypeError),
    (dict(rebalance=1), TypeError),
    (dict(class_labels="abc"), TypeError),
    (dict(sel_rows="12"), TypeError),
    (dict(x=SMALL_X.astype(np.float64)), TypeError),
    (dict(laplace=None), TypeError),
]


@pytest.mark.parametrize("over,exc", CONVERSIONS, ids=[next(iter(c[0])) + "-" + c[1].__name__ for c in CONVERSIONS])
def test_conversions_refuse_before_any_array_is_read(b, over, exc):
    # y is not even contiguous: the conversion error comes first.
    with pytest.raises(exc):
        b.fit_multiclass_pruned(**small_args(y=np.zeros(200, np.float32)[::2], **over))


def test_numpy_bools_are_bools(b):
    with pytest.raises(VVE, match="selection row 3 appears"):
        b.fit_multiclass_pruned(**small_args(sel_rows=[3, 3], ranked_path=np.bool_(False), rebalance=np.False_,
                                             es_holdout=np.zeros(97, bool)))


def threads():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads through /proc")
def test_default_pool_is_made_even_when_a_value_check_fails(fresh):
    out = fresh("""
import os
import numpy as np
import vostrel._vostrel as v
from conftest import native_threads
x = np.zeros((10, 2), np.float32); y = np.zeros(10, np.float32)
before = native_threads()
try:
    v._Booster(n_jobs=4).fit_multiclass_pruned(x, y, 3, ["a", "b", "c"], [])
except v.VostrelValueError as e:
    print(e)
# the call's own work thread, joined, can stay listed for a moment
print(native_threads(settle_to=before + 4) - before)
""")
    assert out.splitlines() == [
        "invalid input: selection rows must be non-empty and leave training data (got 0 of 10)", "4"]


# ---- the road, end to end ---------------------------------------------------------------------------------


def deploy(booster, **kw):
    tm, rep = booster.fit_multiclass_pruned(X, Y, 3, LABELS, SEL, **kw)
    return tm, rep, json.loads(rep)


@pytest.fixture(scope="module")
def split_walk(b):
    return deploy(b)


def test_main_road_fit_serve_save_load(split_walk):
    tm, rep, r = split_walk
    assert isinstance(tm, MCT) and isinstance(rep, str)
    assert tm.class_labels == LABELS
    p = tm.predict_proba(X)
    assert p.shape == (2000, 3) and p.dtype == np.float32
    np.testing.assert_allclose(p.sum(axis=1), 1.0, atol=1e-5)
    back = MCT.from_bytes(tm.to_bytes())
    assert back.predict_proba(X).tobytes() == p.tobytes()
    assert back.to_bytes() == tm.to_bytes()
    assert r["selector"] == "single_split_walk"
    assert "selection" not in r and r["cv_folds"] == 0
    # The walk's own record: a path that starts at the full bank.
    assert r["path"] and r["path"][0]["dropped"] is None


def kept_sets(r):
    return sorted(tuple(u) for u in r["kept"])


def test_class_banks_hold_the_keep_set_and_reanchored_intercepts(split_walk):
    tm, _, r = split_walk
    kept = set(kept_sets(r))
    for f0, values, feature_sets in tm.effect_contributions(X):
        assert {tuple(u) for u in feature_sets} <= kept
        assert values.shape == (2000, len(feature_sets))
    # Re-anchored on all rows: the weighted mean probability of each class is its share.
    p = tm.predict_proba(X).astype(np.float64)
    for c in range(3):
        share = float((Y == c).sum())
        assert abs(p[:, c].sum() - share) <= 1e-6 * share


@pytest.fixture(scope="module")
def ranked(bb):
    return deploy(bb, ranked_path=True)


@pytest.fixture(scope="module")
def fold_vote(b):
    return deploy(b, fold_of=FOLDS, k_folds=3)


def test_ranked_path_selector(ranked):
    _, _, r = ranked
    assert r["selector"] == "ranked_path"
    assert r["dropped"] == [] and r["path"] == [] and r["delta_vs_full"] == 0.0
    assert r["table_scores"]
    for s in r["table_scores"]:
        assert s["se_gain"] == 0.0 and s["mean_gain"] == s["variance"]
        assert s["selected"] == (s["u"] in r["kept"])
    assert sorted(r["selection"]) == ["best", "dropped_low_share", "min_variance_share", "oob_deviance", "oob_rows",
                                      "sizes"]
    assert r["effective_order"] == max(len(u) for u in r["kept"])


def test_ranked_path_declines_without_bags(b, split_walk):
    tm, rep, r = deploy(b, ranked_path=True)
    assert r["selector"] == "single_split_walk" and "selection" not in r
    # The same walk as split-first, run after the deploy fit: the same model and report.
    assert tm.to_bytes() == split_walk[0].to_bytes() and rep == split_walk[1]


def test_fold_vote_selector(fold_vote):
    _, _, r = fold_vote
    assert r["selector"] == "cv_fold_vote" and r["cv_folds"] == 3
    assert r["delta_vs_full"] is None and r["path"] == []
    assert isinstance(r["selection"], dict)
    kept = set(kept_sets(r))
    assert {tuple(u) for u in r["dropped"]}.isdisjoint(kept)
    assert all(s["selected"] == (tuple(s["u"]) in kept) for s in r["table_scores"])


def test_ranked_path_declined_falls_back_to_the_fold_vote(b, fold_vote):
    tm, rep, r = deploy(b, ranked_path=True, fold_of=FOLDS, k_folds=3)
    assert r["selector"] == "cv_fold_vote"
    assert rep == fold_vote[1] and tm.to_bytes() == fold_vote[0].to_bytes()


def key_orders(text):
    """Every object's keys, in text order, at every level."""
    orders = []

    def hook(pairs):
        orders.append([k for k, _ in pairs])
        return dict(pairs)

    json.loads(text, object_pairs_hook=hook)
    return orders


def test_report_is_compact_with_sorted_keys_at_every_level(split_walk, ranked, fold_vote):
    for _, rep, _ in (split_walk, ranked, fold_vote):
        assert ", " not in rep and ": " not in rep and "\n" not in rep
        for keys in key_orders(rep):
            assert keys == sorted(keys)
    assert list(split_walk[2]) == ["cv_folds", "delta_vs_full", "dropped", "effective_order", "fit_report", "kept",
                                   "main_effect_policy", "path", "selector", "table_scores"]


OPTIONS = [
    (dict(), {"box_budget": False, "table_budget": False, "banding": False, "rebalance": False}),
    (dict(box_budget=5), {"box_budget": True}),
    (dict(box_budget=10**9), {"box_budget": True}),  # not engaged, still reported
    (dict(table_budget=2), {"table_budget": True}),
    (dict(band_tolerance=0.5), {"banding": True}),
    (dict(rebalance=True), {"rebalance": True}),
]


@pytest.mark.parametrize("kw,present", OPTIONS, ids=["defaults", "box5", "box-huge", "tables2", "band", "rebalance"])
def test_optional_report_keys(b, kw, present):
    tm, rep, r = deploy(b, **kw)
    for key, want in present.items():
        assert (key in r) == want, key
    if "box_budget" in kw:
        assert set(r["box_budget"]) == {"max_boxes", "boxes_before", "boxes_after", "effects_before", "effects_after",
                                        "engaged", "dropped", "cascade_dropped"}
        assert r["box_budget"]["engaged"] == (kw["box_budget"] == 5 and r["box_budget"]["boxes_before"] > 5)
    if "band_tolerance" in kw:
        assert len(r["banding"]) == 3 and all(isinstance(o, dict) for o in r["banding"])
    if "rebalance" in kw:
        assert len(r["rebalance"]) == 7
    np.testing.assert_allclose(tm.predict_proba(X).sum(axis=1), 1.0, atol=1e-5)


def test_policy_and_share_keys(bb):
    _, rep, r = deploy(bb, ranked_path=True, prune_main_effects=True, path_min_share=float("nan"))
    assert r["main_effect_policy"] == "prunable"
    assert not any(s["sticky"] for s in r["table_scores"])
    assert r["selection"]["min_variance_share"] is None
    assert '"min_variance_share":null' in rep


def stage_names(stderr):
    lines = [ln for ln in stderr.splitlines() if ln.startswith("[mc-prune] ")]
    for ln in lines:
        name, seconds = ln[len("[mc-prune] "):].rsplit(" ", 1)
        assert seconds.endswith("s") and len(seconds.split(".")[1]) == 3
    return [ln[len("[mc-prune] "):].rsplit(" ", 1)[0] for ln in lines]


PROFILE_SCRIPT = """
import numpy as np, vostrel._vostrel as v
from test_multiclass_pruned import X, Y, SEL, LABELS, FOLDS
kw = {kw}
v._Booster(n_trees=10, seed=3).fit_multiclass_pruned(X, Y, 3, LABELS, SEL, **kw)
"""


def run_profiled(kw):
    import subprocess

    from conftest import fresh_env
    env = fresh_env()
    env["VOSTREL_PROFILE"] = ""
    proc = subprocess.run([sys.executable, "-c", PROFILE_SCRIPT.format(kw=kw)], env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return stage_names(proc.stderr)


def test_profile_lines_split_first():
    names = run_profiled("{}")
    assert "deploy_fit" not in names and "deploy_supports" not in names
    assert names == ["keepset_apply"]


def test_profile_lines_fold_vote():
    names = run_profiled("dict(fold_of=FOLDS, k_folds=3)")
    assert names[:2] == ["deploy_fit", "deploy_supports"]
    assert names.count("fold_fit") == 3 and names.count("fold_walk") == 3
    assert names[-2:] == ["folds_total", "keepset_apply"]


# ---- pools, determinism, fork ----------------------------------------------------------------------------


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads through /proc")
def test_runs_on_a_pool_of_fit_pool_width(fresh):
    out = fresh("""
import os, threading
import vostrel._vostrel as v
from test_multiclass_pruned import X, Y, SEL, LABELS
count = lambda: len(os.listdir("/proc/self/task"))
peak, done = [0], threading.Event()
def watch():
    while not done.is_set():
        peak[0] = max(peak[0], count())
w = threading.Thread(target=watch); w.start()
before = count()
v._Booster(n_trees=30, seed=3, n_jobs=4, fit_pool_width=2).fit_multiclass_pruned(X, Y, 3, LABELS, SEL)
done.set(); w.join()
print(peak[0] - before)
""")
    # The 4-wide default pool made first, the call's own pool of 2 beside it, and
    # the thread the call runs on while this one lets Ctrl-C through.
    assert out.split() == ["7"]


SELECTORS = {
    "split": (dict(), False),
    "ranked": (dict(ranked_path=True), True),
    "folds": (dict(fold_of=FOLDS, k_folds=3), False),
}


@pytest.mark.parametrize("selector", list(SELECTORS))
def test_identical_at_every_pool_width(selector):
    kw, bags = SELECTORS[selector]
    extra = {"n_bags": 4} if bags else {}
    one = deploy(B(n_trees=30, seed=3, fit_pool_width=1, **extra), **kw)
    eight = deploy(B(n_trees=30, seed=3, fit_pool_width=8, **extra), **kw)
    assert one[1] == eight[1]
    assert one[0].to_bytes() == eight[0].to_bytes()


def test_fold_count_sizes_checked_before_any_fold_runs(b):
    # k_folds sizes the per-fold results: above its ceiling it is refused
    # before any fold runs.
    with pytest.raises(native.VostrelValueError) as info:
        b.fit_multiclass_pruned(X, Y, 3, LABELS, [], fold_of=FOLDS, k_folds=10**15)
    assert str(info.value) == "invalid input: k_folds 1000000000000000 exceeds the largest fold count 65536"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_runs_in_a_forked_child(fresh):
    out = fresh("""
import warnings
warnings.filterwarnings("ignore", category=DeprecationWarning)
import vostrel._vostrel as v
from forked import report_from_child
from test_multiclass_pruned import X, Y, SEL, LABELS
b = v._Booster(n_trees=20, seed=3, n_jobs=2)
tm, rep = b.fit_multiclass_pruned(X, Y, 3, LABELS, SEL)
tm.predict_proba(X)
parent = tm.to_bytes()
def child():
    again, again_rep = b.fit_multiclass_pruned(X, Y, 3, LABELS, SEL)
    return (["same" if again.to_bytes() == parent and again_rep == rep else "differs"], 0)
report_from_child(child, timeout=120)
""")
    assert out.splitlines() == ["same", "status 0"]
