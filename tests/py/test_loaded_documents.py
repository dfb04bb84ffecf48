"""A loader accepts a document only when the engine can serve, explain and save
its model: a broken document is refused with its validation error by both
`from_json` and `from_bytes`, and a mutated document either fails to load or
serves, explains and saves without an internal or invariant error, whatever the
size of its values, a tables model exporting its rating tables."""

import json
import os
import random
import struct

import numpy as np
import pytest

import vostrel._vostrel as native

B = native._Booster
M, TM, MC, MCT = native._Model, native._TableModel, native._MultiClassModel, native._MultiClassTableModel
VVE, SE, IE = native.VostrelValueError, native.SerializationError, native.InternalError

rng = np.random.default_rng(54)
N = 400
X = rng.normal(size=(N, 3)).astype(np.float32)
X[::37, 1] = np.nan
CATS = [["north", "south", "east", "west"][i] for i in rng.integers(0, 4, N)]
for i in range(0, N, 53):
    CATS[i] = f"tiny{i}"
COUNTS = rng.poisson(np.exp(0.3 * X[:, 0])).astype(np.float32)
KLASS = np.digitize(X[:, 0] + 0.5 * X[:, 2], [-0.5, 0.5]).astype(np.float32)
W = np.ones(N, np.float32)
LAYOUT = ("invalid input: {}axis 1 (Numeric) has raw feature 0: the axes that are not categorical come first, "
          "axis j on raw feature j")


@pytest.fixture(scope="module")
def models(hooks):
    tree = B(objective="poisson", n_trees=10, max_depth=3, seed=1, cat_channels=["mean", "count"],
             cat_count_min_levels=3).fit(X, COUNTS, cat_x=[CATS])
    mc = B(n_trees=6, max_depth=3, seed=1, cat_channels=["mean"]).fit_multiclass(X, KLASS, 3, ["b", "a", "c"],
                                                                                  cat_x=[CATS])
    return {
        "tree": tree,
        "tables": TM.from_bytes(hooks.tables_document(tree, X, cat_x=[CATS])),
        "mc": mc,
        "mct": MCT.from_bytes(hooks.multiclass_tables_document(mc, X, cat_x=[CATS])),
    }


CLASSES = {"tree": M, "tables": TM, "mc": MC, "mct": MCT}


def record(doc, kind):
    """The model record whose axes and schema an edit changes (the first class of a multiclass document)."""
    return doc["model"]["classes"][0] if kind in ("mc", "mct") else doc["model"]


def every_record(doc, kind):
    return doc["model"]["classes"] if kind in ("mc", "mct") else [doc["model"]]


def f32_bytes(v):
    return struct.pack("<f", v)


def with_sentinel(model, kind, put, sentinel):
    """The binary document of `model` with one float32 field set to `sentinel` through its JSON form."""
    doc = json.loads(model.to_json())
    for r in every_record(doc, kind):
        put(r, sentinel)
    return CLASSES[kind].from_json(json.dumps(doc)).to_bytes()


def repeat_raw(r):
    r["provenance"][1]["raw"] = 0


def encoder(r):
    return r["schema"]["cat_encoders"]["encoders"][0]


def move_categorical(r, raw):
    for p in r["provenance"][3:]:
        p["raw"] = raw
    for e in r["schema"]["cat_encoders"]["encoders"]:
        e["raw"] = raw


def past_the_last_border(r):
    split = r["trees"][0][1]["splits"][0]
    borders = len(r["grids"][split["axis"]]["borders"])
    split["bin_le"] = borders + 1
    return dict(bin_le=borders + 1, borders=borders, axis=split["axis"])


