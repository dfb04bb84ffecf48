import inspect
import json
import threading

import numpy as np
import pytest

import vostrel._vostrel as native

B = native._Booster
MCT = native._MultiClassTableModel
VVE = native.VostrelValueError
SE = native.SerializationError
FORK_TEXT = ("invalid input: native worker state was inherited through fork; use multiprocessing's spawn or "
             "forkserver start method")
# Labels out of byte order: column k is class k, never the k-th sorted label.
LABELS = ["b", "a", "c"]

rng = np.random.default_rng(5)
N = 1500
X = rng.normal(size=(N, 4)).astype(np.float32)
X[::41, 2] = np.nan
SCORE = X[:, 0] + 0.6 * X[:, 1] * X[:, 3] + 0.3 * rng.normal(size=N)
Y = np.digitize(SCORE, np.quantile(SCORE, [1 / 3, 2 / 3])).astype(np.float32)
LEVELS = np.array(["north", "south", "east", "west", "centre"])
CATS = list(LEVELS[rng.integers(0, 5, N)])
# A few labels too rare for a level of their own: pooled into the rare level.
for i in range(6):
    CATS[7 * i] = f"tiny{i}"
X200 = np.ascontiguousarray(X[:200])


@pytest.fixture(scope="module")
def hooks():
    return pytest.importorskip("vostrel._vostrel_testing", reason="built only with VOSTREL_TEST_HOOKS=ON")


@pytest.fixture(scope="module")
def mc():
    return B(n_trees=20, max_depth=3, seed=1).fit_multiclass(X, Y, 3, LABELS)


@pytest.fixture(scope="module")
def mc_cat():
    return B(n_trees=12, max_depth=3, seed=2, cat_channels=["mean"]).fit_multiclass(X, Y, 3, LABELS, cat_x=[CATS])


@pytest.fixture(scope="module")
def doc(hooks, mc):
    return hooks.multiclass_tables_document(mc, X)


@pytest.fixture(scope="module")
def mct(doc):
    return MCT.from_bytes(doc)


@pytest.fixture(scope="module")
def mct_cat(hooks, mc_cat):
    return MCT.from_bytes(hooks.multiclass_tables_document(mc_cat, X, cat_x=[CATS]))


@pytest.fixture(scope="module")
def mct_keep(hooks, mc):
    # Class 1 keeps nothing: f0 alone explains its logit.
    return MCT.from_bytes(hooks.multiclass_tables_document(mc, X, keep=[[[0], [1], [1, 3]], [], [[0]]]))


def codes_of(labels):
    uniq = sorted(set(labels))
    index = {v: i for i, v in enumerate(uniq)}
    return np.array([index[v] for v in labels], np.uint32), uniq


def clamped_softmax(raw):
    """Row softmax in float32 with the differences clamped to [-30, 30]."""
    out = np.empty_like(raw)
    for r, row in enumerate(raw.astype(np.float32)):
        m = np.float32(np.nanmax(row)) if not np.isnan(row).all() else np.float32(0)
        e = np.exp(np.clip(row - m, np.float32(-30), np.float32(30)).astype(np.float64)).astype(np.float32)
        s = np.float32(0)
        for v in e:
            s = np.float32(s + v)
        out[r] = e / s
    return out


# ---- the class -------------------------------------------------------------------------------------------


