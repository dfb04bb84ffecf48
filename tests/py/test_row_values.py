"""Row values and model parts on every road after a fit.

Every edit that re-anchors, refits, guards or weighs with `y` and `weight`
refuses what the fit refuses (the loss's target range, a weight that is not
finite and >= 0), over every row it is given and naming the caller's row;
keep-set ids must name raw features of the model; exposure is refused under
the identity link. Each table holds the call, the bad argument it carries, the
exception class and the text.
"""

import numpy as np
import pytest

import vostrel._vostrel as native
from conftest import poisson_counts, quantile_classes

B = native._Booster
VVE = native.VostrelValueError

rng = np.random.default_rng(54)
N = 600
X, W, Y = poisson_counts(rng, N)
E = rng.uniform(0.2, 1.0, N).astype(np.float32)
YB = (Y > 0).astype(np.float32)
YC = quantile_classes(X[:, 0] + X[:, 1] * X[:, 2])
LABELS = ["low", "mid", "high"]
# Rows 10 and 595 are the first and the last selection row.
SEL = list(range(10, N, 5))
assert 3 not in SEL and 4 not in SEL and 595 in SEL


def at(v, rows, value):
    """A copy of `v` with `value` at `rows` (an index, a list of them, or slice(None))."""
    out = v.copy()
    out[rows] = value
    return out


def small(**kw):
    return B(n_trees=12, max_depth=3, max_bin=32, seed=5, **kw)


@pytest.fixture(scope="module")
def m():
    return small(objective="poisson").fit(X, Y, weight=W, exposure=E)


@pytest.fixture(scope="module")
def tm(m):
    return m.apply_keepset(X, Y, W, m.table_supports(X), exposure=E)


@pytest.fixture(scope="module")
def tm_logit():
    lm = small(objective="logistic").fit(X, YB, weight=W)
    return lm.apply_keepset(X, YB, W, lm.table_supports(X))


@pytest.fixture(scope="module")
def mb():
    return small(objective="poisson", n_bags=3, bag_subsample=0.8).fit(X, Y)


@pytest.fixture(scope="module")
def mc():
    return small().fit_multiclass(X, YC, 3, LABELS, weight=W)


@pytest.fixture(scope="module")
def mct(mc):
    return mc.to_tables(X, W)


def updates_of(tm, scale=0.9):
    return [(i, [scale * v for v in values]) for i, _, _, values, _, _ in tm.graduation_tables()]


def mc_updates_of(mct):
    return [(0, i, [0.9 * v for v in values]) for i, _, _, values, _, _ in mct.graduation_tables()[0]]


def band_rows(tm):
    mu = tm.predict(X).astype(np.float64)
    return W * mu, W * E.astype(np.float64), tm.predict_raw(X).astype(np.float64)


def must(weight_row, value):
    return rf"weight\[{weight_row}\] must be finite and >= 0, got {value}$"


