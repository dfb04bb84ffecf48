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
    signatures = {
        "from_json": "(s)",
        "from_bytes": "(bytes)",
        "predict_raw": "(self, /, x, cat_x=None, cat_codes=None, n_jobs=None)",
        "predict_proba": "(self, /, x, cat_x=None, cat_codes=None, n_jobs=None)",
        "cell_indices": "(self, /, x, cat_x=None, cat_codes=None, class_index=0)",
        "to_json": "(self, /)",
        "to_bytes": "(self, /)",
    }
    for name, sig in signatures.items():
        assert str(inspect.signature(getattr(MCT, name))) == sig, name
    for name in ("predict_raw", "predict_proba", "to_json", "to_bytes", "from_json", "from_bytes"):
        assert getattr(MCT, name).__doc__ is None, name
    assert MCT.cell_indices.__doc__ == (
        "`_TableModel.cell_indices` on class `class_index`'s bank: each class bank has its own\n"
        "merged grid, so a class's cells index that class's tables and `merged_axes`.")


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
    np.testing.assert_allclose(proba, clamped_softmax(raw), rtol=0, atol=2e-7)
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
