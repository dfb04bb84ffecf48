import inspect
import itertools
import json
import math
import re

import numpy as np
import pytest

import vostrel._vostrel as native
from conftest import in_fork_child

B = native._Booster
TB = native._TableBank
VVE = native.VostrelValueError

rng = np.random.default_rng(11)
X = rng.normal(size=(2000, 5)).astype(np.float32)
X[rng.choice(2000, 25, replace=False), 0] = np.nan
Y = (X[:, 1] * X[:, 2] * X[:, 3] + 0.5 * np.nan_to_num(X[:, 0]) + 0.1 * rng.normal(size=2000)).astype(np.float32)

JOINT = "invalid config: Joint reference measure is a v1.5 fork; v1 supports ProductMarginals/ExposureMarginals/Uniform"


@pytest.fixture(scope="module")
def f1():
    return B(n_trees=60, max_depth=4, max_interaction_order=4, max_bin=8, seed=1).fit(X, Y)


@pytest.fixture(scope="module")
def f2():
    return B(n_trees=60, max_depth=4, max_interaction_order=2, max_bin=8, seed=1).fit(X, Y)


@pytest.fixture(scope="module")
def bank(f1):
    return f1.explain(X)


def test_surface():
    assert TB.__doc__ == "Low-level Python table-bank wrapper."
    with pytest.raises(TypeError):
        TB()
    with pytest.raises(TypeError):
        type("Sub", (TB,), {})
    m = native._Model
    assert str(inspect.signature(m.explain)) == (
        "(self, /, x, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, overflow=None, "
        "weight=None, exposure=None)"
    )
    assert str(inspect.signature(m.table_supports)) == (
        "(self, /, x, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, overflow=None)"
    )
    assert str(inspect.signature(TB.score_cells)) == "(self, /, cells)"
    assert str(inspect.signature(TB.sobol)) == "(self, /)"
    i = native.__all__.index("_MultiClassModel")
    assert native.__all__[i + 1] == "_TableBank"


def test_bank_of_a_fitted_model(f1, bank):
    assert isinstance(bank, TB)
    supports = f1.table_supports(X)
    assert bank.n_tables == len(supports)
    assert isinstance(bank.f0, float) and math.isfinite(bank.f0)
    # Sorted, without repeats, closed downwards below every order-3+ support.
    assert supports == sorted(supports) and len({tuple(s) for s in supports}) == len(supports)
    have = {tuple(s) for s in supports}
    assert any(len(s) >= 3 for s in supports)
    for s in supports:
        assert s == sorted(s)
        if len(s) >= 3:
            for k in range(1, len(s)):
                for sub in itertools.combinations(s, k):
                    assert sub in have
    shares = bank.sobol()
    assert abs(sum(v for _, v in shares) - 1.0) <= 1e-9
    assert all(isinstance(u, list) and isinstance(v, float) for u, v in shares)
    keys = [(-v, u) for u, v in shares]
    assert keys == sorted(keys)
    assert sorted(u for u, _ in shares) == supports


def test_low_order_model_has_pairs_at_most(f2):
    supports = f2.table_supports(X)
    assert supports and all(len(s) <= 2 for s in supports)
    assert f2.explain(X).n_tables == len(supports)


def test_same_bank_every_call(f1, bank):
    again = f1.explain(X)
    assert again.f0 == bank.f0 and again.sobol() == bank.sobol()


@pytest.mark.parametrize("method", ["explain", "table_supports"])
def test_measure_and_overflow_texts(f1, method):
    call = getattr(f1, method)
    with pytest.raises(VVE, match="^" + JOINT.replace(".", r"\.").replace("/", "/") + "$"):
        call(X, ref_measure="joint")
    with pytest.raises(VVE) as e:
        call(X, laplace=0.0)
    assert str(e.value) == "invalid config: ProductMarginals laplace must be finite and > 0"
    with pytest.raises(VVE) as e:
        call(X, laplace=1e39)  # infinite once rounded to float32
    assert str(e.value) == "invalid config: ProductMarginals laplace must be finite and > 0"
    call(X, ref_measure="uniform", laplace=0.0)
    call(X, ref_measure="Product-Marginals")
    call(X, ref_measure="EXPOSURE")
    with pytest.raises(VVE) as e:
        call(X, ref_measure=" product")
    assert str(e.value) == "invalid config: unknown reference measure ` product`"
    with pytest.raises(VVE) as e:
        call(X, ref_measure="exposure", measure_floor=0.0)
    assert str(e.value) == "invalid config: ExposureMarginals floor must be finite and > 0"
    with pytest.raises(VVE) as e:
        call(X, overflow="bogus")
    assert str(e.value) == "invalid config: overflow must be 'factored', 'error', or 'sparse', got `bogus`"
    call(X, overflow="SPARSE")
    with pytest.raises(VVE) as e:
        call(X, overflow="sparse-fallback")
    assert "`sparse-fallback`" in str(e.value)


