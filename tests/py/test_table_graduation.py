"""The graduation exchange of `_TableModel`: payloads, dense updates under the
no-harm guard, and the high-order diffusion with its JSON report."""

import inspect
import json
import os
from pathlib import Path

import numpy as np
import pytest

import vostrel._vostrel as native

B = native._Booster
TM = native._TableModel
VVE = native.VostrelValueError
CORPUS = Path(__file__).resolve().parents[1] / "fuzz" / "corpus" / "bin_loaders"
KEYS = ["features", "factored_idx", "alpha", "boxes_before", "boxes_after", "applied", "skipped"]

rng = np.random.default_rng(34)
N = 2000
X = rng.normal(size=(N, 3)).astype(np.float32)
W = rng.uniform(0.5, 2.0, N).astype(np.float32)
Y = rng.poisson(np.exp(0.4 * X[:, 0] + 0.3 * X[:, 0] * X[:, 1] - 0.2 * X[:, 2])).astype(np.float32)


@pytest.fixture(scope="module")
def hooks():
    return pytest.importorskip("vostrel._vostrel_testing", reason="built only with VOSTREL_TEST_HOOKS=ON")


@pytest.fixture(scope="module")
def tm(hooks):
    m = B(objective="poisson", n_trees=40, max_depth=3, learning_rate=0.2, seed=5).fit(X, Y, weight=W)
    return TM.from_bytes(hooks.tables_document(m, X))


def corpus(name):
    return TM.from_bytes((CORPUS / name).read_bytes())


def full_rows(n=300):
    """Rows for the corpus model with a factored effect: three numeric raws and a categorical."""
    r = np.random.default_rng(7)
    x = r.uniform(-2.0, 2.0, size=(n, 3)).astype(np.float32)
    cat = [["a", "b"][i % 2] for i in range(n)]
    return x, [cat]


def test_signatures_and_docstrings():
    assert str(inspect.signature(TM.graduation_tables)) == "(self, /, max_cells=2500)"
    assert str(inspect.signature(TM.apply_graduation)) == (
        "(self, /, x, y, weight, updates, exposure=None, cat_x=None, n_jobs=None, eval_rows=None, reanchor=True)"
    )
    assert str(inspect.signature(TM.apply_high_order_graduation)) == (
        "(self, /, x, y, weight, updates, alpha, exposure=None, cat_x=None, n_jobs=None, box_budget=0, reanchor=True)"
    )
    assert TM.graduation_tables.__doc__.startswith("Dense order-1/2 table payloads")
    assert "no-harm guard" in TM.apply_graduation.__doc__
    assert TM.apply_high_order_graduation.__doc__.startswith("Apply dense graduation")


def test_payloads(tm):
    payloads = tm.graduation_tables()
    assert payloads
    for p in payloads:
        assert len(p) == 6
        index, features, shape, values, support, categorical = p
        assert len(values) == len(support) == int(np.prod(shape)) <= 2500
        assert 1 <= len(shape) <= 2 and len(features) == len(shape) == len(categorical)
        assert categorical == [False] * len(shape)
    assert tm.graduation_tables(max_cells=0) == []
    small = corpus("tables_model").graduation_tables(max_cells=11)
    assert [p[0] for p in small] == [0, 2, 4]
    assert [p[5] for p in corpus("tables_model_full").graduation_tables()][-1] == [True]
    with pytest.raises(OverflowError):
        tm.graduation_tables(max_cells=-1)


def test_empty_updates_return_a_new_equal_model(tm):
    t2, adopted = tm.apply_graduation(X, Y, W[:5], [])
    assert adopted is True and t2 is not tm
    assert np.array_equal(t2.predict_raw(X), tm.predict_raw(X))
    # Nothing to do checks no input, a zero exposure included.
    e = np.ones(N, np.float32)
    e[3] = 0.0
    assert tm.apply_graduation(X, Y, W, [], exposure=e)[1] is True


def test_current_values_are_adopted(tm):
    p = tm.graduation_tables()[0]
    t2, adopted = tm.apply_graduation(X, Y, W, [(p[0], p[3])], reanchor=False)
    assert adopted is True
    np.testing.assert_allclose(t2.predict(X), tm.predict(X), rtol=1e-5)
    # The re-anchor keeps the weighted totals together.
    t3, adopted = tm.apply_graduation(X, Y, W, [(p[0], p[3])])
    assert adopted is True
    assert abs(float(np.dot(W, t3.predict(X))) / float(np.dot(W, Y)) - 1.0) < 1e-5
    # A harmful update is refused: the same content comes back.
    harm = [v * -8.0 + 3.0 for v in p[3]]
    t4, adopted = tm.apply_graduation(X, Y, W, [(p[0], harm)])
    assert adopted is False and t4 is not tm
    assert t4.to_bytes() == tm.to_bytes()


