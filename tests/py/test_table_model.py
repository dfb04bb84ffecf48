import inspect
import json
import threading
import uuid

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

rng = np.random.default_rng(11)
N = 3000
X = rng.normal(size=(N, 4)).astype(np.float32)
X[::37, 1] = np.nan
E = rng.uniform(0.5, 1.5, N).astype(np.float32)
Y_COUNT = rng.poisson(E * np.exp(0.4 * X[:, 0] + 0.3 * np.nan_to_num(X[:, 1]) * X[:, 2])).astype(np.float32)
Y_BIN = (rng.uniform(size=N) < 1 / (1 + np.exp(-X[:, 1] - X[:, 3]))).astype(np.float32)
# A three-way interaction: the identity model's bank holds factored effects.
Y_REAL = (3 * X[:, 0] * np.nan_to_num(X[:, 1]) * X[:, 2] + X[:, 3]).astype(np.float32)
LEVELS = np.array(["north", "south", "east", "west", "centre"])
CATS = list(LEVELS[rng.integers(0, 5, N)])
X10 = np.ascontiguousarray(X[:10])


@pytest.fixture(scope="module")
def hooks():
    return pytest.importorskip("vostrel._vostrel_testing", reason="built only with VOSTREL_TEST_HOOKS=ON")


@pytest.fixture(scope="module")
def fitted():
    return {
        "log": B(objective="poisson", n_trees=30, max_depth=3, seed=1).fit(X, Y_COUNT, exposure=E),
        "logit": B(objective="logistic", n_trees=30, max_depth=3, seed=1).fit(X, Y_BIN),
        "identity": B(n_trees=100, max_depth=3, learning_rate=0.3, seed=1).fit(X, Y_REAL),
        "cat": B(objective="poisson", n_trees=20, max_depth=3, seed=1, cat_channels=["mean"]).fit(
            X, Y_COUNT, exposure=E, cat_x=[CATS]),
    }


@pytest.fixture(scope="module")
def docs(hooks, fitted):
    return {
        name: hooks.tables_document(m, X, cat_x=[CATS] if name == "cat" else None)
        for name, m in fitted.items()
    }


@pytest.fixture(scope="module")
def tables(docs):
    return {name: TM.from_bytes(b) for name, b in docs.items()}


@pytest.fixture(scope="module")
def tm(tables):
    return tables["log"]


def codes_of(labels):
    uniq = sorted(set(labels))
    index = {v: i for i, v in enumerate(uniq)}
    return np.array([index[v] for v in labels], np.uint32), uniq


# ---- the class ---------------------------------------------------------------


