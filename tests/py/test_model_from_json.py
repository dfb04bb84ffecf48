import inspect
import json
import re

import numpy as np
import pytest

import vostrel._vostrel as native

B = native._Booster
M = native._Model
SerializationError = native.SerializationError

rng = np.random.default_rng(24)
X = rng.normal(size=(400, 3)).astype(np.float32)
YP = rng.poisson(np.exp(0.3 * X[:, 0])).astype(np.float32)
CATS = [["north", "south", "east", "west"][i % 4] for i in range(len(X))]
HINT = "pin the vostrel version that produced this artifact, or re-export it (refit or re-save) under this build"


@pytest.fixture(scope="module")
def model():
    return B(objective="poisson", n_trees=30, max_depth=3, seed=3).fit(X, YP)


@pytest.fixture(scope="module")
def cat_model():
    return B(objective="poisson", n_trees=20, max_depth=3, seed=1, cat_channels=["mean", "count"],
             cat_count_min_levels=3).fit(X, YP, cat_x=[CATS])


def load_error(text):
    with pytest.raises(SerializationError) as e:
        M.from_json(text)
    return str(e.value)


def doc(model):
    return json.loads(model.to_json())


def dumps(d):
    return json.dumps(d, indent=2)


def test_static_member_at_its_place():
    assert isinstance(inspect.getattr_static(M, "from_json"), staticmethod)
    assert str(inspect.signature(M.from_json)) == "(s)"
    names = [n for n in vars(M) if not n.startswith("__")]
    assert names.index("fit_report") < names.index("from_json") < names.index("from_bytes") < names.index("predict")


@pytest.mark.parametrize("categorical", [False, True])
def test_round_trip(model, cat_model, categorical):
    m = cat_model if categorical else model
    kw = {"cat_x": [CATS]} if categorical else {}
    s = m.to_json()
    m2 = M.from_json(s)
    assert type(m2) is M
    assert m2.to_json() == s
    assert m2.to_bytes() == m.to_bytes()
    assert m2.fit_report() is None and m2.delta_step_gate is None
    assert (m2.n_trees, m2.n_features, m2.feature_names, m2.class_labels) == (
        m.n_trees, m.n_features, m.feature_names, m.class_labels)
    assert m.predict(X, **kw).tobytes() == m2.predict(X, **kw).tobytes()
    assert m.predict_raw(X, n_jobs=1, **kw).tobytes() == m2.predict_raw(X, n_jobs=4, **kw).tobytes()


def test_argument_must_be_str(model):
    for bad, kind in ((model.to_json().encode(), "bytes"), (5, "int")):
        with pytest.raises(TypeError) as e:
            M.from_json(bad)
        assert str(e.value) == f"must be str, not {kind}"
        assert "while processing 's'" in getattr(e.value, "__notes__", [])
    with pytest.raises(TypeError):
        M.from_json()


def reverse_keys(v):
    if isinstance(v, dict):
        return {k: reverse_keys(v[k]) for k in reversed(list(v))}
    if isinstance(v, list):
        return [reverse_keys(x) for x in v]
    return v


def test_key_order_and_array_forms(model, cat_model):
    for m in (model, cat_model):
        s = m.to_json()
        assert M.from_json(dumps(reverse_keys(json.loads(s)))).to_json() == s
        d = json.loads(s)
        d["model"]["grids"] = [[g["borders"], g["n_bins"], g["missing_bin"]] for g in d["model"]["grids"]]
        for pair in d["model"]["trees"]:
            t = pair[1]
            t["splits"] = [[x["axis"], x["bin_le"], x["missing_left"]] for x in t["splits"]]
        assert M.from_json(dumps(d)).to_json() == s
        # The whole envelope and tree records as arrays too.
        d["model"]["trees"] = [[a, [t["splits"], t["leaves"], t["depth"]]] for a, t in d["model"]["trees"]]
        assert M.from_json(dumps([d["format_version"], d["schema_version"], d["model"]])).to_json() == s


def test_unknown_keys(model):
    s = model.to_json()
    d = doc(model)
    d["model"]["note"] = {"a": [[[1]]]}
    d["model"]["grids"][0]["note"] = {"a": [[[1]]]}
    d["note"] = "x"
    assert M.from_json(dumps(d)).to_json() == s
    deep = s.replace('"model": {', '"model": {\n"deep": ' + "[" * 100000 + "]" * 100000 + ",", 1)
    assert M.from_json(deep).to_json() == s
    d = doc(model)
    d["model"]["trees"][0][1]["note"] = 1
    assert load_error(dumps(d)).startswith("unknown field `note`, expected one of `splits`, `leaves`, `depth` at line ")


def test_duplicates_and_missing(model):
    s = model.to_json()
    assert load_error(s.replace('"schema_version"', '"schema_version": 3, "schema_version"', 1)).startswith(
        "duplicate field `schema_version` at line ")
    assert load_error(s.replace('"correction": null', '"correction": null, "correction": null')).startswith(
        "duplicate field `correction` at line ")
    d = doc(model)
    del d["model"]["trees"]
    text = dumps(d)
    lines = text.split("\n")
    closing = max(i for i, line in enumerate(lines) if line == "  }") + 1
    assert load_error(text) == f"missing field `trees` at line {closing} column 3"
    d = doc(model)
    del d["model"]["f0"], d["model"]["schema_version"]
    assert load_error(dumps(d)).startswith("missing field `f0` at line ")