ROW_CASES = [
    # _Model.prune_to_tables: rows outside the selection, then the caller's index of selection rows.
    ("prune_to_tables", "NaN y outside sel_rows",
     lambda m, **_: m.prune_to_tables(X, at(Y, 3, np.nan), W, SEL, exposure=E), r"poisson y\[3\] must be finite, got NaN$"),
    ("prune_to_tables", "NaN weight outside sel_rows",
     lambda m, **_: m.prune_to_tables(X, Y, at(W, 4, np.nan), SEL, exposure=E), "poisson " + must(4, "NaN")),
    ("prune_to_tables", "weight -1e30 outside sel_rows",
     lambda m, **_: m.prune_to_tables(X, Y, at(W, 6, -1e30), SEL, reanchor=False, exposure=E),
     "poisson " + must(6, "-1" + "0" * 30)),
    ("prune_to_tables", "Poisson y = -1 on a training row",
     lambda m, **_: m.prune_to_tables(X, at(Y, 0, -1.0), W, SEL, exposure=E), r"poisson: y\[0\] must be >= 0, got -1$"),
    ("prune_to_tables", "NaN weight at selection row 10",
     lambda m, **_: m.prune_to_tables(X, Y, at(W, 10, np.nan), SEL, exposure=E), "poisson " + must(10, "NaN")),
    ("prune_to_tables", "NaN weight at selection row 595",
     lambda m, **_: m.prune_to_tables(X, Y, at(W, 595, np.nan), SEL, exposure=E), "poisson " + must(595, "NaN")),
    # Keep-sets.
    ("apply_keepset", "Poisson y = -1 on every row",
     lambda m, **_: m.apply_keepset(X, at(Y, slice(None), -1.0), W, [[0]], exposure=E),
     r"poisson: y\[0\] must be >= 0, got -1$"),
    ("apply_keepset", "y = -3e38 on one row",
     lambda m, **_: m.apply_keepset(X, at(Y, 17, -3e38), W, [[0]], exposure=E),
     r"poisson: y\[17\] must be >= 0, got -3" + "0" * 38),
    ("apply_keepset_budgeted", "y = -3e38 on one row",
     lambda m, **_: m.apply_keepset_budgeted(X, at(Y, 17, -3e38), W, [[0]], 4, exposure=E),
     r"poisson: y\[17\] must be >= 0"),
    ("apply_keepset_budgeted", "weight -1",
     lambda m, **_: m.apply_keepset_budgeted(X, Y, at(W, 9, -1.0), [[0]], 4, exposure=E),
     "poisson " + must(9, "-1")),
    # Graduation: the guard's deviance and the re-anchoring read every row.
    ("apply_graduation", "Poisson y = -1 on every row",
     lambda tm, **_: tm.apply_graduation(X, at(Y, slice(None), -1.0), W, updates_of(tm), exposure=E),
     r"poisson: y\[0\] must be >= 0, got -1$"),
    ("apply_graduation", "NaN y",
     lambda tm, **_: tm.apply_graduation(X, at(Y, 9, np.nan), W, updates_of(tm), exposure=E),
     r"poisson y\[9\] must be finite, got NaN$"),
    ("apply_graduation", "exposure 0",
     lambda tm, **_: tm.apply_graduation(X, Y, W, updates_of(tm), exposure=at(E, 2, 0.0)),
     r"exposure entries must be finite and > 0$"),
    ("apply_high_order_graduation", "NaN weight",
     lambda tm, **_: tm.apply_high_order_graduation(X, Y, at(W, 12, np.nan), updates_of(tm), 1.0, exposure=E),
     "poisson " + must(12, "NaN")),
    # Monotone projection with its re-anchoring.
    ("enforce_monotone", "Poisson y = -5 on every row",
     lambda tm, **_: tm.enforce_monotone(X, W.astype(np.float64), [1, 0, 0, 0], at(Y, slice(None), -5.0), W, exposure=E),
     r"poisson: y\[0\] must be >= 0, got -5$"),
    ("enforce_monotone", "logistic y = -1",
     lambda tm_logit, **_: tm_logit.enforce_monotone(X, W.astype(np.float64), [1, 0, 0, 0], at(YB, 1, -1.0), W),
     r"logistic: y\[1\] must be in \[0, 1\], got -1$"),
    # Banding: the same rule on both entries.
    ("band", "mass -1 on every row",
     lambda tm, **_: tm.band(X, band_rows(tm)[0], np.full(N, -1.0), band_rows(tm)[2], 0.1),
     r"banding mass row 0 must be finite and >= 0, got -1$"),
    ("band", "sigma -1",
     lambda tm, **_: tm.band(X, *band_rows(tm), -1.0), r"banding sigma must be >= 0, got -1$"),
    ("band", "tolerance -1",
     lambda tm, **_: tm.band(X, *band_rows(tm), 0.1, tolerance=-1.0), r"banding tolerance must be finite and >= 0, got -1$"),
    ("band_tables", "tolerance NaN",
     lambda mc, mct, **_: mc.band_tables(mct, X, YC, W, np.nan, 0.01),
     r"banding tolerance must be finite and >= 0, got NaN$"),
    ("band_tables", "tolerance -1",
     lambda mc, mct, **_: mc.band_tables(mct, X, YC, W, -1.0, 0.01),
     r"banding tolerance must be finite and >= 0, got -1$"),
    ("band_tables", "weight -1",
     lambda mc, mct, **_: mc.band_tables(mct, X, YC, at(W, 2, -1.0), 0.75, 0.01), "multiclass " + must(2, "-1")),
    # The multiclass forms.
    ("_MultiClassModel.prune_to_tables", "weight -1 on a selection row",
     lambda mc, **_: mc.prune_to_tables(X, YC.astype(np.uint32), at(W, 15, -1.0), SEL), "multiclass " + must(15, "-1")),
    ("_MultiClassModel.prune_to_tables", "NaN weight",
     lambda mc, **_: mc.prune_to_tables(X, YC.astype(np.uint32), at(W, 20, np.nan), SEL), "multiclass " + must(20, "NaN")),
    ("mc_apply_keepset", "NaN weight",
     lambda mc, **_: mc.mc_apply_keepset(X, YC, at(W, 5, np.nan), [[0]]), "multiclass " + must(5, "NaN")),
    ("_MultiClassTableModel.apply_graduation", "weight -1",
     lambda mct, **_: mct.apply_graduation(X, YC, at(W, 3, -1.0), mc_updates_of(mct)), "multiclass " + must(3, "-1")),
    # The fits with their own pruning: held-out rows are read, not only the fits' training rows.
    ("fit_prune_folds", "Poisson y = -1",
     lambda **_: small(objective="poisson").fit_prune_folds(X, at(Y, 7, -1.0), np.arange(N, dtype=np.int64) % 3, 3),
     r"poisson: y\[7\] must be >= 0, got -1$"),
    ("fit_prune_selection", "NaN weight",
     lambda **_: small(objective="poisson").fit_prune_selection(X, Y, np.arange(N, dtype=np.int64) % 3, 3, [[0]],
                                                                 weight=at(W, 8, np.nan)),
     "poisson " + must(8, "NaN")),
    ("fit_multiclass_pruned", "weight -1",
     lambda **_: small().fit_multiclass_pruned(X, YC, 3, LABELS, SEL, weight=at(W, 8, -1.0)), "multiclass " + must(8, "-1")),
    ("fit_multiclass_pruned", "band_tolerance NaN",
     lambda **_: small().fit_multiclass_pruned(X, YC, 3, LABELS, SEL, weight=W, band_tolerance=np.nan),
     r"banding tolerance must be finite and >= 0, got NaN$"),
]


