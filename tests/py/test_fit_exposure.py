"""A model fitted with exposure remembers it for the life of its objects in the process, and hands the record
on to every tables model made from it (keep-sets, pruning, banding, monotone projection, graduation). The steps
that re-anchor on or score `y` refuse such a model without `exposure` (they would weigh every row as a full
period and move the level); a step that reads no `y` does not, nor does a model without the record: one
fitted without exposure, or loaded from a document (documents carry no such record).
"""

import numpy as np
import pytest

import vostrel._vostrel as native

B = native._Booster
M = native._Model
TM = native._TableModel
VVE = native.VostrelValueError
REQUIRED = "invalid input: exposure is required: the model was fitted with exposure"

rng = np.random.default_rng(168)
N = 2000
X = rng.normal(size=(N, 3)).astype(np.float32)
E = rng.uniform(0.1, 1.0, N).astype(np.float32)
W = np.ones(N, np.float32)
Y = rng.poisson(0.3 * E * np.exp(0.4 * X[:, 0] - 0.3 * X[:, 1] + 0.2 * X[:, 1] * X[:, 2])).astype(np.float32)
H = np.ones(N)
SEL = list(range(N - 500, N))
KEEP = [[0], [1], [2], [1, 2]]
BAND = dict(max_select_rows=1500, pseudo_rows=500, seed=2)


def fit(**kw):
    return B(objective="poisson", n_trees=15, max_depth=3, learning_rate=0.2, seed=1).fit(X, Y, **kw)


@pytest.fixture(scope="module")
def trees():
    """The tree models by record: fitted with exposure, the same loaded, fitted without."""
    fitted = fit(exposure=E)
    return {"fitted": fitted, "loaded": M.from_bytes(fitted.to_bytes()), "plain": fit()}


@pytest.fixture(scope="module")
def tables(trees):
    """Their tables models: made from the fitted one, loaded from its document, made from the plain one."""
    made = trees["fitted"].apply_keepset(X, Y, W, KEEP, exposure=E)
    return {"fitted": made, "loaded": TM.from_bytes(made.to_bytes()),
            "plain": trees["plain"].apply_keepset(X, Y, W, KEEP)}


def updates(tm):
    return [(p[0], p[3]) for p in tm.graduation_tables()]


def band_rows(tm):
    """h (the Poisson curvature), mass and target of banding, float64."""
    mu = tm.predict(X)
    return (W * mu * E).astype(np.float64), (W * E).astype(np.float64), tm.predict_raw(X).astype(np.float64)


# (call, reads y, source, call(model, keywords)): `keywords` is {} or {"exposure": E}.
CALLS = [
    ("apply_keepset", True, "trees", lambda m, k: m.apply_keepset(X, Y, W, KEEP, **k)),
    ("apply_keepset rebalance", True, "trees",
     lambda m, k: m.apply_keepset(X, Y, W, KEEP, reanchor=False, rebalance=True, **k)),
    ("apply_keepset reanchor=False", False, "trees", lambda m, k: m.apply_keepset(X, Y, W, KEEP, reanchor=False, **k)),
    ("apply_keepset_budgeted", True, "trees", lambda m, k: m.apply_keepset_budgeted(X, Y, W, KEEP, 2, **k)),
    ("apply_keepset_budgeted rebalance", True, "trees",
     lambda m, k: m.apply_keepset_budgeted(X, Y, W, KEEP, 2, reanchor=False, rebalance=True, **k)),
    ("apply_keepset_budgeted reanchor=False", False, "trees",
     lambda m, k: m.apply_keepset_budgeted(X, Y, W, KEEP, 2, reanchor=False, **k)),
    ("prune_to_tables", True, "trees", lambda m, k: m.prune_to_tables(X, Y, W, SEL, **k)),
    # The held-out deviance scores y whether or not the result is re-anchored.
    ("prune_to_tables reanchor=False", True, "trees",
     lambda m, k: m.prune_to_tables(X, Y, W, SEL, reanchor=False, **k)),
    ("enforce_monotone", True, "tables", lambda m, k: m.enforce_monotone(X, H, [1, -1, 0], Y, W, **k)),
    ("enforce_monotone reanchor=False", False, "tables",
     lambda m, k: m.enforce_monotone(X, H, [1, -1, 0], Y, W, reanchor=False, **k)),
    ("apply_graduation", True, "tables", lambda m, k: m.apply_graduation(X, Y, W, updates(m), **k)),
    ("apply_graduation reanchor=False", True, "tables",
     lambda m, k: m.apply_graduation(X, Y, W, updates(m), reanchor=False, **k)),
    ("apply_graduation without updates", False, "tables", lambda m, k: m.apply_graduation(X, Y, W, [], **k)),
    ("apply_high_order_graduation", True, "tables",
     lambda m, k: m.apply_high_order_graduation(X, Y, W, updates(m), 0.0, **k)),
    ("apply_high_order_graduation alpha only", True, "tables",
     lambda m, k: m.apply_high_order_graduation(X, Y, W, [], 0.5, **k)),
    ("apply_high_order_graduation nothing to do", False, "tables",
     lambda m, k: m.apply_high_order_graduation(X, Y, W, [], 0.0, **k)),
]


