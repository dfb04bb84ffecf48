"""End-to-end roads of a pricing analyst, on realistic synthetic books.

Each road chains fit -> predict -> decomposition -> tables-only forms -> their
edits -> documents -> serving again, and checks the promises on the real fitted
models: a lossless tables form reproduces the trees' raw scores to float32
rounding, every document loads back equal (re-save byte-identical, predictions
bit-identical) and every result is the same at every pool width.
"""

import hashlib
import json

import numpy as np
import pytest

from conftest import run_fresh

N_ROWS = 2000
N_FIT = 1500  # rows the selection models train on; the rest are held out
SEL = list(range(N_FIT, N_ROWS))
REGIONS = ["north", "south", "east", "west", "centre", "isle"]


def book(seed=7):
    """A motor book: age, vehicle value, a score with missing values, a band
    and a native categorical region with one rare level."""
    rng = np.random.default_rng(seed)
    n = N_ROWS
    x = np.column_stack(
        [rng.uniform(18, 80, n), rng.uniform(0, 30, n), rng.normal(size=n), rng.integers(0, 5, n)]
    ).astype(np.float32)
    x[rng.random(n) < 0.03, 2] = np.nan
    region = [REGIONS[i] for i in rng.choice(6, n, p=[0.3, 0.25, 0.2, 0.15, 0.08, 0.02])]
    shift = {"north": 0.0, "south": 0.2, "east": -0.1, "west": 0.3, "centre": 0.1, "isle": 0.5}
    lin = (
        -2.0
        + 0.01 * (x[:, 0] - 40)
        - 0.02 * x[:, 1]
        + 0.2 * np.nan_to_num(x[:, 2]) * (x[:, 3] > 2)
        + np.array([shift[r] for r in region])
    )
    exposure = rng.uniform(0.2, 1.0, n).astype(np.float32)
    weight = rng.uniform(0.5, 2.0, n).astype(np.float32)
    ones = np.ones(n, np.float32)
    counts = rng.poisson(np.exp(lin) * exposure).astype(np.float32)
    kinds = {
        "poisson": (dict(objective="poisson"), counts, ones, exposure, region),
        "gamma": (dict(objective="gamma"), rng.gamma(2.0, np.exp(lin + 7) / 2.0).astype(np.float32), weight, None, None),
        "tweedie": (
            dict(objective="tweedie", tweedie_rho=1.5),
            (rng.poisson(np.exp(lin)) * rng.gamma(2.0, 500.0, n)).astype(np.float32),
            weight,
            None,
            region,
        ),
        "logistic": (
            dict(objective="logistic"),
            (rng.random(n) < 1 / (1 + np.exp(-(lin + 1.5)))).astype(np.float32),
            ones,
            None,
            region,
        ),
        "bagged": (dict(objective="poisson", n_bags=3, bag_subsample=0.8), counts, ones, exposure, None),
    }
    return x, kinds


def claims_book(seed=11):
    """Four claim types (none, theft, fire, flood) driven by age, value, a score and region."""
    rng = np.random.default_rng(seed)
    n = N_ROWS
    x = np.column_stack([rng.uniform(18, 80, n), rng.uniform(0, 30, n), rng.normal(size=n)]).astype(np.float32)
    region = [REGIONS[i] for i in rng.integers(0, 4, n)]
    logits = np.column_stack(
        [
            np.zeros(n),
            0.03 * (x[:, 0] - 40),
            -0.05 * x[:, 1] + 0.5 * x[:, 2],
            0.3 * x[:, 2] * (x[:, 0] > 50) + np.array([r == "west" for r in region]),
        ]
    )
    p = np.exp(logits)
    p /= p.sum(1, keepdims=True)
    y = (p.cumsum(1) < rng.random(n)[:, None]).sum(1).astype(np.float32)
    weight = rng.uniform(0.5, 2.0, n).astype(np.float32)
    return x, y, weight, region


LABELS = ["none", "theft", "fire", "flood"]