@pytest.mark.parametrize("method, bad, call, text", ROW_CASES, ids=[f"{c[0]}: {c[1]}" for c in ROW_CASES])
def test_bad_row_values_are_refused(method, bad, call, text, m, tm, tm_logit, mc, mct):
    with pytest.raises(VVE, match="^invalid input: " + text):
        call(m=m, tm=tm, tm_logit=tm_logit, mc=mc, mct=mct)


def test_what_reads_no_row_stays_first(tm):
    # Graduation without updates returns its copy whatever y and weight are.
    bad_y, bad_w = at(Y, slice(None), np.nan), at(W, 0, -1.0)
    same, adopted = tm.apply_graduation(X, bad_y, bad_w, [], exposure=E)
    assert adopted and same.to_bytes() == tm.to_bytes()
    # Without re-anchoring the projection reads neither y nor weight.
    h = W.astype(np.float64)
    kept, _ = tm.enforce_monotone(X, h, [1, 0, 0, 0], bad_y, bad_w, reanchor=False)
    assert kept.to_bytes() == tm.enforce_monotone(X, h, [1, 0, 0, 0], Y, W, reanchor=False)[0].to_bytes()


def test_valid_edge_values_pass(m, tm, mc, mct):
    # Zero weights and zero targets are rows without mass, not bad ones; an
    # infinite sigma with a finite cap and tolerance 0 are budgets of their own.
    zero_w = at(W, slice(0, 20), 0.0)
    m.prune_to_tables(X, at(Y, 1, 0.0), zero_w, SEL, exposure=E)
    m.apply_keepset(X, Y, at(W, 3, -0.0), [[0]], exposure=E)
    h, mass, target = band_rows(tm)
    tm.band(X, h, at(mass, 0, 0.0), target, np.inf, mse_cap=0.01, tolerance=0.0)
    mc.band_tables(mct, X, YC, at(W, 4, 0.0), 0.0, 0.01)


