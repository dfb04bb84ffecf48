"""The three ways a `_MultiClassModel` becomes a `_MultiClassTableModel`: `to_tables`,
`mc_apply_keepset` and `prune_to_tables`."""
import inspect
import json
import warnings

import numpy as np
import pytest

import vostrel._vostrel as native
from conftest import quantile_classes, run_fresh

B = native._Booster
MC = native._MultiClassModel
MCT = native._MultiClassTableModel
VVE = native.VostrelValueError
FORK_TEXT = ("invalid input: native worker state was inherited through fork; use multiprocessing's spawn or "
             "forkserver start method")


def make_data(n, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4)).astype(np.float32)
    region = rng.integers(0, 4, n)
    score = x[:, 0] + 0.6 * x[:, 1] * x[:, 2] - 0.4 * x[:, 3] + 0.4 * (region % 3) + 0.3 * rng.normal(size=n)
    y = quantile_classes(score)
    w = rng.uniform(0.5, 2.0, n).astype(np.float32)
    return x, y, w, [f"r{r}" for r in region]


N = 1500
X, Y, W, CATS = make_data(N)
FIT = slice(0, 1000)
SEL = list(range(1000, N))
LABELS_U32 = Y.astype(np.uint32)
KEEP = [[0], [1], [2], [3], [1, 2]]


@pytest.fixture(scope="module")
def mc():
    return B(n_trees=12, seed=3, max_depth=3).fit_multiclass(X[FIT], Y[FIT], 3, ["a", "b", "c"], weight=W[FIT])


@pytest.fixture(scope="module")
def mc_cat():
    return B(n_trees=8, seed=4).fit_multiclass(X[FIT], Y[FIT], 3, ["a", "b", "c"], cat_x=[CATS[FIT]])


def conversions(model, cat_x):
    xf, yf, wf = X[FIT], Y[FIT], W[FIT]
    cf = [CATS[FIT]] if cat_x else None
    return {
        "to_tables": model.to_tables(xf, wf, cat_x=cf),
        "mc_apply_keepset": model.mc_apply_keepset(xf, yf, wf, KEEP, cat_x=cf),
        "prune_to_tables": model.prune_to_tables(X, LABELS_U32, W, SEL, cat_x=[CATS] if cat_x else None),
    }


def test_methods_sit_at_their_table_positions_with_their_signatures():
    methods = [n for n, v in MC.__dict__.items() if not n.startswith("__") and callable(v)]
    mine = ["to_tables", "mc_apply_keepset", "tables", "prune_to_tables", "to_json", "to_bytes"]
    at = [methods.index(n) for n in mine]
    assert at == sorted(at) and methods.index("predict_raw") < at[0]
    assert methods[-2:] == ["to_json", "to_bytes"]
    sigs = {
        "to_tables": "(x, weight, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001)",
        "mc_apply_keepset": "(x, y, weight, keep, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001)",
        "prune_to_tables": ("(x, labels, weight, sel_rows, ref_measure=None, laplace=1.0, measure_floor=0.001, "
                            "se_rule=0.0, lambda_boxes=0.0, n_folds=5, cat_x=None, n_jobs=None)"),
    }
    model = B(n_trees=2, seed=1).fit_multiclass(X[:200], Y[:200], 3, ["a", "b", "c"])
    for name, sig in sigs.items():
        assert str(inspect.signature(getattr(model, name))) == sig
    assert "What an unpruned multiclass fit deploys." in MC.to_tables.__doc__
    assert "the K>=3 deploy step" in MC.mc_apply_keepset.__doc__
    assert "(model, prune_report_json)" in MC.prune_to_tables.__doc__