# (kind, edit of a model record, exception, text with {} for the owner's prefix)
JSON_CASES = [
    ("tree", repeat_raw, VVE, LAYOUT),
    ("tables", repeat_raw, VVE, LAYOUT),
    ("mc", repeat_raw, VVE, LAYOUT),
    ("mct", repeat_raw, VVE, LAYOUT),
    ("tree", lambda r: move_categorical(r, 5), VVE, "invalid input: {}raw feature 3 has no axis"),
    ("tables", lambda r: r["bank"].update(w={"ProductMarginals": {"laplace": -1.0}}), VVE,
     "invalid config: {}bank measure: ProductMarginals laplace must be finite and > 0"),
    ("tables", lambda r: r["bank"].update(w={"ExposureMarginals": {"floor": 0.0}}), VVE,
     "invalid config: {}bank measure: ExposureMarginals floor must be finite and > 0"),
    ("tree", lambda r: encoder(r)["config"].update(min_data_per_group=-1.0), VVE,
     "invalid config: {}categorical encoder 0: min_data_per_group must be finite and >= 0, got -1"),
    ("mct", lambda r: encoder(r)["levels"][1].update(weight=-0.5), VVE,
     "invalid input: {}categorical encoder 0 level 1 weight must be finite and >= 0, got -0.5"),
    ("tables", lambda r: encoder(r)["levels"][-1].update(encoding=encoder(r)["levels"][-1]["encoding"] + 0.25), VVE,
     "invalid input: {}categorical axis 3 grid is not the grid of its encoder 0's levels"),
    ("mc", past_the_last_border, VVE, "invalid input: {}tree 0 split bin_le {bin_le} beyond the {borders} borders of "
     "grid {axis}"),
]


def owner(kind):
    return "tables model " if kind in ("tables", "mct") else ""


@pytest.mark.parametrize("kind, edit, error, text", JSON_CASES)
def test_broken_json_documents_are_refused(models, kind, edit, error, text):
    doc = json.loads(models[kind].to_json())
    fields = edit(record(doc, kind)) or {}
    with pytest.raises(error) as e:
        CLASSES[kind].from_json(json.dumps(doc))
    assert str(e.value) == text.format(owner(kind), **fields)


def test_the_binary_loader_refuses_a_repeated_raw_feature(models):
    # Three numeric axes, then the two channels of raw feature 3: the provenance
    # list is its count and (raw, kind) pairs; raw 1 is rewritten to raw 0.
    b = models["tree"].to_bytes()
    at = b.find(bytes([5, 0, 0, 1, 0, 2, 0, 3, 1, 0]))
    assert at >= 0 and b.count(bytes([5, 0, 0, 1, 0, 2, 0, 3, 1, 0])) == 1
    with pytest.raises(VVE) as e:
        M.from_bytes(b[:at + 3] + b"\x00" + b[at + 4:])
    assert str(e.value) == LAYOUT.format("")


# Floats that JSON cannot carry: the binary loader refuses them as the
# constructors and fits would. (kind, field setter, exception, text)
BINARY_CASES = [
    ("tables", lambda r, v: r["bank"].update(w={"ProductMarginals": {"laplace": v}}), float("nan"), VVE,
     "invalid config: {}bank measure: ProductMarginals laplace must be finite and > 0"),
    ("tables", lambda r, v: r["bank"].update(w={"ProductMarginals": {"laplace": v}}), float("-inf"), VVE,
     "invalid config: {}bank measure: ProductMarginals laplace must be finite and > 0"),
    ("tree", lambda r, v: encoder(r)["config"].update(min_data_per_group=v), float("nan"), VVE,
     "invalid config: {}categorical encoder 0: min_data_per_group must be finite and >= 0, got NaN"),
    ("mc", lambda r, v: encoder(r)["levels"][2].update(weight=v), float("nan"), VVE,
     "invalid input: {}categorical encoder 0 level 2 weight must be finite and >= 0, got NaN"),
    ("mct", lambda r, v: encoder(r)["levels"][2].update(weight=v), float("inf"), VVE,
     "invalid input: {}categorical encoder 0 level 2 weight must be finite and >= 0, got inf"),
]


@pytest.mark.parametrize("kind, put, value, error, text", BINARY_CASES)
def test_non_finite_fields_are_refused_by_the_binary_loader(models, kind, put, value, error, text):
    sentinel = 1.2345678
    b = with_sentinel(models[kind], kind, put, sentinel)
    assert b.count(f32_bytes(sentinel)) >= 1
    with pytest.raises(error) as e:
        CLASSES[kind].from_bytes(b.replace(f32_bytes(sentinel), f32_bytes(value)))
    assert str(e.value) == text.format(owner(kind))


