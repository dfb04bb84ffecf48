"""A model fitted with exposure remembers it for the life of its objects in the process, and hands the record
on to every tables model made from it (keep-sets, pruning, banding, monotone projection, graduation). The steps
that re-anchor on or score `y`, and every call whose measure weighs the rows by exposure, refuse such a model
without `exposure` (they would weigh every row as a full period: the level would move, the tables would centre
on the wrong portfolio); a call that reads neither does not, nor does a model without the record: one fitted
without exposure, or loaded from a document (documents carry no such record).
"""

import json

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


# Leaving `exposure` out and passing `exposure=None` are one call form.
NO_EXPOSURE = ({}, {"exposure": None})


def without_exposure(call, fitted, reads):
    """`call` on the model fitted with exposure, without it (left out or None): refused with the one text where it
    reads exposure, else the same result both ways."""
    if not reads:
        out = call(fitted, {})
        assert same(out, call(fitted, {"exposure": None}))
        return out
    for keywords in NO_EXPOSURE:
        with pytest.raises(VVE) as e:
            call(fitted, keywords)
        assert str(e.value) == REQUIRED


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
    # These tables models have no factored effect: a positive alpha diffuses nothing and no row is read.
    ("apply_high_order_graduation alpha only", False, "tables",
     lambda m, k: m.apply_high_order_graduation(X, Y, W, [], 0.5, **k)),
    ("apply_high_order_graduation alpha 1 reanchor=False", False, "tables",
     lambda m, k: m.apply_high_order_graduation(X, Y, W, [], 1.0, reanchor=False, **k)),
    ("apply_high_order_graduation nothing to do", False, "tables",
     lambda m, k: m.apply_high_order_graduation(X, Y, W, [], 0.0, **k)),
]


@pytest.mark.parametrize("name, reads_y, source, call", CALLS, ids=[c[0] for c in CALLS])
def test_steps_reading_y_need_the_fit_exposure(trees, tables, name, reads_y, source, call):
    models = trees if source == "trees" else tables
    without_exposure(call, models["fitted"], reads_y)
    call(models["fitted"], {"exposure": E})
    # No record, today's behaviour: a loaded document and a fit without exposure.
    call(models["loaded"], {})
    call(models["plain"], {})


def refuses_without_exposure(tm):
    """Whether a re-anchoring step on `tm` without exposure (left out or None) is refused (the record is there)."""
    refused = []
    for keywords in NO_EXPOSURE:
        try:
            tm.enforce_monotone(X, H, [0, 0, 0], Y, W, **keywords)
        except VVE as e:
            assert str(e) == REQUIRED
            refused.append(True)
        else:
            refused.append(False)
    assert refused[0] == refused[1]
    return refused[0]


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


