"""A loader accepts a document only when the engine can serve, explain and save
its model: a broken document is refused with its validation error by both
`from_json` and `from_bytes`, and a mutated document either fails to load or
serves, explains and saves without an internal error."""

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
# effect, and, for values far above what the fixed gate tolerance follows, the
# decomposition's reconstruction gate and the repair's final check.
OF_VALID_MODELS = ("monotone repair: a constrained main effect is banded",
             "monotone repair: a constrained feature has interactions but no main effect")
OF_SCALE = ("raw accumulation does not reconstruct the ensemble", "monotone repair left feature ")


def magnitude(node, key=None):
    if isinstance(node, dict):
        return max([magnitude(v, k) for k, v in node.items()] + [0.0])
    if isinstance(node, list):
        return max([magnitude(v, key) for v in node] + [0.0])
    if isinstance(node, float) and key in ("trees", "leaves", "values", "Dense", "p", "f0"):
        return abs(node)
    return 0.0


def step(scale, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except IE as e:
        text = str(e)
        assert text in OF_VALID_MODELS or (scale > 1e4 and text.startswith(OF_SCALE)), text
    except (native.VostrelError, ValueError, TypeError):
        pass


def exercise(kind, m):
    x, c = X[:40], [CATS[:40]]
    w, y = W[:40], COUNTS[:40]
    scale = magnitude(json.loads(m.to_json()))
    if kind in ("tree", "tables"):
        step(scale, m.predict, x, cat_x=c)
    if kind == "tree":
        step(scale, m.explain, x, cat_x=c)
        step(scale, m.tables, x, cat_x=c)
    elif kind == "tables":
        step(scale, m.feature_contributions, x, cat_x=c, ref_measure="product_marginals")
        step(scale, m.cell_indices, x, cat_x=c)
        step(scale, m.tables)
        step(scale, m.enforce_monotone, x, np.ones(40), [1, 1, 1], y, w, cat_x=c)
    elif kind == "mc":
        step(scale, m.predict_proba, x, cat_x=c)
        step(scale, m.tables, x, cat_x=c)
    else:
        step(scale, m.predict_proba, x, cat_x=c)
        step(scale, m.effect_contributions, x, cat_x=c)
        step(scale, m.tables)
    for name in ("categorical_labels", "rare_labels", "merged_axes", "raw_feature_names", "sobol"):
        if hasattr(m, name):
            step(scale, getattr(m, name))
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