def digest(*parts):
    """One hash over arrays (their bytes), texts, bytes and nested tuples or lists."""
    h = hashlib.sha256()

    def feed(p):
        if isinstance(p, np.ndarray):
            h.update(str(p.dtype).encode() + str(p.shape).encode())
            h.update(np.ascontiguousarray(p).tobytes())
        elif isinstance(p, (bytes, bytearray)):
            h.update(bytes(p))
        elif isinstance(p, str):
            h.update(p.encode())
        elif isinstance(p, (list, tuple)):
            h.update(b"[")
            for q in p:
                feed(q)
            h.update(b"]")
        else:
            h.update(repr(p).encode())

    for p in parts:
        feed(p)
    return h.hexdigest()


def rows_of(v, rows):
    return v[rows] if isinstance(v, np.ndarray) else [v[i] for i in rows]


def fit_kind(native, x, kind, rows=slice(None), n_jobs=None):
    opts, y, w, e, cat = kind
    idx = np.arange(N_ROWS)[rows]
    fit = {"weight": w[idx]}
    if e is not None:
        fit["exposure"] = e[idx]
    if cat is not None:
        fit["cat_x"] = [rows_of(cat, idx)]
    extra = {} if n_jobs is None else {"n_jobs": n_jobs}
    return native._Booster(n_trees=40, max_depth=3, seed=3, **opts, **extra).fit(x[idx], y[idx], **fit)


def single_road(native, kind_name, n_jobs):
    """Every single-output road on one kind at one pool width; returns the
    objects and arrays the checks read."""
    x, kinds = book()
    kind = kinds[kind_name]
    _, y, w, e, cat = kind
    kw = {"cat_x": [cat]} if cat is not None else {}
    ekw = dict(kw, **({"exposure": e} if e is not None else {}))
    nj = {"n_jobs": n_jobs}
    out = {}
    m = fit_kind(native, x, kind, rows=slice(0, N_FIT), n_jobs=n_jobs)
    out["model"] = m
    out["raw"] = m.predict_raw(x, **kw, **nj)
    out["predict"] = m.predict(x, **kw, **nj)
    supports = m.table_supports(x, **kw)
    out["supports"] = supports
    out["tables"] = m.tables(x, ref_measure="exposure", **ekw)
    out["lossless"] = m.apply_keepset(x, y, w, supports, reanchor=False, **ekw, **nj)
    out["keepset"] = m.apply_keepset(x, y, w, supports, **ekw, **nj)
    out["budgets_off"] = m.apply_keepset_budgeted(x, y, w, supports, 0, **ekw, **nj)[0]
    budgeted = m.apply_keepset_budgeted(x, y, w, supports, 6, table_budget=4, table_min_arity=2, **ekw, **nj)
    out["budgeted"], out["budget_reports"] = budgeted[0], budgeted[1:3]
    out["pruned"], out["prune_report"] = m.prune_to_tables(x, y, w, SEL, **ekw)
    tm = out["pruned"]
    mu = tm.predict(x, **kw).astype(np.float64)
    mass = w.astype(np.float64) * (e if e is not None else 1.0)
    h = w.astype(np.float64) * (mu if kind_name != "logistic" else mu * (1 - mu))
    out["band"] = tm.band(x, h, mass, tm.predict_raw(x, **kw).astype(np.float64), 0.05, **kw, **nj)
    sign = [1, -1, 0, 0] + ([0] if cat is not None else [])
    out["monotone"] = tm.enforce_monotone(x, h, sign, y, w, **ekw, **nj)
    updates = [(i, [0.9 * v for v in values]) for i, _, _, values, _, _ in tm.graduation_tables()]
    out["graduated"] = tm.apply_graduation(x, y, w, updates, **ekw, **nj)
    out["contributions"] = tm.effect_contributions(x, **kw, **nj)
    out["shapley"] = tm.feature_contributions(x, **kw, **nj)
    return x, kw, out