# ---- documents that loaded and then could not be used -------------------------------
#
# Each is one field of a document saved from a real fit, refused by both loaders with
# the same text: a serve grid border moved by one float32 ulp, so scoring cannot find
# the merged border; a factored mask one entry too long, which the export cannot read;
# a count channel that pools a label apart from the mean channel, so the explanation
# meets a bin combination no level gives; cells whose sum leaves float32, or whose
# exponential is no relativity.

Y3 = (3 * X[:, 0] * np.nan_to_num(X[:, 1]) * X[:, 2]).astype(np.float32)


@pytest.fixture(scope="module")
def factored(hooks):
    ident = B(n_trees=30, max_depth=3, learning_rate=0.3, seed=1).fit(X, Y3)
    return TM.from_bytes(hooks.tables_document(ident, X))


def f64_bytes(v):
    return struct.pack("<d", v)


def feature_set(u):
    return "FeatureSet([" + ", ".join(f"FeatureId({i})" for i in u) + "])"


def nth(data, needle, n):
    """The offset of the n-th occurrence of `needle` in `data` (0-based), which holds it more than n times."""
    at = -1
    for _ in range(n + 1):
        at = data.find(needle, at + 1)
        assert at >= 0
    return at


def via_sentinel(model, put, sentinel, value, pack):
    """The binary document of `model` with the one number `put` sets (`pack` its width) set to `value`."""
    doc = json.loads(model.to_json())
    put(doc["model"], sentinel)
    data = type(model).from_json(json.dumps(doc)).to_bytes()
    assert data.count(pack(sentinel)) == 1
    return data.replace(pack(sentinel), pack(value))


def border_off_by_one_ulp(m):
    """A border of raw feature 0's merged grid moved up by one ulp in the serve grid of axis 0."""
    doc = json.loads(m.to_json())
    b = np.float32(doc["model"]["bank"]["merged_grids"][0]["borders"][0])
    moved = np.nextafter(b, np.float32(np.inf))
    borders = doc["model"]["grids"][0]["borders"]
    borders[[np.float32(v) for v in borders].index(b)] = float(moved)
    data = m.to_bytes()
    # The serve grids follow the bank, whose tables and merged grids hold the border too.
    at = data.rfind(f32_bytes(b))
    data = data[:at] + f32_bytes(moved) + data[at + 4:]
    return doc, data, (f"invalid input: tables model bank merged grid 0 border 0 ({str(b)}) is absent from serve grid 0")


def mask_one_too_long(m):
    doc = json.loads(m.to_json())
    f = doc["model"]["bank"]["factored"][0]
    box = f["boxes"][0]
    n = len(box["low"][0])
    box["low"][0].append(False)
    # The box's coefficients, then its mask count and the first mask: its length and one byte a cell.
    p = box["p"][-1]
    data = via_sentinel(m, lambda r, v: r["bank"]["factored"][0]["boxes"][0]["p"].__setitem__(-1, v), 1.2345678,
                        p, f64_bytes)
    at = data.find(f64_bytes(p)) + 8
    assert data[at] == len(box["low"]) and data[at + 1] == n
    data = data[:at + 1] + bytes([n + 1]) + data[at + 2:at + 2 + n] + b"\x00" + data[at + 2 + n:]
    return doc, data, (f"shape mismatch: factored 0 {feature_set(f['u'])} box 0 axis 0: mask of {n + 1} for {n} "
                       "merged cells")


def cell(value):
    def edit(m):
        doc = json.loads(m.to_json())
        table = doc["model"]["bank"]["tables"][0]
        table["values"]["data"]["Dense"][1] = value
        data = via_sentinel(m, lambda r, v: r["bank"]["tables"][0]["values"]["data"]["Dense"].__setitem__(1, v),
                            1.2345678, value, f64_bytes)
        u = feature_set(table["u"])
        if value == 1e308:
            text = (f"invalid input: tables model largest reachable raw score is not finite in float32 (table 0 {u} "
                    "holds the largest part)")
        else:
            text = (f"invalid input: table 0 {u} values cell 1 {value:g} has no relativity under the log link (exp "
                    "of it is not a positive finite number)")
        return doc, data, text
    return edit