def test_class_surface():
    assert native.__all__.index("_TableModel") == native.__all__.index("_TableBank") + 1
    assert TM.__module__ == "_vostrel"
    assert TM.__doc__ == (
        "Low-level Python tables-only served model: a pruned/purified fANOVA bank that IS the model,\n"
        "scored by the lossless LUT-sum (no trees). Produced by [`_Model.prune_to_tables`].")
    with pytest.raises(TypeError):
        TM()
    with pytest.raises(TypeError):
        type("Sub", (TM,), {})
    # The registered entries, in the method table's order.
    assert [k for k in vars(TM) if not k.startswith("__")] == [
        "from_json", "from_bytes", "deployed_table_count", "deployed_census", "deployed_supports",
        "graduation_tables", "apply_high_order_graduation", "apply_graduation", "predict",
        "predict_raw", "effect_contributions", "feature_contributions", "sobol", "predict_proba", "cell_indices",
        "table_cell_indices", "band", "enforce_monotone", "categorical_labels", "rare_labels", "raw_feature_names",
        "merged_axes", "tables", "to_json", "to_bytes", "n_features", "feature_names", "class_labels"]
    signatures = {
        "from_json": "(s)",
        "from_bytes": "(bytes)",
        "predict": "(self, /, x, out=None, cat_x=None, cat_codes=None, n_jobs=None)",
        "predict_raw": "(self, /, x, out=None, cat_x=None, cat_codes=None, n_jobs=None)",
        "predict_proba": "(self, /, x, cat_x=None, cat_codes=None, n_jobs=None)",
        "cell_indices": "(self, /, x, cat_x=None, cat_codes=None)",
        "table_cell_indices": "(self, /, x, cat_x=None, cat_codes=None, n_jobs=None)",
        "band": "(self, /, x, h, mass, target, sigma, tolerance=0.75, cat_x=None, max_select_rows=60000, "
                "pseudo_rows=20000, seed=0, n_jobs=None, mse_cap=Ellipsis)",
        "enforce_monotone": "(self, /, x, h, monotone, y, weight, exposure=None, cat_x=None, reanchor=True, "
                            "n_jobs=None)",
        "to_json": "(self, /)",
        "to_bytes": "(self, /)",
        "effect_contributions": "(self, /, x, cat_x=None, cat_codes=None, n_jobs=None)",
        "feature_contributions": "(self, /, x, cat_x=None, cat_codes=None, n_jobs=None, ref_measure=None, "
                                 "laplace=1.0, measure_floor=0.001, weight=None, exposure=None)",
        "tables": "(self, /, x=None, ref_measure=None, laplace=1.0, measure_floor=0.001, basis_json=None, "
                  "cat_x=None, overflow=None, weight=None, exposure=None, cat_codes=None)",
        "sobol": "(self, /)",
        "deployed_table_count": "(self, /)",
        "deployed_census": "(self, /)",
        "deployed_supports": "(self, /)",
        "categorical_labels": "(self, /)",
        "rare_labels": "(self, /)",
        "raw_feature_names": "(self, /)",
        "merged_axes": "(self, /)",
    }
    for name, sig in signatures.items():
        assert str(inspect.signature(getattr(TM, name))) == sig, name
    for name in ("predict", "predict_raw", "predict_proba", "to_json", "to_bytes", "from_json", "from_bytes"):
        assert getattr(TM, name).__doc__ is None, name
    assert TM.cell_indices.__doc__.startswith(
        "Merged-grid cell index of every row on every raw feature \u2014 a `(n_rows, n_raw_features)`\n")
    assert "(2026-09-06)" in TM.cell_indices.__doc__
    assert TM.table_cell_indices.__doc__.endswith("coordinates index the exported table's `values` (row-major) "
                                                  "directly.")


# ---- predictions ---------------------------------------------------------------


def test_full_bank_reproduces_the_source_model(fitted, tables):
    for name, t in tables.items():
        kw = {"cat_x": [CATS]} if name == "cat" else {}
        src = fitted[name].predict_raw(X, **kw)
        got = t.predict_raw(X, **kw)
        assert got.dtype == np.float32 and got.shape == (N,)
        np.testing.assert_allclose(got, src, rtol=1e-5, atol=1e-5, err_msg=name)


