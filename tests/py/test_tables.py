import inspect
import json
import os
import re
import signal

import numpy as np
import pytest

import vostrel._vostrel as native
from conftest import in_fork_child, run_fresh

B = native._Booster
M = native._Model
VVE = native.VostrelValueError
SE = native.SerializationError

rng = np.random.default_rng(11)
N = 600
X = rng.normal(size=(N, 3)).astype(np.float32)
E = rng.uniform(0.5, 1.5, N).astype(np.float32)
W = rng.uniform(0.5, 2.0, N).astype(np.float32)
Y_COUNT = rng.poisson(E * np.exp(0.5 * X[:, 0] + 0.3 * X[:, 0] * X[:, 1])).astype(np.float32)
Y_REAL = (X[:, 0] * 2 + X[:, 1] * X[:, 2]).astype(np.float32)

TOP_KEYS = ["format_version", "schema_version", "mode", "link", "objective", "f0", "reference_measure", "tables",
            "factored"]
BASIS_OBJECT = '{"reference":[{"coord":[0,0],"feature_set":[0,1]}],"note":1}'


@pytest.fixture(scope="module")
def poisson():
    return B(objective="poisson", n_trees=30, seed=1).fit(X, Y_COUNT, exposure=E)


@pytest.fixture(scope="module")
def identity():
    return B(n_trees=20, seed=1).fit(X, Y_REAL)


def pairs(text):
    return json.loads(text, object_pairs_hook=list)


def by_key(text):
    return json.loads(text)


def table_of(export, feature_set):
    (t,) = [t for t in export["tables"] if t["feature_set"] == feature_set]
    return t


def test_signature():
    assert str(inspect.signature(M.tables)) == (
        "(self, /, x, ref_measure=None, laplace=1.0, measure_floor=0.001, basis_json=None, cat_x=None, "
        "overflow=None, weight=None, exposure=None)")
    assert not M.tables.__doc__


def test_layout_in_record_order(poisson, identity):
    text = poisson.tables(X)
    e = pairs(text)
    assert [k for k, _ in e] == TOP_KEYS
    d = by_key(text)
    assert d["format_version"] == 1 and d["mode"] == "Exact"
    assert d["link"] == "Log" and d["objective"] == {"link": "Log", "loss": "Poisson", "tweedie_rho": None}
    assert d["reference_measure"] == {"ProductMarginals": {"laplace": 1.0}}
    assert text.startswith('{\n  "format_version": 1,\n') and not text.endswith("\n")
    assert d["tables"] and all(t["relativities"] is not None for t in d["tables"])
    for t in d["tables"]:
        assert list(t) == ["feature_set", "feature_names", "axes", "shape", "values", "relativities", "support",
                           "se_band", "variance", "sobol"]
        assert t["feature_names"] == [f"f{i}" for i in t["feature_set"]]
        assert len(t["values"]) == len(t["support"]) == int(np.prod(t["shape"]))
        assert np.allclose(t["relativities"], np.exp(t["values"]), rtol=1e-15, atol=0)
        assert t["se_band"] is None
    if not d["factored"]:
        assert '"factored": []' in text
    ident = by_key(identity.tables(X))
    assert ident["link"] == "Identity" and all(t["relativities"] is None for t in ident["tables"])


def test_float_forms(poisson):
    assert '"floor": 0.001\n' in poisson.tables(X, ref_measure="exposure", measure_floor=0.001, exposure=E)
    assert '"laplace": 1.0\n' in poisson.tables(X, ref_measure="product")
    assert '"Uniform"' in poisson.tables(X, ref_measure="uniform")
    for text in (poisson.tables(X), poisson.tables(X, ref_measure="joint", exposure=E)):
        numbers = re.findall(r"-?\d[\d.]*[eE][+-]?\d+", text)
        assert all(re.search(r"[eE][+-]", n) for n in numbers)