def count_channel_pools_apart(m):
    """The count channel's level "north" takes "tiny0", a member of the rare level on both channels."""
    doc = json.loads(m.to_json())
    encoders = doc["model"]["schema"]["cat_encoders"]["encoders"]
    assert [e["config"]["target"] for e in encoders] == ["Mean", "Count"]
    north = [level for level in encoders[1]["levels"] if level["label"] == "north"][0]
    assert north["members"] == ["north"]
    north["members"] = ["tiny0"]
    data = m.to_bytes()
    # "north" as label and member on the mean channel, then on the count channel.
    assert data.count(b"\x05north") == 4
    at = nth(data, b"\x05north", 3)
    data = data[:at] + b"\x05tiny0" + data[at + 6:]
    rare = [level for level in encoders[0]["levels"] if level["label"] == "__vostrel_rare__"][0]["bin"]
    return doc, data, (f'invalid input: categorical raw feature 3 label "tiny0" serves as the bin combination '
                       f'[{rare}, {north["bin"]}], which no level of its channels gives (rare-pooling must match '
                       "across every channel of one raw feature)")


UNUSABLE_CASES = [
    ("tables", border_off_by_one_ulp),
    ("factored", border_off_by_one_ulp),
    ("factored", mask_one_too_long),
    ("factored", cell(1e308)),
    ("tables", cell(800.0)),
    ("tables", count_channel_pools_apart),
    ("tree", count_channel_pools_apart),
]


@pytest.mark.parametrize("kind, edit", UNUSABLE_CASES, ids=lambda v: getattr(v, "__name__", v))
def test_documents_that_would_not_serve_are_refused_in_both_forms(models, factored, kind, edit):
    m = factored if kind == "factored" else models[kind]
    doc, data, text = edit(m)
    cls = type(m)
    for load, arg in ((cls.from_json, json.dumps(doc)), (cls.from_bytes, data)):
        with pytest.raises(VVE) as e:
            load(arg)
        assert str(e.value) == text


@pytest.mark.parametrize("kind, owner", [("mc", "multiclass"), ("mct", "multiclass tables")])
def test_classes_bound_through_other_encoders_are_refused(models, kind, owner):
    # Class 1's encoder swaps two levels' labels: consistent in itself, but rows
    # are bound once, through class 0's encoders, for every class.
    doc = json.loads(models[kind].to_json())
    levels = doc["model"]["classes"][1]["schema"]["cat_encoders"]["encoders"][0]["levels"]
    for key in ("label", "members"):
        levels[1][key], levels[2][key] = levels[2][key], levels[1][key]
    with pytest.raises(VVE) as e:
        CLASSES[kind].from_json(json.dumps(doc))
    assert str(e.value) == f"invalid input: {owner} class 1 categorical encoders differ from class 0"


# ---- mutated documents --------------------------------------------------------------

INTS = [0, 1, 2, 3, 7, 8, 254, 255, 256, 65535, 2**32 - 1]
FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, 1e30, -1e30, 3.4e38]


def nodes(node, at=()):
    yield at, node
    if isinstance(node, dict):
        for k, v in node.items():
            yield from nodes(v, at + (k,))
    elif isinstance(node, list):
        for i, v in enumerate(node):
            yield from nodes(v, at + (i,))


def mutate_json(doc, rnd):
    """One structured edit: a number, string or flag changed, or a list entry repeated, dropped or swapped."""
    path = rnd.choice([p for p, _ in nodes(doc) if p])
    parent = doc
    for p in path[:-1]:
        parent = parent[p]
    node = parent[path[-1]]
    if isinstance(node, bool):
        parent[path[-1]] = not node
    elif isinstance(node, int):
        parent[path[-1]] = rnd.choice(INTS + [node + 1, max(node - 1, 0)])
    elif isinstance(node, float):
        parent[path[-1]] = rnd.choice(FLOATS + [-node, node * 2])
    elif isinstance(node, str):
        parent[path[-1]] = rnd.choice([s for _, s in nodes(doc) if isinstance(s, str)] + ["", "x"])
    elif isinstance(node, list) and node:
        i, k = rnd.randrange(len(node)), rnd.randrange(len(node))
        choice = rnd.randrange(3)
        if choice == 0:
            node.insert(k, json.loads(json.dumps(node[i])))
        elif choice == 1:
            del node[i]
        else:
            node[i], node[k] = node[k], node[i]
    return doc