def test_links(tables):
    raw = tables["log"].predict_raw(X)
    expect = np.exp(np.clip(raw.astype(np.float64), -30, 30)).astype(np.float32)
    ulps = np.abs(tables["log"].predict(X).view(np.int32) - expect.view(np.int32))
    assert ulps.max() <= 1
    ident = tables["identity"]
    assert ident.predict(X).tobytes() == ident.predict_raw(X).tobytes()
    logit = tables["logit"]
    p = logit.predict(X)
    proba = logit.predict_proba(X)
    assert proba.shape == (N, 2) and proba.dtype == np.float32
    assert proba[:, 1].tobytes() == p.tobytes()
    assert proba[:, 0].tobytes() == (np.float32(1) - p).tobytes()
    empty = logit.predict_proba(np.zeros((0, 4), np.float32))
    assert empty.shape == (0, 2) and empty.dtype == np.float32


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda t: t["log"].predict(X, n_jobs=0), VVE, "invalid config: n_jobs must be >= 1 when set"),
        (lambda t: t["log"].table_cell_indices(X, n_jobs=0), VVE, "invalid config: n_jobs must be >= 1 when set"),
        (lambda t: t["log"].predict(X[:, :3].copy()), VVE,
         "shape mismatch: x has 3 columns, tables model has 4 features"),
        (lambda t: t["log"].predict_proba(X[::2]), TypeError, "predict_proba is only available for logit-link models"),
        (lambda t: t["identity"].predict_proba(X), TypeError, "predict_proba is only available for logit-link models"),
        (lambda t: t["cat"].predict(X), VVE,
         "invalid input: model was fit with 1 native categorical column(s); pass cat_x with the raw category labels"),
        (lambda t: t["cat"].predict(X, cat_x=[CATS], cat_codes=[codes_of(CATS)]), ValueError,
         "pass categorical columns as cat_x or as cat_codes, not both"),
        (lambda t: t["cat"].cell_indices(X, cat_x=[CATS], cat_codes=[codes_of(CATS)]), ValueError,
         "pass categorical columns as cat_x or as cat_codes, not both"),
        (lambda t: t["cat"].predict(X, cat_codes=[(codes_of(CATS)[0][::2], codes_of(CATS)[1])]), ValueError,
         "cat_codes must be contiguous uint32: *"),
        (lambda t: t["cat"].predict(X, cat_codes=[(np.full(N, 9, np.uint32), ["a"])]), VVE,
         "invalid input: categorical raw FeatureId(4) code 9 outside its 1 labels"),
        (lambda t: t["log"].predict(X.astype(np.float64)), TypeError, "argument 'x': must have dtype float32"),
        (lambda t: t["log"].predict(X, n_jobs="2"), TypeError, "'str' object cannot be interpreted as an integer"),
        (lambda t: t["log"].predict(np.asfortranarray(X)[::2, ::2]), TypeError,
         "x must be a C- or F-contiguous numpy.ndarray with dtype float32"),
        (lambda t: t["log"].cell_indices(X, n_jobs=1), TypeError,
         "_TableModel.cell_indices() got an unexpected keyword argument 'n_jobs'"),
        (lambda t: t["log"].predict_proba(X, out=None), TypeError,
         "_TableModel.predict_proba() got an unexpected keyword argument 'out'"),
    ],
)
def test_serving_errors(tables, call, exc, message):
    with pytest.raises(exc) as info:
        call(tables)
    assert type(info.value) is exc
    text = str(info.value)
    assert text.startswith(message[:-1]) if message.endswith("*") else text == message


def test_out_array(tm):
    out = np.full(9, 7, np.float32)
    with pytest.raises(VVE) as info:
        tm.predict_raw(X10, out=out)
    assert str(info.value) == "shape mismatch: out len 9 != prediction len 10"
    assert np.all(out == 7)
    out10 = np.empty(10, np.float32)
    assert tm.predict_raw(X10, out=out10) is out10
    assert out10.tobytes() == tm.predict_raw(X10).tobytes()
    assert tm.predict(X10, out=out10) is out10
    assert out10.tobytes() == tm.predict(X10).tobytes()
    ro = np.zeros(10, np.float32)
    ro.flags.writeable = False
    with pytest.raises(TypeError, match="^out must be a writable contiguous float32 array$"):
        tm.predict_raw(X10, out=ro)
    with pytest.raises(TypeError, match="^out must be a contiguous writable float32 array$"):
        tm.predict_raw(X10, out=np.zeros(20, np.float32)[::2])
    # A wrong dtype fails in conversion, before any scoring (the column
    # count error would come from scoring).
    with pytest.raises(TypeError) as info:
        tm.predict_raw(X10[:, :3].copy(), out=np.zeros(10, np.float64))
    assert "out" in str(info.value)
    bad = np.full(10, 5, np.float32)
    with pytest.raises(VVE):
        tm.predict(X10[:, :3].copy(), out=bad)
    assert np.all(bad == 5)