def test_class_surface():
    names = native.__all__
    assert names.index("_MultiClassTableModel") == names.index("_TableModel") + 1
    assert names[names.index("_MultiClassTableModel") + 1] == "_report_cell_sums"
    assert MCT.__module__ == "_vostrel"
    assert MCT.__doc__ == (
        "Low-level Python tables-only K-class model: K per-class pruned banks combined by softmax. Produced\n"
        "by [`PyMultiClassModel::prune_to_tables`].")
    with pytest.raises(TypeError):
        MCT()
    with pytest.raises(TypeError):
        type("Sub", (MCT,), {})
    # The registered entries in the method table's order, then the getters.
    assert [k for k in vars(MCT) if not k.startswith("__")] == [
        "categorical_labels", "rare_labels", "from_json", "from_bytes", "deployed_table_count", "deployed_census",
        "graduation_tables", "apply_graduation", "predict_proba", "predict_raw", "effect_contributions", "feature_contributions", "sobol", "tables",
        "cell_indices", "raw_feature_names", "merged_axes", "to_json", "to_bytes",
        "n_features", "n_classes", "class_labels", "feature_names"]
    serving = "(self, /, x, cat_x=None, cat_codes=None, n_jobs=None)"
    signatures = {
        "categorical_labels": "(self, /)",
        "rare_labels": "(self, /)",
        "from_json": "(s)",
        "from_bytes": "(bytes)",
        "deployed_table_count": "(self, /)",
        "deployed_census": "(self, /)",
        "graduation_tables": "(self, /, max_cells=2500)",
        "apply_graduation": "(self, /, x, y, weight, updates, alpha=0.0, cat_x=None, n_jobs=None, box_budget=0)",
        "predict_proba": serving,
        "predict_raw": serving,
        "effect_contributions": serving,
        "feature_contributions": "(self, /, x, cat_x=None, cat_codes=None, n_jobs=None, ref_measure=None, "
                                 "laplace=1.0, measure_floor=0.001, weight=None, exposure=None)",
        "sobol": "(self, /)",
        "tables": "(self, /, x=None, ref_measure=None, laplace=1.0, measure_floor=0.001, basis_json=None, "
                  "cat_x=None, overflow=None, weight=None, exposure=None)",
        "cell_indices": "(self, /, x, cat_x=None, cat_codes=None, class_index=0)",
        "raw_feature_names": "(self, /)",
        "merged_axes": "(self, /, class_index=0)",
        "to_json": "(self, /)",
        "to_bytes": "(self, /)",
    }
    for name, sig in signatures.items():
        assert str(inspect.signature(getattr(MCT, name))) == sig, name
    for name in ("predict_raw", "predict_proba", "to_json", "to_bytes", "from_json", "from_bytes"):
        assert getattr(MCT, name).__doc__ is None, name
    docs = {
        "cell_indices": "`_TableModel.cell_indices` on class `class_index`'s bank: each class bank has its own\n"
                        "merged grid, so a class's cells index that class's tables and `merged_axes`.",
        "merged_axes": "`_TableModel.merged_axes` of class `class_index`'s bank.",
        "rare_labels": "`rare_labels` of the first class that pooled each feature (classes share the levels).",
        "categorical_labels": "`categorical_labels` merged over every class's encoders (each label once per "
                              "feature).",
        "raw_feature_names": "One display name per raw feature, in the raw-feature order `cell_indices` uses "
                             "(the\nclasses share their provenance and schema).",
        "effect_contributions": "`_TableModel.effect_contributions` for every class logit: one `(f0, values,\n"
                                "feature_sets)` per class, in `class_labels` order.",
        "feature_contributions": "`_TableModel.feature_contributions` for every class logit: one `(f0, values)` "
                                 "per class,\nin `class_labels` order, each read from the bank `tables` exports "
                                 "for that class with the\nsame measure arguments.",
    }
    for name, text in docs.items():
        assert getattr(MCT, name).__doc__ == text, name
    for name in ("sobol", "tables", "deployed_table_count", "deployed_census"):
        assert getattr(MCT, name).__doc__, name
    # The joint-measure wording of `tables`, not "ignored".
    assert "ignored" not in MCT.tables.__doc__


def test_properties(mct, mc):
    assert mct.n_classes == 3
    assert mct.n_features == 4
    assert mct.class_labels == LABELS
    assert mct.feature_names == mc.feature_names


# ---- serving ---------------------------------------------------------------------------------------------


def test_predictions_follow_the_fitted_model(mct, mc):
    raw = mct.predict_raw(X)
    assert raw.dtype == np.float32 and raw.shape == (N, 3)
    # Column k is class k: a swapped class column would be off by far more.
    np.testing.assert_allclose(raw, mc.predict_raw(X), rtol=0, atol=1e-4)
    proba = mct.predict_proba(X)
    assert proba.dtype == np.float32 and proba.shape == (N, 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-6)
    # The library's expf may differ from the correctly rounded value by one ulp.
    np.testing.assert_array_max_ulp(proba, clamped_softmax(raw), maxulp=1)
    assert mct.predict_raw(X[:0]).shape == (0, 3)
    assert mct.predict_proba(X[:0]).shape == (0, 3)


@pytest.mark.parametrize("method", ["predict_raw", "predict_proba"])
def test_pool_widths_agree_bit_for_bit(mct, method):
    fn = getattr(mct, method)
    want = fn(X).tobytes()
    for n_jobs in (1, 2, 8):
        assert fn(X, n_jobs=n_jobs).tobytes() == want, n_jobs


