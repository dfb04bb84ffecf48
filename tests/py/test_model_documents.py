import inspect
import json
import re

import numpy as np
import pytest

import vostrel._vostrel as native

B = native._Booster
M = native._Model

rng = np.random.default_rng(11)
X = rng.normal(size=(500, 3)).astype(np.float32)
Y = (X[:, 0] * 2 + X[:, 1] * X[:, 2]).astype(np.float32)
MODEL_KEYS = ["f0", "trees", "grids", "provenance", "link", "mode", "schema", "schema_version", "correction"]


@pytest.fixture(scope="module")
def model():
    return B(n_trees=25, max_depth=3, seed=4).fit(X, Y)


def test_signatures_and_member_order():
    assert str(inspect.signature(M.to_json)) == "(self, /)"
    assert str(inspect.signature(M.to_bytes)) == "(self, /)"
    names = [n for n in vars(M) if not n.startswith("__")]
    order = ["categorical_labels", "rare_labels", "fit_report", "predict", "predict_raw", "predict_proba",
             "to_json", "to_bytes"]
    assert [n for n in names if n in order] == order


def test_bytes_document(model):
    b = model.to_bytes()
    assert isinstance(b, bytes)
    assert b[:2] == b"\x01\x02"
    assert model.to_bytes() == b
    # No cell corrections: the last byte is the absent option.
    assert b[-1] == 0


def test_json_document(model):
    text = model.to_json()
    assert isinstance(text, str)
    assert model.to_json() == text
    assert text.endswith("}") and not text.endswith("\n")
    doc = json.loads(text)
    assert list(doc) == ["format_version", "schema_version", "model"]
    assert doc["format_version"] == 1 and doc["schema_version"] == 2
    assert list(doc["model"]) == MODEL_KEYS
    assert doc["model"]["schema_version"] == 2
    assert len(doc["model"]["trees"]) == model.n_trees
    for tree in doc["model"]["trees"]:
        assert isinstance(tree, list) and len(tree) == 2
        assert list(tree[1]) == ["splits", "leaves", "depth"]
        assert len(tree[1]["leaves"]) == max(2 ** tree[1]["depth"], 8)
    assert doc["model"]["correction"] is None
    # Every exponent carries its sign.
    assert not re.search(r"[0-9]e[0-9]", text)
    assert text.startswith('{\n  "format_version": 1,\n  "schema_version": 2,\n  "model": {\n    "f0": ')


def test_runtime_reports_stay_out(model):
    assert "fit_report" not in model.to_json()
    assert "gate" not in model.to_json()


def test_deeper_model_stamps_a_higher_version():
    deep = B(n_trees=5, max_depth=7, seed=4).fit(X, Y)
    doc = json.loads(deep.to_json())
    depths = [t[1]["depth"] for t in doc["model"]["trees"]]
    want = 5 if max(depths) > 6 else 3 if max(depths) > 3 else 2
    assert doc["schema_version"] == want == doc["model"]["schema_version"]
    assert deep.to_bytes()[:2] == bytes([1, want])


def test_documents_identical_across_fit_widths():
    one = B(n_trees=30, max_depth=4, seed=9, n_jobs=1).fit(X, Y)
    four = B(n_trees=30, max_depth=4, seed=9, n_jobs=4).fit(X, Y)
    assert one.to_bytes() == four.to_bytes()
    assert one.to_json() == four.to_json()


def test_categorical_model_document():
    cats = [["a", "b", "c", "b"][i % 4] for i in range(len(Y))]
    m = B(n_trees=10, seed=2).fit(X, Y, cat_x=[cats])
    doc = json.loads(m.to_json())
    enc = doc["model"]["schema"]["cat_encoders"]["encoders"]
    assert enc and list(enc[0]) == ["raw", "id", "levels", "base", "config"]
    assert list(enc[0]["levels"][0]) == ["label", "members", "encoding", "bin", "weight"]
    assert list(enc[0]["config"]) == ["leakage", "smooth", "target", "target_borders", "one_hot_max_size",
                                      "min_data_per_group"]
    kinds = doc["model"]["schema"]["feature_kinds"]
    assert kinds[:3] == ["Numeric"] * 3 and "CategoricalTS" in kinds[3]
    assert m.to_bytes() == m.to_bytes()