@pytest.mark.parametrize("name, reads_y, source, call", CALLS, ids=[c[0] for c in CALLS])
def test_steps_reading_y_need_the_fit_exposure(trees, tables, name, reads_y, source, call):
    models = trees if source == "trees" else tables
    if reads_y:
        with pytest.raises(VVE) as e:
            call(models["fitted"], {})
        assert str(e.value) == REQUIRED
    else:
        call(models["fitted"], {})
    call(models["fitted"], {"exposure": E})
    # No record, today's behaviour: a loaded document and a fit without exposure.
    call(models["loaded"], {})
    call(models["plain"], {})


def refuses_without_exposure(tm):
    """Whether a re-anchoring step on `tm` without exposure is refused (the record is there)."""
    try:
        tm.enforce_monotone(X, H, [0, 0, 0], Y, W)
    except VVE as e:
        assert str(e) == REQUIRED
        return True
    return False


# (name, made(trees, tables)): a tables model made from the ones fitted with exposure.
MADE = [
    ("apply_keepset reanchor=False", lambda t, s: t["fitted"].apply_keepset(X, Y, W, KEEP, reanchor=False)),
    ("apply_keepset_budgeted", lambda t, s: t["fitted"].apply_keepset_budgeted(X, Y, W, KEEP, 2, exposure=E)[0]),
    ("prune_to_tables", lambda t, s: t["fitted"].prune_to_tables(X, Y, W, SEL, exposure=E)[0]),
    ("band", lambda t, s: s["fitted"].band(X, *band_rows(s["fitted"]), 0.2, **BAND)[0]),
    ("enforce_monotone", lambda t, s: s["fitted"].enforce_monotone(X, H, [1, -1, 0], Y, W, exposure=E)[0]),
    ("apply_graduation", lambda t, s: s["fitted"].apply_graduation(X, Y, W, updates(s["fitted"]), exposure=E)[0]),
    ("apply_graduation without updates", lambda t, s: s["fitted"].apply_graduation(X, Y, W, [])[0]),
    ("apply_high_order_graduation",
     lambda t, s: s["fitted"].apply_high_order_graduation(X, Y, W, updates(s["fitted"]), 0.5, exposure=E)[0]),
]


@pytest.mark.parametrize("name, made", MADE, ids=[c[0] for c in MADE])
def test_every_model_made_from_it_carries_the_record(trees, tables, name, made):
    out = made(trees, tables)
    assert refuses_without_exposure(out)
    # Its document does not carry it.
    assert not refuses_without_exposure(TM.from_bytes(out.to_bytes()))


def test_a_pruned_banded_monotone_chain_keeps_the_record(trees):
    pruned, _ = trees["fitted"].prune_to_tables(X, Y, W, SEL, exposure=E)
    banded, _ = pruned.band(X, *band_rows(pruned), 0.2, **BAND)
    monotone, _ = banded.enforce_monotone(X, H, [1, -1, 0], Y, W, exposure=E)
    graduated, _ = monotone.apply_graduation(X, Y, W, [], exposure=E)
    for step in (pruned, banded, monotone, graduated):
        assert refuses_without_exposure(step)
    assert not refuses_without_exposure(TM.from_bytes(graduated.to_bytes()))


def test_without_the_fit_exposure_the_level_would_fall(trees):
    # The fault the refusal prevents: re-anchored as if every row were a full period.
    with_e = trees["fitted"].apply_keepset(X, Y, W, KEEP, exposure=E)
    assert abs(float((with_e.predict(X) * E).sum()) - float(Y.sum())) < 1e-3 * float(Y.sum())
    as_loaded = M.from_bytes(trees["fitted"].to_bytes()).apply_keepset(X, Y, W, KEEP)
    assert float(as_loaded.predict(X).mean()) < 0.8 * float(with_e.predict(X).mean())