# The measures that weigh rows by exposure. Each form: (call, reads exposure, source, call(model, keywords)),
# `keywords` {} or {"exposure": E}; "bags" are outer-bag soups, whose bag methods need the fit's partition (a
# loaded soup refuses them for that reason). A form that reads no exposure is a control: the refusal goes no wider.
BAGGED = dict(n_bags=2)
ALL = [[0], [1], [2], [0, 1], [0, 2], [1, 2]]
MEASURE_FORMS = [
    ("apply_keepset exposure measure reanchor=False", True, "trees",
     lambda m, k: m.apply_keepset(X, Y, W, KEEP, ref_measure="exposure", reanchor=False, **k)),
    ("apply_keepset_budgeted exposure measure reanchor=False", True, "trees",
     lambda m, k: m.apply_keepset_budgeted(X, Y, W, KEEP, 2, ref_measure="exposure_marginals", reanchor=False,
                                           **k)),
    ("apply_keepset_budgeted uniform reanchor=False", False, "trees",
     lambda m, k: m.apply_keepset_budgeted(X, Y, W, KEEP, 2, ref_measure="uniform", reanchor=False, **k)),
    ("prune_to_tables exposure measure", True, "trees",
     lambda m, k: m.prune_to_tables(X, Y, W, SEL, ref_measure="exposure", **k)),
    ("explain exposure measure", True, "trees", lambda m, k: m.explain(X, ref_measure="exposure", **k)),
    ("explain exposure measure with weight", True, "trees",
     lambda m, k: m.explain(X, ref_measure="Exposure", weight=W, **k)),
    ("explain", False, "trees", lambda m, k: m.explain(X, **k)),
    ("tables exposure measure", True, "trees", lambda m, k: m.tables(X, ref_measure="exposure", **k)),
    # The joint form is built under exposure marginals.
    ("tables joint", True, "trees", lambda m, k: m.tables(X, ref_measure="joint", **k)),
    ("tables uniform", False, "trees", lambda m, k: m.tables(X, ref_measure="uniform", **k)),
    ("table_variances exposure measure", True, "trees",
     lambda m, k: m.table_variances(X, W, ref_measure="exposure", **k)),
    ("table_variances", False, "trees", lambda m, k: m.table_variances(X, W, **k)),
    ("bag_bank_jsons exposure measure", True, "bags",
     lambda m, k: m.bag_bank_jsons(X, KEEP, ref_measure="exposure", **k)),
    ("bag_bank_jsons", False, "bags", lambda m, k: m.bag_bank_jsons(X, KEEP, **k)),
    ("bag_score_variance exposure measure", True, "bags",
     lambda m, k: m.bag_score_variance(X, KEEP, ref_measure="exposure", **k)),
    ("bag_raw_scores exposure measure", True, "bags",
     lambda m, k: m.bag_raw_scores(X, ref_measure="exposure", rows=list(range(50)), **k)),
    ("bag_oob_group_raw exposure measure", True, "bags",
     lambda m, k: m.bag_oob_group_raw(X, [[[0]], [[1], [2]]], ref_measure="exposure", **k)),
    # A tables model given rows under the exposure measure (or the joint one), with or without a weight: with the
    # exposure the bank is re-centred on them; without it the call would read them as full periods (or fall back on
    # the stored supports, counted without exposure).
    ("_TableModel.tables exposure measure with weight", True, "tables",
     lambda m, k: m.tables(X, ref_measure="exposure", weight=W, **k)),
    ("_TableModel.tables exposure measure", True, "tables", lambda m, k: m.tables(X, ref_measure="exposure", **k)),
    ("_TableModel.tables exposure measure floored", True, "tables",
     lambda m, k: m.tables(X, ref_measure="exposure_marginals", measure_floor=0.05, **k)),
    ("_TableModel.tables joint", True, "tables", lambda m, k: m.tables(X, ref_measure="joint", **k)),
    ("_TableModel.tables joint with weight", True, "tables",
     lambda m, k: m.tables(X, ref_measure="joint", weight=W, **k)),
    ("_TableModel.feature_contributions exposure measure with weight", True, "tables",
     lambda m, k: m.feature_contributions(X, ref_measure="exposure", weight=W, **k)),
    ("_TableModel.feature_contributions exposure measure", True, "tables",
     lambda m, k: m.feature_contributions(X, ref_measure="exposure", **k)),
    ("_TableModel.feature_contributions joint", True, "tables",
     lambda m, k: m.feature_contributions(X, ref_measure="joint", **k)),
    # Re-weighted from the stored supports without rows, or the stored bank itself: no row is read. (The rowless
    # form takes no exposure: a mass needs the rows it weights.)
    ("_TableModel.tables exposure measure without rows", False, "tables",
     lambda m, k: m.tables(ref_measure="exposure")),
    ("_TableModel.tables uniform", False, "tables", lambda m, k: m.tables(X, ref_measure="uniform", **k)),
    ("_TableModel.tables with weight", False, "tables", lambda m, k: m.tables(X, weight=W, **k)),
    ("_TableModel.feature_contributions", False, "tables", lambda m, k: m.feature_contributions(X, **k)),
    ("_TableModel.feature_contributions uniform", False, "tables",
     lambda m, k: m.feature_contributions(X, ref_measure="uniform", **k)),
]


@pytest.fixture(scope="module")
def bags():
    fitted = B(objective="poisson", n_trees=8, max_depth=3, learning_rate=0.2, seed=1, **BAGGED).fit(X, Y, exposure=E)
    plain = B(objective="poisson", n_trees=8, max_depth=3, learning_rate=0.2, seed=1, **BAGGED).fit(X, Y)
    return {"fitted": fitted, "loaded": M.from_bytes(fitted.to_bytes()), "plain": plain}


def same(a, b):
    """Bit-for-bit equality of two results of one call form."""
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(p, q) for p, q in zip(a, b))
    if isinstance(a, list):
        return len(a) == len(b) and all(same(p, q) for p, q in zip(a, b))
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    if isinstance(a, TM):
        return a.to_bytes() == b.to_bytes()
    if isinstance(a, native._TableBank):
        return np.float64(a.f0).tobytes() == np.float64(b.f0).tobytes() and same(a.sobol(), b.sobol())
    if isinstance(a, float):
        return np.float64(a).tobytes() == np.float64(b).tobytes()
    return a == b


@pytest.mark.parametrize("name, reads, source, call", MEASURE_FORMS, ids=[c[0] for c in MEASURE_FORMS])
def test_measures_weighing_rows_by_exposure_need_the_fit_exposure(trees, tables, bags, name, reads, source, call):
    models = {"trees": trees, "tables": tables, "bags": bags}[source]
    without_exposure(call, models["fitted"], reads)
    with_e = call(models["fitted"], {"exposure": E})
    call(models["plain"], {})
    if source == "bags":
        # The loaded soup has no partition; whatever it answers, it is not the exposure refusal.
        try:
            call(models["loaded"], {})
        except VVE as e:
            assert str(e) != REQUIRED
        return
    call(models["loaded"], {})
    # The record only refuses: with the exposure the result is the one a model without the record gives.
    assert same(with_e, call(models["loaded"], {"exposure": E}))


