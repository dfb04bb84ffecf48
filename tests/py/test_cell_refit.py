"""The out-of-bag cell refit of outer-bag fits, from Python."""
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import vostrel._vostrel as native

B = native._Booster
M = native._Model
VVE = native.VostrelValueError
LADDER = [0.0, 0.0625, 0.125, 0.25, 0.375, 0.5, 0.75, 1.0]
REPORT_KEYS = ["lambda", "declined", "n_supports", "n_blocked", "reachable_coverage", "n_rejected", "guard_rows"]


def make_data(n=3000, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4)).astype(np.float32)
    y = (x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + 0.3 * rng.normal(size=n)).astype(np.float32)
    return x, y


X, Y = make_data()


@pytest.fixture(scope="module")
def refit():
    return B(n_trees=50, n_bags=3, cell_refit_base=1.0, seed=1).fit(X, Y)


def test_fit_carries_a_correction_bank_that_predictions_include(refit):
    doc = json.loads(refit.to_json())
    bank = doc["model"]["correction"]
    assert bank is not None and bank["tables"]
    for t in bank["tables"]:
        assert list(t) == ["axes", "shape", "bin_to_cell", "values"]
        assert len(t["values"]) == int(np.prod(t["shape"]))
        assert t["axes"] == sorted(t["axes"]) and 1 <= len(t["axes"]) <= 2
    # The same trees without the bank score differently, by the bank alone.
    doc["model"]["correction"] = None
    bare = M.from_json(json.dumps(doc))
    diff = refit.predict_raw(X) - bare.predict_raw(X)
    assert np.any(diff != 0)
    assert np.max(np.abs(diff)) < 10
    # The document keeps the bank: a round trip predicts bit for bit.
    back = M.from_json(refit.to_json())
    assert np.array_equal(back.predict_raw(X), refit.predict_raw(X))
    assert np.array_equal(M.from_bytes(refit.to_bytes()).predict(X), refit.predict(X))


def test_same_fit_twice_and_at_other_widths_gives_identical_bytes(refit):
    again = B(n_trees=50, n_bags=3, cell_refit_base=1.0, seed=1).fit(X, Y)
    assert again.to_bytes() == refit.to_bytes()
    assert again.to_json() == refit.to_json()
    wide = B(n_trees=50, n_bags=3, cell_refit_base=1.0, seed=1, fit_pool_width=4).fit(X, Y)
    assert wide.to_bytes() == refit.to_bytes()
    # Without the refit the trees are the same and no bank is written.
    plain = B(n_trees=50, n_bags=3, seed=1).fit(X, Y)
    assert json.loads(plain.to_json())["model"]["correction"] is None
    assert json.loads(plain.to_json())["model"]["trees"] == json.loads(refit.to_json())["model"]["trees"]


def test_gamma_changes_the_bank():
    a = B(n_trees=20, n_bags=3, cell_refit_base=1.0, cell_refit_gamma=0.0, seed=2).fit(X, Y)
    b = B(n_trees=20, n_bags=3, cell_refit_base=1.0, cell_refit_gamma=2.0, seed=2).fit(X, Y)
    ca = json.loads(a.to_json())["model"]["correction"]
    cb = json.loads(b.to_json())["model"]["correction"]
    assert ca != cb


def test_profile_lines():
    script = (
        "import numpy as np, vostrel._vostrel as v\n"
        "rng = np.random.default_rng(0)\n"
        "x = rng.normal(size=(2000, 3)).astype(np.float32)\n"
        "y = (x[:, 0] + 0.3 * rng.normal(size=2000)).astype(np.float32)\n"
        "v._Booster(n_trees=10, n_bags=3, cell_refit_base=1.0, seed=1).fit(x, y)\n"
        "yc = ((x[:, 0] > 0).astype(np.int64) + (x[:, 1] > 0)).astype(np.float32)\n"
        "v._Booster(n_trees=10, n_bags=3, cell_refit_base=1.0).fit_multiclass(x, yc, 3, ['a', 'b', 'c'])\n")
    env = dict(os.environ, VOSTREL_PROFILE="")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    err = out.stderr
    assert "[mem] cell_refit design: active ~" in err
    assert "[cell_refit] solve(design+CG) " in err
    assert "s | guard(held-out \u03bb=" in err
    (line,) = [ln for ln in err.splitlines() if ln.startswith("[outer-bag] bag_loop ")]
    assert "s (OOB-predict cpu-sum " in line and "s, overlaps fit) | soup " in line
    assert "s | cell_refit attach " in line and line.endswith("s")
    (mc,) = [ln for ln in err.splitlines() if ln.startswith("[mc cell_refit] ")]
    assert re.fullmatch(r"\[mc cell_refit\] 3 class solves [0-9]+\.[0-9]{2}s \| supports \d+ corrected, \d+ blocked by "
                        r"P1 channels \| joint backtrack \(lambda=(0|0\.0625|0\.125|0\.25|0\.375|0\.5|0\.75|1), \d+ "
                        r"steps rejected, \d+ guard rows\) [0-9]+\.[0-9]{2}s", mc), mc


def test_a_bad_exposure_is_still_refused():
    e = np.ones(len(Y), np.float32)
    e[7] = 0.0
    with pytest.raises(VVE, match="^invalid input: exposure entries must be finite and > 0$"):
        B(n_bags=3, cell_refit_base=1.0, seed=1).fit(X, Y, exposure=e)


@pytest.fixture(scope="module")
def multiclass():
    x = X[:, :3].copy()
    yc = ((x[:, 0] > 0).astype(np.int64) + (x[:, 1] > 0)).astype(np.float32)
    mm = B(n_trees=20, n_bags=3, cell_refit_base=1.0).fit_multiclass(x, yc, 3, ["a", "b", "c"])
    plain = B(n_trees=20, n_bags=3).fit_multiclass(x, yc, 3, ["a", "b", "c"])
    return mm, plain, x


def test_multiclass_report(multiclass):
    mm, plain, _ = multiclass
    r = mm.cell_refit_report
    assert list(r) == REPORT_KEYS
    assert r["lambda"] in LADDER
    assert r["declined"] == (r["lambda"] <= 0)
    if r["guard_rows"] > 0:
        assert r["n_rejected"] == sum(t > r["lambda"] for t in LADDER)
    n, b = r["n_supports"], r["n_blocked"]
    assert r["reachable_coverage"] == (1.0 if n + b == 0 else n / (n + b))
    assert plain.cell_refit_report is None


def test_multiclass_corrections_move_the_probabilities(multiclass):
    mm, plain, x = multiclass
    if mm.cell_refit_report["declined"]:
        pytest.skip("the guard declined every correction")
    # Same bags, same trees: only the corrections differ.
    assert not np.array_equal(mm.predict_proba(x), plain.predict_proba(x))
    assert np.allclose(mm.predict_proba(x).sum(axis=1), 1.0, atol=1e-5)