def table_models(out):
    return {
        "lossless": out["lossless"],
        "keepset": out["keepset"],
        "budgeted": out["budgeted"],
        "pruned": out["pruned"],
        "banded": out["band"][0],
        "monotone": out["monotone"][0],
        "graduated": out["graduated"][0],
    }


def single_digest(x, kw, out):
    parts = [out["raw"], out["predict"], out["supports"], out["tables"], out["model"].to_bytes()]
    parts += [out["prune_report"], out["budget_reports"], out["band"][1], out["monotone"][1], out["graduated"][1]]
    parts += [out["contributions"], out["shapley"]]
    for tm in table_models(out).values():
        parts += [tm.to_bytes(), tm.predict_raw(x, **kw)]
    return digest(*parts)


KINDS = ["poisson", "gamma", "tweedie", "logistic", "bagged"]


@pytest.fixture(scope="module", params=KINDS)
def single(request, native):
    name = request.param
    return (name,) + single_road(native, name, 1) + (single_road(native, name, 4)[2],)


def assert_reloads(cls, obj, x, kw, serve):
    """Both documents load back equal: re-saves are byte-identical and the
    loaded model serves bit for bit like the saved one."""
    want = serve(obj, x, kw)
    for save, load in (("to_json", cls.from_json), ("to_bytes", cls.from_bytes)):
        doc = getattr(obj, save)()
        again = load(doc)
        assert getattr(again, save)() == doc, save
        assert serve(again, x, kw).tobytes() == want.tobytes(), save


def serve_raw(m, x, kw):
    return m.predict_raw(x, **kw)


def test_single_output_road(native, single):
    name, x, kw, one, four = single
    raw = one["raw"]
    # The lossless form rounds to the trees' float32 raw score, at most one ulp off.
    lossless = one["lossless"].predict_raw(x, **kw)
    assert np.all(np.abs(lossless.astype(np.float64) - raw) <= np.spacing(np.abs(raw))), name
    assert one["lossless"].deployed_table_count() > 0
    # The additive decomposition of the deployed tables is exact.
    f0, values, feature_sets = one["contributions"]
    assert values.shape == (N_ROWS, len(feature_sets))
    total = np.full(N_ROWS, f0)
    for j in range(values.shape[1]):
        total = total + values[:, j]
    assert total.astype(np.float32).tobytes() == one["pruned"].predict_raw(x, **kw).tobytes()
    # Budgets off is apply_keepset bit for bit; an engaged budget keeps fewer boxes.
    assert one["budgets_off"].to_bytes() == one["keepset"].to_bytes()
    boxes = json.loads(one["budget_reports"][0])
    assert boxes["boxes_after"] <= 6
    # The rating export names every table of the model and its relativities on the log link.
    export = json.loads(one["tables"])
    assert export["link"] == ("Logit" if name == "logistic" else "Log")
    assert all(t["relativities"] is None for t in export["tables"]) == (name == "logistic")
    # Every saved model loads back equal and serves again.
    assert_reloads(native._Model, one["model"], x, kw, serve_raw)
    for tname, tm in table_models(one).items():
        assert_reloads(native._TableModel, tm, x, kw, serve_raw)
        assert np.isfinite(tm.predict(x, **kw)).all(), tname
    # Identical at pool widths 1 and 4.
    assert single_digest(x, kw, one) == single_digest(x, kw, four)