KEEP_CASES = [
    ("apply_keepset", "[[4]]", lambda m, **_: m.apply_keepset(X, Y, W, [[4]], exposure=E), "[4] names raw feature 4"),
    ("apply_keepset", "[[2**32 - 1]]", lambda m, **_: m.apply_keepset(X, Y, W, [[0], [2**32 - 1]], exposure=E),
     "[4294967295] names raw feature 4294967295"),
    ("apply_keepset_budgeted", "[[1, 4]]", lambda m, **_: m.apply_keepset_budgeted(X, Y, W, [[4, 1]], 0, exposure=E),
     "[1, 4] names raw feature 4"),
    ("mc_apply_keepset", "[[0, 9]]", lambda mc, **_: mc.mc_apply_keepset(X, YC, W, [[0, 9]]), "[0, 9] names raw feature 9"),
    ("bag_bank_jsons", "[[5]]", lambda mb, **_: mb.bag_bank_jsons(X, [[5]]), "[5] names raw feature 5"),
    ("bag_raw_scores", "keep [[4]]", lambda mb, **_: mb.bag_raw_scores(X, keep=[[4]]), "[4] names raw feature 4"),
    ("bag_score_variance", "keep [[4]]", lambda mb, **_: mb.bag_score_variance(X, keep=[[4]]), "[4] names raw feature 4"),
    ("bag_oob_group_raw", "a group with [4]", lambda mb, **_: mb.bag_oob_group_raw(X, [[[0]], [[2], [4]]]),
     "[4] names raw feature 4"),
]


@pytest.mark.parametrize("method, bad, call, text", KEEP_CASES, ids=[f"{c[0]}: {c[1]}" for c in KEEP_CASES])
def test_keep_ids_beyond_the_raw_features_are_refused(method, bad, call, text, m, mb, mc):
    with pytest.raises(VVE) as e:
        call(m=m, mb=mb, mc=mc)
    assert str(e.value) == f"invalid input: keep-set support {text}, but the model has 4 raw features"


IDENTITY = ("invalid input: exposure is a log-scale offset, which the identity link of squared_error, the default "
            'objective, does not take: fit a log-link objective with it (objective="poisson" for claim counts, '
            '"gamma" or "tweedie" for amounts), or pass it as weight to stay with squared_error')
FOLDS = np.arange(N, dtype=np.int64) % 3

EXPOSURE_CASES = [
    ("fit", "exposure", lambda b: b.fit(X, Y, exposure=E), IDENTITY),
    ("fit with outer bags", "exposure", lambda b: B(n_trees=4, n_bags=2, seed=1).fit(X, Y, exposure=E), IDENTITY),
    ("fit_prune_folds", "exposure", lambda b: b.fit_prune_folds(X, Y, FOLDS, 3, exposure=E), IDENTITY),
    ("fit_prune_selection", "exposure", lambda b: b.fit_prune_selection(X, Y, FOLDS, 3, [[0]], exposure=E), IDENTITY),
    # The specified length and value checks keep their place before it.
    ("fit", "exposure of 5 rows", lambda b: b.fit(X, Y, exposure=E[:5]), f"shape mismatch: exposure len 5 != n_rows {N}"),
    ("fit", "exposure 0", lambda b: b.fit(X, Y, exposure=at(E, 3, 0.0)),
     "invalid input: exposure entries must be finite and > 0"),
    ("fit_prune_folds", "exposure 0", lambda b: b.fit_prune_folds(X, Y, FOLDS, 3, exposure=at(E, 3, 0.0)),
     "invalid input: exposure entries must be finite and > 0"),
]


@pytest.mark.parametrize("method, bad, call, text", EXPOSURE_CASES, ids=[f"{c[0]}: {c[1]}" for c in EXPOSURE_CASES])
def test_exposure_under_the_identity_link_is_refused(method, bad, call, text):
    with pytest.raises(VVE) as e:
        call(B(objective="squared_error", n_trees=4, seed=1))
    assert str(e.value) == text


@pytest.mark.parametrize("objective, y", [("poisson", Y), ("logistic", YB), ("gamma", Y + 1.0), ("tweedie", Y)])
def test_exposure_stays_an_offset_of_the_log_and_logit_links(objective, y):
    b = B(objective=objective, n_trees=4, seed=1)
    with_e, without = b.fit(X, y, exposure=E), b.fit(X, y)
    assert with_e.predict_raw(X).tobytes() != without.predict_raw(X).tobytes()
    # The offset is the rows' own: the served raw score carries none.
    assert np.isfinite(with_e.predict(X)).all()