def test_joint_measure(poisson):
    with pytest.raises(VVE, match="Joint reference measure"):
        poisson.explain(X, ref_measure="joint")
    # The model was fitted with exposure: the joint build (under exposure marginals) needs it.
    d = by_key(poisson.tables(X, ref_measure="joint", exposure=E))
    assert d["reference_measure"] == "Joint"
    # joint shares are each effect's variance over the rows against their total
    assert all(t["sobol"] >= 0 and t["variance"] >= 0 for t in d["tables"])
    assert d["tables"] != by_key(poisson.tables(X, ref_measure="exposure", exposure=E))["tables"]
    with pytest.raises(VVE) as err:
        poisson.tables(X, ref_measure="joint", measure_floor=0, exposure=E)
    assert str(err.value) == "invalid config: ExposureMarginals floor must be finite and > 0"
    with pytest.raises(VVE) as err:
        poisson.tables(X, ref_measure="joint", weight=np.zeros(N, np.float32), exposure=E)
    assert str(err.value) == "invalid input: joint variance needs positive finite row mass"
    # measure_floor floors the build only: the projection's options are fixed
    assert (poisson.tables(X, ref_measure="joint", measure_floor=0.5, exposure=E)
            != poisson.tables(X, ref_measure="joint", exposure=E))


def test_basis_rebases_and_keeps_predictions(poisson):
    plain = by_key(poisson.tables(X))
    forms = [BASIS_OBJECT, '{"note":{"x":[1,[2]]},"reference":[{"feature_set":[0,1],"coord":[0,0]}]}',
             "[[[[0,1],[0,0]]]]", ' [ [ { "coord" : [0,0] , "feature_set" : [0,1] } ] ] \n']
    texts = [poisson.tables(X, basis_json=b) for b in forms]
    assert all(t == texts[0] for t in texts)
    rebased = by_key(texts[0])
    old = table_of(plain, [0, 1])
    new = table_of(rebased, [0, 1])
    assert new["values"][0] == 0.0
    assert rebased["f0"] == plain["f0"] + old["values"][0]
    assert np.allclose(np.array(new["values"]), np.array(old["values"]) - old["values"][0], rtol=0, atol=1e-12)
    assert poisson.tables(X, basis_json='{"reference":[]}') == poisson.tables(X)


@pytest.mark.parametrize("basis, kind, message", [
    ("", SE, "could not parse RatingBasis JSON: EOF while parsing a value at line 1 column 0"),
    ("{}", SE, "could not parse RatingBasis JSON: missing field `reference` at line 1 column 2"),
    ('{"reference":[{"feature_set":[0,1],"coord":[-1,0]}]}', SE,
     "could not parse RatingBasis JSON: invalid value: integer `-1`, expected u32 at line 1 column 45"),
    ('{"reference":[]} {}', SE, "could not parse RatingBasis JSON: trailing characters at line 1 column 18"),
    ('{"note":' + "[" * 127 + "]" * 127 + ',"reference":[]}', SE,
     "could not parse RatingBasis JSON: recursion limit exceeded at line 1 column 135"),
    ('{"reference":[{"feature_set":[0,3],"coord":[0,0]}]}', VVE,
     "invalid config: rating basis references support [0, 3] not present in the bank"),
    ('{"reference":[{"feature_set":[0,1],"coord":[0]}]}', VVE,
     "shape mismatch: rating basis for order-2 table has 1 coordinates"),
])
def test_basis_refusals(poisson, basis, kind, message):
    with pytest.raises(kind) as err:
        poisson.tables(X, basis_json=basis)
    assert str(err.value) == message


def test_basis_nesting_inside_an_ignored_member(poisson):
    deep = '{"note":' + "[" * 126 + "]" * 126 + ',"reference":[]}'
    assert poisson.tables(X, basis_json=deep) == poisson.tables(X)


def test_argument_conversion(poisson):
    with pytest.raises(TypeError) as err:
        poisson.tables(None)
    assert "while processing 'x'" in "".join(getattr(err.value, "__notes__", []))
    with pytest.raises(TypeError) as err:
        poisson.tables(X, basis_json=3)
    assert "while processing 'basis_json'" in "".join(getattr(err.value, "__notes__", []))
    with pytest.raises(TypeError):
        poisson.tables(X, nope=1)
    # the first failure in argument order ends the call: basis before overflow
    with pytest.raises(SE):
        poisson.tables(X, basis_json="{}", overflow="bad")
    with pytest.raises(VVE, match="overflow must be"):
        poisson.tables(X, overflow="bad", weight=np.ones(3, np.float32))
    with pytest.raises(VVE, match="unknown reference measure"):
        poisson.tables(X, ref_measure="nope", basis_json="{}")