def multiclass_road(native, n_jobs):
    x, y, w, region = claims_book()
    kw = {"cat_x": [region]}
    nj = {"n_jobs": n_jobs}
    fit_kw = {"weight": w[:N_FIT], "cat_x": [region[:N_FIT]]}
    booster = native._Booster(n_trees=30, max_depth=3, seed=2, n_jobs=n_jobs)
    mc = booster.fit_multiclass(x[:N_FIT], y[:N_FIT], 4, LABELS, **fit_kw)
    bag_booster = native._Booster(n_trees=30, max_depth=3, seed=2, n_bags=3, n_jobs=n_jobs)
    bagged = bag_booster.fit_multiclass(x[:N_FIT], y[:N_FIT], 4, LABELS, **fit_kw)
    out = {"mc": mc, "raw": mc.predict_raw(x, **kw, **nj), "proba": mc.predict_proba(x, **kw, **nj)}
    out["export"] = mc.tables(x, **kw)
    out["full"] = mc.to_tables(x, w, **kw)
    out["supports"] = mc.mc_supports(x, **kw)
    keep = [s for s, _ in out["supports"] if len(s) <= 2]
    out["keepset"] = mc.mc_apply_keepset(x, y, w, keep, **kw)
    labels = y.astype(np.uint32)
    out["pruned"], out["prune_report"] = mc.prune_to_tables(x, labels, w, SEL, **kw, **nj)
    out["bag_pruned"], out["bag_report"] = bagged.prune_to_tables(x, labels, w, SEL, **kw, **nj)
    out["banded"], out["band_report"] = bagged.band_tables(out["bag_pruned"], x, y, w, 0.75, 0.01, **kw)
    updates = [
        (c, i, [0.95 * v for v in values])
        for c, payloads in enumerate(out["pruned"].graduation_tables())
        for i, _, _, values, _, _ in payloads
    ]
    out["graduated"] = out["pruned"].apply_graduation(x, y, w, updates, **kw, **nj)
    out["deployed"], out["deploy_report"] = booster.fit_multiclass_pruned(x, y, 4, LABELS, SEL, weight=w, cat_x=[region])
    # The ranked path scores the deploy fit's out-of-bag rows, categorical bins included.
    out["ranked"], out["ranked_report"] = bag_booster.fit_multiclass_pruned(
        x, y, 4, LABELS, SEL, weight=w, cat_x=[region], ranked_path=True
    )
    out["contributions"] = out["pruned"].effect_contributions(x, **kw, **nj)
    return x, y, kw, out


def mc_tables(out):
    return {k: out[k] for k in ("full", "keepset", "pruned", "bag_pruned", "banded", "deployed", "ranked")} | {
        "graduated": out["graduated"][0]
    }


def multiclass_digest(x, kw, out):
    parts = [out["raw"], out["proba"], out["export"], out["supports"], out["mc"].to_bytes()]
    parts += [out["prune_report"], out["bag_report"], out["band_report"], out["graduated"][1:], out["deploy_report"]]
    parts += [out["ranked_report"]]
    parts += [out["contributions"]]
    for t in mc_tables(out).values():
        parts += [t.to_bytes(), t.predict_proba(x, **kw)]
    return digest(*parts)


def serve_proba(m, x, kw):
    return m.predict_proba(x, **kw)


def test_multiclass_road(native):
    x, y, kw, one = multiclass_road(native, 1)
    _, _, _, four = multiclass_road(native, 4)
    raw = one["raw"]
    full = one["full"].predict_raw(x, **kw)
    assert full.shape == raw.shape == (N_ROWS, 4)
    assert np.all(np.abs(full.astype(np.float64) - raw) <= np.spacing(np.abs(raw)))
    # The keep-set is re-anchored: each class's weighted predicted total meets its observed count.
    _, _, w, _ = claims_book()
    p = one["keepset"].predict_proba(x, **kw).astype(np.float64)
    observed = np.array([w[y == k].sum() for k in range(4)], np.float64)
    assert np.allclose((p * w[:, None]).sum(0), observed, rtol=1e-4)
    # Per-class contributions add up to every class logit exactly.
    logits = one["pruned"].predict_raw(x, **kw)
    for k, (f0, values, _) in enumerate(one["contributions"]):
        total = np.full(N_ROWS, f0)
        for j in range(values.shape[1]):
            total = total + values[:, j]
        assert total.astype(np.float32).tobytes() == logits[:, k].tobytes()
    assert set(json.loads(one["export"])) == set(LABELS)
    assert json.loads(one["deploy_report"])["kept"]
    assert "selection" in json.loads(one["ranked_report"])
    assert len(json.loads(one["band_report"])) == 4
    assert_reloads(native._MultiClassModel, one["mc"], x, kw, serve_proba)
    for name, t in mc_tables(one).items():
        assert_reloads(native._MultiClassTableModel, t, x, kw, serve_proba)
        p = t.predict_proba(x, **kw)
        assert np.isfinite(p).all() and np.allclose(p.sum(1), 1.0, atol=1e-5), name
    assert multiclass_digest(x, kw, one) == multiclass_digest(x, kw, four)