def test_argument_types(f1):
    with pytest.raises(TypeError, match="while processing 'x'|x"):
        f1.explain(X.astype(np.float64))
    with pytest.raises(TypeError):
        f1.explain(X, ref_measure=3)
    with pytest.raises(TypeError):
        f1.explain(X, laplace="big")
    # Label columns are read by a model with categorical features only.
    with_labels = B(n_trees=5, max_depth=3, seed=1).fit(X, Y, cat_x=[["a", "b"] * 1000])
    with pytest.raises(TypeError):
        with_labels.explain(X, cat_x="abc")
    with pytest.raises(TypeError):
        f1.explain(X, weight=np.ones(2000))
    with pytest.raises(TypeError):
        f1.table_supports(X, weight=np.ones(2000, np.float32))
    with pytest.raises(TypeError, match="x must be a C- or F-contiguous numpy.ndarray with dtype float32"):
        f1.explain(X[::2])


def test_row_mass(f1):
    ones = np.ones(2000, np.float32)
    with pytest.raises(VVE) as e:
        f1.explain(X, weight=np.ones(1999, np.float32))
    assert str(e.value) == "shape mismatch: explain mass len 1999 != n_rows 2000"
    w = ones.copy()
    w[3] = np.nan
    with pytest.raises(VVE) as e:
        f1.explain(X, weight=w)
    assert str(e.value) == "invalid input: explain mass row 3 must be finite and >= 0, got NaN"
    w[3] = -0.0
    f1.explain(X, weight=w, ref_measure="uniform")
    with pytest.raises(VVE) as e:
        f1.explain(X, weight=np.ones(3, np.float32), exposure=np.ones(4, np.float32))
    assert str(e.value) == "shape mismatch: weight len 3 != exposure len 4"
    ex = ones.copy()
    ex[7] = 0.0
    f1.explain(X, exposure=ex)
    ex[7] = -1.0
    with pytest.raises(VVE) as e:
        f1.explain(X, weight=ones, exposure=ex)
    assert str(e.value) == "invalid input: explain mass row 7 must be finite and >= 0, got -1"
    # An empty weight passes the binding and fails the bank build's length check.
    with pytest.raises(VVE, match="explain mass len 0 != n_rows 2000"):
        f1.explain(X, weight=np.ones(0, np.float32), ref_measure="uniform")
    # The weighted bank differs from the unweighted one under the exposure measure.
    wt = np.linspace(0.5, 2.0, 2000).astype(np.float32)
    assert f1.explain(X, ref_measure="exposure", weight=wt).f0 != f1.explain(X, ref_measure="exposure").f0


def test_score_cells(bank):
    with pytest.raises(VVE) as e:
        bank.score_cells([])
    assert str(e.value) == "shape mismatch: x_cells missing raw feature 0 for table eval"
    with pytest.raises(TypeError, match="cells"):
        bank.score_cells("01")
    with pytest.raises(OverflowError, match="cells"):
        bank.score_cells([0, -1, 0, 0, 0])
    assert isinstance(bank.score_cells(cells=[0, 0, 0, 0, 0]), float)


OUT_OF_RANGE = re.compile(r"invalid input: score_cells: cell (\d+) on raw feature (\d) is outside its (\d+) merged cells")