@pytest.mark.parametrize("cat", [False, True])
def test_main_road_every_conversion_serves_saves_and_loads(mc, mc_cat, cat):
    model = mc_cat if cat else mc
    cat_x = [CATS] if cat else None
    for name, out in conversions(model, cat).items():
        tables, report = out if isinstance(out, tuple) else (out, None)
        assert type(tables) is MCT, name
        assert tables.class_labels == ["a", "b", "c"] and tables.n_classes == 3
        p = tables.predict_proba(X, cat_x=cat_x)
        assert p.shape == (N, 3) and p.dtype == np.float32
        np.testing.assert_allclose(p.sum(axis=1), 1.0, atol=1e-5)
        data = tables.to_bytes()
        loaded = MCT.from_bytes(data)
        assert loaded.predict_proba(X, cat_x=cat_x).tobytes() == p.tobytes(), name
        assert loaded.predict_raw(X, cat_x=cat_x).tobytes() == tables.predict_raw(X, cat_x=cat_x).tobytes()
        if report is not None:
            assert next(iter(json.loads(report))) == "kept"
    want = model.predict_raw(X, cat_x=cat_x).tobytes()
    assert MC.from_bytes(model.to_bytes()).predict_raw(X, cat_x=cat_x).tobytes() == want
    assert MC.from_json(model.to_json()).predict_raw(X, cat_x=cat_x).tobytes() == want


# ---- to_tables ----------------------------------------------------------------------------------------------


def test_to_tables_is_lossless_and_ignores_weight_values_under_the_default_measure(mc):
    xf, wf = X[FIT], W[FIT]
    full = mc.to_tables(xf, wf)
    np.testing.assert_allclose(full.predict_raw(X), mc.predict_raw(X), atol=1e-4, rtol=0)
    assert mc.to_tables(xf, 2 * wf).to_bytes() == full.to_bytes()
    # Under the exposure measure the weights are the row mass.
    ex = mc.to_tables(xf, wf, ref_measure="exposure")
    np.testing.assert_allclose(ex.predict_raw(X), mc.predict_raw(X), atol=1e-4, rtol=0)
    assert ex.to_bytes() != full.to_bytes()


# ---- mc_apply_keepset ---------------------------------------------------------------------------------------


def test_keepset_supports_are_made_canonical_in_their_order(mc):
    xf, yf, wf = X[FIT], Y[FIT], W[FIT]
    assert (mc.mc_apply_keepset(xf, yf, wf, [[3, 1, 1], [0]]).to_bytes()
            == mc.mc_apply_keepset(xf, yf, wf, [[1, 3], [0]]).to_bytes())
    assert (mc.mc_apply_keepset(xf, yf, wf, [(1, 2), [0]]).to_bytes()
            == mc.mc_apply_keepset(xf, yf, wf, [[2, 1], [0]]).to_bytes())


def test_an_empty_keepset_leaves_intercepts_that_meet_the_class_shares(mc):
    xf, yf, wf = X[FIT], Y[FIT], W[FIT]
    empty = mc.mc_apply_keepset(xf, yf, wf, [])
    raw = empty.predict_raw(xf)
    assert np.all(raw == raw[0])
    assert empty.deployed_table_count() == 0
    p = empty.predict_proba(xf).astype(np.float64)
    shares = np.array([wf[yf == k].sum() for k in range(3)], np.float64) / wf.sum()
    np.testing.assert_allclose((p * wf[:, None]).sum(axis=0) / wf.sum(), shares, atol=1e-6, rtol=0)


# ---- prune_to_tables ----------------------------------------------------------------------------------------


def test_prune_is_identical_at_every_width_and_defaults_to_se_rule_zero(mc):
    outs = [mc.prune_to_tables(X, LABELS_U32, W, SEL, n_jobs=n) for n in (None, 1, 4)]
    assert len({(m.to_bytes(), r) for m, r in outs}) == 1
    report = json.loads(outs[0][1])
    assert list(report) == ["kept", "dropped", "effective_order", "path", "table_scores", "delta_vs_full"]
    assert mc.prune_to_tables(X, LABELS_U32, W, SEL, se_rule=0.0, n_folds=5)[1] == outs[0][1]
    # The class banks keep the one shared set: each holds what it realizes of it.
    model, _ = outs[0]
    per_class = [sorted(sets) for _, _, sets in model.effect_contributions(X[:2])]
    assert all(set(map(tuple, sets)) <= set(map(tuple, report["kept"])) for sets in per_class)
    assert set().union(*(map(tuple, sets) for sets in per_class)) == set(map(tuple, report["kept"]))