def test_serving_refusals(mct_cat):
    codes, uniq = codes_of(CATS)
    with pytest.raises(VVE, match="^invalid config: n_jobs must be >= 1 when set$"):
        mct_cat.predict_raw(X, cat_x=[CATS], n_jobs=0)
    with pytest.raises(ValueError, match="^pass categorical columns as cat_x or as cat_codes, not both$"):
        mct_cat.predict_proba(X, cat_x=[CATS], cat_codes=[(codes, uniq)])
    with pytest.raises(TypeError):
        mct_cat.predict_raw(X.astype(np.float64), cat_x=[CATS])


def test_categorical_forms_agree(mct_cat, mc_cat):
    codes, uniq = codes_of(CATS)
    by_labels = mct_cat.predict_raw(X, cat_x=[CATS])
    assert mct_cat.predict_raw(X, cat_codes=[(codes, uniq)]).tobytes() == by_labels.tobytes()
    np.testing.assert_allclose(by_labels, mc_cat.predict_raw(X, cat_x=[CATS]), rtol=0, atol=1e-4)


def test_cell_indices(mct):
    with pytest.raises(ValueError, match=r"^class_index 3 out of range for 3 classes$") as e:
        mct.cell_indices(X, class_index=3)
    assert type(e.value) is ValueError
    # The index is tested before x is looked at.
    with pytest.raises(ValueError, match=r"^class_index 3 out of range for 3 classes$"):
        mct.cell_indices(X.astype(np.float64), class_index=3)
    with pytest.raises(TypeError):
        mct.cell_indices(X, class_index=None)
    with pytest.raises(OverflowError):
        mct.cell_indices(X, class_index=-1)
    # No rows: nothing is read, whatever the dtype or the categorical arguments.
    empty = mct.cell_indices(np.zeros((0, 5)), cat_x=[[]], cat_codes=[(np.zeros(0, np.uint32), [])])
    assert empty.dtype == np.uint32
    assert empty.shape == (0, mct.cell_indices(X200).shape[1])
    for k in range(3):
        cells = mct.cell_indices(X200, class_index=k)
        assert cells.dtype == np.uint32 and cells.shape == (200, 4)
        assert mct.cell_indices(X200, None, None, k).tobytes() == cells.tobytes()


def test_serve_cache_is_filled_once(hooks, doc):
    fresh = MCT.from_bytes(doc)
    assert not hooks.serve_cache_filled(fresh)
    fresh.cell_indices(X[:0])
    assert not hooks.serve_cache_filled(fresh)
    first = fresh.predict_raw(X200)
    assert hooks.serve_cache_filled(fresh)
    assert fresh.predict_raw(X200).tobytes() == first.tobytes()
    # A new object starts empty even with an equal model.
    assert not hooks.serve_cache_filled(MCT.from_bytes(doc))


def test_two_threads_on_a_fresh_object(doc, mct):
    want = mct.predict_raw(X).tobytes()
    for _ in range(5):
        fresh = MCT.from_bytes(doc)
        got = [None, None]
        barrier = threading.Barrier(2)

        def run(i):
            barrier.wait()
            got[i] = fresh.predict_raw(X).tobytes()

        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert got == [want, want]


# ---- labels and axes -------------------------------------------------------------------------------------


def test_labels_follow_the_source_model(mct_cat, mc_cat, mct):
    assert mct_cat.categorical_labels() == mc_cat.categorical_labels()
    assert mct_cat.rare_labels() == mc_cat.rare_labels()
    # The pooled members are reported; the rare level's own label never is.
    [(raw, members)] = mct_cat.rare_labels()
    assert raw == 4 and set(members) == {f"tiny{i}" for i in range(6)}
    [(raw, labels)] = mct_cat.categorical_labels()
    assert raw == 4 and "__vostrel_rare__" not in labels
    assert set(labels) == set(CATS)
    assert mct.categorical_labels() == [] and mct.rare_labels() == []


