"""The table of fits the bit-identity check runs, and the digests it compares.

Each case fits one model and reduces it to three digests: the whole fitted
record (trees, grids, schema, corrections and fit reports, floats by their
bits, through the test hook `record_digest`) and the raw predictions on the
training rows and on fresh rows with missing values. The same case at every
pool width, and before and after any change to a kernel, must give the same
three digests. The `small` size (and the `chunked` size for the cases listed
in CHUNKED) runs as a test; the `large` size runs from bench/bit_identity.py.
"""

import numpy as np

from identity_harness import cat_keywords, fit_case, short_digest

SIZES = {"small": (2500, 6), "chunked": (40_000, 5), "large": (200_000, 20)}

# Cases the test also runs at the "chunked" size: enough rows that the
# histogram passes count in row chunks merged in order (from 32768 rows on).
CHUNKED = ["sq_d6_w", "sq_d8", "pois_d6_exp_w", "pois_d6_quant", "pois_d3_quant_w", "pois_cat", "pois_sub_col",
           "pois_bags", "logit_d6", "mc_d6_w", "mc_quant_sub"]


def _data(n, p, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p)).astype(np.float32)
    x[rng.random(n) < 0.03, 1] = np.nan
    e = rng.uniform(0.3, 1.5, n).astype(np.float32)
    w = rng.uniform(0.5, 2.0, n).astype(np.float32)
    mu = np.exp(0.4 * x[:, 0] - 0.2 * np.nan_to_num(x[:, 1]) + 0.1 * x[:, 2] * x[:, 3])
    counts = rng.poisson(e * mu).astype(np.float32)
    reg = (x[:, 0] + 0.5 * x[:, 2] * x[:, 3] + 0.3 * rng.normal(size=n)).astype(np.float32)
    pos = (mu * rng.gamma(2.0, 0.5, n)).astype(np.float32)
    binary = (rng.random(n) < 1 / (1 + np.exp(-x[:, 0] - x[:, 2]))).astype(np.float32)
    klass = np.digitize(x[:, 0] + 0.5 * x[:, 3] + 0.3 * rng.normal(size=n), [-1.0, -0.3, 0.3, 1.0]).astype(np.float32)
    cats = [["north", "south", "east", "west", "centre", "isle", "x"][i % 7] for i in rng.integers(0, 7, n)]
    return dict(x=x, e=e, w=w, counts=counts, reg=reg, pos=pos, binary=binary, klass=klass, cats=cats)


# (name, booster options, target, fit keywords from the data, multiclass)
CASES = [
    ("sq_order1_smooth", dict(max_interaction_order=1, path_smooth=1.0, max_bin=64), "reg", (), False),
    ("sq_d4_order2", dict(max_depth=4, max_interaction_order=2), "reg", (), False),
    ("sq_d3", dict(max_depth=3), "reg", (), False),
    ("sq_d4_w", dict(max_depth=4), "reg", ("weight",), False),
    ("sq_d5", dict(max_depth=5, max_interaction_order=5), "reg", (), False),
    ("sq_d6_w", dict(max_depth=6, max_interaction_order=6), "reg", ("weight",), False),
    ("sq_d7", dict(max_depth=7, max_interaction_order=7), "reg", (), False),
    ("sq_d8", dict(max_depth=8, max_interaction_order=8), "reg", (), False),
    ("pois_d3_exp", dict(objective="poisson"), "counts", ("exposure",), False),
    ("pois_d6_exp_w", dict(objective="poisson", max_depth=6, max_interaction_order=6), "counts",
     ("exposure", "weight"), False),
    ("pois_d6_quant", dict(objective="poisson", max_depth=6, hist_precision="quantized"), "counts", ("exposure",),
     False),
    ("pois_d3_quant_w", dict(objective="poisson", hist_precision="quantized"), "counts", ("exposure", "weight"),
     False),
    ("pois_cat", dict(objective="poisson", max_depth=4, cat_channels=["mean", "count"]), "counts",
     ("exposure", "cat_x"), False),
    ("pois_sub_col", dict(objective="poisson", subsample=0.7, colsample_bytree=0.6, max_depth=5), "counts",
     ("exposure",), False),
    ("pois_refine", dict(objective="poisson", leaf_refine_steps=2), "counts", ("exposure",), False),
    ("pois_bags", dict(objective="poisson", n_bags=3, bag_subsample=0.8), "counts", ("exposure", "cat_x"), False),
    ("pois_es", dict(objective="poisson", validation_fraction=0.2, early_stopping_rounds=5, max_depth=4), "counts",
     ("exposure",), False),
    ("pois_dart", dict(objective="poisson", dart_drop_rate=0.2), "counts", ("exposure",), False),
    ("pois_rs_reanchor", dict(objective="poisson", random_strength=0.5, reanchor=True), "counts", ("exposure",),
     False),
    ("pois_ridge", dict(objective="poisson", ridge_refit_l2=1.0, n_trees=20), "counts", ("exposure",), False),
    ("sq_ridge", dict(ridge_refit_l2=0.5, n_trees=20), "reg", (), False),
    ("sq_ridge_70", dict(ridge_refit_l2=0.5, n_trees=70, seed=9), "reg", (), False),
    ("tweedie_d5", dict(objective="tweedie", max_depth=5), "pos", ("weight",), False),
    ("gamma_d4", dict(objective="gamma", max_depth=4), "pos", (), False),
    ("logit_d6", dict(objective="logistic", max_depth=6), "binary", (), False),
    ("logit_quant", dict(objective="logistic", hist_precision="quantized", l1_leaf=0.1), "binary", ("weight",),
     False),
    ("sq_bin16_mono", dict(max_bin=16, min_data_in_leaf=20, lambda_=3.0), "reg", ("monotone",), False),
    ("mc_d3", dict(), "klass", (), True),
    ("mc_d6_w", dict(max_depth=6, max_interaction_order=6), "klass", ("weight",), True),
    ("mc_quant_sub", dict(hist_precision="quantized", subsample=0.8, max_depth=4), "klass", (), True),
    ("mc_cat_bags", dict(n_bags=2, cat_channels=["mean"]), "klass", ("cat_x",), True),
    ("pois_incmu", dict(objective="poisson", incremental_mu=True, max_depth=4), "counts", ("exposure",), False),
    ("pois_incmu_es", dict(objective="poisson", incremental_mu=True, validation_fraction=0.2, early_stopping_rounds=5),
     "counts", ("exposure",), False),
]


def _digest(a):
    return short_digest(np.ascontiguousarray(a).tobytes())


def run_case(booster_cls, record_digest, case, size="small", n_jobs=None, n_trees=None):
    """The (record, train predictions, fresh predictions) digests of one case."""
    n, p = SIZES[size]
    d = _data(n, p, 20261215)
    fresh = _data(max(n // 4, 100), p, 7)
    m, kw = fit_case(booster_cls, case, d, n_trees or (6 if size == "chunked" else 30), n_jobs)
    multiclass = case[4]
    train_kw = cat_keywords(kw, d["cats"])
    if multiclass:
        train_pred = m.predict_proba(d["x"], **train_kw)
    else:
        train_pred = m.predict_raw(d["x"], **train_kw)
    fresh_pred = m.predict_raw(fresh["x"], **cat_keywords(kw, fresh["cats"]))
    return record_digest(m), _digest(train_pred), _digest(fresh_pred)
