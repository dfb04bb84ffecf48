"""The explain, export and inspection entries of `_TableModel`: exact
contributions, rating tables under call-time measures and rows, Sobol shares,
the census, supports, merged axes and label getters."""

import json
import os
import signal
import warnings

import numpy as np
import pytest

import vostrel._vostrel as native

B = native._Booster
TM = native._TableModel
VVE = native.VostrelValueError
SE = native.SerializationError

FORK_MESSAGE = (
    "invalid input: native worker state was inherited through fork; "
    "use multiprocessing's spawn or forkserver start method"
)

rng = np.random.default_rng(23)
N = 2500
X = rng.normal(size=(N, 4)).astype(np.float32)
X[::41, 3] = np.nan
E = rng.uniform(0.5, 1.5, N).astype(np.float32)
Y = rng.poisson(E * np.exp(0.4 * X[:, 0] + 0.3 * X[:, 1] * X[:, 2] - 0.2 * X[:, 0] * X[:, 1] * X[:, 2])).astype(
    np.float32)
LEVELS = np.array(["north", "south", "east", "west", "centre", "isle"])
CATS = list(LEVELS[np.minimum(rng.geometric(0.45, N) - 1, 5)])


@pytest.fixture(scope="module")
def hooks():
    return pytest.importorskip("vostrel._vostrel_testing", reason="built only with VOSTREL_TEST_HOOKS=ON")


@pytest.fixture(scope="module")
def fitted():
    return {
        "log": B(objective="poisson", n_trees=40, max_depth=3, seed=3).fit(X, Y, exposure=E),
        "pairs": B(objective="poisson", n_trees=30, max_depth=3, max_interaction_order=2, seed=3).fit(
            X, Y, exposure=E),
        "cat": B(objective="poisson", n_trees=20, max_depth=3, seed=3, cat_channels=["mean"],
                 cat_min_data_per_group=200).fit(X, Y, exposure=E, cat_x=[CATS]),
    }


@pytest.fixture(scope="module")
def docs(hooks, fitted):
    return {name: hooks.tables_document(m, X, cat_x=[CATS] if name == "cat" else None)
            for name, m in fitted.items()}


@pytest.fixture(scope="module")
def tm(docs):
    return TM.from_bytes(docs["log"])


@pytest.fixture(scope="module")
def pairs(docs):
    return TM.from_bytes(docs["pairs"])


def bank_of(t):
    return json.loads(t.to_json())["model"]["bank"]


def export_tables(text):
    return {tuple(t["feature_set"]): t for t in json.loads(text)["tables"]}


# ---- contributions -------------------------------------------------------------


def test_effect_contributions_sum_to_the_served_raw_score(tm, pairs):
    for t in (tm, pairs):
        f0, v, fs = t.effect_contributions(X)
        assert v.dtype == np.float64 and v.shape == (N, len(fs)) and v.flags.c_contiguous
        assert isinstance(f0, float) and all(isinstance(s, list) for s in fs)
        assert fs == [list(tb["u"]) for tb in bank_of(t)["tables"]] + [list(f["u"]) for f in bank_of(t)["factored"]]
        s = np.full(N, f0)
        for j in range(v.shape[1]):
            s += v[:, j]
        assert np.array_equal(s.astype(np.float32).view(np.int32), t.predict_raw(X).view(np.int32))
        # The same values at every pool width.
        for n_jobs in (1, 4):
            _, w, _ = t.effect_contributions(X, n_jobs=n_jobs)
            assert np.array_equal(w.view(np.int64), v.view(np.int64))
    assert any(len(s) == 3 for s in tm.effect_contributions(X[:1])[2])  # a factored effect is served too


def test_no_effects_give_an_empty_matrix(hooks):
    m = B(n_trees=3, max_depth=3, seed=1).fit(X, np.ones(N, np.float32))
    t = TM.from_bytes(hooks.tables_document(m, X))
    assert t.deployed_table_count() == 0
    f0, v, fs = t.effect_contributions(X[:7])
    assert v.shape == (7, 0) and fs == [] and v.dtype == np.float64
    f0b, fv = t.feature_contributions(X[:7])
    assert fv.shape == (7, 4) and not fv.any() and f0b == f0


def test_feature_contributions_share_every_effect_equally(tm):
    f0, v, fs = tm.effect_contributions(X)
    f0b, fv = tm.feature_contributions(X)
    assert f0b == f0 and fv.shape == (N, len(tm.raw_feature_names())) and fv.dtype == np.float64
    expect = np.zeros_like(fv)
    for j, s in enumerate(fs):
        for f in s:
            expect[:, f] += v[:, j] / len(s)
    np.testing.assert_allclose(fv, expect, rtol=1e-12, atol=1e-15)
    raw = f0 + v.sum(axis=1)
    np.testing.assert_allclose(f0b + fv.sum(axis=1), raw, rtol=1e-9)
    for n_jobs in (1, 4):
        assert np.array_equal(tm.feature_contributions(X, n_jobs=n_jobs)[1], fv)