def test_axes_and_names_per_class(mct, mct_cat):
    for model, kwargs in ((mct, {}), (mct_cat, {"cat_x": [CATS[:200]]})):
        names = model.raw_feature_names()
        assert names == model.feature_names[:len(names)]
        assert len(names) == model.cell_indices(X200, **kwargs).shape[1]
        for k in range(3):
            axes = json.loads(model.merged_axes(class_index=k))
            assert model.cell_indices(X200, class_index=k, **kwargs).shape[1] == len(axes)
            assert [a["raw"] for a in axes] == list(range(len(axes)))
            assert model.merged_axes(k) == model.merged_axes(class_index=k)
    # Each class bank merges its own borders.
    assert len({mct.merged_axes(class_index=k) for k in range(3)}) > 1
    with pytest.raises(ValueError, match=r"^class_index 3 out of range for 3 classes$"):
        mct.merged_axes(class_index=3)
    with pytest.raises(TypeError):
        mct.merged_axes(class_index=None)


# ---- contributions ---------------------------------------------------------------------------------------


def left_to_right(f0, values):
    s = np.full(values.shape[0], f0, dtype=np.float64)
    for j in range(values.shape[1]):
        s = s + values[:, j]
    return s


@pytest.mark.parametrize("name", ["mct", "mct_cat", "mct_keep"])
def test_effect_contributions_rebuild_every_logit(request, name):
    model = request.getfixturevalue(name)
    kwargs = {"cat_x": [CATS]} if name == "mct_cat" else {}
    raw = model.predict_raw(X, **kwargs)
    result = model.effect_contributions(X, **kwargs)
    assert type(result) is list and len(result) == 3
    stored = json.loads(model.to_json())["model"]["classes"]
    for k, (f0, values, sets) in enumerate(result):
        bank = stored[k]["bank"]
        assert f0 == bank["f0"]
        assert values.dtype == np.float64 and values.flags.c_contiguous
        assert values.shape == (N, len(bank["tables"]) + len(bank["factored"]))
        assert len(sets) == values.shape[1]
        assert all(type(u) is list and u == sorted(u) for u in sets)
        # Exact: the float64 sum rounds to the served float32 logit of the same class.
        assert np.array_equal(left_to_right(f0, values).astype(np.float32), raw[:, k]), k


def test_keep_sets_give_per_class_widths(mct_keep):
    (f0a, a, sets_a), (f0b, b, sets_b), (f0c, c, sets_c) = mct_keep.effect_contributions(X200)
    assert b.shape == (200, 0) and sets_b == []
    assert np.all(mct_keep.predict_raw(X200)[:, 1] == np.float32(f0b))
    assert sets_c == [[0]] and a.shape[1] == len(sets_a) > 1
    for f0, values in mct_keep.feature_contributions(X200):
        assert values.shape == (200, 4)


def test_contributions_agree_across_pool_widths(mct):
    want = mct.effect_contributions(X)
    want_f = mct.feature_contributions(X)
    for n_jobs in (1, 4):
        got = mct.effect_contributions(X, n_jobs=n_jobs)
        assert all(g[0] == w[0] and g[1].tobytes() == w[1].tobytes() and g[2] == w[2] for g, w in zip(got, want))
        got_f = mct.feature_contributions(X, n_jobs=n_jobs)
        assert all(g[0] == w[0] and g[1].tobytes() == w[1].tobytes() for g, w in zip(got_f, want_f))


def test_feature_contributions_share_the_effects(mct):
    effects = mct.effect_contributions(X)
    features = mct.feature_contributions(X)
    assert len(features) == 3
    for (f0, values, _), (g0, shares) in zip(effects, features):
        assert g0 == f0
        assert shares.dtype == np.float64 and shares.shape == (N, 4) and shares.flags.c_contiguous
        np.testing.assert_allclose(g0 + shares.sum(axis=1), left_to_right(f0, values), rtol=1e-9, atol=1e-12)


def test_feature_contributions_read_the_bank_of_the_measure(mct):
    plain = mct.feature_contributions(X200)
    # The stored measure and parameter, written another way: the stored banks.
    same = mct.feature_contributions(X200, ref_measure="Product-Marginals", laplace=1.0)
    assert all(a[0] == b[0] and a[1].tobytes() == b[1].tobytes() for a, b in zip(plain, same))
    # Another measure recomputes every class bank: other intercepts.
    uniform = mct.feature_contributions(X200, ref_measure="uniform")
    assert all(a[0] != b[0] for a, b in zip(plain, uniform))
    # A laplace no measure reads is never refused.
    unused = mct.feature_contributions(X200, laplace=-1.0)
    assert all(a[1].tobytes() == b[1].tobytes() for a, b in zip(plain, unused))
    # A row mass recentres each class bank on the rows; zero mass is accepted.
    recentred = mct.feature_contributions(X200, exposure=np.full(200, 2.0, np.float32))
    assert all(a[0] != b[0] for a, b in zip(plain, recentred))
    mct.feature_contributions(X200, exposure=np.zeros(200, np.float32))


