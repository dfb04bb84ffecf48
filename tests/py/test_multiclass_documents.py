"""`_MultiClassModel` documents and its per-class rating export."""
import inspect
import json

import numpy as np
import pytest

import vostrel._vostrel as native

B = native._Booster
MC = native._MultiClassModel
VVE = native.VostrelValueError
SE = native.SerializationError


def make_data(n, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3)).astype(np.float32)
    region = rng.integers(0, 4, n)
    score = x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + 0.4 * (region % 3) + 0.3 * rng.normal(size=n)
    y = np.digitize(score, np.quantile(score, [1 / 3, 2 / 3])).astype(np.float32)
    w = rng.uniform(0.5, 2.0, n).astype(np.float32)
    return x, y, w, [f"r{r}" for r in region]


X, Y, W, CATS = make_data(900)


@pytest.fixture(scope="module")
def mc():
    # Labels out of byte order: the export must sort them.
    return B(n_trees=12, seed=3).fit_multiclass(X, Y, 3, ["b", "a", "c"], weight=W)


@pytest.fixture(scope="module")
def mc_cat():
    return B(n_trees=8, seed=4).fit_multiclass(X, Y, 3, ["b", "a", "c"], cat_x=[CATS])


def sorted_everywhere(value):
    if isinstance(value, dict):
        keys = list(value)
        return keys == sorted(keys) and all(sorted_everywhere(v) for v in value.values())
    if isinstance(value, list):
        return all(sorted_everywhere(v) for v in value)
    return True


# ---- documents ----------------------------------------------------------------------------------------------


def test_document_methods_sit_in_the_table_with_their_signatures():
    methods = [n for n, v in MC.__dict__.items() if not n.startswith("__") and callable(v)]
    assert methods[:5] == ["fit_report", "categorical_labels", "rare_labels", "from_json", "from_bytes"]
    assert methods[-2:] == ["to_json", "to_bytes"]
    assert [str(inspect.signature(getattr(MC, n))) for n in ("to_json", "to_bytes", "from_json", "from_bytes")] == [
        "(self, /)", "(self, /)", "(s)", "(bytes)"]
    # The document methods carry their text signature alone.
    for name in ("to_json", "to_bytes", "from_json", "from_bytes"):
        assert getattr(MC, name).__doc__ in ("", None)


@pytest.mark.parametrize("fixture", ["mc", "mc_cat"])
def test_round_trips_predict_bitwise_and_drop_the_run_time_reports(fixture, request):
    model = request.getfixturevalue(fixture)
    cat_x = [CATS] if fixture == "mc_cat" else None
    data = model.to_bytes()
    assert data[:4] == b"VRMC"
    text = model.to_json()
    doc = json.loads(text)
    assert doc["kind"] == "vostrel-multiclass" and doc["format_version"] == 1
    assert text.startswith('{\n  "kind"')
    assert model.fit_report() is not None
    want = model.predict_raw(X, cat_x=cat_x)
    for loaded in (MC.from_bytes(data), MC.from_json(text)):
        assert type(loaded) is MC
        assert loaded.class_labels == model.class_labels
        assert loaded.n_features == model.n_features and loaded.n_classes == 3
        assert loaded.feature_names == model.feature_names
        assert loaded.fit_report() is None and loaded.cell_refit_report is None
        assert loaded.predict_raw(X, cat_x=cat_x).tobytes() == want.tobytes()
        assert loaded.predict_proba(X, cat_x=cat_x).tobytes() == model.predict_proba(X, cat_x=cat_x).tobytes()
        # Saving a loaded model writes the same document again.
        assert loaded.to_bytes() == data and loaded.to_json() == text


def test_a_bytes_subclass_loads():
    class Blob(bytes):
        pass

    model = B(n_trees=3, seed=1).fit_multiclass(X, Y, 3, ["x", "y", "z"])
    assert MC.from_bytes(Blob(model.to_bytes())).class_labels == ["x", "y", "z"]