def test_feature_contributions_read_the_stored_bank_when_nothing_changes_it(tm):
    plain = tm.feature_contributions(X)
    for kw in ({"ref_measure": "product", "laplace": 1.0}, {"ref_measure": "Product-Marginals"},
               {"laplace": 5.0}, {"measure_floor": 0.5}, {"ref_measure": None}):
        got = tm.feature_contributions(X, **kw)
        assert got[0] == plain[0] and np.array_equal(got[1], plain[1]), kw


@pytest.mark.parametrize("kw, kind, message", [
    ({"ref_measure": "Bogus-Name"}, VVE, "invalid config: unknown reference measure `bogus_name`"),
    ({"ref_measure": "product marginals"}, VVE, "invalid config: unknown reference measure `product marginals`"),
    ({"weight": np.ones(10, np.float32), "exposure": np.ones(9, np.float32)}, VVE,
     "shape mismatch: weight len 10 != exposure len 9"),
    ({"weight": np.ones(N - 1, np.float32)}, VVE, None),
    ({"exposure": np.where(np.arange(N) == 2, -1, 1).astype(np.float32)}, VVE,
     "invalid input: recentre mass row 2 must be finite and >= 0, got -1"),
    ({"weight": np.where(np.arange(N) == 5, np.nan, 1).astype(np.float32)}, VVE,
     "invalid input: recentre mass row 5 must be finite and >= 0, got NaN"),
    ({"n_jobs": 0}, VVE, None),
    ({"weight": np.ones(N, np.float64)}, TypeError, None),
    ({"laplace": "x"}, TypeError, None),
])
def test_feature_contribution_refusals(tm, kw, kind, message):
    with pytest.raises(kind) as err:
        tm.feature_contributions(X, **kw)
    if message is not None:
        assert str(err.value) == message


def test_measure_errors_come_before_the_rows_are_bound(tm):
    # Rows with the wrong width fail in the worker; the measure is parsed first.
    with pytest.raises(VVE, match="unknown reference measure"):
        tm.feature_contributions(X[:, :3].copy(), ref_measure="nope")
    with pytest.raises(VVE, match="weight len 3 != exposure len 2"):
        tm.feature_contributions(X[:, :3].copy(), weight=np.ones(3, np.float32), exposure=np.ones(2, np.float32))


def test_feature_contributions_follow_the_bank_tables_exports(tm):
    """Under every call-time measure and mass, the values are those of the
    bank `tables` exports: f0 plus the shares is that bank's score."""
    cases = [
        {"ref_measure": "uniform"},
        {"ref_measure": "Exposure-Marginals"},
        {"exposure": E},
        {"exposure": np.zeros(N, np.float32)},
        {"ref_measure": "uniform", "weight": E},
        {"ref_measure": "joint"},
        {"ref_measure": "joint", "exposure": E},
    ]
    plain_f0 = tm.feature_contributions(X)[0]
    raw = tm.predict_raw(X).astype(np.float64)
    for kw in cases:
        f0, fv = tm.feature_contributions(X, **kw)
        text = tm.tables(X, **{k: v for k, v in kw.items()})
        assert json.loads(text)["f0"] == pytest.approx(f0, rel=1e-15), kw
        if "exposure" not in kw or kw["exposure"].any():
            assert f0 != plain_f0, kw
        # Re-expressing the bank moves value between f0 and the effects, never the score.
        np.testing.assert_allclose(f0 + fv.sum(axis=1), raw, rtol=2e-5, atol=2e-5, err_msg=str(kw))


# ---- rating tables: the bank choice ---------------------------------------------