def test_feature_contribution_refusals(mct):
    n = len(X200)
    with pytest.raises(VVE, match=r"^invalid config: unknown reference measure `bogus`$"):
        mct.feature_contributions(X200, ref_measure="bogus")
    # Before the lock is released, so before the n_jobs check.
    with pytest.raises(VVE, match=rf"^shape mismatch: weight len {n} != exposure len {n + 1}$"):
        mct.feature_contributions(X200, weight=np.ones(n, np.float32), exposure=np.ones(n + 1, np.float32),
                                  n_jobs=0)
    with pytest.raises(VVE, match="^invalid config: n_jobs must be >= 1 when set$"):
        mct.feature_contributions(X200, ref_measure="uniform", n_jobs=0)
    strided = np.ones(2 * n, np.float32)[::2]
    with pytest.raises(ValueError, match="^weight must be a C-contiguous numpy.ndarray with dtype float32$") as e:
        mct.feature_contributions(X200, weight=strided)
    assert type(e.value) is ValueError
    with pytest.raises(TypeError):
        mct.feature_contributions(X200, weight=np.ones(n))
    bad = np.ones(n, np.float32)
    bad[3] = -1.0
    with pytest.raises(VVE) as e:
        mct.feature_contributions(X200, exposure=bad)
    assert str(e.value).startswith("invalid input: recentre mass row ")
    with pytest.raises(VVE, match=rf"^shape mismatch: recentre mass len {n - 1} != n_rows {n}$"):
        mct.feature_contributions(X200, weight=np.ones(n - 1, np.float32))


# ---- exports and census ----------------------------------------------------------------------------------


def assert_sorted_keys(text):
    def hook(pairs):
        keys = [k for k, _ in pairs]
        assert keys == sorted(keys, key=lambda k: k.encode()), keys
        return dict(pairs)

    json.loads(text, object_pairs_hook=hook)


def test_tables_keyed_by_label(mct):
    t = mct.tables()
    exports = json.loads(t)
    assert list(exports) == ["a", "b", "c"]
    assert_sorted_keys(t)
    assert t.startswith('{\n  "a": {\n    "')
    stored = json.loads(mct.to_json())["model"]["classes"]
    # Keyed by label, not by position: class 0 is "b".
    for k, label in enumerate(LABELS):
        assert exports[label]["f0"] == stored[k]["bank"]["f0"]
    assert mct.tables(overflow="anything") == t
    # The rows alone export the stored banks.
    assert mct.tables(X) == t


def test_tables_with_rows_and_measures(mct):
    joint = json.loads(mct.tables(X, ref_measure="joint"))
    assert list(joint) == ["a", "b", "c"]
    recentred = json.loads(mct.tables(X, ref_measure="exposure", exposure=np.full(N, 2.0, np.float32)))
    plain = json.loads(mct.tables())
    assert all(recentred[k]["f0"] != plain[k]["f0"] for k in plain)
    # The export and the feature contributions read one bank per class.
    fc = mct.feature_contributions(X, ref_measure="uniform")
    uniform = json.loads(mct.tables(ref_measure="uniform"))
    for k, label in enumerate(LABELS):
        assert uniform[label]["f0"] == fc[k][0]


def test_tables_refusals(mct):
    with pytest.raises(VVE, match="^invalid input: a call-time weight or exposure needs the rows it weights$"):
        mct.tables(weight=np.ones(N, np.float32))
    with pytest.raises(VVE, match="^invalid input: a joint export requires aligned rows$"):
        mct.tables(ref_measure="joint")
    with pytest.raises(VVE, match="^shape mismatch: x has 3 columns, tables model has 4 features$"):
        mct.tables(np.ascontiguousarray(X[:, :3]))
    with pytest.raises(TypeError):
        mct.tables(overflow=3)
    with pytest.raises(SE):
        mct.tables(basis_json="not json")


def test_tables_bind_categorical_rows(mct_cat):
    t = mct_cat.tables(X, cat_x=[CATS], ref_measure="joint")
    assert list(json.loads(t)) == ["a", "b", "c"]
    assert_sorted_keys(t)