def test_exposure_checked_as_explain_checks_it(poisson):
    bad = E.copy()
    bad[5] = -1.0
    with pytest.raises(VVE) as t_err:
        poisson.tables(X, ref_measure="exposure", weight=W, exposure=bad)
    with pytest.raises(VVE) as x_err:
        poisson.explain(X, ref_measure="exposure", weight=W, exposure=bad)
    assert str(t_err.value) == str(x_err.value)
    assert str(t_err.value).startswith("invalid input: explain mass row 5 must be finite and >= 0, got -")
    zero = E.copy()
    zero[5] = 0.0
    d = by_key(poisson.tables(X, ref_measure="exposure", weight=W, exposure=zero))
    assert d["reference_measure"] == {"ExposureMarginals": {"floor": 0.001}}
    # the row mass fills the supports
    assert abs(sum(table_of(d, [0])["support"]) - float(np.sum((W * zero).astype(np.float64)))) < 1e-3


def test_categorical_axes_carry_levels():
    regions = np.array(["north", "south", "east", "west"])
    codes = rng.integers(0, 4, N)
    cats = [list(regions[codes])]
    y = rng.poisson(E * np.exp(0.2 * X[:, 0] + np.array([0.0, 0.8, -0.5, 0.3])[codes])).astype(np.float32)
    m = B(objective="poisson", n_trees=20, seed=2).fit(X[:, :2].copy(), y, exposure=E, cat_x=cats,
                                                       feature_names=["age", "power", "region"])
    d = by_key(m.tables(X[:, :2].copy(), cat_x=cats))
    region = [t for t in d["tables"] if t["feature_set"] == [2]]
    if not region:
        pytest.skip("the fit used no region split")
    (axis,) = region[0]["axes"]
    assert axis["name"] == "region" and axis["levels"]
    labels = {member for level in axis["levels"] for member in level["members"]}
    assert labels <= set(regions)


def test_same_text_at_every_pool_width():
    code = """
        import hashlib, numpy as np, vostrel._vostrel as native
        rng = np.random.default_rng(11)
        x = rng.normal(size=(3000, 4)).astype(np.float32)
        y = rng.poisson(np.exp(0.4 * x[:, 0] + 0.3 * x[:, 1] * x[:, 2])).astype(np.float32)
        m = native._Booster(objective="poisson", n_trees=40, max_depth=4, seed=3).fit(x, y)
        for kw in ({}, {"ref_measure": "joint"}):
            print(hashlib.sha256(m.tables(x, **kw).encode()).hexdigest())
    """
    assert run_fresh(code, env_threads="1") == run_fresh(code, env_threads="4")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_fork_child_runs_tables(poisson):
    want = poisson.tables(X)

    def child():
        signal.alarm(60)  # a hung child dies and reads as a failure
        return 0 if poisson.tables(X) == want else 1

    assert in_fork_child(child) == 0


@pytest.mark.parametrize("measure", [{}, {"ref_measure": "uniform"},
                                     {"ref_measure": "exposure", "weight": W, "exposure": E}])
def test_tables_and_explain_build_the_same_bank(poisson, measure):
    bank = poisson.explain(X, **measure)
    d = by_key(poisson.tables(X, **measure))
    assert d["f0"] == bank.f0
    assert not d["factored"]
    shares = {tuple(t["feature_set"]): t["sobol"] for t in d["tables"]}
    assert shares == {tuple(u): s for u, s in bank.sobol()}
    assert sorted(list(u) for u in shares) == poisson.table_supports(X, **{k: v for k, v in measure.items()
                                                                            if k not in ("weight", "exposure")})
    cells = {}
    for t in d["tables"]:
        for a in t["axes"]:
            cells[a["raw"]] = a["cells"]
    pick = np.random.default_rng(5)
    for _ in range(50):
        x_cells = [int(pick.integers(0, cells[r])) for r in range(3)]
        s = d["f0"]
        for t in d["tables"]:
            flat = 0
            for a, n in zip(t["axes"], t["shape"]):
                flat = flat * n + x_cells[a["raw"]]
            s += t["values"][flat]
        assert s == pytest.approx(bank.score_cells(x_cells), rel=0, abs=1e-12)
