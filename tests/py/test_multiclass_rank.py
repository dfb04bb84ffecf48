"""`_MultiClassModel.mc_supports` (the support census over the class banks) and
`_MultiClassModel.band_tables` (banding the class banks of this model's
tables-only form with per-class noise and deviance budgets)."""
import json

import numpy as np
import pytest

from conftest import quantile_classes, run_script

import vostrel._vostrel as native

B = native._Booster
MC = native._MultiClassModel
MCT = native._MultiClassTableModel
LABELS = ["b", "a", "c"]
REPORT_KEYS = ["tolerance", "budget", "noise_budget", "deviance_budget", "selected_mse", "combined_mse",
               "allocation_budget", "calibration_rounds", "tables", "cells_before", "cells_after", "largest_after",
               "reordered", "skipped"]

rng = np.random.default_rng(11)
N = 1500
X = rng.normal(size=(N, 4)).astype(np.float32)
SCORE = X[:, 0] + 0.7 * X[:, 1] * X[:, 3] + 0.3 * rng.normal(size=N)
Y = quantile_classes(SCORE)
W = (0.5 + rng.random(N)).astype(np.float32)
W2 = np.repeat(W, 2)


@pytest.fixture(scope="module")
def mc():
    return B(n_trees=20, max_depth=3, seed=1).fit_multiclass(X, Y, 3, LABELS)


@pytest.fixture(scope="module")
def mb():
    return B(n_trees=20, max_depth=3, seed=1, n_bags=4).fit_multiclass(X, Y, 3, LABELS)


def tables_of(hooks, model):
    """The model's lossless tables-only form."""
    if hasattr(model, "to_tables"):
        return model.to_tables(X, W)
    return MCT.from_bytes(hooks.multiclass_tables_document(model, X))


@pytest.fixture(scope="module")
def mct(hooks, mc):
    return tables_of(hooks, mc)


@pytest.fixture(scope="module")
def mbt(hooks, mb):
    return tables_of(hooks, mb)


# ---------------------------------------------------------------- census

def test_census_is_sorted_and_unique(mc):
    s = mc.mc_supports(X)
    ids = [tuple(u) for u, _ in s]
    assert ids == sorted(ids) and len(set(ids)) == len(ids)
    assert all(isinstance(v, float) for _, v in s)
    assert (0,) in ids and (0, 1) in ids and any(len(u) >= 2 for u in ids)
    assert ids.index((0,)) < ids.index((0, 1)) < ids.index((1,))


def test_census_sums_the_classes(hooks):
    # Classes 0 and 2 are main effects only: the pairs belong to class 1 alone.
    ys = [X[:, 0], X[:, 0] + 2.0 * X[:, 1] * X[:, 3], X[:, 0] + X[:, 2]]
    models = [B(n_trees=20, learning_rate=0.3, max_depth=3, max_interaction_order=o, seed=4).fit(X, y.astype(np.float32))
              for o, y in zip((1, 3, 1), ys)]
    mc = hooks.multiclass_from_models(models, ["p", "q", "r"])
    per_class = [dict((tuple(u), v) for u, v in m.table_variances(X, W)) for m in models]
    got = dict((tuple(u), v) for u, v in mc.mc_supports(X))
    assert set(got) == set().union(*per_class)
    pairs = [u for u in got if len(u) >= 2]
    assert pairs and all(u in per_class[1] and u not in per_class[0] and u not in per_class[2] for u in pairs)
    for u in pairs:
        assert got[u] == per_class[1][u]
    for u in got:
        owners = [c[u] for c in per_class if u in c]
        assert got[u] == pytest.approx(sum(owners), rel=1e-12, abs=0.0)
    assert sum(len(u) == 1 and sum(u in c for c in per_class) == 3 for u in got) >= 1


def test_census_weight_and_measure(mc):
    plain = mc.mc_supports(X)
    assert mc.mc_supports(X, weight=W) == plain
    assert mc.mc_supports(X, W, None, "product_marginals", 1.0, 0.001) == plain
    exposure = mc.mc_supports(X, weight=W, ref_measure="exposure_marginals")
    assert [u for u, _ in exposure] == [u for u, _ in mc.mc_supports(X, ref_measure="exposure_marginals")]
    assert exposure != mc.mc_supports(X, ref_measure="exposure_marginals")


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(weight=W2[::2]), ValueError, "weight must be contiguous: The given array is not contiguous or is misaligned."),
    (dict(ref_measure="bogus"), native.VostrelValueError, "invalid config: unknown reference measure `bogus`"),
    (dict(weight=W.astype(np.float64)), TypeError, "argument 'weight': must have dtype float32"),
])
def test_census_refusals(mc, kwargs, exc, text):
    with pytest.raises(exc) as info:
        mc.mc_supports(X, **kwargs)
    assert str(info.value) == text