def selection_road(native, n_jobs):
    x, kinds = book()
    _, y, w, e, cat = kinds["poisson"]
    fold = (np.arange(N_ROWS) % 4).astype(np.int64)
    b = native._Booster(objective="poisson", n_trees=30, max_depth=3, seed=1, n_jobs=n_jobs)
    reports = b.fit_prune_folds(x, y, fold, 4, weight=w, exposure=e, cat_x=[cat])
    m = b.fit(x, y, weight=w, exposure=e, cat_x=[cat])
    supports = m.table_supports(x, cat_x=[cat])
    keep, report = b.fit_prune_selection(x, y, fold, 4, supports, weight=w, exposure=e, cat_x=[cat], fold_fidelity=True)
    tm = m.apply_keepset(x, y, w, keep, exposure=e, cat_x=[cat])
    return x, cat, reports, keep, report, tm


def test_cross_validated_selection_road(native):
    x, cat, reports, keep, report, tm = selection_road(native, 1)
    assert len(reports) == 4 and all(json.loads(r)["kept"] for r in reports)
    assert keep and json.loads(report)["cv_folds"] == 4
    assert sorted(tm.deployed_supports()) == sorted(keep)
    assert_reloads(native._TableModel, tm, x, {"cat_x": [cat]}, serve_raw)
    again = selection_road(native, 4)
    assert digest(reports, keep, report, tm.to_bytes()) == digest(*again[2:5], again[5].to_bytes())


ENV_SCRIPT = """
import numpy as np
import vostrel._vostrel as native
from test_roads import single_road, single_digest, multiclass_road, multiclass_digest, selection_road, digest
x, kw, out = single_road(native, "poisson", None)
print(single_digest(x, kw, out))
x, kw, out = single_road(native, "bagged", None)
print(single_digest(x, kw, out))
x, y, kw, out = multiclass_road(native, None)
print(multiclass_digest(x, kw, out))
x, cat, reports, keep, report, tm = selection_road(native, None)
print(digest(reports, keep, report, tm.to_bytes()))
"""


def test_same_results_at_every_default_pool_width():
    # n_jobs=None: every call on the default pool, whose width the environment sets.
    assert run_fresh(ENV_SCRIPT, env_threads="1") == run_fresh(ENV_SCRIPT, env_threads="8")


@pytest.fixture(scope="module")
def poisson_road(native):
    x, kinds = book()
    _, y, w, e, cat = kinds["poisson"]
    m = fit_kind(native, x, kinds["poisson"], rows=slice(0, N_FIT))
    tm = m.apply_keepset(x, y, w, m.table_supports(x, cat_x=[cat]), exposure=e, cat_x=[cat])
    return x, y, w, e, cat, m, tm