def test_census_sobol_and_count(mct, mct_keep):
    for model in (mct, mct_keep):
        classes = json.loads(model.to_json())["model"]["classes"]
        banks = [c["bank"] for c in classes]
        assert model.deployed_table_count() == sum(len(b["tables"]) + len(b["factored"]) for b in banks)
        census = model.deployed_census()
        assert list(census) == ["banks", "tables", "cells"]
        assert census["banks"] == 3
        assert sum(census["tables"].values()) == model.deployed_table_count()
        assert list(census["tables"]) == sorted(census["tables"])
        dense_orders = {len(t["feature_set"] if "feature_set" in t else t["u"]) for b in banks for t in b["tables"]}
        assert set(census["cells"]) <= dense_orders
        shares = model.sobol()
        assert len(shares) == 3
        for per_class in shares:
            values = [v for _, v in per_class]
            assert values == sorted(values, reverse=True)
    # An order held only by factored effects counts tables, never cells.
    census = mct.deployed_census()
    only_factored = set(census["tables"]) - set(census["cells"])
    assert only_factored, census
    assert mct_keep.sobol()[1] == []


# ---- documents -------------------------------------------------------------------------------------------


def test_documents_round_trip(mct):
    b = mct.to_bytes()
    assert b[:4] == b"VRMT"
    s = mct.to_json()
    d = json.loads(s)
    assert (d["kind"], d["format_version"], d["schema_version"]) == ("vostrel-multiclass-tables", 1, 7)
    want = mct.predict_raw(X).tobytes()
    for loaded in (MCT.from_bytes(b), MCT.from_json(s)):
        assert type(loaded) is MCT
        assert loaded.predict_raw(X).tobytes() == want
        assert loaded.class_labels == LABELS
    assert MCT.from_json(s).to_json() == s
    assert MCT.from_bytes(b).to_bytes() == b

    class Sub(bytes):
        pass

    assert MCT.from_bytes(Sub(b)).to_bytes() == b


def test_document_refusals(mct):
    s = mct.to_json()
    b = mct.to_bytes()
    with pytest.raises(SE, match=r"^not a vostrel multiclass-tables model \(missing magic prefix\)$"):
        MCT.from_bytes(s.encode())
    with pytest.raises(SE) as e:
        MCT.from_bytes(b + b"\x00")
    assert str(e.value).startswith("trailing bytes after MultiClassTablesDoc: decoded ")
    for wrong in (bytearray(b), memoryview(b)):
        with pytest.raises(TypeError, match="bytes"):
            MCT.from_bytes(wrong)
    with pytest.raises(TypeError):
        MCT.from_json(s.encode())
    d = json.loads(s)
    d["model"]["class_labels"] = ["a", "a", "c"]
    with pytest.raises(VVE, match=r"^invalid input: duplicate class label `a`$"):
        MCT.from_json(json.dumps(d))


# ---- fork ------------------------------------------------------------------------------------------------


def test_forked_child_refuses_serving_but_indexes_exports_and_saves(doc, fresh):
    out = fresh(f"""
        import warnings
        import numpy as np
        import vostrel._vostrel as n
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        b = bytes.fromhex("{doc.hex()}")
        m = n._MultiClassTableModel.from_bytes(b)
        rng = np.random.default_rng(0)
        x = rng.normal(size=(20000, 4)).astype(np.float32)
        want_ci = m.cell_indices(x)
        want_t = m.tables(x, ref_measure="exposure")
        m.predict_raw(x, n_jobs=2)
        from forked import report_from_child

        def child():
            lines = []
            for call in (lambda: m.predict_raw(x), lambda: m.predict_raw(x, n_jobs=2),
                         lambda: m.effect_contributions(x)):
                try:
                    call()
                    lines.append("ran")
                except ValueError as e:
                    lines.append("refused " + str(type(e) is n.VostrelValueError) + " " + str(e))
            lines.append("ci " + str(m.cell_indices(x).tobytes() == want_ci.tobytes()))
            lines.append("tables " + str(m.tables(x, ref_measure="exposure") == want_t))
            lines.append("load " + str(n._MultiClassTableModel.from_bytes(m.to_bytes()).to_bytes() == b))
            return lines, 0

        report_from_child(child)
    """)
    refused = "refused True " + FORK_TEXT
    assert out.splitlines() == [refused, refused, refused, "ci True", "tables True", "load True", "status 0"]