def test_the_seven_bank_choices(tm):
    stored = tm.tables()
    unit = np.ones(N, np.float32)
    rows = [
        # (arguments, expected: "stored", "new" or an error message)
        ({}, "stored"),
        ({"x": X}, "stored"),
        ({"ref_measure": "product", "laplace": 1.0}, "stored"),
        ({"x": X, "ref_measure": "PRODUCT"}, "stored"),
        ({"ref_measure": "product", "laplace": 2.0}, "new"),
        ({"ref_measure": "uniform"}, "new"),
        ({"ref_measure": "exposure"}, "new"),
        ({"x": X, "weight": unit}, "new"),
        ({"x": X, "ref_measure": "uniform", "exposure": E}, "new"),
        ({"weight": unit}, "invalid input: a call-time weight or exposure needs the rows it weights"),
        ({"ref_measure": "uniform", "exposure": E},
         "invalid input: a call-time weight or exposure needs the rows it weights"),
        ({"x": X, "ref_measure": "joint"}, "joint"),
        ({"x": X, "ref_measure": "joint", "weight": unit}, "joint"),
        ({"x": X[:500].copy(), "ref_measure": "joint"},
         "invalid input: joint export rows do not reproduce stored support; supply explicit weight/exposure "
         "(or unit weights for a new unweighted reference)"),
        ({"ref_measure": "joint"}, "invalid input: a joint export requires aligned rows"),
        ({"ref_measure": "joint", "weight": unit}, "invalid input: a joint export requires aligned rows"),
    ]
    for kw, expect in rows:
        if expect.startswith("invalid input"):
            with pytest.raises(VVE) as err:
                tm.tables(**kw)
            assert str(err.value) == expect, kw
            continue
        text = tm.tables(**kw)
        doc = json.loads(text)
        if expect == "stored":
            assert text == stored, kw
        else:
            assert text != stored, kw
        measure = doc["reference_measure"]
        if expect == "joint":
            assert measure == "Joint", kw
        elif "ref_measure" in kw and expect == "new":
            assert measure != {"ProductMarginals": {"laplace": 1.0}} or kw.get("laplace"), kw
    # Unit weights over the fit rows rebuild the stored supports exactly.
    assert tm.tables(X, ref_measure="joint", weight=unit) == tm.tables(X, ref_measure="joint")
    # No mass is needed to change the measure.
    assert json.loads(tm.tables(ref_measure="uniform"))["reference_measure"] == "Uniform"


def test_tables_arguments(tm, docs):
    stored = tm.tables()
    assert tm.tables(overflow="zzz") == stored and tm.tables(overflow=3) == stored
    with pytest.raises(ValueError, match="not both"):
        tm.tables(X, cat_x=[["a"] * N], cat_codes=[(np.zeros(N, np.uint32), ["a"])])
    # Without rows a model with categorical features converts its categorical columns but never uses them.
    cat = TM.from_bytes(docs["cat"])
    cat_stored = cat.tables()
    assert cat.tables(cat_x=[["a"]], cat_codes=[(np.zeros(1, np.uint32), ["a"])]) == cat_stored
    with pytest.raises(TypeError):
        cat.tables(cat_codes=[np.zeros(1, np.uint32)])
    with pytest.raises(TypeError):
        tm.tables(X.astype(np.float64))
    with pytest.raises(TypeError):
        tm.tables(basis_json=3)


@pytest.mark.parametrize("kw, kind, prefix", [
    ({"basis_json": "{"}, SE, "could not parse RatingBasis JSON: "),
    ({"basis_json": "{", "ref_measure": "bogus"}, SE, "could not parse RatingBasis JSON: "),
    ({"ref_measure": "bogus", "weight": np.ones(2, np.float32), "exposure": np.ones(3, np.float32)}, VVE,
     "invalid config: unknown reference measure `bogus`"),
    ({"weight": np.ones(2, np.float32), "exposure": np.ones(3, np.float32), "x": X[:, :2].copy()}, VVE,
     "shape mismatch: weight len 2 != exposure len 3"),
    ({"basis_json": "{}"}, SE, "could not parse RatingBasis JSON: "),
])
def test_tables_failures_in_step_order(tm, kw, kind, prefix):
    with pytest.raises(kind) as err:
        tm.tables(**kw)
    assert str(err.value).startswith(prefix)


def test_basis_nesting_limit(tm):
    ok = '{"reference":[],"c":' + "[" * 126 + "]" * 126 + "}"
    assert json.loads(tm.tables(basis_json=ok))["tables"]
    deep = '{"reference":[],"c":' + "[" * 127 + "]" * 127 + "}"
    with pytest.raises(SE) as err:
        tm.tables(basis_json=deep)
    assert str(err.value).startswith("could not parse RatingBasis JSON: recursion limit exceeded at line 1 column ")