def test_prune_options_reach_the_selection(mc):
    base = mc.prune_to_tables(X, LABELS_U32, W, SEL)[1]
    wide = mc.prune_to_tables(X, LABELS_U32, W, SEL, se_rule=50.0)[1]
    costly = mc.prune_to_tables(X, LABELS_U32, W, SEL, lambda_boxes=1e9, n_folds=3)[1]
    assert json.loads(wide)["path"] == json.loads(base)["path"]
    assert len(json.loads(wide)["kept"]) <= len(json.loads(base)["kept"])
    assert costly != base


# ---- refusals -----------------------------------------------------------------------------------------------


def _labels_i64():
    return LABELS_U32.astype(np.int64)


@pytest.mark.parametrize(
    "call, exc, message, param",
    [
        # to_tables
        (lambda m: m.to_tables(X[FIT], W[FIT][:-1]), VVE, "^shape mismatch: full tables: w 999 != serve rows 1000$",
         None),
        (lambda m: m.to_tables(X[FIT], W[FIT][::2]), ValueError,
         "^weight must be contiguous: The given array is not contiguous or is misaligned.$", None),
        (lambda m: m.to_tables(X[FIT], W[FIT], ref_measure="bogus"), VVE,
         "^invalid config: unknown reference measure `bogus`$", None),
        (lambda m: m.to_tables(X[FIT], W[FIT].astype(np.float64)), TypeError, None, "weight"),
        (lambda m: m.to_tables(X[FIT].astype(np.float64), W[FIT]), TypeError, None, "x"),
        # mc_apply_keepset
        # The built-in ValueError, the value in its shortest form.
        (lambda m: m.mc_apply_keepset(X[FIT], np.full(1000, 2.5, np.float32), W[FIT], KEEP), ValueError,
         r"^label 2\.5 not in 0\.\.3$", None),
        (lambda m: m.mc_apply_keepset(X[FIT], np.full(1000, -1.0, np.float32), W[FIT], KEEP), ValueError,
         r"^label -1 not in 0\.\.3$", None),
        (lambda m: m.mc_apply_keepset(X[FIT], np.full(1000, 3.0, np.float32), W[FIT], KEEP), ValueError,
         r"^label 3 not in 0\.\.3$", None),
        (lambda m: m.mc_apply_keepset(X[FIT], np.full(1000, np.nan, np.float32), W[FIT], KEEP), ValueError,
         r"^label NaN not in 0\.\.3$", None),
        (lambda m: m.mc_apply_keepset(X[FIT], Y[FIT][::2], W[FIT][::2], KEEP), ValueError,
         "^y must be contiguous: ", None),
        (lambda m: m.mc_apply_keepset(X[FIT], Y[FIT], W[FIT], "01"), TypeError, None, "keep"),
        (lambda m: m.mc_apply_keepset(X[FIT], Y[FIT], W[FIT], ["01"]), TypeError, None, "keep"),
        (lambda m: m.mc_apply_keepset(X[FIT], Y[FIT][:-1], W[FIT], KEEP), VVE,
         "^shape mismatch: keepset reanchor: labels 999 / w 1000 != serve rows 1000$", None),
        # prune_to_tables
        (lambda m: m.prune_to_tables(X, _labels_i64(), W, SEL), TypeError, None, "labels"),
        (lambda m: m.prune_to_tables(X, Y, W, SEL), TypeError, None, "labels"),
        (lambda m: m.prune_to_tables(X, LABELS_U32, W, "12"), TypeError, None, "sel_rows"),
        (lambda m: m.prune_to_tables(X, LABELS_U32, W, []), VVE,
         "^invalid input: prune_multiclass_to_tables requires a non-empty held-out selection set$", None),
        (lambda m: m.prune_to_tables(X, np.repeat(LABELS_U32, 2)[::2], W, SEL), ValueError,
         "^labels must be contiguous: The given array is not contiguous or is misaligned.$", None),
        (lambda m: m.prune_to_tables(X, LABELS_U32, np.repeat(W, 2)[::2], SEL), ValueError,
         "^weight must be contiguous: The given array is not contiguous or is misaligned.$", None),
        (lambda m: m.prune_to_tables(X, LABELS_U32, W, SEL, n_jobs=0), VVE,
         "^invalid config: n_jobs must be >= 1 when set$", None),
        (lambda m: m.prune_to_tables(X, LABELS_U32, W, SEL, ref_measure="bogus"), VVE,
         "^invalid config: unknown reference measure `bogus`$", None),
        (lambda m: m.prune_to_tables(X, LABELS_U32[:-1], W, SEL), VVE,
         "^shape mismatch: prune_multiclass_to_tables: labels 1499 / w 1500 != serve rows 1500$", None),
    ],
)
def test_refusals(mc, call, exc, message, param):
    with pytest.raises(exc, match=message) as info:
        call(mc)
    assert type(info.value) is exc
    if param is not None:
        assert f"while processing '{param}'" in getattr(info.value, "__notes__", [])


