"""A label that is no text is refused. NumPy keeps in a str array whatever
uint32 data it is viewed from, code points beyond U+10FFFF included; as UTF-8
such a label gave bytes that no model could be written as JSON or read back
with (and a one-character one ended in NumPy's SystemError). Every list of
labels refuses it with the module's error, naming its row and, by the note,
its argument: read from the array's buffer, item by item, or from the buffer
of a subclass that makes its items itself (chararray)."""

import numpy as np
import pytest

import vostrel._vostrel as vr

N = 300


def beyond(labels, row, code=0x110000):
    """The labels as a str array whose item `row` starts with `code`."""
    a = np.array(labels)
    chars = a.view(np.uint32).reshape(len(a), -1).copy()
    chars[row, 0] = code
    return chars.reshape(-1).view(a.dtype)


# How the column reaches the module.
PATHS = {
    "buffer": lambda a: a,
    "items": lambda a: list(a),
    "made": lambda a: a.view(np.char.chararray),
}


@pytest.fixture(scope="module")
def book():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(N, 2)).astype(np.float32)
    y = rng.poisson(1.0, N).astype(np.float32)
    region = rng.choice(["ab", "cd", "ef"], N)
    booster = vr._Booster(objective="poisson", n_trees=5, max_depth=3, seed=1)
    model = booster.fit(x, y, cat_x=[region])
    tm = model.apply_keepset(x, y, np.ones(N, np.float32), model.table_supports(x, cat_x=[region]), cat_x=[region])
    return dict(x=x, y=y, region=region, booster=booster, model=model, tm=tm)


# call: the argument it names, where the label is, the call (otherwise sound)
CALLS = {
    "fit": ("cat_x", "column 1 row 5", lambda b, col: b["booster"].fit(b["x"], b["y"], cat_x=[b["region"], col])),
    "predict": ("cat_x", "column 0 row 5", lambda b, col: b["model"].predict(b["x"], cat_x=[col])),
    "tables-only predict": ("cat_x", "column 0 row 5", lambda b, col: b["tm"].predict(b["x"], cat_x=[col])),
    "tables-only predict codes": (
        "cat_codes", "column 0 row 1",
        lambda b, col: b["tm"].predict(b["x"], cat_codes=[(np.arange(N, dtype=np.uint32) % 3, col)])),
    "feature names": ("feature_names", "row 1", lambda b, col: b["booster"].fit(b["x"], b["y"], feature_names=col)),
    "class labels": ("class_labels", "row 1",
                     lambda b, col: b["booster"].fit_multiclass(b["x"], (b["y"] > 0).astype(np.float32), 2, col)),
}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("call", CALLS)
def test_a_label_beyond_unicode_is_refused(book, call, path):
    argument, where, run = CALLS[call]
    labels, row = {"cat_x": (book["region"], 5), "cat_codes": (["ab", "cd", "ef"], 1)}.get(argument, (["f0", "f1"], 1))
    for code, text in ((0x110000, "0x110000"), (0x1010000, "0x1010000")):
        col = PATHS[path](beyond(labels, row, code))
        with pytest.raises(vr.VostrelValueError) as info:
            run(book, col)
        assert str(info.value) == f"invalid input: {where} holds code point {text}, beyond U+10FFFF"
        assert info.value.__notes__ == [f"while processing '{argument}'"]


def test_a_one_character_label_and_a_lone_text_beyond_unicode_are_refused(book):
    with pytest.raises(vr.VostrelValueError, match="^invalid input: column 0 row 2 holds code point 0x110000"):
        book["model"].predict(book["x"][:3], cat_x=[beyond(["a", "b", "c"], 2).view(np.char.chararray)])
    with pytest.raises(vr.VostrelValueError) as info:
        vr._Booster(objective=beyond(["ab"], 0)[0])
    assert str(info.value) == "invalid input: text holds code point 0x110000, beyond U+10FFFF"
    assert info.value.__notes__ == ["while processing 'objective'"]


@pytest.mark.parametrize("path", PATHS)
def test_text_beyond_the_basic_plane_is_kept_and_a_lone_surrogate_refused_as_before(book, path):
    astral = np.array(["\U0001d11e", "b\U0010ffff", "c"])[np.arange(N) % 3]
    model = book["booster"].fit(book["x"], book["y"], cat_x=[PATHS[path](astral)])
    assert sorted(model.categorical_labels()[0][1]) == sorted(set(astral))
    again = vr._Model.from_bytes(model.to_bytes())
    assert again.to_json() == model.to_json()
    assert (again.predict(book["x"], cat_x=[astral]) == model.predict(book["x"], cat_x=[PATHS[path](astral)])).all()
    surrogate = beyond(book["region"], 7, 0xD800)
    with pytest.raises(UnicodeEncodeError) as info:
        book["model"].predict(book["x"], cat_x=[PATHS[path](surrogate)])
    assert info.value.__notes__ == ["while processing 'cat_x'"]