def test_census_without_classes(hooks):
    with pytest.raises(native.InternalError, match="^multiclass model has no classes$"):
        hooks.multiclass_from_models([], []).mc_supports(X)


# ---------------------------------------------------------------- banding

@pytest.fixture(scope="module")
def banded(mb, mbt):
    return mb.band_tables(mbt, X, Y, W, 0.5, 0.01)


def test_band_bagged_model(mb, mbt, banded):
    mbt2, text = banded
    assert type(mbt2) is MCT and mbt2 is not mbt
    assert text.startswith("[{") and text.endswith("}]") and " " not in text and "\n" not in text
    reports = json.loads(text)
    assert len(reports) == 3 and all(list(r) == REPORT_KEYS for r in reports)
    assert mbt2.class_labels == mbt.class_labels == LABELS
    p = mbt2.predict_proba(X)
    assert p.shape == (N, 3) and np.allclose(p.sum(axis=1), 1.0, atol=1e-5)
    for r in reports:
        # Every class measured its bag noise; the budget is the smaller budget.
        assert r["noise_budget"] is not None and r["noise_budget"] > 0.0
        assert r["budget"] == min(r["noise_budget"], r["deviance_budget"])
        assert r["tolerance"] == 0.5
    assert any(sum(r["cells_after"].values()) < sum(r["cells_before"].values()) for r in reports)
    # The source object never changes.
    assert mb.band_tables(mbt, X, Y, W, 0.5, 0.01)[1] == text


def test_band_without_bags_has_no_noise_budget(mc, mct):
    _, text = mc.band_tables(mct, X, Y, W, 0.5, 0.01)
    reports = json.loads(text)
    assert len(reports) == 3
    for r in reports:
        assert r["noise_budget"] is None and r["budget"] == r["deviance_budget"] > 0.0
    _, zero = mc.band_tables(mct, X, Y, W, 0.5, 0.0)
    assert [r["budget"] for r in json.loads(zero)] == [0.0, 0.0, 0.0]


def test_band_tables_of_a_loaded_model_band_without_noise(hooks, mb, mbt):
    if not hasattr(MC, "from_bytes"):
        pytest.skip("multiclass documents not built in")
    loaded = MC.from_bytes(mb.to_bytes())
    for r in json.loads(loaded.band_tables(mbt, X, Y, W, 0.5, 0.01)[1]):
        assert r["noise_budget"] is None


def test_band_argument_errors(mc, mct):
    with pytest.raises(TypeError, match="tables"):
        mc.band_tables("not tables", X, Y, W, 0.5, 0.01)
    with pytest.raises(native.VostrelValueError) as short_y:
        mc.band_tables(mct, X, Y[:-1], W, 0.5, 0.01)
    assert str(short_y.value) == f"shape mismatch: multiclass banding: labels {N - 1} / weight {N} != rows {N}"
    with pytest.raises(native.VostrelValueError) as short_w:
        mc.band_tables(mct, X, Y, W[:-1], 0.5, 0.01)
    assert str(short_w.value) == f"shape mismatch: multiclass banding: labels {N} / weight {N - 1} != rows {N}"
    with pytest.raises(ValueError, match="^weight must be contiguous: "):
        mc.band_tables(mct, X, Y, W2[::2], 0.5, 0.01)
    with pytest.raises(ValueError) as label:
        mc.band_tables(mct, X, np.full(N, 3.0, np.float32), W, 0.5, 0.01)
    assert type(label.value) is ValueError and label.value.args == ("label 3 not in 0..3",)
    with pytest.raises(native.VostrelValueError, match="unknown reference measure `bogus`"):
        mc.band_tables(mct, X, Y, W, 0.5, 0.01, ref_measure="bogus")


def test_band_tables_of_a_bigger_model(hooks, mc):
    y4 = quantile_classes(SCORE, 4)
    mc4 = B(n_trees=6, max_depth=3, seed=2).fit_multiclass(X, y4, 4, ["w", "x", "y", "z"])
    with pytest.raises(native.InternalError, match="^multiclass banding: no class 3$"):
        mc.band_tables(tables_of(hooks, mc4), X, Y, W, 0.5, 0.01)


