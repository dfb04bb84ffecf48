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


# A sequence is read for what it yields, never for what its __len__ claims: a
# claim of 10**9 entries reserves nothing and a claim that is too short or
# too long neither cuts the list nor reads past it, so every entry point gives
# the result of the true list.
class ClaimsLen(list):
    def __init__(self, items, claim):
        super().__init__(items)
        self.claim = claim

    def __len__(self):
        return self.claim


class LyingSequence:
    """A sequence, not a list: its items end where __getitem__ raises IndexError."""

    def __init__(self, items, claim):
        self.items, self.claim = list(items), claim

    def __len__(self):
        return self.claim

    def __getitem__(self, i):
        return self.items[i]


LIARS = {
    "list_claims_1e9": lambda items: ClaimsLen(items, 10**9),
    "sequence_claims_1e9": lambda items: LyingSequence(items, 10**9),
    "list_claims_fewer": lambda items: ClaimsLen(items, 1),
    "sequence_claims_fewer": lambda items: LyingSequence(items, 1),
    "sequence_claims_more": lambda items: LyingSequence(items, len(items) + 3),
}

LABELS = ["a", "b", "c"]
CATS = [LABELS[i % 3] for i in range(N)]
ROWS = list(range(0, N, 5))


@pytest.fixture(scope="module")
def listed():
    pm = V._Booster(objective="poisson", n_trees=6, seed=2).fit(X, Y, weight=W)
    cm = V._Booster(objective="poisson", n_trees=4, seed=2).fit(X, Y, cat_x=[CATS])
    return dict(pm=pm, tm=pm.prune_to_tables(X, Y, W, ROWS)[0], bank=pm.explain(X),
                ctm=cm.prune_to_tables(X, Y, W, ROWS, cat_x=[CATS])[0])


# (entry point, call(wrap, models)); `wrap` makes each list argument, nested ones included.
LISTED = [
    ("score_cells", lambda L, m: m["bank"].score_cells(L([1, 1, 1]))),
    ("fit_feature_names", lambda L, m: small().fit(X, Y, feature_names=L(["p", "q", "r"])).feature_names),
    ("fit_monotone", lambda L, m: small().fit(X, Y, monotone=L([1, 0, -1])).predict(X)),
    ("fit_cat_x", lambda L, m: small().fit(X, Y, cat_x=L([L(CATS)])).predict(X, cat_x=[CATS])),
    ("fit_es_holdout", lambda L, m: V._Booster(n_trees=4, seed=1, early_stopping_rounds=2).fit(
        X, Y, es_holdout=L([i % 4 == 0 for i in range(N)])).predict(X)),
    ("booster_cat_channels", lambda L, m: V._Booster(n_trees=2, seed=1, cat_channels=L(["mean", "count"])).fit(
        X, Y, cat_x=[CATS]).predict(X, cat_x=[CATS])),
    ("booster_gate", lambda L, m: V._Booster(n_trees=2, seed=1, objective="poisson",
                                             max_delta_step_gated=L([0.5, 0.3])).fit(X, Y).predict(X)),
    ("apply_keepset", lambda L, m: m["pm"].apply_keepset(
        X, Y, W, L([L(s) for s in m["pm"].table_supports(X)[:2]])).to_bytes()),
    ("prune_to_tables_rows", lambda L, m: m["pm"].prune_to_tables(X, Y, W, L(ROWS))[0].to_bytes()),
    ("apply_graduation", lambda L, m: m["tm"].apply_graduation(
        X, Y, W, L([(p[0], L(p[3])) for p in m["tm"].graduation_tables()[:1]]))[0].to_bytes()),
    ("cat_codes", lambda L, m: m["ctm"].predict(
        X, cat_codes=L([(np.arange(N, dtype=np.uint32) % 3, L(LABELS))]))),
    ("cell_quantiles", lambda L, m: V._report_cell_quantiles(
        (np.arange(2 * N, dtype=np.uint32) % 2).reshape(N, 2), L([2, 2]), np.c_[X[:, :2]].astype(np.float64),
        W.astype(np.float64), L([0.25, 0.75]))),
]


def plain(v):
    """The value with its arrays as (dtype, shape, bytes), for an exact comparison."""
    if isinstance(v, np.ndarray):
        return (str(v.dtype), v.shape, v.tobytes())
    if isinstance(v, (list, tuple)):
        return type(v)(plain(e) for e in v)
    return v


TRUE_RESULTS = {}


@pytest.mark.parametrize("liar", LIARS.values(), ids=LIARS.keys())
@pytest.mark.parametrize("name,call", LISTED, ids=[c[0] for c in LISTED])
def test_a_sequence_is_read_for_what_it_yields(listed, name, call, liar):
    if name not in TRUE_RESULTS:
        TRUE_RESULTS[name] = plain(call(list, listed))
    assert plain(call(liar, listed)) == TRUE_RESULTS[name]