# A coordinate beyond its axis is the caller's mistake (bytes read as a list of
# small ints), reported with the raw feature and the axis's cell count.
@pytest.mark.parametrize("cells,cell,raw", [
    ([10_000, 0, 0, 0, 0], 10_000, 0),
    (b"abc", 97, 0),
    ([0, 0, 0, 2**32 - 1, 0], 2**32 - 1, 3),
    ([0, 0, 0, 0, 300], 300, 4),
])
def test_score_cells_out_of_range(bank, cells, cell, raw):
    with pytest.raises(VVE) as e:
        bank.score_cells(cells)
    m = OUT_OF_RANGE.fullmatch(str(e.value))
    assert m and (int(m[1]), int(m[2])) == (cell, raw), str(e.value)
    # The count named is the axis's own: its last cell scores, the next is refused.
    n = int(m[3])
    ok = [0] * 5
    ok[raw] = n - 1
    assert isinstance(bank.score_cells(ok), float)
    ok[raw] = n
    with pytest.raises(VVE, match=f"cell {n} on raw feature {raw} is outside its {n} merged cells"):
        bank.score_cells(ok)


# A coordinate on a raw feature that no effect reads is bounded by that
# feature's merged grid like every other: a feature no tree splits has two
# cells, missing and the rest. A read feature's coordinate is checked first.
@pytest.fixture(scope="module")
def unread_bank():
    x = X.copy()
    x[:, 4] = 1.0  # constant: no tree can split it
    bank = B(n_trees=20, max_depth=3, max_bin=8, seed=1).fit(x, Y).explain(x)
    assert all(4 not in ids for ids, _ in bank.sobol())
    return bank


@pytest.mark.parametrize("cells,refused", [
    ([1, 1, 1, 1, 0], None),
    ([1, 1, 1, 1, 1], None),
    ([1, 1, 1, 1, 2], (2, 4, 2)),
    ([1, 1, 1, 1, 99], (99, 4, 2)),
    ([0, 0, 0, 0, 2**32 - 1], (2**32 - 1, 4, 2)),
    ([10_000, 1, 1, 1, 99], (10_000, 0, None)),
    ([1, 1, 1, 1], None),
])
def test_score_cells_bounds_a_feature_no_effect_reads(unread_bank, cells, refused):
    if refused is None:
        # The unread feature's cell leaves the score as it is.
        assert unread_bank.score_cells(cells) == unread_bank.score_cells([1, 1, 1, 1, 1])
        return
    with pytest.raises(VVE) as e:
        unread_bank.score_cells(cells)
    m = OUT_OF_RANGE.fullmatch(str(e.value))
    assert m and (int(m[1]), int(m[2])) == refused[:2], str(e.value)
    if refused[2] is not None:
        assert int(m[3]) == refused[2]


def test_one_border_model_scores_its_three_cells():
    # One feature of two values and NaN: the merged grid keeps one border (cells 0, 1, 2).
    x = np.array([[np.nan], [-1.0], [1.0], [-1.0], [1.0], [np.nan]] * 50, np.float32)
    y = np.where(np.isnan(x[:, 0]), 3.0, np.where(x[:, 0] > 0, 1.0, -1.0)).astype(np.float32)
    m = B(n_trees=1, max_depth=3, max_interaction_order=1).fit(x, y)
    b = m.explain(x)
    raw = m.predict_raw(np.array([[np.nan], [-1.0], [1.0]], np.float32)).astype(np.float64)
    tol = 4 * 2**-23 + 1e-6
    for cell, want in enumerate(raw):
        got = b.score_cells([cell])
        assert abs(got - want) <= abs(want) * 2**-23 + tol, (cell, got, want)
    assert len({b.score_cells([c]) for c in range(3)}) == 3
    with pytest.raises(VVE) as e:
        b.score_cells([3])
    assert str(e.value) == "invalid input: score_cells: cell 3 on raw feature 0 is outside its 3 merged cells"