def test_zero_rows(tables):
    x0 = np.zeros((0, 4), np.float32)
    for name, t in tables.items():
        kw = {"cat_x": [[]]} if name == "cat" else {}
        for method in (t.predict, t.predict_raw):
            got = method(x0, n_jobs=2, **kw)
            assert got.shape == (0,) and got.dtype == np.float32
        out = np.empty(0, np.float32)
        assert t.predict(x0, out=out, **kw) is out
        assert t.cell_indices(x0).shape == (0, 5 if name == "cat" else 4)


def test_bit_identical_across_widths_and_binning_paths(tm):
    big = np.ascontiguousarray(np.resize(X, (16384, 4)))
    ref = tm.predict_raw(big)
    for n_jobs in (None, 1, 2, 8):
        assert tm.predict_raw(big, n_jobs=n_jobs).tobytes() == ref.tobytes()
        assert tm.predict(big[:500], n_jobs=n_jobs).tobytes() == tm.predict(big[:500]).tobytes()
    # 16383 rows bin serially, 16384 in parallel: equal rows, equal scores.
    assert tm.predict_raw(big[:16383]).tobytes() == ref[:16383].tobytes()
    assert tm.predict_raw(np.asfortranarray(big)).tobytes() == ref.tobytes()
    ci = tm.cell_indices(big)
    assert ci[:16383].tobytes() == tm.cell_indices(big[:16383]).tobytes()


def test_categorical_codes_and_labels_agree(fitted, tables):
    t = tables["cat"]
    by_labels = t.predict(X, cat_x=[CATS])
    assert t.predict(X, cat_codes=[codes_of(CATS)]).tobytes() == by_labels.tobytes()
    assert t.predict_raw(X, cat_codes=[codes_of(CATS)], n_jobs=3).tobytes() == t.predict_raw(X, cat_x=[CATS]).tobytes()
    assert (t.cell_indices(X, cat_codes=[codes_of(CATS)]).tobytes()
            == t.cell_indices(X, cat_x=[CATS]).tobytes())
    # Unseen labels take the encoder's base value, like the tree model.
    unseen = ["atlantis"] * 10
    np.testing.assert_allclose(t.predict_raw(X10, cat_x=[unseen]), fitted["cat"].predict_raw(X10, cat_x=[unseen]),
                               rtol=1e-5, atol=1e-5)
    # Label columns of a model without categorical axes are ignored.
    plain = tables["log"]
    assert plain.predict(X10, cat_x=[["q"]]).tobytes() == plain.predict(X10).tobytes()
    assert plain.predict(X10, cat_codes=[codes_of(["q"] * 3)]).tobytes() == plain.predict(X10).tobytes()
    with pytest.raises(VVE, match="^shape mismatch: x has 3 columns, tables model has 4 features$"):
        plain.predict(X10[:, :3].copy(), cat_codes=[])


