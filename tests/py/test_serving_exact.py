# Tree serving against a row-by-row reference built from the model's own JSON
# document: each value coded as 1 + the count of borders strictly below it
# (NaN to the missing bin), each row's trees added in order to a float64 sum
# of f64(leaf) x f64(weight), rounded once. The served scores must equal it
# bit for bit for every layout of x and every pool width, on enough rows that
# the block coder, its bucket tables and the row tiles all take part.
import json

import numpy as np
import pytest

from vostrel._vostrel import _Booster

N_ROWS = 40_003  # past the bucket-table threshold, with a ragged last block


def _data(n, p, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p)).astype(np.float32)
    x[rng.random(n) < 0.04, 1] = np.nan
    x[rng.random(n) < 0.01, 0] = np.inf
    x[rng.random(n) < 0.01, 2] = -np.inf
    x[rng.random(n) < 0.01, 3] = -0.0
    x[rng.random(n) < 0.01, 3] = 0.0
    return x


def _reference_raw(doc, x):
    model = doc["model"]
    codes = np.empty(x.shape, dtype=np.int64)
    for j, grid in enumerate(model["grids"]):
        borders = np.asarray(grid["borders"], dtype=np.float32)
        col = x[:, j]
        codes[:, j] = np.searchsorted(borders, col, side="left") + 1
        codes[np.isnan(col), j] = grid["missing_bin"]
    acc = np.full(x.shape[0], np.float64(np.float32(model["f0"])))
    for weight, tree in model["trees"]:
        idx = np.zeros(x.shape[0], dtype=np.int64)
        for level, s in enumerate(tree["splits"]):
            b = codes[:, s["axis"]]
            left = np.where(b == 0, bool(s["missing_left"]), b <= s["bin_le"])
            idx |= left.astype(np.int64) << level
        leaves = np.asarray(tree["leaves"], dtype=np.float32).astype(np.float64)
        acc = acc + leaves[idx] * np.float64(np.float32(weight))
    return (acc + 0.0).astype(np.float32)


@pytest.fixture(scope="module")
def design():
    x = _data(N_ROWS, 6, 11)
    rng = np.random.default_rng(12)
    y = (np.nan_to_num(x[:, 0], posinf=3, neginf=-3) + 0.5 * x[:, 4] * x[:, 5]
         + 0.3 * rng.normal(size=N_ROWS)).astype(np.float32)
    return x, y


@pytest.mark.parametrize("depth,max_bin", [(3, 254), (6, 254), (8, 254), (5, 7)])
def test_served_scores_equal_the_row_reference(design, depth, max_bin):
    x, y = design
    m = _Booster(max_depth=depth, max_interaction_order=min(depth, 3), n_trees=9, max_bin=max_bin,
                 seed=2).fit(x, y)
    want = _reference_raw(json.loads(m.to_json()), x)
    for xx in (x, np.asfortranarray(x)):
        for n_jobs in (None, 1, 4):
            got = m.predict_raw(xx, n_jobs=n_jobs)
            assert got.tobytes() == want.tobytes(), (xx.flags["C_CONTIGUOUS"], n_jobs)
    # Fewer rows than one block: no bucket tables, the same codes.
    assert m.predict_raw(x[:1000]).tobytes() == want[:1000].tobytes()


def test_multiclass_outputs_agree_across_layouts_and_widths(design):
    x, y = design
    klass = np.digitize(y, [-1.0, 0.0, 1.0]).astype(np.float32)
    m = _Booster(max_depth=6, n_trees=4, seed=2).fit_multiclass(x, klass, 4, ["a", "b", "c", "d"])
    raw = m.predict_raw(x, n_jobs=1)
    proba = m.predict_proba(x, n_jobs=1)
    for xx in (x, np.asfortranarray(x)):
        for n_jobs in (None, 4):
            assert m.predict_raw(xx, n_jobs=n_jobs).tobytes() == raw.tobytes()
            assert m.predict_proba(xx, n_jobs=n_jobs).tobytes() == proba.tobytes()
    # Each class's column is that class's own raw scores, rows in order.
    assert raw.shape == (N_ROWS, 4)
    assert np.array_equal(proba.argmax(axis=1), raw.argmax(axis=1))