@pytest.mark.parametrize(
    "updates, kwargs, message",
    [
        ("v0", {"eval_rows": []}, "invalid input: graduation eval_rows must not be empty"),
        ("v0", {"eval_rows": [5, N]}, f"invalid input: graduation eval row {N} is out of range for {N} rows"),
        ("twice", {}, "invalid input: graduation table 0 was updated more than once"),
        ("beyond", {}, "invalid input: graduation table index {T} out of range"),
        ("nan", {}, "invalid input: graduation table 0 received {C} finite cells, expected {C}"),
        ("v0", {"exposure": "zero"}, "invalid input: exposure entries must be finite and > 0"),
    ],
)
def test_refusals(tm, updates, kwargs, message):
    tables = tm.graduation_tables()
    v0 = tables[0][3]
    count = len(json.loads(tm.to_json())["model"]["bank"]["tables"])
    ups = {
        "v0": [(0, v0)],
        "twice": [(0, v0), (0, v0)],
        "beyond": [(count, v0)],
        "nan": [(0, v0[:-1] + [float("nan")])],
    }[updates]
    if kwargs.get("exposure") == "zero":
        e = np.ones(N, np.float32)
        e[9] = 0.0
        kwargs = {"exposure": e}
    with pytest.raises(VVE) as err:
        tm.apply_graduation(X, Y, W, ups, **kwargs)
    assert str(err.value) == message.format(T=count, C=len(v0))


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda tm: tm.apply_graduation(X, Y, W, "abc"), TypeError),
        (lambda tm: tm.apply_graduation(X, Y, W, [(0,)]), TypeError),
        (lambda tm: tm.apply_graduation(X, Y, W, [(-1, [1.0])]), OverflowError),
        (lambda tm: tm.apply_graduation(X, Y.astype(np.float64), W, []), TypeError),
        (lambda tm: tm.apply_high_order_graduation(X, Y, W, [], 0.5, box_budget=None), TypeError),
        (lambda tm: tm.apply_high_order_graduation(X, Y, W, [], "x"), TypeError),
    ],
)
def test_argument_errors(tm, call, exc):
    with pytest.raises(exc):
        call(tm)


def test_n_jobs_zero_and_fork_guard(tm):
    with pytest.raises(VVE) as err:
        tm.apply_graduation(X, Y, W, [], n_jobs=0)
    assert str(err.value) == "invalid config: n_jobs must be >= 1 when set"
    tm.predict(X, n_jobs=2)  # a serving pool exists before the fork
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            tm.apply_graduation(X, Y, W, [], n_jobs=2)
            out = b"no error"
        except BaseException as e:  # noqa: BLE001
            out = str(e).encode()
        os.write(w, out)
        os._exit(0)
    os.close(w)
    text = os.read(r, 4096).decode()
    os.waitpid(pid, 0)
    assert "fork" in text


def test_high_order(tm):
    with pytest.raises(VVE, match="higher-order smoothing alpha must be finite and in \\[0,1\\]"):
        tm.apply_high_order_graduation(X, Y, W, [], 1.5)
    t2, adopted, text = tm.apply_high_order_graduation(X, Y, W, [], 0.0)
    assert adopted is True and text == "[]" and t2 is not tm
    # No factored effects: the reports are empty and the updates decide.
    assert tm.apply_high_order_graduation(X, Y, W, [], 0.5)[2] == "[]"

    full = corpus("tables_model_full")
    x, cat_x = full_rows()
    y = (np.abs(full.predict(x, cat_x=cat_x)) + 0.5).astype(np.float32)
    w = np.ones(len(y), np.float32)
    t3, adopted, text = full.apply_high_order_graduation(x, y, w, [], 0.5, cat_x=cat_x)
    reports = json.loads(text)
    # The diffusion raises this deviance: rejected, the given content comes back,
    # and the report still describes the diffusion that was tried.
    assert adopted is False and t3.to_bytes() == full.to_bytes()
    assert reports[0]["applied"] is True and reports[0]["skipped"] is None
    assert (reports[0]["boxes_before"], reports[0]["boxes_after"]) == (1, 7)
    n_factored = len(json.loads(full.to_json())["model"]["bank"]["factored"])
    assert len(reports) == n_factored == 1
    assert list(reports[0]) == KEYS
    assert reports[0]["alpha"] == 0.5
    # A box budget below the boxes already held leaves no room.
    _, adopted, text = full.apply_high_order_graduation(x, y, w, [], 0.5, cat_x=cat_x, box_budget=1)
    assert adopted is True
    assert json.loads(text)[0]["skipped"] == "factored smoothing expansion budget"
    with pytest.raises(VVE, match="^invalid input: higher-order smoothing requires a product reference measure$"):
        _joint(full).apply_high_order_graduation(x, y, w, [], 0.5, cat_x=cat_x)
    assert _joint(full).apply_high_order_graduation(x, y, w, [], 0.0, cat_x=cat_x)[1:] == (True, "[]")