def test_profile_lines(fresh):
    code = """
        import os, sys
        import numpy as np
        import vostrel._vostrel as v
        rng = np.random.default_rng(2)
        x = rng.normal(size=(800, 4)).astype(np.float32)
        y = (x[:, 0] * x[:, 1] * x[:, 2] + x[:, 3]).astype(np.float32)
        m = v._Booster(n_trees=20, max_depth=4, max_interaction_order=4, max_bin=8, seed=1).fit(x, y)
        os.environ["VOSTREL_PROFILE"] = ""
        sys.stderr.flush()
        r, w = os.pipe()
        saved = os.dup(2)
        os.dup2(w, 2)
        m.explain(x)
        print("=====", file=sys.stderr, flush=True)
        m.table_supports(x)
        os.dup2(saved, 2)
        os.close(w)
        out = b""
        while True:
            chunk = os.read(r, 65536)
            if not chunk:
                break
            out += chunk
        print(out.decode())
    """
    out = fresh(code)
    gated, ungated = out.split("=====")
    phases = [
        "accumulate", "build_weights", "factored_shed", "factored_variance", "verify_raw", "purify",
        "fill_support", "check_purity", "check_mass_conservation", "check_reconstruction",
        "check_variance_sum", "check_three_way_equal",
    ]
    lines = [ln for ln in gated.splitlines() if ln.startswith("[explain] ")]
    assert [ln.split(":")[0][len("[explain] "):] for ln in lines] == phases
    for ln in lines:
        ms = ln.split(": ", 1)[1]
        assert ms.endswith(" ms") and len(ms[:-3].split(".")[1]) == 1
    assert any(ln.startswith("[shed] u=[FeatureId(") for ln in gated.splitlines())
    ungated_phases = [ln.split(":")[0][len("[explain] "):] for ln in ungated.splitlines() if ln.startswith("[explain] ")]
    assert ungated_phases == [p for p in phases if p in ("accumulate", "build_weights", "factored_shed",
                                                          "factored_variance", "purify", "fill_support",
                                                          "check_purity")]


def test_explain_in_a_forked_child(f1, bank):
    want_f0, want_sobol = bank.f0, bank.sobol()

    def body():
        b = f1.explain(X)
        return 7 if b.f0 == want_f0 and b.sobol() == want_sobol else 1

    assert in_fork_child(body) == 7


def test_other_threads_run_while_explaining(f1):
    import threading

    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(1)

    t = threading.Thread(target=spin)
    t.start()
    try:
        for _ in range(3):
            f1.explain(X)
    finally:
        stop.set()
        t.join()
    assert ticks


def test_approximate_model_is_refused_with_its_reason(f1):
    doc = f1.to_json()
    assert '"mode": "Exact"' in doc
    approx = native._Model.from_json(
        doc.replace('"mode": "Exact"', '"mode": {"Approximate": {"reason": "sketched histograms"}}')
    )
    for call in (approx.explain, approx.table_supports):
        with pytest.raises(native.ExactnessError) as e:
            call(X)
        assert str(e.value) == "sketched histograms"


def scaled_fit(s, **kw):
    """30 squared-error trees on y = s exp(0.3 x0 + 0.2 x1) + noise: raw scores of size s."""
    g = np.random.default_rng(61)
    x = g.normal(size=(5000, 4)).astype(np.float32)
    y = (s * np.exp(0.3 * x[:, 0] + 0.2 * x[:, 1]) + 0.1 * s * g.normal(size=5000)).astype(np.float32)
    return B(n_trees=30, seed=1, **kw).fit(x, y), x, y


# The self-checks allow rounding relative to the size of the scores: amounts in
# the billions decompose as the unit scale does.
@pytest.mark.parametrize("s, kw", [(1.0, {}), (1e6, {}), (2e6, {"max_bin": 32}), (1e7, {}), (1e10, {}), (1e12, {})])
def test_every_target_scale_decomposes(s, kw):
    m, x, y = scaled_fit(s, **kw)
    w = np.ones(len(y), np.float32)
    bank = m.explain(x)
    assert math.isfinite(bank.f0)
    assert isinstance(m.tables(x), str)
    keep = m.table_supports(x)
    tm = m.apply_keepset(x, y, w, keep, reanchor=False)
    # The full keep set reproduces the trees up to float32 rounding of scores of size s.
    np.testing.assert_allclose(tm.predict(x), m.predict(x), rtol=1e-5, atol=1e-5 * s)
    m.prune_to_tables(x, y, w, list(range(0, len(y), 5)))


# A loaded document with one leaf far beyond the others still explains.
@pytest.mark.parametrize("objective", ["squared_error", "logistic"])
@pytest.mark.parametrize("leaf", [1e7, 1e15])
def test_one_huge_leaf_explains(objective, leaf):
    y = (Y > 0).astype(np.float32) if objective == "logistic" else Y
    m = B(objective=objective, n_trees=20, max_depth=3, seed=1).fit(X, y)
    doc = json.loads(m.to_json())
    leaves = doc["model"]["trees"][3][1]["leaves"]
    leaves[int(np.argmax(np.abs(leaves)))] = leaf
    edited = native._Model.from_json(json.dumps(doc))
    bank = edited.explain(X)
    assert math.isfinite(bank.f0)
    assert isinstance(edited.tables(X), str)