def test_label_arrays_bind_each_row_as_its_text(hooks):
    # A NumPy str column binds as its distinct items: every layout, unseen labels and labels that
    # share a long prefix included, serves what the same texts as a list of str do.
    levels = np.array(["north-east-coast", "north-east-coastal", "south", "west", "centre"])
    cats = levels[rng.integers(0, 5, N)]
    rate = np.exp(0.3 * X[:, 0] + np.array([0.8, -0.6, 0.3, -0.2, 0.0])[np.searchsorted(np.sort(levels), cats)])
    y = rng.poisson(E * rate).astype(np.float32)
    m = B(objective="poisson", n_trees=20, max_depth=3, seed=1, cat_channels=["mean"]).fit(X, y, cat_x=[list(cats)])
    t = TM.from_bytes(hooks.tables_document(m, X, cat_x=[list(cats)]))
    texts = list(cats)
    texts[::7] = ["atlantis"] * len(texts[::7])
    texts[::11] = ["north-east-coast\u00e9"] * len(texts[::11])
    by_texts = t.predict(X, cat_x=[texts], n_jobs=2).tobytes()
    assert by_texts != t.predict(X, cat_x=[["atlantis"] * N]).tobytes()  # the labels matter
    wide = np.array(texts + ["x" * 40])[:-1]
    for column in (np.array(texts), np.array(texts).astype(">U20"), wide, np.array(texts[::-1])[::-1],
                   np.repeat(np.array(texts), 2)[::2]):
        assert t.predict(X, cat_x=[column], n_jobs=2).tobytes() == by_texts
        assert t.cell_indices(X, cat_x=[column]).tobytes() == t.cell_indices(X, cat_x=[texts]).tobytes()
    assert t.predict(X, cat_x=[np.array(texts)]).tobytes() == t.predict(X, cat_codes=[codes_of(texts)]).tobytes()
    # Stretches of 16,384 rows each 8,000 labels new to the column, then repeats of them and of the
    # model's levels: read through the distinct-item table to the end, bound as the list is.
    parts = []
    for k in range(3):
        fresh = np.char.add(f"new{k}-", np.arange(8000).astype(str))
        again = np.concatenate([fresh, levels])
        parts += [fresh, again[rng.integers(0, len(again), (1 << 14) - 8000)]]
    # Every label twice in a row, past the most labels the table holds (given up mid-column; two pairs
    # in four the model's levels, two different ones side by side); distinct ids of 66 characters and
    # UUIDs, a third of their rows the model's levels: bound as the list is.
    k = np.arange(200_000)
    pairs = np.repeat(np.where(k % 4 < 2, levels[k % 5], np.char.add("pair-", k.astype(str))), 2)
    ids = np.array([f"acct:{j * 7919:061x}" for j in range(40_000)])
    uuids = np.array([str(uuid.UUID(bytes=rng.bytes(16))) for _ in range(40_000)])
    for column in (ids, uuids):
        column[::3] = levels[rng.integers(0, 5, len(column[::3]))]
    for column in (np.concatenate(parts), pairs, ids, uuids):
        xs = np.ascontiguousarray(np.resize(X, (len(column), 4)))
        listed = column.tolist()
        assert t.predict(xs, cat_x=[column]).tobytes() == t.predict(xs, cat_x=[listed]).tobytes()
        assert t.cell_indices(xs, cat_x=[column]).tobytes() == t.cell_indices(xs, cat_x=[listed]).tobytes()


# ---- cell indices -------------------------------------------------------------


def test_cell_indices_are_the_cells_predict_reads(tables):
    for name, t in tables.items():
        kw = {"cat_x": [CATS]} if name == "cat" else {}
        ci = t.cell_indices(X, **kw)
        n_raw = 5 if name == "cat" else 4
        assert ci.dtype == np.uint32 and ci.shape == (N, n_raw) and ci.flags.c_contiguous
        raw = t.predict_raw(X, **kw)
        # Rows in the same cells score the same.
        _, first, inverse = np.unique(ci, axis=0, return_index=True, return_inverse=True)
        assert raw.tobytes() == raw[first][inverse.ravel()].tobytes(), name
        tc = t.table_cell_indices(X, n_jobs=2, **kw)
        assert len(tc) > 0
        for ids, cells in tc:
            assert isinstance(ids, list) and cells.dtype == np.uint32 and cells.shape == (N, len(ids))
            assert ids == sorted(ids)
            for k, raw_id in enumerate(ids):
                assert cells[:, k].tobytes() == ci[:, raw_id].tobytes()
        kw0 = {"cat_x": [[]]} if name == "cat" else {}
        assert [ids for ids, _ in t.table_cell_indices(X[:0], **kw0)] == [ids for ids, _ in tc]
        for ids, cells in t.table_cell_indices(X[:0], **kw0):
            assert cells.shape == (0, len(ids)) and cells.dtype == np.uint32


def test_factored_effects_have_no_table_cells(tables):
    t = tables["identity"]
    bank = json.loads(t.to_json())["model"]["bank"]
    assert any(len(f["u"]) == 3 for f in bank["factored"])
    assert [ids for ids, _ in t.table_cell_indices(X10)] == [tb["u"] for tb in bank["tables"]]


