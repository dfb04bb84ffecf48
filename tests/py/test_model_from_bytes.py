import inspect

import numpy as np
import pytest

import vostrel._vostrel as native

B = native._Booster
M = native._Model
SerializationError = native.SerializationError

rng = np.random.default_rng(25)
X = rng.normal(size=(400, 3)).astype(np.float32)
Y = (X[:, 0] * 2 + X[:, 1] * X[:, 2]).astype(np.float32)
YP = rng.poisson(np.exp(0.3 * X[:, 0])).astype(np.float32)

P = [1, 2]
F0 = [0, 0, 0, 0]
A = [0, 0, 128, 63]


def other(text):
    return 'OtherString("' + text + '")'


@pytest.fixture(scope="module")
def model():
    return B(n_trees=30, max_depth=4, seed=3).fit(X, Y)


def test_static_member_at_its_place():
    assert isinstance(inspect.getattr_static(M, "from_bytes"), staticmethod)
    assert str(inspect.signature(M.from_bytes)) == "(bytes)"
    names = [n for n in vars(M) if not n.startswith("__")]
    order = ["categorical_labels", "rare_labels", "fit_report", "delta_step_gate", "from_bytes", "n_features",
             "feature_names", "class_labels", "n_trees", "predict"]
    present = [n for n in names if n in order]
    assert present.index("fit_report") < present.index("from_bytes") < present.index("predict")


def test_round_trip(model):
    b = model.to_bytes()
    m2 = M.from_bytes(b)
    assert type(m2) is M
    assert m2.to_bytes() == b
    assert m2.fit_report() is None
    assert m2.delta_step_gate is None
    assert m2.n_trees == model.n_trees
    assert m2.n_features == model.n_features
    assert m2.feature_names == model.feature_names
    assert m2.class_labels == model.class_labels
    for method in ("predict", "predict_raw"):
        a = getattr(model, method)(X)
        c = getattr(m2, method)(X)
        assert a.tobytes() == c.tobytes()
    assert M.from_bytes(type("B", (bytes,), {})(b)).to_bytes() == b


@pytest.mark.parametrize("gate", [None, True])
def test_round_trip_poisson_categorical(gate):
    cats = [["north", "south", "east", "west"][i % 4] for i in range(len(X))]
    e = np.full(len(X), 0.8, np.float32)
    opts = dict(objective="poisson", n_trees=20, max_depth=3, seed=1, cat_channels=["mean", "count"],
                cat_count_min_levels=3)
    if gate is not None:
        opts["max_delta_step_gated"] = gate
    m = B(**opts).fit(X, YP, exposure=e, cat_x=[cats])
    b = m.to_bytes()
    m2 = M.from_bytes(b)
    assert m2.to_bytes() == b
    assert m2.delta_step_gate is None and m2.fit_report() is None
    assert m2.feature_names == m.feature_names
    assert m2.categorical_labels() == m.categorical_labels()
    assert m.predict(X, cat_x=[cats]).tobytes() == m2.predict(X, cat_x=[cats]).tobytes()
    assert m.predict_raw(X, cat_x=[cats], n_jobs=1).tobytes() == m2.predict_raw(X, cat_x=[cats], n_jobs=4).tobytes()


def test_argument_must_be_bytes(model):
    b = model.to_bytes()
    for bad in (bytearray(b), memoryview(b), model.to_json()):
        with pytest.raises(TypeError, match="bytes"):
            M.from_bytes(bad)
    with pytest.raises(TypeError):
        M.from_bytes()


def test_cut_and_extended_documents(model):
    b = model.to_bytes()
    with pytest.raises(SerializationError) as e:
        M.from_bytes(b[:-1])
    assert str(e.value) == "UnexpectedEnd { additional: 1 }"
    with pytest.raises(SerializationError) as e:
        M.from_bytes(b + b"\0")
    assert str(e.value) == f"trailing bytes after ModelDoc: decoded {len(b)}, input {len(b) + 1}"


FAILURES = [
    ([], "UnexpectedEnd { additional: 1 }"),
    ([252, 1, 0], "UnexpectedEnd { additional: 2 }"),
    ([253, 1], "InvalidIntegerType { expected: U32, found: U64 }"),
    ([253, 1, 0, 0, 0, 0, 0, 0, 0], "InvalidIntegerType { expected: U32, found: U64 }"),
    (P + F0 + [1] + A + [0], other("oblivious tree depth 0 outside 1..=8")),
    ([251, 1, 0, 2] + F0 + [1] + A + [0], other("oblivious tree depth 0 outside 1..=8")),
    (P + F0 + [1] + A + [9] + [0, 5, 1] * 9, other("oblivious tree depth 9 outside 1..=8")),
    (P + F0 + [1] + A + [9] + [0, 5, 1] * 8, "UnexpectedEnd { additional: 1 }"),
    (P + F0 + [1] + A + [4] + [0, 5, 1] * 4 + [0] * 64 + [5], other("oblivious tree depth 5 != splits len 4")),
    (P + F0 + [1] + A + [1, 0, 5, 1] + [0] * 8 + [1], "UnexpectedEnd { additional: 3 }"),
    (P + F0 + [1] + A + [1, 0, 5, 2], "InvalidBooleanValue(2)"),
    (P + F0 + [0, 0, 0, 3], other("invalid value: integer `3`, expected variant index 0 <= i < 3")),
    (P + F0 + [0, 0, 0, 0, 2], other("invalid value: integer `2`, expected variant index 0 <= i < 2")),
    (P + F0 + [0, 0, 0, 0, 0] + [0, 0, 0, 0, 0, 6], other("invalid value: integer `6`, expected variant index 0 <= i < 6")),
    (P + F0 + [0, 0, 0, 0, 0] + [0, 0, 0, 2],
     'UnexpectedVariant { type_name: "Option<T>", allowed: Range { min: 0, max: 1 }, found: 2 }'),
    (P + F0 + [0, 0, 0, 0, 1, 2, 0xC3, 0x28], "Utf8 { inner: Utf8Error { valid_up_to: 0, error_len: Some(1) } }"),
    (P + F0 + [0, 0, 0, 0, 1, 3, 0x61, 0xE2, 0x82], "Utf8 { inner: Utf8Error { valid_up_to: 1, error_len: None } }"),
]

BUDGET = P + F0 + [0, 0, 0, 0, 1] + [252, 0x70, 0x11, 0x01, 0x00]
FAILURES += [
    (BUDGET + [0] * (4096 - len(BUDGET)), "LimitExceeded"),
    (BUDGET + [0] * (4097 - len(BUDGET)), "UnexpectedEnd { additional: 65919 }"),
    (BUDGET + [0] * (5000 - len(BUDGET)), "UnexpectedEnd { additional: 65016 }"),
]


@pytest.mark.parametrize("data,message", FAILURES)
def test_decode_failures(data, message):
    with pytest.raises(SerializationError) as e:
        M.from_bytes(bytes(data))
    assert str(e.value) == message


def test_tables_document_is_decoded_as_a_tree_document():
    # No magic message on this path, ever.
    with pytest.raises(SerializationError) as e:
        M.from_bytes(b"VRTM" + bytes(20))
    assert "magic" not in str(e.value)