def test_basis_refusals_from_the_builder(tm):
    for basis, message in [
        ('{"reference":[{"feature_set":[3,9],"coord":[0,0]}]}', "rating basis references support"),
        ('{"reference":[{"feature_set":[0,1],"coord":[0]}]}', "rating basis for order-2 table has 1 coordinates"),
        ('{"reference":[{"feature_set":[0,1,2],"coord":[0,0,0]}]}',
         "rating basis cannot rebase factored high-order effect"),
    ]:
        with pytest.raises(native.VostrelError, match=message):
            tm.tables(basis_json=basis)
    # A fitting basis rebases: the text changes, the feature sets do not.
    rebased = tm.tables(basis_json='{"reference":[{"feature_set":[0,1],"coord":[1,1]}]}')
    assert rebased != tm.tables() and export_tables(rebased).keys() == export_tables(tm.tables()).keys()


def test_tables_match_the_source_models_export(fitted, tm):
    """The tables model made from all rows exports what the fitted model's own
    export gives: the same feature sets, values within 1e-9 relative."""
    mine = export_tables(tm.tables())
    source = export_tables(fitted["log"].tables(X))
    assert mine.keys() == source.keys()
    for u, t in mine.items():
        np.testing.assert_allclose(np.asarray(t["values"], float), np.asarray(source[u]["values"], float),
                                   rtol=1e-9, atol=1e-12, err_msg=str(u))


def test_loaded_models_export_the_same_text(tm):
    text = tm.tables()
    assert TM.from_json(tm.to_json()).tables() == text
    assert TM.from_bytes(tm.to_bytes()).tables() == text
    assert TM.from_bytes(tm.to_bytes()).tables(X, ref_measure="joint") == tm.tables(X, ref_measure="joint")