def test_without_the_fit_exposure_the_exposure_measure_would_centre_elsewhere(trees):
    # The fault the refusal prevents: the weights stood in for weight times exposure, silently.
    loaded = M.from_bytes(trees["fitted"].to_bytes())
    by_weight = loaded.apply_keepset(X, Y, W, KEEP, ref_measure="exposure", reanchor=False)
    by_exposure = trees["fitted"].apply_keepset(X, Y, W, KEEP, ref_measure="exposure", reanchor=False, exposure=E)
    assert not np.array_equal(by_weight.predict(X), by_exposure.predict(X))
    assert loaded.tables(X, ref_measure="exposure") != trees["fitted"].tables(X, ref_measure="exposure", exposure=E)


def test_without_the_fit_exposure_a_tables_model_would_centre_elsewhere(tables):
    # The same fault on a tables model given rows: its supports were counted without exposure, so the fallback
    # centred the exposure measure on the rows as full periods.
    fitted, loaded = tables["fitted"], tables["loaded"]
    by_exposure = fitted.tables(X, ref_measure="exposure", exposure=E)
    assert loaded.tables(X, ref_measure="exposure") != by_exposure
    assert json.loads(loaded.tables(X, ref_measure="exposure"))["f0"] != json.loads(by_exposure)["f0"]
    f0, values = loaded.feature_contributions(X, ref_measure="exposure")
    f0_e, values_e = fitted.feature_contributions(X, ref_measure="exposure", exposure=E)
    assert f0 != f0_e and not np.array_equal(values, values_e)


def test_a_tables_model_made_under_the_exposure_measure_reads_its_stored_bank(trees):
    # Its stored bank was built with the fit's exposure; a call that keeps it reads no row, rows given or not.
    made = trees["fitted"].apply_keepset(X, Y, W, KEEP, ref_measure="exposure", exposure=E)
    loaded = TM.from_bytes(made.to_bytes())
    assert refuses_without_exposure(made)
    for call in (lambda m: m.tables(X), lambda m: m.tables(X, ref_measure="exposure"), lambda m: m.tables(),
                 lambda m: m.feature_contributions(X), lambda m: m.feature_contributions(X, ref_measure="exposure")):
        assert same(call(made), call(loaded))
    # A call that builds a bank on the rows still needs the exposure.
    for call in (lambda m, k: m.tables(X, ref_measure="exposure", measure_floor=0.05, **k),
                 lambda m, k: m.feature_contributions(X, weight=W, **k)):
        without_exposure(call, made, True)
        assert same(call(made, {"exposure": E}), call(loaded, {"exposure": E}))


def test_table_supports_reads_no_mass(trees):
    # It takes no exposure: its supports are the same under every measure, so it needs none.
    fitted = trees["fitted"]
    assert fitted.table_supports(X, ref_measure="exposure") == fitted.table_supports(X) == \
        fitted.table_supports(X, ref_measure="uniform")


@pytest.fixture(scope="module")
def factored():
    """A tables model with a factored effect of three numeric features, made with and without the record."""
    fitted = B(objective="poisson", n_trees=20, max_depth=3, learning_rate=0.3, seed=3).fit(X, Y, exposure=E)
    made = fitted.apply_keepset(X, Y, W, ALL + [[0, 1, 2]], exposure=E)
    return {"fitted": made, "loaded": TM.from_bytes(made.to_bytes())}


def test_graduation_reads_rows_only_where_the_smoothing_diffuses(factored):
    fitted, loaded = factored["fitted"], factored["loaded"]
    assert len(json.loads(fitted.to_json())["model"]["bank"]["factored"]) == 1
    without_exposure(lambda m, k: m.apply_high_order_graduation(X, Y, W, [], 0.5, **k), fitted, True)
    done = fitted.apply_high_order_graduation(X, Y, W, [], 0.5, exposure=E)
    assert json.loads(done[2])[0]["applied"]
    assert same(done, loaded.apply_high_order_graduation(X, Y, W, [], 0.5, exposure=E))
    # A budget that leaves the effect unsmoothed reads no row.
    skipped = fitted.apply_high_order_graduation(X, Y, W, [], 0.5, box_budget=1)
    assert not json.loads(skipped[2])[0]["applied"] and skipped[1]
    assert same(skipped[0], loaded.apply_high_order_graduation(X, Y, W, [], 0.5, box_budget=1)[0])
