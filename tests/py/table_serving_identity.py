"""The table of tables-only models the serving bit-identity check runs, and the
digests it compares.

Each case fits one model, turns its full purified bank (dense tables and, from
depth 5 or so, factored effects) into a tables-only model through the test
hooks, and serves it on batches of fresh rows of several sizes (empty, one row,
odd sizes, sizes around the scorer's chunk and tabulation thresholds) at the
given pool width. Every output of the serving surface is reduced to a digest:
predict_raw, predict / predict_proba, effect_contributions, cell_indices and
table_cell_indices. The same case at every pool width, and before and after
any change to the table scorers, must give the same digests. The `small` size
runs as a test; bench/table_serving_identity.py runs the `large` one.
"""

import numpy as np

from identity_harness import cat_keywords, fit_case, short_digest

SIZES = {"small": (3000, 6, (0, 1, 7, 300, 2049)), "large": (60_000, 12, (0, 1, 7, 257, 4099, 70_001))}

# (name, booster options, target, fit keywords, multiclass)
CASES = [
    ("sq_order2", dict(max_depth=3, max_interaction_order=2), "reg", (), False),
    ("pois_d3_exp", dict(objective="poisson", max_depth=3), "counts", ("exposure",), False),
    ("sq_d5_w", dict(max_depth=5, max_interaction_order=5), "reg", ("weight",), False),
    ("sq_d6", dict(max_depth=6, max_interaction_order=6), "reg", (), False),
    ("pois_d8_exp", dict(objective="poisson", max_depth=8, max_interaction_order=8), "counts", ("exposure",), False),
    ("logit_d4", dict(objective="logistic", max_depth=4), "binary", (), False),
    ("pois_cat", dict(objective="poisson", max_depth=4, cat_channels=["mean", "count"]), "counts",
     ("exposure", "cat_x"), False),
    ("mc_d3", dict(max_depth=3), "klass", (), True),
    ("mc_d6_w", dict(max_depth=6, max_interaction_order=6), "klass", ("weight",), True),
    ("mc_cat", dict(max_depth=3, cat_channels=["mean"]), "klass", ("cat_x",), True),
]


def _data(n, p, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p)).astype(np.float32)
    x[rng.random(n) < 0.03, 1] = np.nan
    # Levels seen in the fit, one it never saw, and one too rare for a level of its own.
    levels = ["north", "south", "east", "west", "centre", "isle", "x"]
    level = rng.integers(0, 7, n)
    cats = [levels[i] for i in level]
    for i in range(0, n, 97):
        cats[i] = "unseen" if i % 2 else "tiny"
    lift = np.array([0.5, -0.4, 0.2, 0.0, -0.2, 0.6, -0.6])[level]
    e = rng.uniform(0.3, 1.5, n).astype(np.float32)
    w = rng.uniform(0.5, 2.0, n).astype(np.float32)
    mu = np.exp(0.4 * x[:, 0] - 0.2 * np.nan_to_num(x[:, 1]) + 0.1 * x[:, 2] * x[:, 3] + lift)
    counts = rng.poisson(e * mu).astype(np.float32)
    reg = (x[:, 0] + 0.5 * x[:, 2] * x[:, 3] + 0.3 * x[:, 4] * x[:, 5] * x[:, 0] + 0.3 * rng.normal(size=n))
    binary = (rng.random(n) < 1 / (1 + np.exp(-x[:, 0] - x[:, 2]))).astype(np.float32)
    klass = np.digitize(x[:, 0] + 0.5 * x[:, 3] + lift + 0.3 * rng.normal(size=n),
                        [-1.0, -0.3, 0.3, 1.0]).astype(np.float32)
    return dict(x=x, e=e, w=w, counts=counts, reg=reg.astype(np.float32), binary=binary, klass=klass, cats=cats)


def _digest(*arrays):
    parts = []
    for a in arrays:
        a = np.ascontiguousarray(a)
        parts += [str((a.dtype.str, a.shape)).encode(), a.tobytes()]
    return short_digest(*parts)


def _flatten(got):
    """Arrays by their digests, floats by their bits, the rest as they print."""
    if isinstance(got, np.ndarray):
        return _digest(got)
    if isinstance(got, (tuple, list)):
        return [_flatten(g) for g in got]
    if isinstance(got, float):
        return np.float64(got).tobytes().hex()
    return repr(got)


def _outcome(call):
    """The digest of what a call returns, or its error's type and text."""
    try:
        got = call()
    except Exception as e:  # an error is an outcome too: its text must not change
        return f"{type(e).__name__}: {e}"
    return _digest(np.array(repr(_flatten(got))))


def build_case(booster_cls, tables_cls, mc_tables_cls, hooks, case, size="small"):
    """The fitted tables-only model of one case and its batches of fresh rows,
    each (x, serving keywords)."""
    multiclass = case[4]
    n, p, batch_sizes = SIZES[size]
    d = _data(n, p, 20261215)
    m, kw = fit_case(booster_cls, case, d, 25)
    doc_kw = cat_keywords(kw, d["cats"])
    if multiclass:
        model = mc_tables_cls.from_bytes(hooks.multiclass_tables_document(m, d["x"], **doc_kw))
    else:
        model = tables_cls.from_bytes(hooks.tables_document(m, d["x"], **doc_kw))
    fresh = _data(max(batch_sizes), p, 7)
    batches = []
    for rows in batch_sizes:
        x = np.ascontiguousarray(fresh["x"][:rows])
        serve_kw = cat_keywords(kw, fresh["cats"][:rows])
        batches.append((x, serve_kw))
    # A Fortran-ordered batch and integer-coded categories take other binding routes.
    x = np.asfortranarray(fresh["x"][:batch_sizes[-1]])
    serve_kw = {}
    if "cat_x" in kw:
        labels = fresh["cats"][:batch_sizes[-1]]
        uniq = sorted(set(labels))
        index = {v: i for i, v in enumerate(uniq)}
        serve_kw = {"cat_codes": [(np.array([index[v] for v in labels], np.uint32), uniq)]}
    batches.append((x, serve_kw))
    return model, batches, multiclass


def serve_digests(model, batches, multiclass, n_jobs):
    """Per batch, the digests of every serving output at pool width n_jobs."""
    out = []
    for x, kw in batches:
        row = [_outcome(lambda: model.predict_raw(x, n_jobs=n_jobs, **kw))]
        if multiclass:
            row.append(_outcome(lambda: model.predict_proba(x, n_jobs=n_jobs, **kw)))
            row.append(_outcome(lambda: model.effect_contributions(x, n_jobs=n_jobs, **kw)))
            for c in (0, model.n_classes - 1):
                row.append(_outcome(lambda: model.cell_indices(x, class_index=c, **kw)))
        else:
            row.append(_outcome(lambda: model.predict(x, n_jobs=n_jobs, **kw)))
            row.append(_outcome(lambda: model.effect_contributions(x, n_jobs=n_jobs, **kw)))
            row.append(_outcome(lambda: model.cell_indices(x, **kw)))
            row.append(_outcome(lambda: model.table_cell_indices(x, **kw)))
        out.append(row)
    return out


def case_digest(per_batch):
    """One digest over every batch's digests."""
    return short_digest(repr(per_batch).encode())