def test_cell_indices_with_zero_rows_checks_nothing(hooks, docs, tables):
    t = TM.from_bytes(docs["cat"])
    empty = t.cell_indices(np.zeros((0, 4), np.float32), cat_x=[[]], cat_codes=[(np.zeros(0, np.uint32), [])])
    assert empty.dtype == np.uint32 and empty.shape == (0, 5)
    assert t.cell_indices(np.zeros((4, 0), np.float32).T).shape == (0, 5)
    assert not hooks.serve_cache_filled(t)


def test_serve_cache_is_filled_once_even_by_a_failing_call(hooks, docs):
    t = TM.from_bytes(docs["log"])
    assert not hooks.serve_cache_filled(t)
    with pytest.raises(VVE):
        t.predict(X[:, :3].copy())
    assert hooks.serve_cache_filled(t)
    t2 = TM.from_bytes(docs["log"])
    t2.cell_indices(X10)
    assert hooks.serve_cache_filled(t2)


def test_two_threads_on_a_fresh_object(docs, tm):
    want = tm.predict(X)
    for _ in range(5):
        fresh = TM.from_bytes(docs["log"])
        got = [None, None]
        barrier = threading.Barrier(2)

        def run(i):
            barrier.wait()
            got[i] = fresh.predict(X)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        assert got[0].tobytes() == want.tobytes() and got[1].tobytes() == want.tobytes()


def _bank_reads(model, x, cat_x, n_jobs):
    """Every call that reads the bank or its cells, as bytes."""
    out = [model.predict(x, cat_x=cat_x, n_jobs=n_jobs).tobytes(),
           model.predict_raw(x, cat_x=cat_x, n_jobs=n_jobs).tobytes(),
           model.cell_indices(x, cat_x=cat_x).tobytes()]
    f0, values, _ = model.effect_contributions(x, cat_x=cat_x, n_jobs=n_jobs)
    out += [f0, values.tobytes()]
    f0, values = model.feature_contributions(x, cat_x=cat_x, n_jobs=n_jobs)
    out += [f0, values.tobytes()]
    out += [cells.tobytes() for _, cells in model.table_cell_indices(x, cat_x=cat_x, n_jobs=n_jobs)]
    return out


