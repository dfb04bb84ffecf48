"""Caller integers that size what a call allocates: above their ceilings they
are the caller's mistake, refused as invalid input naming the argument before
anything they size exists; at the ceiling they are accepted."""
import numpy as np
import pytest

import vostrel._vostrel as V

VVE = V.VostrelValueError

rng = np.random.default_rng(8)
N = 600
X = rng.normal(size=(N, 3)).astype(np.float32)
Y = rng.poisson(np.exp(0.3 * X[:, 0] + 0.2 * X[:, 1] * X[:, 2])).astype(np.float32)
W = np.ones(N, np.float32)
FOLDS = (np.arange(N) % 3).astype(np.int64)
CLASSES = (np.arange(N) % 3).astype(np.float32)
E = np.empty(0)
ONES3 = np.ones(3)


@pytest.fixture(scope="module")
def tm():
    m = V._Booster(objective="poisson", n_trees=15, seed=2).fit(X, Y, weight=W)
    return m.prune_to_tables(X, Y, W, list(range(0, N, 5)))[0]


def band(tm, **kw):
    h = (W * tm.predict(X)).astype(np.float64)
    return tm.band(X, h, W.astype(np.float64), tm.predict_raw(X).astype(np.float64), 0.1, **kw)


def small():
    return V._Booster(n_trees=2, seed=1)


def cells(rows, cols):
    return np.zeros((rows, cols), np.uint32)


POINTS = "exceeds the largest Lorenz sample count 1048576"
CELLS = "exceeds the largest cell count 4194304"
QUANTILES = "exceeds the largest quantile count 16777216"
FOLD_COUNT = "exceeds the largest fold count 65536"
PSEUDO = "exceeds the largest pseudo-row count 1048576"

REFUSED = [
    ("ranking_points", lambda tm: V._report_ranking(ONES3, ONES3, ONES3, points=10**8),
     f"points 100000000 {POINTS}"),
    ("ranking_points_u32", lambda tm: V._report_ranking(ONES3, ONES3, ONES3, points=2**32),
     f"points 4294967296 {POINTS}"),
    ("ranking_points_one_over", lambda tm: V._report_ranking(ONES3, ONES3, ONES3, points=2**20 + 1),
     f"points 1048577 {POINTS}"),
    ("cell_sums_one_feature", lambda tm: V._report_cell_sums(cells(3, 1), [2**26], ONES3, ONES3, ONES3, ONES3),
     f"n_cells total 67108864 {CELLS}"),
    ("cell_sums_summed", lambda tm: V._report_cell_sums(cells(0, 3), [2**21, 2**21, 1], E, E, E, E),
     f"n_cells total 4194305 {CELLS}"),
    ("cell_quantiles_cells",
     lambda tm: V._report_cell_quantiles(cells(0, 2), [2**32 - 1] * 2, np.zeros((0, 2)), E, []),
     f"n_cells total 8589934590 {CELLS}"),
    ("cell_quantiles_levels",
     lambda tm: V._report_cell_quantiles(cells(0, 1), [2**20], np.zeros((0, 1)), E, [0.5] * 17),
     f"n_cells total 1048576 times 17 levels in qs {QUANTILES}"),
    ("prune_folds_k_folds", lambda tm: small().fit_prune_folds(X, Y, FOLDS, 10**7),
     f"k_folds 10000000 {FOLD_COUNT}"),
    ("prune_folds_k_folds_i32", lambda tm: small().fit_prune_folds(X, Y, FOLDS, 2**31),
     f"k_folds 2147483648 {FOLD_COUNT}"),
    ("prune_folds_k_folds_no_rows", lambda tm: small().fit_prune_folds(X[:0], Y[:0], FOLDS[:0], 2**40),
     f"k_folds 1099511627776 {FOLD_COUNT}"),
    ("prune_selection_k_folds", lambda tm: small().fit_prune_selection(X, Y, FOLDS, 65537, [[0]]),
     f"k_folds 65537 {FOLD_COUNT}"),
    ("multiclass_pruned_k_folds",
     lambda tm: small().fit_multiclass_pruned(X, CLASSES, 3, ["a", "b", "c"], [], fold_of=FOLDS, k_folds=10**15),
     f"k_folds 1000000000000000 {FOLD_COUNT}"),
    ("band_pseudo_rows", lambda tm: band(tm, pseudo_rows=2**40), f"pseudo_rows 1099511627776 {PSEUDO}"),
    ("band_pseudo_rows_one_over", lambda tm: band(tm, pseudo_rows=2**20 + 1), f"pseudo_rows 1048577 {PSEUDO}"),
]


@pytest.mark.parametrize("call,text", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_sizes_above_the_ceiling_are_invalid_input(tm, call, text):
    with pytest.raises(VVE) as info:
        call(tm)
    assert str(info.value) == "invalid input: " + text


# Specified checks keep their place before the ceilings.
EARLIER = [
    ("ranking_lengths", lambda tm: V._report_ranking(ONES3, np.ones(2), ONES3, points=2**40),
     "shape mismatch: ranking: 3 rates, 2 actual rates, 3 masses, 3 variances"),
    ("cell_quantiles_level", lambda tm: V._report_cell_quantiles(cells(0, 1), [2**30], np.zeros((0, 1)), E, [2.0]),
     "invalid input: cell_quantiles: quantile 2 is outside [0, 1]"),
    ("prune_folds_fold_of_length", lambda tm: small().fit_prune_folds(X, Y, FOLDS[:-1], 10**7),
     f"shape mismatch: fold_of len {N - 1} != n_rows {N}"),
    ("multiclass_pruned_k_folds_below_two",
     lambda tm: small().fit_multiclass_pruned(X, CLASSES, 3, ["a", "b", "c"], [], fold_of=FOLDS, k_folds=1),
     "invalid input: k_folds must be >= 2 for CV selection, got 1"),
]


@pytest.mark.parametrize("call,text", [c[1:] for c in EARLIER], ids=[c[0] for c in EARLIER])
def test_specified_checks_come_before_the_ceilings(tm, call, text):
    with pytest.raises(VVE) as info:
        call(tm)
    assert str(info.value) == text


def test_sizes_at_the_ceiling_are_accepted(tm):
    r = V._report_ranking(np.array([1.0, 2.0, 3.0]), np.array([1.0, 0.0, 2.0]), ONES3, points=2**20)
    assert len(r["lorenz"]) == 2**20
    folds = small().fit_prune_folds(X, Y, FOLDS, 65536)
    assert len(folds) == 65536 and folds[3:] == [""] * (65536 - 3)
    # Without fold_of the multiclass pipeline never reads k_folds.
    small().fit_multiclass_pruned(X, CLASSES, 3, ["a", "b", "c"], list(range(50)), k_folds=10**15)