def test_loader_refusals(mc):
    data = mc.to_bytes()
    cases = [
        (lambda: MC.from_bytes(bytearray(data)), TypeError, "bytes", None),
        (lambda: MC.from_bytes(memoryview(data)), TypeError, "bytes", None),
        (lambda: MC.from_json(b"{}"), TypeError, "s", None),
        (lambda: MC.from_json(None), TypeError, "s", None),
    ]
    for call, exc, param, _ in cases:
        with pytest.raises(exc) as info:
            call()
        assert f"while processing '{param}'" in getattr(info.value, "__notes__", [])
    with pytest.raises(SE, match=r"^not a vostrel multiclass model \(missing magic prefix\)$"):
        MC.from_bytes(b"XXXX" + data[4:])
    with pytest.raises(SE, match="^trailing bytes after MultiClassDoc: decoded "):
        MC.from_bytes(data + b"\x00")
    with pytest.raises(SE):
        MC.from_bytes(data[:-1])
    with pytest.raises(SE):
        MC.from_json("{}")
    # A multiclass tables document is another kind.
    tables = mc.to_tables(X, W)
    with pytest.raises(SE):
        MC.from_json(tables.to_json())
    with pytest.raises(SE, match="missing magic prefix"):
        MC.from_bytes(tables.to_bytes())


def test_a_repeated_class_label_never_reaches_a_document_or_the_export(mc):
    with pytest.raises(VVE, match="duplicate class label `a`"):
        B(n_trees=3, seed=1).fit_multiclass(X, Y, 3, ["a", "b", "a"])
    doc = json.loads(mc.to_json())
    doc["model"]["class_labels"] = ["a", "b", "a"]
    with pytest.raises((SE, VVE), match="duplicate class label `a`"):
        MC.from_json(json.dumps(doc))


# ---- rating export ------------------------------------------------------------------------------------------


def test_tables_is_keyed_by_label_in_byte_order_and_each_class_is_its_model_export(mc):
    text = mc.tables(X)
    assert str(inspect.signature(mc.tables)) == (
        "(x, ref_measure=None, laplace=1.0, measure_floor=0.001, basis_json=None, cat_x=None, overflow=None, "
        "weight=None, exposure=None)")
    assert text.startswith('{\n  "a": {\n    "')
    parsed = json.loads(text)
    assert list(parsed) == ["a", "b", "c"]
    assert sorted_everywhere(parsed)
    assert parsed["a"] != parsed["b"]
    assert mc.tables(X) == text
    # Every class is there: three labels, three distinct exports.
    assert len({json.dumps(v, sort_keys=True) for v in parsed.values()}) == 3


def test_tables_measures_and_mass(mc):
    joint = json.loads(mc.tables(X, ref_measure="joint", weight=W))
    plain = json.loads(mc.tables(X, ref_measure="exposure", weight=W))
    assert list(joint) == ["a", "b", "c"] and joint != plain
    zero = W.copy()
    zero[5] = 0.0
    assert list(json.loads(mc.tables(X, exposure=zero))) == ["a", "b", "c"]
    assert json.loads(mc.tables(X, weight=W, exposure=np.ones_like(W))) == json.loads(mc.tables(X, weight=W))


def test_tables_with_a_categorical_column(mc_cat):
    parsed = json.loads(mc_cat.tables(X, cat_x=[CATS]))
    assert list(parsed) == ["a", "b", "c"]
    with pytest.raises(VVE, match="native categorical column"):
        mc_cat.tables(X)


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(ref_measure="bogus"), VVE, "^invalid config: unknown reference measure `bogus`$"),
        (dict(overflow="huge"), VVE, "overflow must be 'factored', 'error', or 'sparse', got `huge`"),
        (dict(basis_json="{"), SE, "^could not parse RatingBasis JSON: "),
        (dict(weight=W, exposure=W[:-1]), VVE, "^shape mismatch: weight len 900 != exposure len 899$"),
        (dict(exposure=np.where(np.arange(len(W)) == 7, -1.0, 1.0).astype(np.float32)), VVE,
         "^invalid input: explain mass row "),
        (dict(weight=W.astype(np.float64)), TypeError, None),
    ],
)
def test_tables_refusals(mc, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        mc.tables(X, **kwargs)


def test_tables_argument_order_first_failure_wins(mc):
    # The measure is parsed before the basis and the row mass.
    with pytest.raises(VVE, match="unknown reference measure"):
        mc.tables(X, ref_measure="bogus", basis_json="{", weight=W, exposure=W[:-1])
    with pytest.raises(SE, match="RatingBasis"):
        mc.tables(X, basis_json="{", overflow="huge")
    with pytest.raises(TypeError):
        mc.tables(X.astype(np.float64), ref_measure="bogus")