def test_band_without_classes(hooks, mct):
    with pytest.raises(native.InternalError, match="^multiclass model has no classes$"):
        hooks.multiclass_from_models([], []).band_tables(mct, X[:0], Y[:0], W[:0], 0.5, 0.01)


# ---------------------------------------------------------------- processes

SETUP = """
    import json
    import numpy as np
    import vostrel._vostrel as native
    import vostrel._vostrel_testing as hooks
    rng = np.random.default_rng(11)
    X = rng.normal(size=(900, 4)).astype(np.float32)
    s = X[:, 0] + 0.7 * X[:, 1] * X[:, 3]
    Y = np.digitize(s, np.quantile(s, [1 / 3, 2 / 3])).astype(np.float32)
    W = np.ones(900, np.float32)
    B = native._Booster
    mc = B(n_trees=10, max_depth=3, seed=1).fit_multiclass(X, Y, 3, ["a", "b", "c"])
    mb = B(n_trees=10, max_depth=3, seed=1, n_bags=4).fit_multiclass(X, Y, 3, ["a", "b", "c"])
    def tables(m):
        if hasattr(m, "to_tables"):
            return m.to_tables(X, W)
        return native._MultiClassTableModel.from_bytes(hooks.multiclass_tables_document(m, X))
    mct, mbt = tables(mc), tables(mb)
"""


def run(code, env=None):
    pytest.importorskip("vostrel._vostrel_testing", reason="built only with VOSTREL_TEST_HOOKS=ON")
    return run_script(SETUP, code, env, timeout=300)


def stage_lines(stderr):
    return [line.split(" ")[1] for line in stderr.splitlines() if line.startswith("[mc-prune] ")]


def test_profile_stage_lines():
    proc = run("""
        import sys
        mb.band_tables(mbt, X, Y, W, 0.5, 0.01)
        print("---", file=sys.stderr, flush=True)
        mc.band_tables(mct, X, Y, W, 0.5, 0.01)
    """, {"VOSTREL_PROFILE": ""})
    bagged, single = proc.stderr.split("---\n")
    assert stage_lines(bagged) == ["banding.logits"] + ["banding.bag_variance", "banding.class_cells"] * 3
    assert stage_lines(single) == ["banding.logits"] + ["banding.class_cells"] * 3
    line = next(l for l in bagged.splitlines() if l.startswith("[mc-prune] banding.logits "))
    seconds = line.split(" ")[2]
    assert seconds.endswith("s") and len(seconds.split(".")[1]) == 3
    assert "[mc-prune]" not in run("mb.band_tables(mbt, X, Y, W, 0.5, 0.01)").stderr


def test_same_results_at_every_default_pool_width():
    code = """
        print(repr(mb.mc_supports(X)))
        m, text = mb.band_tables(mbt, X, Y, W, 0.5, 0.01)
        print(text)
        print(m.predict_raw(X).tobytes().hex()[:4000])
    """
    outs = {run(code, {"VOSTREL_NUM_THREADS": str(n)}).stdout for n in (1, 4)}
    assert len(outs) == 1


def test_forked_child_runs_census_and_banding():
    proc = run("""
        import warnings
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        mc.predict_raw(X)
        want_s = mc.mc_supports(X)
        want_b = mc.band_tables(mct, X, Y, W, 0.5, 0.01)[1]
        from forked import report_from_child

        def child():
            lines = []
            try:
                lines.append("census " + str(mc.mc_supports(X) == want_s))
                lines.append("banding " + str(mc.band_tables(mct, X, Y, W, 0.5, 0.01)[1] == want_b))
            except BaseException as e:
                lines.append("error %r" % (e,))
            return lines, 0

        report_from_child(child)
    """)
    assert proc.stdout.splitlines() == ["census True", "banding True", "status 0"]


def test_signatures():
    assert MC.mc_supports.__text_signature__ == (
        "($self, x, weight=None, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001)")
    assert MC.band_tables.__text_signature__ == (
        "($self, tables, x, y, weight, tolerance, deviance_cap, cat_x=None, ref_measure=None, laplace=1.0, "
        "measure_floor=0.001)")
    assert MC.band_tables.__doc__ == (
        "Band every class bank of `tables`, this model's tables-only form (see\n"
        "`band_multiclass_table_model`), against the noise of every bag's full bank: an unpruned\n"
        "multiclass fit is banded as a pruned one is. Returns the banded model and the per-class\n"
        "banding reports as JSON.")
