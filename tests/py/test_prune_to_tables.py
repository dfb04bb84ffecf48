"""`_Model.prune_to_tables` and `_Model.apply_keepset_budgeted`: the held-out
pruning into a tables model with its report, and the budgeted keep-set
application with its three reports."""
import inspect
import json
import re

import numpy as np
import pytest

from conftest import POISSON_CHILD_FIT, poisson_counts, run_script, softmax_model

import vostrel._vostrel as native

B = native._Booster
M = native._Model
TM = native._TableModel
VVE = native.VostrelValueError

rng = np.random.default_rng(36)
N = 2500
X, W, Y = poisson_counts(rng, N)
SEL = list(range(0, N, 5))


@pytest.fixture(scope="module")
def m():
    return B(objective="poisson", n_trees=40, max_depth=3, max_interaction_order=3, seed=1).fit(X, Y, weight=W)


@pytest.fixture(scope="module")
def pruned(m):
    return m.prune_to_tables(X, Y, W, SEL)


@pytest.fixture(scope="module")
def keep(m):
    return m.table_supports(X)


def test_surface():
    assert str(inspect.signature(M.prune_to_tables)) == (
        "(self, /, x, y, weight, sel_rows, ref_measure=None, laplace=1.0, measure_floor=0.001, se_rule=1.0, "
        "lambda_boxes=0.0, n_folds=5, reanchor=True, exposure=None, cat_x=None)"
    )
    assert M.prune_to_tables.__doc__ == (
        "Prune this model into a tables-only [`PyTableModel`] by dropping fANOVA tables that don't\n"
        "improve held-out deviance. `sel_rows` index the rows this model did NOT train on (the caller\n"
        "carves the train/select split). Returns `(model, prune_report_json)`."
    )
    assert str(inspect.signature(M.apply_keepset_budgeted)) == (
        "(self, /, x, y, weight, keep, box_budget, box_rank=None, ref_measure=None, laplace=1.0, "
        "measure_floor=0.001, reanchor=True, rebalance=False, n_jobs=None, exposure=None, cat_x=None, "
        "table_budget=0, table_min_arity=3)"
    )
    doc = M.apply_keepset_budgeted.__doc__
    assert doc.startswith("[`apply_keepset`](Self::apply_keepset) with a DEPLOYED-BOX BUDGET, returning\n")
    assert doc.count("\n\n") == 2 and doc.endswith("signature and return type.")


def test_report_describes_the_walk(m, pruned):
    tm, rep = pruned
    assert isinstance(tm, TM) and isinstance(rep, str)
    assert " " not in rep and "\n" not in rep
    r = json.loads(rep)
    assert list(r) == ["kept", "dropped", "effective_order", "path", "table_scores", "delta_vs_full"]
    path = r["path"]
    assert path[0]["dropped"] is None
    assert list(path[0]) == ["n_tables", "n_boxes", "n_tables_by_arity", "dropped", "mean_deviance", "se"]
    assert all(len(s["n_tables_by_arity"]) == 8 for s in path)
    assert not any(len(u) == 1 for u in r["dropped"])
    c = len(r["dropped"])
    assert r["dropped"] == [s["dropped"] for s in path[1:c + 1]]
    assert r["delta_vs_full"] == path[0]["mean_deviance"] - path[c]["mean_deviance"]
    order = [s["dropped"] for s in path[1:]]
    for i, u in enumerate(order):
        for later in order[i + 1:]:
            assert not (len(later) > len(u) and set(u) <= set(later)), "a superset dropped after its subset"
    scores = r["table_scores"]
    assert [s["selected"] for s in scores] == [s["u"] in r["kept"] for s in scores]
    assert all(s["sticky"] == (len(s["u"]) == 1) for s in scores)
    assert r["effective_order"] == max((len(u) for u in r["kept"]), default=0)
    # The kept tables, re-anchored: exactly the keep-set application of them.
    assert tm.to_bytes() == m.apply_keepset(X, Y, W, r["kept"]).to_bytes()


def test_reanchor(m, pruned):
    tm, rep = pruned
    total = float(np.sum(tm.predict(X).astype(np.float64) * W))
    assert total == pytest.approx(float(np.sum(Y.astype(np.float64) * W)), rel=1e-5)
    plain, plain_rep = m.prune_to_tables(X, Y, W, SEL, reanchor=False)
    assert plain_rep == rep
    kept = json.loads(rep)["kept"]
    assert plain.to_bytes() == m.apply_keepset(X, Y, W, kept, reanchor=False).to_bytes()
    assert plain.to_bytes() != tm.to_bytes()