@pytest.mark.parametrize("name", ["log", "cat"])
def test_one_served_object_answers_every_thread_as_a_fresh_one(docs, name):
    # The bank is compiled once, with the object's serve cache, and read by
    # every call and thread after it: a quote (served inline), a few rows and
    # the whole book, at every width, give what a fresh object's first call gives.
    served = TM.from_bytes(docs[name])
    cases = [(n, n_jobs) for n in (1, 7, len(X)) for n_jobs in (None, 1, 2)]

    def rows(n):
        return X[:n], [CATS[:n]] if name == "cat" else None

    want = {c: _bank_reads(TM.from_bytes(docs[name]), *rows(c[0]), c[1]) for c in cases}
    got = {}
    barrier = threading.Barrier(4)

    def run(t):
        barrier.wait()
        for c in cases[t::2] + cases:
            r = _bank_reads(served, *rows(c[0]), c[1])
            if r != want[c]:
                got[(t, c)] = r

    threads = [threading.Thread(target=run, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not got, sorted(got)


# ---- documents -----------------------------------------------------------------


def test_documents_round_trip(tables):
    for name, t in tables.items():
        kw = {"cat_x": [CATS]} if name == "cat" else {}
        b = t.to_bytes()
        assert b[:21] == b"VRTM\x0evostrel-tables\x01\x07"
        want = t.predict_raw(X, **kw).tobytes()
        assert TM.from_bytes(b).predict_raw(X, **kw).tobytes() == want
        assert TM.from_bytes(b).to_bytes() == b
        s = t.to_json()
        assert TM.from_json(s).predict_raw(X, **kw).tobytes() == want
        assert TM.from_json(s).to_json() == s
        assert TM.from_json(s=s).to_bytes() == b
        assert list(json.loads(s)) == ["kind", "format_version", "schema_version", "model"]
        assert [json.loads(s)[k] for k in ("kind", "format_version", "schema_version")] == ["vostrel-tables", 1, 7]
        assert s.startswith('{\n  "kind": "vostrel-tables",\n  "format_version": 1,\n  "schema_version": 7,\n'
                            '  "model": {\n    "bank": {\n      "f0": ')


def test_bytes_subclass_is_accepted(tm):
    class Sub(bytes):
        pass

    b = tm.to_bytes()
    assert TM.from_bytes(Sub(b)).to_bytes() == b
    assert TM.from_bytes(bytes=b).to_bytes() == b


def test_document_errors(fitted, tm):
    b = tm.to_bytes()
    missing = "not a vostrel tables-only model (missing magic prefix)"
    for bad in (b"", b"abc", b"VRT", fitted["log"].to_bytes()):
        with pytest.raises(SE) as info:
            TM.from_bytes(bad)
        assert str(info.value) == missing
    with pytest.raises(SE) as info:
        TM.from_bytes(b + b"\0")
    n = len(b) - 4
    assert str(info.value) == f"trailing bytes after TablesDoc: decoded {n}, body {n + 1}"
    for arg in (bytearray(b), memoryview(b), "VRTM"):
        with pytest.raises(TypeError) as info:
            TM.from_bytes(arg)
        assert str(info.value).startswith("must be bytes")
        assert info.value.__notes__ == ["while processing 'bytes'"]
    with pytest.raises(TypeError) as info:
        TM.from_json(b"{}")
    assert str(info.value) == "must be str, not bytes"
    assert info.value.__notes__ == ["while processing 's'"]
    with pytest.raises(SE) as info:
        TM.from_json("5")
    assert str(info.value).startswith("invalid type: integer `5`, expected struct TablesDoc at line 1 column")
    with pytest.raises(SE):
        TM.from_json(fitted["log"].to_json())
    with pytest.raises(TypeError):
        TM.from_json()


def test_deeply_nested_unknown_member_is_skipped(tm):
    doc = json.loads(tm.to_json())
    nested = 0
    for _ in range(300):
        nested = [nested]
    doc["model"]["unknown_extra"] = {"deep": nested}
    loaded = TM.from_json(json.dumps(doc))
    assert loaded.predict_raw(X).tobytes() == tm.predict_raw(X).tobytes()
    assert loaded.to_json() == tm.to_json()


# ---- fork ------------------------------------------------------------------------


def test_forked_child_refuses_serving_but_indexes_and_saves(docs, fresh):
    doc = docs["log"].hex()
    out = fresh(f"""
        import os, sys, time, warnings
        import numpy as np
        import vostrel._vostrel as n
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        b = bytes.fromhex("{doc}")
        tm = n._TableModel.from_bytes(b)
        rng = np.random.default_rng(0)
        x = rng.normal(size=(20000, 4)).astype(np.float32)
        want_ci = tm.cell_indices(x)
        tm.predict(x, n_jobs=2)
        from forked import report_from_child

        def child():
            lines = []
            for call in (lambda: tm.predict(x), lambda: tm.predict(x, n_jobs=2),
                         lambda: tm.table_cell_indices(x)):
                try:
                    call()
                    lines.append("ran")
                except ValueError as e:
                    lines.append("refused " + str(type(e) is n.VostrelValueError) + " " + str(e))
            lines.append("ci " + str(tm.cell_indices(x).tobytes() == want_ci.tobytes()))
            lines.append("json " + str(len(tm.to_json()) > 0))
            lines.append("load " + str(n._TableModel.from_bytes(b).to_bytes() == b))
            return lines, 0

        report_from_child(child)
    """)
    refused = "refused True " + FORK_MESSAGE
    assert out.splitlines() == [refused, refused, refused, "ci True", "json True", "load True", "status 0"]