def test_prune_sets_the_default_pool_before_checking_layouts(mc, fresh):
    # The model arrives as bytes: loading it runs no parallel loop, so no pool
    # exists before the call. The default pool's workers are the process's new
    # threads; a later call without n_jobs runs on it and adds none.
    out = fresh(f"""
        import os
        import numpy as np
        import vostrel._vostrel as native
        def threads():
            return len(os.listdir("/proc/self/task"))
        mc = native._MultiClassModel.from_bytes(bytes.fromhex("{mc.to_bytes().hex()}"))
        x = np.zeros((300, 4), np.float32)
        before = threads()
        try:
            mc.prune_to_tables(x, np.zeros(600, np.uint32)[::2], np.ones(300, np.float32), [1, 2], n_jobs=4)
        except ValueError as e:
            print(str(e).split(":")[0])
        after = threads()
        mc.predict_raw(x)
        print(after - before, threads() - after)
    """)
    assert out.splitlines() == ["labels must be contiguous", "4 0"]


FORK_SCRIPT = """
import warnings
warnings.filterwarnings("ignore", category=DeprecationWarning)
import numpy as np
import vostrel._vostrel as native
from forked import report_from_child
rng = np.random.default_rng(0)
x = rng.normal(size=(400, 3)).astype(np.float32)
y = (np.arange(400) % 3).astype(np.float32)
w = np.ones(400, np.float32)
mc = native._Booster(n_trees=3, seed=1).fit_multiclass(x, y, 3, ["a", "b", "c"])
mc.predict_raw(x)
full = mc.to_tables(x, w)
kept = mc.mc_apply_keepset(x, y, w, [[0], [1]]).to_bytes()
labels = y.astype(np.uint32)

def body():
    lines = ["to_tables " + str(mc.to_tables(x, w).to_bytes() == full.to_bytes()),
             "keepset " + str(mc.mc_apply_keepset(x, y, w, [[0], [1]]).to_bytes() == kept)]
    for name, call in [("prune", lambda: mc.prune_to_tables(x, labels, w, [0, 1, 2])),
                       ("graduation", lambda: full.apply_graduation(x, y, w, []))]:
        try:
            call()
            lines.append(name + " ran")
        except native.VostrelValueError as e:
            lines.append(name + " " + str(e))
    return lines, 0

report_from_child(body)
"""


def test_fork_child_converts_on_the_rebuilt_default_pool_and_refuses_the_serving_shapes(fresh):
    out = fresh(FORK_SCRIPT).splitlines()
    assert out[:2] == ["to_tables True", "keepset True"]
    assert out[2:4] == ["prune " + FORK_TEXT, "graduation " + FORK_TEXT]
    assert out[4] == "status 0"