def test_model_array_lengths(model):
    s = model.to_json()
    d = doc(model)
    keys = ["f0", "trees", "grids", "provenance", "link", "mode", "schema", "schema_version", "correction"]
    values = [d["model"][k] for k in keys]
    for n in (9, 8):
        d["model"] = values[:n]
        assert M.from_json(dumps(d)).to_json() == s
    d["model"] = values[:7]
    assert load_error(dumps(d)).startswith("invalid length 7, expected struct Model with 9 elements at line ")
    d["model"] = values + [None]
    assert load_error(dumps(d)).startswith("trailing characters at line ")


def one_tree(model, tree):
    d = doc(model)
    d["model"]["trees"] = [[1.0, tree]]
    return dumps(d)


def split(axis=0):
    return {"axis": axis, "bin_le": 1, "missing_left": False}


@pytest.mark.parametrize("tree,message", [
    ({"splits": [split()] * 3, "leaves": [0.0] * 7, "depth": 3}, "oblivious tree at depth 3 needs 8 leaf slots, got 7"),
    ({"splits": [split()] * 3, "leaves": [0.0] * 16, "depth": 4}, "oblivious tree depth 4 != splits len 3"),
    ([[split()] * 9, [0.0] * 512, 9], "oblivious tree depth 9 outside 1..=8"),
    ([[split()] * 2, [0.0] * 7, 2], "invalid length 7, expected 8 oblivious-tree leaf values"),
    ([[split()] * 2, [0.0] * 9, 2], "trailing characters"),
    ([[]], "oblivious tree depth 0 outside 1..=8"),
    ([[split()]], "invalid length 1, expected struct ObliviousTree"),
    (None, "invalid type: null, expected struct ObliviousTree"),
])
def test_tree_shapes(model, tree, message):
    assert load_error(one_tree(model, tree)).startswith(message + " at line ")


def test_tree_repeated_depth_and_mode(model):
    text = one_tree(model, {"splits": [split()], "leaves": [0.5] * 8, "depth": 1})
    m2 = M.from_json(text.replace('"depth": 1', '"depth": 2, "depth": 1'))
    assert m2.n_trees == 1
    d = json.loads(text)
    d["model"]["mode"] = {"Approximate": ["why"]}
    assert '"Approximate"' in M.from_json(dumps(d)).to_json()
    assert "why" in M.from_json(dumps(d)).to_json()


def test_envelope_text(model):
    s = model.to_json()
    assert M.from_json(s + " \n\t\r").to_json() == s
    assert load_error(s + "x").startswith("trailing characters at line ")
    assert load_error("").startswith("EOF while parsing a value")
    assert load_error("  \n").startswith("EOF while parsing a value")
    assert load_error("5").startswith("invalid type: integer `5`, expected struct ModelDoc at line 1 column")


def with_versions(model, envelope, inner, tree=None, format_version=None):
    d = doc(model)
    d["schema_version"] = envelope
    d["model"]["schema_version"] = inner
    if tree is not None:
        d["model"]["trees"] = [[1.0, tree]]
    if format_version is not None:
        d["format_version"] = format_version
    return dumps(d)


def deep_tree(depth, axes=None):
    axes = axes or [0] * depth
    return {"splits": [split(a) for a in axes], "leaves": [0.25] * max(2 ** depth, 8), "depth": depth}


def test_migration(model):
    shallow = deep_tree(2, [0, 1])
    m2 = M.from_json(with_versions(model, 1, 1, shallow))
    assert json.loads(m2.to_json())["schema_version"] == 2
    assert json.loads(m2.to_json())["model"]["schema_version"] == 2
    assert load_error(with_versions(model, 8, 2, format_version=9)) == (
        "unsupported schema_version 8 (this build supports exactly 7); " + HINT)
    assert load_error(with_versions(model, 1, 2, shallow)) == "envelope schema_version 1 disagrees with model schema_version 2"
    assert load_error(with_versions(model, 0, 0, shallow)) == (
        "no migration path registered from schema_version 0 to 2; " + HINT)
    assert load_error(with_versions(model, 1, 1, deep_tree(5))) == (
        "no migration path registered from schema_version 2 to 3; " + HINT)
    assert load_error(with_versions(model, 3, 3, deep_tree(7))) == (
        "no migration path registered from schema_version 3 to 5; " + HINT)
    assert re.match(r"unsupported format_version 2 ", load_error(with_versions(model, 5, 5, shallow, format_version=2)))


def test_load_checks_refuse_bad_indices(model):
    d = doc(model)
    axis = len(d["model"]["grids"]) + 5
    d["model"]["trees"] = [[1.0, deep_tree(1, [axis])]]
    with pytest.raises(ValueError) as e:
        M.from_json(dumps(d))
    assert str(e.value) == f"shape mismatch: tree 0 split axis {axis} absent from provenance"
