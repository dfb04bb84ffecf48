"""The held-out selection walks reproduce their recorded results exactly: the
prune report and the pruned model's bytes of single-output and multiclass
pruning on small fitted models (several losses, depths and fold counts, an
exposure offset, a box penalty and a bank of 1000+ candidates, where the drop
is chosen lazily in blocks) hash to the same digests at pool widths 1 and 4.
A change to the walks' scheduling or arithmetic that moves any bit shows here.

Run as a script, it prints the digests at the current default pool width.
"""

import hashlib
import json
import os
import subprocess
import sys

import numpy as np

ROWS, FIT_ROWS = 6000, 4500

# name, objective, depth, trees, features, folds, prune options
SINGLE = [
    ("pois_d4_f5_exposure", "poisson", 4, 60, 10, 5, {"exposure": True}),
    ("tweedie_d5_f4_boxes", "tweedie", 5, 60, 10, 4, {"lambda_boxes": 1e-4, "se_rule": 0.5}),
    ("logit_d3_f1", "logistic", 3, 50, 8, 1, {"se_rule": 0.0}),
    ("gamma_d3_f3", "gamma", 3, 40, 8, 3, {"reanchor": False}),
    ("lazy_pois_d6_f5", "poisson", 6, 150, 30, 5, {}),
]
# name, classes, depth, trees, features, folds, se_rule
MULTI = [
    ("mc3_d3_f5", 3, 3, 40, 8, 5, 0.0),
    ("mc4_d4_f2", 4, 4, 30, 10, 2, 1.0),
]

# Recorded with the walks as first built (one task per candidate, whole-list sort
# of the lazy blocks); every later scheduling must reproduce them.
GOLDEN = {
    "gamma_d3_f3": [16, "6f38b3c8e19c9b27"],
    "lazy_pois_d6_f5": [2504, "03b8d296f703671d"],
    "logit_d3_f1": [29, "2c5ae3757b472f1d"],
    "mc3_d3_f5": [38, "cd7a1ba35dc33624"],
    "mc4_d4_f2": [179, "132b887e827c037c"],
    "pois_d4_f5_exposure": [126, "7a76e6c285ff5663"],
    "tweedie_d5_f4_boxes": [221, "e3ae90e85edc6ccf"],
}


def walk_data(features, seed, kind, rows=ROWS):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, features)).astype(np.float32)
    eta = 0.4 * x[:, 0] - 0.3 * np.sin(2 * x[:, 1]) + 0.2 * x[:, 2] * x[:, 3] - 0.1 * x[:, 4] * x[:, 5] * x[:, 6]
    w = rng.uniform(0.5, 2.0, size=rows).astype(np.float32)
    if kind == "poisson":
        y = rng.poisson(np.exp(eta))
    elif kind in ("gamma", "tweedie"):
        y = rng.gamma(2.0, np.exp(eta) / 2.0)
        if kind == "tweedie":
            y = y * (rng.uniform(size=rows) < 0.6)
    elif kind == "logistic":
        y = rng.uniform(size=rows) < 1.0 / (1.0 + np.exp(-eta))
    else:
        y = eta + rng.normal(size=rows)
    return x, np.asarray(y, np.float32), w


def _digest(report, model_bytes):
    return hashlib.sha256(report.encode() + bytes(model_bytes)).hexdigest()[:16]


def digests(single=SINGLE, multi=MULTI, rows=ROWS, fit_rows=FIT_ROWS, log=None):
    """{case: [candidate count, digest]}; the rows from fit_rows on are the selection."""
    import vostrel._vostrel as native

    out = {}
    sel = list(range(fit_rows, rows))
    for name, objective, depth, trees, features, folds, extra in single:
        x, y, w = walk_data(features, 11, objective, rows)
        m = native._Booster(objective=objective, n_trees=trees, max_depth=depth, learning_rate=0.1, seed=3,
                            max_interaction_order=depth).fit(x[:fit_rows], y[:fit_rows], w[:fit_rows])
        opts = dict(extra)
        if opts.pop("exposure", False):
            opts["exposure"] = np.exp(0.1 * x[:, 7]).astype(np.float32)
        tm, rep = m.prune_to_tables(x, y, w, sel, n_folds=folds, **opts)
        out[name] = [len(json.loads(rep)["table_scores"]), _digest(rep, tm.to_bytes())]
        if log:
            log(name, out[name])
    for name, k, depth, trees, features, folds, se_rule in multi:
        x, y, w = walk_data(features, 5, "squared", rows)
        labels = np.digitize(y, np.quantile(y, np.linspace(0, 1, k + 1)[1:-1])).astype(np.uint32)
        b = native._Booster(n_trees=trees, max_depth=depth, learning_rate=0.1, seed=2, max_interaction_order=depth)
        mc = b.fit_multiclass(x[:fit_rows], labels[:fit_rows].astype(np.float32), k, [f"c{i}" for i in range(k)],
                              weight=w[:fit_rows])
        tm, rep = mc.prune_to_tables(x, labels, w, sel, n_folds=folds, se_rule=se_rule)
        out[name] = [len(json.loads(rep)["table_scores"]), _digest(rep, tm.to_bytes())]
        if log:
            log(name, out[name])
    return out


def _run_at(width):
    env = dict(os.environ, VOSTREL_NUM_THREADS=str(width))
    env.pop("VOSTREL_PROFILE", None)
    proc = subprocess.run([sys.executable, os.path.abspath(__file__)], env=env, capture_output=True, text=True,
                          check=True)
    return json.loads(proc.stdout)


def test_walk_digests_at_widths_1_and_4():
    for width in (1, 4):
        got = _run_at(width)
        assert got == GOLDEN, f"width {width}"
    # The lazy block choice is reached: from 1000 candidates on.
    assert GOLDEN["lazy_pois_d6_f5"][0] >= 1000
    assert max(v[0] for k, v in GOLDEN.items() if not k.startswith("lazy")) < 1000


if __name__ == "__main__":
    print(json.dumps(digests(), sort_keys=True))