def _joint(tm):
    d = json.loads(tm.to_json())
    d["model"]["bank"]["w"] = "Joint"
    return TM.from_json(json.dumps(d))


def test_banded_models(hooks, tm):
    full = corpus("tables_model_full")
    x, cat_x = full_rows()
    y = np.ones(len(x), np.float32)
    v0 = full.graduation_tables()[0][3]
    with pytest.raises(VVE, match="^invalid input: repurify_bank needs an all-dense bank$"):
        full.apply_graduation(x, y, y, [(0, v0)], cat_x=cat_x)
    # An all-dense banded model graduates through the re-purification of banded banks.
    # (the corpus model without its factored effect: raw 2 banded in its main effect).
    d = json.loads(full.to_json())
    d["model"]["bank"]["factored"] = []
    banded = TM.from_json(json.dumps(d))
    x3 = x
    y3 = (np.abs(banded.predict(x3, cat_x=cat_x)) + 0.5).astype(np.float32)
    p = banded.graduation_tables()[0]
    t2, adopted = banded.apply_graduation(x3, y3, y, [(p[0], p[3])], cat_x=cat_x)
    assert adopted is True
    np.testing.assert_allclose(t2.predict(x3, cat_x=cat_x), banded.predict(x3, cat_x=cat_x), rtol=1e-5, atol=1e-12)


def test_same_result_at_every_width(tm):
    tables = tm.graduation_tables()
    p = tables[-1]
    vals = [v * 0.9 for v in p[3]]
    outs = [tm.apply_graduation(X, Y, W, [(p[0], vals)], n_jobs=n) for n in (1, 2, 8)]
    assert len({o[1] for o in outs}) == 1
    assert len({o[0].to_bytes() for o in outs}) == 1


# A categorical feature of several encoding channels is one raw feature on a
# joint axis: graduation must keep that axis when it re-purifies. Brand has 30
# levels (the count channel is admitted when asked for), zone 4 (never).
CAT_N = 800
cat_rng = np.random.default_rng(73)
CAT_XN = cat_rng.normal(size=(CAT_N, 2)).astype(np.float32)
BRAND = cat_rng.choice([f"b{i}" for i in range(30)], CAT_N)
ZONE = cat_rng.choice(["n", "s", "e", "w"], CAT_N)
CAT_X = [BRAND, ZONE]
CAT_W = np.ones(CAT_N, np.float32)
_brand_effect = dict(zip([f"b{i}" for i in range(30)], cat_rng.normal(0.0, 0.3, 30)))
CAT_Y = cat_rng.poisson(np.exp(0.4 * CAT_XN[:, 0] - 0.2 * CAT_XN[:, 0] * CAT_XN[:, 1]
                               + np.array([_brand_effect[b] for b in BRAND])
                               + np.where(ZONE == "s", 0.3, 0.0))).astype(np.float32)
CHANNEL_SETS = [["mean"], ["count"], ["mean", "count"], ["count", "mean"], ["class_freq", "count"]]
_channel_models = {}


def channel_model(channels):
    key = tuple(channels)
    if key not in _channel_models:
        _channel_models[key] = B(objective="poisson", n_trees=15, max_depth=3, seed=2, cat_channels=channels).fit(
            CAT_XN, CAT_Y, weight=CAT_W, cat_x=CAT_X)
    return _channel_models[key]