def mutate_bytes(b, rnd):
    b = bytearray(b)
    at = rnd.randrange(len(b))
    choice = rnd.randrange(3)
    if choice == 0:
        b[at] ^= 1 << rnd.randrange(8)
    elif choice == 1:
        b[at] = rnd.choice([0, 1, 2, 127, 128, 250, 251, 252, 253, 255])
    else:
        del b[at:at + rnd.randrange(1, 4)]
    return bytes(b)


# Internal errors that valid models reach too: the monotone repair's refusals
# of a banded constrained main effect and of interactions without their main
# effect.
OF_VALID_MODELS = ("monotone repair: a constrained main effect is banded",
             "monotone repair: a constrained feature has interactions but no main effect")


def step(fn, *args, **kwargs):
    """A call a loaded model may refuse, but never with an invariant error or another internal error."""
    try:
        fn(*args, **kwargs)
    except IE as e:
        assert str(e) in OF_VALID_MODELS, str(e)
    except native.InvariantError as e:
        raise AssertionError(str(e)) from e
    except (native.VostrelError, ValueError, TypeError):
        pass


def serves(fn, *args, **kwargs):
    """A call every loaded model of its kind answers: only an approximate model's refusal."""
    try:
        fn(*args, **kwargs)
    except native.ExactnessError:
        pass


def exercise(kind, m):
    x, c = X[:40], [CATS[:40]]
    w, y = W[:40], COUNTS[:40]
    if kind in ("tree", "tables"):
        step(m.predict, x, cat_x=c)
    if kind == "tree":
        step(m.explain, x, cat_x=c)
        step(m.tables, x, cat_x=c)
    elif kind == "tables":
        step(m.feature_contributions, x, cat_x=c, ref_measure="product_marginals")
        step(m.cell_indices, x, cat_x=c)
        serves(m.tables)
        step(m.enforce_monotone, x, np.ones(40), [1, 1, 1], y, w, cat_x=c)
    elif kind == "mc":
        step(m.predict_proba, x, cat_x=c)
        step(m.tables, x, cat_x=c)
    else:
        step(m.predict_proba, x, cat_x=c)
        step(m.effect_contributions, x, cat_x=c)
        serves(m.tables)
    for name in ("categorical_labels", "rare_labels", "merged_axes", "raw_feature_names", "sobol"):
        if hasattr(m, name):
            step(getattr(m, name))
    # Saved in both forms, each loads back to the same document.
    cls = type(m)
    text, data = m.to_json(), m.to_bytes()
    assert cls.from_json(text).to_bytes() == data
    assert cls.from_bytes(data).to_json() == text


def mutants():
    """Mutants per seed document and form; VOSTREL_FUZZ_ITERATIONS runs a longer campaign."""
    return int(os.environ.get("VOSTREL_FUZZ_ITERATIONS", "100"))


@pytest.mark.parametrize("kind", ["tree", "tables", "mc", "mct"])
@pytest.mark.parametrize("form", ["json", "bytes"])
def test_mutated_documents_load_only_when_they_serve(models, kind, form):
    rnd = random.Random(f"{kind}-{form}")
    cls = CLASSES[kind]
    seed_text, seed_bytes = models[kind].to_json(), models[kind].to_bytes()
    loaded = 0
    for _ in range(mutants()):
        try:
            if form == "json":
                doc = json.loads(seed_text)
                for _ in range(1 + rnd.randrange(2)):
                    doc = mutate_json(doc, rnd)
                m = cls.from_json(json.dumps(doc))
            else:
                data = seed_bytes
                for _ in range(1 + rnd.randrange(2)):
                    data = mutate_bytes(data, rnd)
                m = cls.from_bytes(data)
        except (SE, VVE, native.InvariantError, ValueError):
            continue
        loaded += 1
        exercise(kind, m)
    assert loaded > 0