def test_selection_settings_reach_the_walk(m, pruned):
    base = json.loads(pruned[1])
    # One fold: no standard errors anywhere.
    one = json.loads(m.prune_to_tables(X, Y, W, SEL, n_folds=0)[1])
    assert all(s["se"] == 0.0 for s in one["path"]) and all(s["se_gain"] == 0.0 for s in one["table_scores"])
    # Negative se_rule: the threshold below every cost, the full bank kept.
    full = json.loads(m.prune_to_tables(X, Y, W, SEL, se_rule=-100.0)[1])
    assert full["dropped"] == [] and full["delta_vs_full"] == 0.0
    assert len(full["kept"]) == base["path"][0]["n_tables"]
    # Repeats and NaN settings are passed through, not refused.
    assert isinstance(m.prune_to_tables(X, Y, W, SEL + SEL[:3], se_rule=float("nan"), lambda_boxes=-1.0)[0], TM)
    assert json.loads(m.prune_to_tables(X, Y, W, np.array(SEL, dtype=np.int64))[1]) == base


def test_prune_errors_in_order(m):
    with pytest.raises(VVE, match=r"^invalid config: pruning is not supported for multiclass \(softmax\) models$"):
        softmax_model(m).prune_to_tables(X, Y, W, [])
    with pytest.raises(VVE, match=r"^invalid input: prune_model_to_tables requires a non-empty held-out selection set$"):
        m.prune_to_tables(X, Y, W, [])
    with pytest.raises(VVE, match=rf"^invalid input: prune selection row {N} out of column range$"):
        m.prune_to_tables(X, Y, W, [0, N])
    for bad in ("ab", [-1], [2**64], [1.5], None):
        with pytest.raises((TypeError, OverflowError)) as e:
            m.prune_to_tables(X, Y, W, bad)
        assert "while processing 'sel_rows'" in getattr(e.value, "__notes__", [])
    for e in (0.0, -1.0, np.nan):
        exposure = np.ones(N, np.float32)
        exposure[11] = e
        with pytest.raises(VVE, match=r"^invalid input: exposure entries must be finite and > 0$"):
            m.prune_to_tables(X, Y, W, SEL, exposure=exposure)
    with pytest.raises(VVE, match=rf"^shape mismatch: prune y len {N - 1} != n_rows {N}$"):
        m.prune_to_tables(X, Y[:-1].copy(), W, SEL)
    with pytest.raises(VVE, match=rf"^shape mismatch: prune weight len {N + 1} != n_rows {N}$"):
        m.prune_to_tables(X, Y, np.append(W, np.float32(1)), SEL)
    with pytest.raises(ValueError, match=r"^weight must be contiguous: "):
        m.prune_to_tables(X, Y, np.repeat(W, 2)[::2], SEL)


def test_exposure_is_an_offset(m):
    e = rng.uniform(0.5, 2.0, N).astype(np.float32)
    tm, rep = m.prune_to_tables(X, Y, W, SEL, exposure=e)
    mu = np.exp(tm.predict_raw(X).astype(np.float64) + np.log(e).astype(np.float64))
    assert float(np.sum(mu * W)) == pytest.approx(float(np.sum(Y.astype(np.float64) * W)), rel=1e-4)
    assert rep != m.prune_to_tables(X, Y, W, SEL)[1]


BOX_REPORT = re.compile(r'^\{"max_boxes":0,"boxes_before":(\d+),"boxes_after":\1,"effects_before":(\d+),'
                        r'"effects_after":\2,"engaged":false,"dropped":\[\],"cascade_dropped":\[\]\}$')


def test_budgets_off_is_apply_keepset(m, keep):
    out = m.apply_keepset_budgeted(X, Y, W, keep, 0)
    assert isinstance(out, tuple) and len(out) == 4
    tm, boxes, tables, rebalance = out
    assert BOX_REPORT.match(boxes), boxes
    t = json.loads(tables)
    assert list(t)[0] == "max_tables" and t["engaged"] is False and t["arity_before"] == t["arity_after"]
    assert rebalance is None
    assert tm.to_bytes() == m.apply_keepset(X, Y, W, keep).to_bytes()
    out = m.apply_keepset_budgeted(X, Y, W, keep, 0, rebalance=True)
    assert json.loads(out[3])["holdout_rows"] > 0
    assert out[0].to_bytes() == m.apply_keepset(X, Y, W, keep, rebalance=True).to_bytes()