def _every_call_agrees(calls, fitted, loaded):
    # calls(model) gives one bool per call; six threads each run it on the
    # fitted model and on the loaded copy, then the fitted model once more.
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(calls, [fitted, loaded] * 6))
    assert all(all(r) for r in results)
    assert all(calls(fitted))


def test_kept_layout_serves_every_call_alike(design):
    # The first call builds the model's tree layout and later calls reuse it:
    # calls of every size, from several threads at once, from the model and
    # from a copy loaded from its document, all give the row reference's bits.
    from vostrel._vostrel import _Model

    x, y = design
    m = _Booster(max_depth=6, n_trees=12, seed=4).fit(x, y)
    doc = m.to_json()
    want = _reference_raw(json.loads(doc), x)
    link = m.predict(x[:2000])
    sizes = [(0, 1), (5, 22), (100, 2148), (0, N_ROWS), (7, 8)]

    def calls(model):
        out = []
        for lo, hi in sizes:
            out.append(model.predict_raw(x[lo:hi]).tobytes() == want[lo:hi].tobytes())
            out.append(model.predict(x[:2000]).tobytes() == link.tobytes())
        return out

    _every_call_agrees(calls, m, _Model.from_json(doc))


def test_multiclass_kept_layouts_serve_every_call_alike(design):
    # Each class keeps its own tree layout, built on the first call: raw
    # scores equal every class's row reference, and probabilities the first
    # call's, for calls of every size from several threads at once, on the
    # fitted model and on a copy loaded from its document.
    from vostrel._vostrel import _MultiClassModel

    x, y = design
    klass = np.digitize(y, [-1.0, 0.0, 1.0]).astype(np.float32)
    m = _Booster(max_depth=6, n_trees=5, seed=3).fit_multiclass(x, klass, 4, ["a", "b", "c", "d"])
    doc = m.to_json()
    classes = json.loads(doc)["model"]["classes"]
    want = np.stack([_reference_raw({"model": c}, x) for c in classes], axis=1)
    proba = _MultiClassModel.from_json(doc).predict_proba(x)
    sizes = [(0, 1), (5, 22), (100, 2148), (0, N_ROWS), (7, 8)]

    def calls(model):
        out = []
        for lo, hi in sizes:
            out.append(model.predict_raw(x[lo:hi]).tobytes() == want[lo:hi].tobytes())
            out.append(model.predict_proba(x[lo:hi]).tobytes() == proba[lo:hi].tobytes())
        return out

    _every_call_agrees(calls, m, _MultiClassModel.from_json(doc))


def _in_small_calls(f, x, rows=3000):
    # Calls under 4096 rows bind a stored design before scoring.
    return np.concatenate([f(x[lo:lo + rows]) for lo in range(0, x.shape[0], rows)])


def test_large_calls_score_as_small_calls_do(design):
    # From 4096 rows on, x is read in place and coded tile by tile as it is
    # scored: raw scores, predictions through the link and probabilities equal
    # those of small calls bit for bit, for both memory orders, also when `out`
    # shares x's memory (x is read in full before `out` is written).
    x, y = design
    counts = np.floor(np.exp(np.clip(y, -3, 2))).astype(np.float32)
    poisson = _Booster(objective="poisson", max_depth=6, n_trees=8, seed=5).fit(x, counts)
    logistic = _Booster(objective="logistic", max_depth=4, n_trees=8, seed=5).fit(x, (y > 0).astype(np.float32))
    for m in (poisson, logistic):
        for method in ("predict_raw", "predict"):
            want = _in_small_calls(getattr(m, method), x)
            for xx in (x, np.asfortranarray(x)):
                assert getattr(m, method)(xx, n_jobs=4).tobytes() == want.tobytes(), method
            shared = x.copy()
            out = shared.reshape(-1)[: x.shape[0]]
            assert getattr(m, method)(shared, out=out) is out
            assert out.tobytes() == want.tobytes(), method
    want = _in_small_calls(logistic.predict_proba, x)
    assert logistic.predict_proba(x, n_jobs=4).tobytes() == want.tobytes()