def channel_tables(channels, keep=None):
    m = channel_model(channels)
    keep = m.table_supports(CAT_XN, cat_x=CAT_X) if keep is None else keep
    return m.apply_keepset(CAT_XN, CAT_Y, CAT_W, keep, cat_x=CAT_X)


def bank_values(tm):
    return {tuple(t["u"]): np.array(t["values"]["data"]["Dense"])
            for t in json.loads(tm.to_json())["model"]["bank"]["tables"]}


def assert_document_loads_back_equal(tm):
    assert TM.from_json(tm.to_json()).to_bytes() == tm.to_bytes()
    assert TM.from_bytes(tm.to_bytes()).to_json() == tm.to_json()


@pytest.mark.parametrize("keep", ["supports", "pair only"])
@pytest.mark.parametrize("channels", CHANNEL_SETS, ids="+".join)
def test_graduation_on_every_channel_set(channels, keep):
    """Every table of a real fit (numeric and categorical main effects, their interactions; with the pair of a
    numeric and the brand alone, the main effects are made by the re-purification): its own values handed back
    keep the predictions bit for bit, and a real update moves the predictions by exactly its change at each
    row's cell, leaving every table that is not part of it as it was."""
    tm = channel_tables(channels, None if keep == "supports" else [[0, 2]])
    kw = {"cat_x": CAT_X, "reanchor": False}
    raw = tm.predict_raw(CAT_XN, cat_x=CAT_X)
    cells = {tuple(u): c for u, c in tm.table_cell_indices(CAT_XN, cat_x=CAT_X)}
    before = bank_values(tm)
    payloads = tm.graduation_tables()
    assert {p[0] for p in payloads} == set(range(len(before)))
    assert any(True in p[5] for p in payloads)
    for index, features, shape, values, _, _ in payloads:
        same, adopted = tm.apply_graduation(CAT_XN, CAT_Y, CAT_W, [(index, values)], **kw)
        assert adopted is True, features
        assert same.predict_raw(CAT_XN, cat_x=CAT_X).tobytes() == raw.tobytes(), features
        assert same.predict(CAT_XN, cat_x=CAT_X).tobytes() == tm.predict(CAT_XN, cat_x=CAT_X).tobytes(), features

        delta = 0.005 * np.sin(np.arange(len(values)))
        moved, adopted = tm.apply_graduation(CAT_XN, CAT_Y, CAT_W, [(index, list(np.add(values, delta)))], **kw)
        assert adopted is True, features
        at_row = delta[np.ravel_multi_index(tuple(cells[tuple(features)].T), tuple(shape))]
        np.testing.assert_allclose(moved.predict_raw(CAT_XN, cat_x=CAT_X) - raw.astype(np.float64), at_row,
                                   rtol=0, atol=1e-6, err_msg=str(features))
        after = bank_values(moved)
        for u, v in before.items():
            if not set(u) <= set(features):
                np.testing.assert_allclose(after[u], v, rtol=0, atol=1e-12, err_msg=f"{u} after {features}")
        assert_document_loads_back_equal(moved)


@pytest.mark.parametrize("channels", [["mean"], ["mean", "count"], ["count", "mean"]], ids="+".join)
def test_high_order_graduation_on_every_channel_set(channels):
    """With a factored effect over a numeric, the brand and the zone: the dense update and the diffusion along
    the numeric axis are taken together, and the result loads back equal."""
    tm = channel_tables(channels, [[0], [2], [3], [0, 2], [0, 3], [2, 3], [0, 2, 3]])
    assert json.loads(tm.to_json())["model"]["bank"]["factored"]
    index, features, _, values, _, _ = next(p for p in tm.graduation_tables() if 2 in p[1])
    same, adopted, report = tm.apply_high_order_graduation(CAT_XN, CAT_Y, CAT_W, [(index, values)], 0.0,
                                                           cat_x=CAT_X, reanchor=False)
    assert adopted is True and report == "[]"
    assert same.predict_raw(CAT_XN, cat_x=CAT_X).tobytes() == tm.predict_raw(CAT_XN, cat_x=CAT_X).tobytes()
    smoothed, adopted, report = tm.apply_high_order_graduation(CAT_XN, CAT_Y, CAT_W, [(index, values)], 0.5,
                                                               cat_x=CAT_X)
    assert adopted is True
    assert [r["applied"] for r in json.loads(report)] == [True]
    assert_document_loads_back_equal(smoothed)