def test_budgets_engage(m, keep):
    tm, boxes, tables, _ = m.apply_keepset_budgeted(X, Y, W, keep, 1, table_budget=1, table_min_arity=2)
    b, t = json.loads(boxes), json.loads(tables)
    assert b["max_boxes"] == 1 and b["engaged"] == (b["boxes_before"] > 1)
    assert t["engaged"] and t["tables_after"] == 1 and t["min_arity"] == 2
    assert len(tm.to_bytes()) < len(m.apply_keepset(X, Y, W, keep).to_bytes())


def test_box_rank_pairs(m, keep):
    def run(rank):
        out = m.apply_keepset_budgeted(X, Y, W, keep, 0, box_rank=rank, table_budget=1, table_min_arity=2)
        return out[0].to_bytes(), out[2]
    # (2, 1) names the support (1, 2); equal supports keep the last gain.
    assert run([((1, 2), 0.5), ((2, 1), 0.9)]) == run([((1, 2), 0.9)])
    assert json.loads(run([((1, 2), 0.9)])[1])["dropped"] != json.loads(run([((1, 2), 0.9), ((2, 1), -5.0)])[1])["dropped"]
    cases = [("box_rank", {"box_rank": [[[1, 2], 0.5]]}), ("box_rank", {"box_rank": [((1, 2),)]}),
             ("box_rank", {"box_rank": "ab"}), ("box_rank", {"box_rank": [((1, 2), "x")]}),
             ("table_min_arity", {"table_min_arity": 256}), ("table_min_arity", {"table_min_arity": -1}),
             ("table_budget", {"table_budget": -1})]
    for name, kw in cases:
        with pytest.raises((TypeError, OverflowError)) as e:
            m.apply_keepset_budgeted(X, Y, W, keep, 0, **kw)
        assert f"while processing '{name}'" in getattr(e.value, "__notes__", []), kw
    with pytest.raises(TypeError):
        m.apply_keepset_budgeted(X, Y, W, keep)
    for e in (0.0, -1.0, np.nan):
        exposure = np.ones(N, np.float32)
        exposure[3] = e
        with pytest.raises(VVE, match=r"^invalid input: exposure entries must be finite and > 0$"):
            m.apply_keepset_budgeted(X, Y, W, keep, 0, exposure=exposure)
    with pytest.raises(VVE, match=r"^invalid config: pruning is not supported for multiclass \(softmax\) models$"):
        softmax_model(m).apply_keepset_budgeted(X, Y, W, keep, 5)


def test_budgeted_same_at_every_width(m, keep):
    outs = {tuple(o if isinstance(o, (str, type(None))) else o.to_bytes()
                  for o in m.apply_keepset_budgeted(X, Y, W, keep, 1, rebalance=True, table_budget=2, n_jobs=n))
            for n in (None, 1, 4)}
    assert len(outs) == 1


FIT = POISSON_CHILD_FIT + """
    sel = list(range(0, 2000, 5))
"""


def run(code, env=None):
    return run_script(FIT, code, env, unset=("VOSTREL_PROFILE", "VOSTREL_NUM_THREADS"))


def test_same_result_at_every_default_pool_width():
    code = """
        tm, rep = m.prune_to_tables(x, y, w, sel)
        print(rep)
        print(tm.to_bytes().hex())
    """
    outs = {run(code, {"VOSTREL_NUM_THREADS": t}).stdout for t in ("1", "8")}
    assert len(outs) == 1


def test_profile_lines():
    stages = ["explain (bank build, ungated)", "  contributions (fold scoring)", "  greedy walk (deviance path)",
              "prune_bank (select)", "reanchor"]
    err = run("m.prune_to_tables(x, y, w, sel)", {"VOSTREL_PROFILE": "1"}).stderr.splitlines()
    lines = [line for line in err if line.startswith("[prune]")]
    assert len(lines) == 5
    for stage, line in zip(stages, lines):
        assert re.fullmatch(re.escape(f"[prune] {stage}: ") + r"\d+\.\d\d ms", line), line
    assert not any(line.startswith("[fold-fidelity]") for line in err)
    assert "[prune]" not in run("m.prune_to_tables(x, y, w, sel)").stderr


def test_forked_child_prunes():
    proc = run("""
        import warnings
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        m.predict(x)
        want = m.prune_to_tables(x, y, w, sel)[1]
        keep = m.table_supports(x)
        boxes = m.apply_keepset_budgeted(x, y, w, keep, 1)[1]
        from forked import report_from_child

        def child():
            return ["same " + str(m.prune_to_tables(x, y, w, sel)[1] == want),
                    "same " + str(m.apply_keepset_budgeted(x, y, w, keep, 1)[1] == boxes)], 0

        report_from_child(child)
    """)
    assert proc.stdout.splitlines() == ["same True", "same True", "status 0"]
