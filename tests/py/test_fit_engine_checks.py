"""Fit-start checks and stop records of the boosting engine, seen through `_Booster.fit`."""

import numpy as np
import pytest

import vostrel._vostrel as native

B = native._Booster
VVE = native.VostrelValueError

RNG = np.random.default_rng(0)
X = RNG.standard_normal((1000, 3)).astype(np.float32)
Y = (X[:, 0] + 0.3 * RNG.standard_normal(1000)).astype(np.float32)

ORDER_TEXT = ("invalid config: interaction.max_order 4 exceeds interaction.max_depth 3: an oblivious tree needs one "
              "level per distinct raw feature, so order 4 is unreachable at depth 3")
RIDGE_TEXT = ("invalid config: ridge_refit_l2 is not supported with max_depth 4 > 3: the fully-corrective refit "
              "assumes a fixed 8-leaf-column stride per tree (the design would grow 2x and be rank-deficient, since a "
              "depth-4 tree on k distinct raws realizes only prod(k_i) of its 16 leaves). Set ridge_refit_l2=None or "
              "max_depth=3.")


@pytest.mark.parametrize("n_bags", [0, 1])
@pytest.mark.parametrize("options,x,kwargs,message", [
    ({"max_interaction_order": 4, "max_depth": 3}, X, {}, ORDER_TEXT),
    ({"ridge_refit_l2": 1.0, "max_depth": 4}, X, {}, RIDGE_TEXT),
    ({}, X, {"es_holdout": [True] * 1000}, "invalid input: training partition has no positive sample weight"),
    ({}, np.zeros((0, 2), np.float32), {}, "invalid input: fit requires at least one row"),
    ({}, X, {"bag_groups": np.zeros(5, np.uint32)}, "shape mismatch: bag_groups len 5 != n_rows 1000"),
])
def test_fit_start_checks_in_every_mode(n_bags, options, x, kwargs, message):
    y = Y[: x.shape[0]]
    with pytest.raises(VVE) as e:
        B(n_trees=5, n_bags=n_bags, **options).fit(x, y, **kwargs)
    assert str(e.value) == message


def test_max_interaction_order_three_passes():
    assert B(n_trees=3, max_interaction_order=3, max_depth=3).fit(X, Y).n_trees == 3


def test_observer_stops_the_fit_after_three_trees():
    calls = []

    def obs(b, t, n, tr, ev):
        calls.append((b, t, n, ev))
        return t >= 3

    m = B(n_trees=50, seed=1).fit(X, Y, observer=obs)
    assert calls == [(0, 1, 50, None), (0, 2, 50, None), (0, 3, 50, None)]
    ((kept, rounds, reason, train, evals),) = m.fit_report()
    assert (kept, rounds, reason) == (3, 3, "callback")
    assert len(train) == 3 and all(np.isfinite(train)) and list(evals) == []
    assert m.n_trees == 3


def test_plain_fit_runs_to_max_trees():
    ((kept, rounds, reason, train, evals),) = B(n_trees=20).fit(X, Y).fit_report()
    assert (kept, rounds, reason, list(train), list(evals)) == (20, 20, "max_trees", [], [])


def test_early_stopping_keeps_the_best_round():
    noise = RNG.standard_normal(1000).astype(np.float32)
    mask = [i % 5 == 0 for i in range(1000)]
    m = B(n_trees=500, learning_rate=0.3, early_stopping_rounds=5).fit(X, noise, es_holdout=mask)
    ((kept, rounds, reason, _, evals),) = m.fit_report()
    assert len(evals) == rounds and m.n_trees == kept
    if reason == "early_stopping":
        assert rounds - kept == 5
    if kept > 0:
        best = evals[kept - 1]
        assert all(best < e for e in evals[: kept - 1]) and all(best <= e for e in evals[kept:])