def test_banded_models_recompute_through_repurification(hooks, docs):
    plain = TM.from_bytes(docs["pairs"])
    n0 = bank_of(plain)["merged_grids"][0]["n_bins"]
    band_of = [0] + [1 + (c - 1) // 3 for c in range(1, n0)]
    banded = TM.from_bytes(hooks.band_axis_for_testing(docs["pairs"], 0, band_of))
    assert json.loads(banded.tables(ref_measure="uniform"))["reference_measure"] == "Uniform"
    f0, fv = banded.feature_contributions(X, ref_measure="uniform")
    np.testing.assert_allclose(f0 + fv.sum(axis=1), banded.predict_raw(X).astype(np.float64), rtol=2e-6,
                               atol=2e-6)
    f0e, ve, _ = banded.effect_contributions(X)
    np.testing.assert_allclose(f0 + fv.sum(axis=1), f0e + ve.sum(axis=1), rtol=1e-9)

    n0 = bank_of(TM.from_bytes(docs["log"]))["merged_grids"][0]["n_bins"]
    band_of = [0] + [1 + (c - 1) // 3 for c in range(1, n0)]
    factored = TM.from_bytes(hooks.band_axis_for_testing(docs["log"], 0, band_of, repurify=False))
    for call in (lambda: factored.tables(ref_measure="uniform"),
                 lambda: factored.feature_contributions(X, ref_measure="uniform")):
        with pytest.raises(VVE, match="invalid input: repurify_bank needs an all-dense bank"):
            call()


# ---- Sobol shares ----------------------------------------------------------------


def sobol_key(entry):
    return (-entry[1], entry[0])


def test_sobol(tm, pairs):
    for t in (tm, pairs):
        shares = t.sobol()
        assert len(shares) == t.deployed_table_count()
        assert all(isinstance(u, list) and isinstance(s, float) for u, s in shares)
        assert shares == sorted(shares, key=sobol_key)
        assert sum(s for _, s in shares) == pytest.approx(1.0, abs=1e-12)
        bank = bank_of(t)
        variances = {tuple(e["u"]): e["variance"] for e in bank["tables"] + bank["factored"]}
        total = sum(variances.values())
        for u, s in shares:
            assert s == pytest.approx(variances[tuple(u)] / total, rel=1e-12)


def test_sobol_under_a_stored_joint_bank_is_empty(hooks, tm):
    # A joint bank reads its recorded joint total, which a loaded bank never holds.
    doc = json.loads(tm.to_json())
    doc["model"]["bank"]["w"] = "Joint"
    joint = TM.from_json(json.dumps(doc))
    assert joint.sobol() == []
    with pytest.raises(VVE, match="a joint export requires aligned rows"):
        joint.tables()


# ---- census, supports, axes, labels ------------------------------------------------


def test_census_and_supports(tm, pairs):
    for t in (tm, pairs):
        c = t.deployed_census()
        assert list(c) == ["banks", "tables", "cells"] and c["banks"] == 1
        assert sum(c["tables"].values()) == t.deployed_table_count()
        assert list(c["tables"]) == sorted(c["tables"]) and list(c["cells"]) == sorted(c["cells"])
        bank = bank_of(t)
        expect_tables, expect_cells = {}, {}
        for e in bank["tables"]:
            k = len(e["u"])
            expect_tables[k] = expect_tables.get(k, 0) + 1
            expect_cells[k] = expect_cells.get(k, 0) + int(np.prod(e["values"]["shape"]))
        for f in bank["factored"]:
            expect_tables[len(f["u"])] = expect_tables.get(len(f["u"]), 0) + 1
        assert c["tables"] == expect_tables and c["cells"] == expect_cells
        supports = t.deployed_supports()
        assert supports == sorted(supports) and len(set(map(tuple, supports))) == len(supports)
        assert sorted(map(tuple, supports)) == sorted(tuple(e["u"]) for e in bank["tables"] + bank["factored"])
    # Factored effects count as tables, never as cells.
    c = tm.deployed_census()
    assert 3 in c["tables"] and 3 not in c["cells"]
    assert [0, 1, 2] in tm.deployed_supports()


def test_banded_tables_count_their_bands(hooks, docs):
    plain = TM.from_bytes(docs["pairs"])
    n0 = bank_of(plain)["merged_grids"][0]["n_bins"]
    band_of = [0] + [1 + (c - 1) * 2 // (n0 - 1) for c in range(1, n0)]  # three bands
    banded = TM.from_bytes(hooks.band_axis_for_testing(docs["pairs"], 0, band_of))
    before, after = plain.deployed_census()["cells"], banded.deployed_census()["cells"]
    bank = bank_of(plain)
    main0 = next(e for e in bank["tables"] if e["u"] == [0])
    assert before[1] - after[1] == main0["values"]["shape"][0] - 3
    pair = next(e for e in bank["tables"] if e["u"][0] == 0 and len(e["u"]) == 2)
    other = pair["values"]["shape"][1]
    banded_pair = next(e for e in bank_of(banded)["tables"] if e["u"] == pair["u"])
    assert banded_pair["values"]["shape"] == [3, other]


def test_merged_axes(tm, docs):
    text = tm.merged_axes()
    assert not any(ch.isspace() for ch in text)
    ax = json.loads(text)
    assert len(ax) == len(tm.raw_feature_names()) == 4
    cells = tm.cell_indices(X)
    for j, a in enumerate(ax):
        assert list(a) == ["raw", "name", "borders", "cells", "levels", "default_cell"]
        assert a["raw"] == j and a["name"] == tm.raw_feature_names()[j] and a["levels"] is None
        assert cells[:, j].max() < a["cells"]
    cat = TM.from_bytes(docs["cat"])
    ax = json.loads(cat.merged_axes())
    levels = ax[4]["levels"]
    assert ax[4]["name"] == "f4" and ax[4]["default_cell"] is not None
    assert [list(lv) for lv in levels] == [["label", "cell", "members", "synthetic"]] * len(levels)
    codes = cat.cell_indices(X, cat_x=[CATS])[:, 4]
    by_label = {m: lv["cell"] for lv in levels for m in lv["members"]}
    assert all(codes[i] == by_label[CATS[i]] for i in range(0, N, 97))


def test_names_and_labels(fitted, docs, tm):
    assert tm.n_features == 4 and tm.feature_names == ["f0", "f1", "f2", "f3"] and tm.class_labels is None
    assert tm.raw_feature_names() == ["f0", "f1", "f2", "f3"]
    assert tm.categorical_labels() == [] and tm.rare_labels() == []
    cat = TM.from_bytes(docs["cat"])
    src = fitted["cat"]
    assert cat.feature_names == src.feature_names and isinstance(cat.feature_names, list)
    assert cat.n_features == src.n_features
    assert cat.categorical_labels() == src.categorical_labels()
    assert cat.rare_labels() == src.rare_labels()
    (raw, labels), = cat.categorical_labels()
    assert raw == 4 and sorted(labels) == sorted(set(CATS))
    assert all(raw == 4 and members for raw, members in cat.rare_labels())
    assert cat.raw_feature_names() == ["f0", "f1", "f2", "f3", "f4"]


# ---- fork ------------------------------------------------------------------------


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_exports_but_refuses_to_serve(tm):
    joint = tm.tables(X, ref_measure="joint")
    tm.predict(X, n_jobs=2)
    r, w = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(r)
            same = tm.tables(X, ref_measure="joint") == joint
            try:
                tm.effect_contributions(X)
                refused = "served"
            except VVE as e:
                refused = str(e)
            os.write(w, json.dumps([same, refused]).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    signal.alarm(120)
    try:
        _, status = os.waitpid(pid, 0)
        out = os.read(r, 4096)
    finally:
        signal.alarm(0)
        os.close(r)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert json.loads(out) == [True, FORK_MESSAGE]