def test_bad_rows_are_refused(native, poisson_road):
    """Rows that would move a level or a guard silently are refused by name."""
    x, y, w, e, cat, m, tm = poisson_road
    keep = m.table_supports(x, cat_x=[cat])
    nan_y = np.where(np.arange(N_ROWS) == 5, np.nan, y).astype(np.float32)
    neg_w = np.where(np.arange(N_ROWS) == 3, -1.0, w).astype(np.float32)
    nan_w = np.where(np.arange(N_ROWS) == 3, np.nan, w).astype(np.float32)
    updates = [(i, [0.5 * v for v in values]) for i, _, _, values, _, _ in tm.graduation_tables()]
    h = w.astype(np.float64) * tm.predict(x, cat_x=[cat])
    nan_h = np.where(np.arange(N_ROWS) == 2, np.nan, h)
    xc, yc, wc, region = claims_book()
    mc = native._Booster(n_trees=10, max_depth=3, seed=1).fit_multiclass(xc, yc, 4, LABELS, cat_x=[region])
    mct = mc.to_tables(xc, wc, cat_x=[region])
    mc_w = np.where(np.arange(N_ROWS) == 7, -0.5, wc).astype(np.float32)
    mc_updates = [(0, i, values) for i, _, _, values, _, _ in mct.graduation_tables()[0]]
    C, CC = {"cat_x": [cat]}, {"cat_x": [region]}
    cases = [
        (lambda: m.apply_keepset(x, nan_y, w, keep, exposure=e, **C), r"poisson y\[5\] must be finite, got NaN"),
        (lambda: m.apply_keepset(x, y, neg_w, keep, exposure=e, **C), r"poisson weight\[3\] must be finite and >= 0"),
        (lambda: m.apply_keepset_budgeted(x, y, nan_w, keep, 4, exposure=e, **C), r"poisson weight\[3\]"),
        (lambda: tm.apply_graduation(x, y, neg_w, updates, exposure=e, **C), r"poisson weight\[3\] must be finite"),
        (lambda: tm.enforce_monotone(x, nan_h, [1, 0, 0, 0, 0], y, w, exposure=e, **C), r"monotone h\[2\] must be"),
        (lambda: tm.enforce_monotone(x, -h, [1, 0, 0, 0, 0], y, w, exposure=e, **C), r"monotone h\[0\] must be"),
        (lambda: tm.enforce_monotone(x, h, [1, 0, 0, 0, 0], nan_y, w, exposure=e, **C), r"poisson y\[5\] must be"),
        (lambda: tm.enforce_monotone(x, h, [1, 0, 0, 0, 0], y, neg_w, exposure=e, **C), r"poisson weight\[3\]"),
        (lambda: mc.mc_apply_keepset(xc, yc, mc_w, [[0]], **CC), r"multiclass weight\[7\] must be finite"),
        (lambda: mct.apply_graduation(xc, yc, mc_w, mc_updates, **CC), r"multiclass weight\[7\] must be finite"),
        (
            lambda: mc.prune_to_tables(xc, np.full(N_ROWS, 4, np.uint32), wc, SEL, **CC),
            r"label\[0\] = 4 >= n_classes 4",
        ),
        (
            lambda: m.tables(x, basis_json='{"reference": [{"feature_set": [0], "coord": [9999]}]}', **C),
            r"rating basis coordinate 9999 is outside axis 0 \(\d+ cells\) of table \[0\]",
        ),
    ]
    for call, match in cases:
        with pytest.raises(native.VostrelValueError, match=match):
            call()
    # Zero weights are mass-free rows, not bad ones: still accepted.
    m.apply_keepset(x, y, np.where(np.arange(N_ROWS) < 10, 0.0, w).astype(np.float32), keep, exposure=e, **C)


def test_wrong_documents_are_refused(native, poisson_road):
    x, y, w, e, cat, m, tm = poisson_road
    doc = tm.to_bytes()
    cases = [
        (native._TableModel.from_bytes, m.to_bytes()),
        (native._TableModel.from_bytes, doc[: len(doc) // 2]),
        (native._TableModel.from_json, m.to_json()),
        (native._Model.from_bytes, b""),
        (native._Model.from_bytes, m.to_bytes()[:-7]),
        (native._Model.from_json, tm.to_json()),
        (native._MultiClassTableModel.from_bytes, doc),
        (native._MultiClassModel.from_bytes, doc),
    ]
    for load, bad in cases:
        with pytest.raises(native.SerializationError):
            load(bad)
