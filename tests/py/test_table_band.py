import inspect
import json
import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import vostrel._vostrel as native

B = native._Booster
TM = native._TableModel
VVE = native.VostrelValueError

rng = np.random.default_rng(41)
N = 4000
X = rng.normal(size=(N, 4)).astype(np.float32)
W = rng.uniform(0.5, 2.0, N).astype(np.float32)
ETA = 0.4 * X[:, 0] + 0.3 * X[:, 1] * X[:, 2] + 0.3 * X[:, 0] * X[:, 1] * X[:, 3]
Y = rng.poisson(np.exp(np.clip(ETA, -3, 3))).astype(np.float32)
KEYS = ["tolerance", "budget", "noise_budget", "deviance_budget", "selected_mse", "combined_mse",
        "allocation_budget", "calibration_rounds", "tables", "cells_before", "cells_after", "largest_after",
        "reordered", "skipped"]
BUDGET_TEXT = ("banding needs a finite, non-negative budget (sigma {}, mse_cap {}): with no noise scale and no "
               "deviance cap nothing bounds the move")
SMALL = dict(max_select_rows=3000, pseudo_rows=1000, seed=2)


@pytest.fixture(scope="module")
def hooks():
    return pytest.importorskip("vostrel._vostrel_testing", reason="built only with VOSTREL_TEST_HOOKS=ON")


def tables_model(hooks, order):
    m = B(objective="poisson", n_trees=60, max_depth=3, max_interaction_order=order, learning_rate=0.2,
          seed=3).fit(X, Y, weight=W)
    return TM.from_bytes(hooks.tables_document(m, X))


@pytest.fixture(scope="module")
def tm(hooks):
    return tables_model(hooks, 3)


@pytest.fixture(scope="module")
def mains(hooks):
    return tables_model(hooks, 1)


def rows_of(model):
    """h = the Poisson curvature w * mu, mass = w, target = the raw score, all float64."""
    h = (W * model.predict(X)).astype(np.float64)
    return h, W.astype(np.float64), model.predict_raw(X).astype(np.float64)


@pytest.fixture(scope="module")
def rows(tm):
    return rows_of(tm)


@pytest.fixture(scope="module")
def banded(tm, rows):
    return tm.band(X, *rows, 0.2, **SMALL)


def feature_sets(model):
    return [tuple(t["u"]) if "u" in t else None for t in json.loads(model.to_json())["model"]["bank"]["tables"]]


def bank_of(model):
    return json.loads(model.to_json())["model"]["bank"]


def test_signature_and_docstring():
    params = list(inspect.signature(TM.band).parameters)
    assert params == ["self", "x", "h", "mass", "target", "sigma", "tolerance", "cat_x", "max_select_rows",
                      "pseudo_rows", "seed", "n_jobs", "mse_cap"]
    assert inspect.signature(TM.band).parameters["mse_cap"].default is Ellipsis
    assert inspect.signature(TM.band).parameters["tolerance"].default == 0.75
    doc = TM.band.__doc__
    assert "(model, report_json)" in doc and "curvature" in doc and "skipped" in doc
    names = [n for n in dir(TM) if not n.startswith("_")]
    assert "band" in names


@pytest.mark.parametrize("sigma, kwargs, numbers", [
    (math.inf, {}, ("inf", "inf")),
    (math.nan, {"mse_cap": 1.0}, ("NaN", "1")),
    (0.1, {"mse_cap": -0.5}, ("0.1", "-0.5")),
])
def test_budget_refusals(tm, rows, sigma, kwargs, numbers):
    with pytest.raises(VVE) as e:
        tm.band(X, *rows, sigma, **kwargs)
    assert str(e.value) == "invalid input: " + BUDGET_TEXT.format(*numbers)


@pytest.mark.parametrize("sigma, kwargs, budget, noise, deviance", [
    (math.inf, {"mse_cap": 0.5}, 0.5, None, 0.5),
    (math.inf, {"mse_cap": 0.2, "tolerance": 0.0}, 0.2, None, 0.2),
    (0.0, {}, 0.0, 0.0, None),
])
def test_budget_forms(tm, rows, sigma, kwargs, budget, noise, deviance):
    _, text = tm.band(X, *rows, sigma, **SMALL, **kwargs)
    rep = json.loads(text)
    assert list(rep) == KEYS
    assert rep["budget"] == budget and rep["noise_budget"] == noise and rep["deviance_budget"] == deviance


def test_row_refusals_in_order(tm, rows):
    h, mass, target = rows
    for args in [(h[:-1], mass, target), (h, mass[:-1], target)]:
        with pytest.raises(ValueError, match="^shape mismatch: banding row inputs have inconsistent lengths$"):
            tm.band(X, *args, 0.2)
    with pytest.raises(ValueError) as e:
        tm.band(X, np.zeros(2 * N)[::2], mass, target, 0.2)
    assert str(e.value) == "h must be contiguous float64: The given array is not contiguous or is misaligned."
    with pytest.raises(TypeError, match="h"):
        tm.band(X, h.astype(np.float32), mass, target, 0.2)
    # n_jobs is checked after the arrays.
    with pytest.raises(ValueError) as e:
        tm.band(X, np.zeros(2 * N)[::2], mass, target, 0.2, n_jobs=0)
    assert "h must be contiguous" in str(e.value)
    with pytest.raises(ValueError, match="^invalid config: n_jobs must be >= 1 when set$"):
        tm.band(X, h, mass, target, 0.2, n_jobs=0)


def with_row(a, i, v):
    a = a.copy()
    a[i] = v
    return a


def test_degenerate_rows_are_refused(tm, rows):
    h, mass, target = rows
    cases = [
        ((h, mass, target), {"max_select_rows": 0}, "banding needs max_select_rows >= 1"),
        ((with_row(h, 5, np.nan), mass, target), {}, "banding h row 5 must be finite and >= 0, got NaN"),
        ((with_row(h, 2, -1.0), mass, target), {}, "banding h row 2 must be finite and >= 0, got -1"),
        ((h, with_row(mass, 7, np.nan), target), {}, "banding mass row 7 must be finite and >= 0, got NaN"),
        ((h, mass, with_row(target, 0, np.nan)), {}, "banding target row 0 must be finite, got NaN"),
        ((np.zeros(N), mass, target), {},
         "banding needs a positive, finite curvature total on its selection rows, got 0"),
    ]
    for args, kwargs, text in cases:
        with pytest.raises(VVE) as e:
            tm.band(X, *args, 0.2, **kwargs)
        assert str(e.value) == "invalid input: " + text


def test_main_effects_only_come_back_unchanged(mains):
    h, mass, target = rows_of(mains)
    out, text = mains.band(X, h, mass, target, 2.0)
    assert text == ('{"tolerance":0.75,"budget":2.25,"noise_budget":2.25,"deviance_budget":null,'
                    '"selected_mse":0.0,"combined_mse":0.0,"allocation_budget":0.0,"calibration_rounds":0,'
                    '"tables":0,"cells_before":{},"cells_after":{},"largest_after":0,"reordered":[],"skipped":null}')
    assert np.array_equal(out.predict_raw(X).view(np.uint32), mains.predict_raw(X).view(np.uint32))


def test_met_budget_bands_pairs_and_triples(tm, rows, banded):
    out, text = banded
    rep = json.loads(text)
    assert list(rep) == KEYS
    src = bank_of(tm)
    grids = src["merged_grids"]
    cells = [g["n_bins"] for g in grids]
    inter = [t for t in src["tables"] if len(t["u"]) >= 2]
    # Order-3 effects arrive as dense tables or as factored effects.
    assert any(len(t["u"]) == 3 for t in inter + src.get("factored", []))
    assert rep["tables"] == len(inter) + len(src.get("factored", []))
    before = {}
    for t in inter + src.get("factored", []):
        before[str(len(t["u"]))] = before.get(str(len(t["u"])), 0) + math.prod(cells[r] for r in t["u"])
    assert rep["cells_before"] == before
    assert rep["skipped"] is None
    assert rep["combined_mse"] <= rep["budget"]
    assert rep["calibration_rounds"] >= 2
    assert rep["reordered"] == sorted(rep["reordered"])
    new = bank_of(out)
    assert not new.get("factored")
    sizes = [math.prod(a["cells"] for a in t["axes"]) for t in new["tables"] if len(t["u"]) >= 2]
    assert rep["largest_after"] == max(sizes)
    assert sum(sizes) == sum(rep["cells_after"].values())
    assert sum(sizes) < sum(before.values())
    # The source is unchanged; the result saves and loads with the same predictions.
    assert np.array_equal(tm.predict_raw(X).astype(np.float64), rows[2])
    back = TM.from_json(out.to_json())
    assert np.array_equal(back.predict_raw(X).view(np.uint32), out.predict_raw(X).view(np.uint32))
    h = rows[0]
    move = np.sum(h * (out.predict_raw(X).astype(np.float64) - rows[2]) ** 2) / h.sum()
    assert move < 10 * rep["budget"]


def test_unmet_budget_returns_the_model_unbanded(tm, rows):
    out, text = tm.band(X, *rows, 0.0, mse_cap=0.0, **SMALL)
    rep = json.loads(text)
    m = re.match(r"^banding cannot meet its fidelity budget \((\d\.\d{3}e-?\d+) > (\d\.\d{3}e-?\d+)\) even at the "
                 r"finest resolution; tables left unbanded$", rep["skipped"])
    assert m, rep["skipped"]
    assert float(m.group(1)) == pytest.approx(rep["combined_mse"], rel=1e-3)
    assert m.group(2) == "0.000e0"
    assert np.array_equal(out.predict_raw(X).view(np.uint32), tm.predict_raw(X).view(np.uint32))


def test_same_seed_same_bytes_at_every_width(tm, rows, banded):
    out, text = banded
    for n_jobs in (None, 1, 4):
        again, t2 = tm.band(X, *rows, 0.2, n_jobs=n_jobs, **SMALL)
        assert t2 == text
        assert again.to_bytes() == out.to_bytes()


def run_child(tmp_path, tm, rows, env_extra, profile=False):
    np.save(tmp_path / "x.npy", X)
    np.save(tmp_path / "rows.npy", np.stack(rows))
    (tmp_path / "m.bin").write_bytes(tm.to_bytes())
    script = (
        "import sys, numpy as np, vostrel._vostrel as n\n"
        f"d = {str(tmp_path)!r}\n"
        "tm = n._TableModel.from_bytes(open(d + '/m.bin', 'rb').read())\n"
        "x = np.load(d + '/x.npy'); r = np.load(d + '/rows.npy')\n"
        f"out, text = tm.band(x, r[0].copy(), r[1].copy(), r[2].copy(), 0.2, **{SMALL!r})\n"
        "sys.stdout.write(text + '\\n' + out.to_bytes().hex())\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "VOSTREL_PROFILE"}
    env.update(env_extra)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True)
    return done.stdout, done.stderr


def test_thread_counts_and_profile_lines(tmp_path, tm, rows, banded):
    out, text = banded
    expected = text + "\n" + out.to_bytes().hex()
    for threads in ("1", "8"):
        stdout, stderr = run_child(tmp_path, tm, rows, {"VOSTREL_NUM_THREADS": threads})
        assert stdout == expected
        assert stderr == ""
    stdout, stderr = run_child(tmp_path, tm, rows, {"VOSTREL_PROFILE": "1"})
    assert stdout == expected
    phases = [line.split(":")[0] for line in stderr.splitlines()
              if line.startswith("[banding] ") and not line.startswith("[banding]   ")]
    assert phases == ["[banding] " + p for p in ("setup + row values", "master cuts", "sub-table lattice",
                                                 "frontiers", "calibration", "block means", "purify + distil")]
    assert any(line.startswith("[banding]   calibrate over ") for line in stderr.splitlines())
    distil = [line for line in stderr.splitlines() if line.startswith("[banding-distil] ")]
    assert len(distil) == 1 and re.match(r"^\[banding-distil\] 40 sweeps x \d+ tables: \d+\.\ds \| table passes "
                                         r"\d+\.\ds intercept \d+\.\ds$", distil[0])


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_band_in_a_forked_child(tm, rows, banded):
    _, text = banded
    tm.band(X, *rows, 0.2, n_jobs=2, **SMALL)  # the parent has built pools before the fork
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            _, t2 = tm.band(X, *rows, 0.2, **SMALL)
            os.write(w, t2.encode())
        finally:
            os._exit(0)
    os.close(w)
    got = b""
    while chunk := os.read(r, 65536):
        got += chunk
    os.close(r)
    os.waitpid(pid, 0)
    assert got.decode() == text


def test_a_banded_model_with_a_banded_main_effect_bands_again(tm, rows, banded):
    # Re-banding a banded model: its tables carry band maps.
    out, _ = banded
    h, mass, _ = rows
    target = out.predict_raw(X).astype(np.float64)
    again, text = out.band(X, h, mass, target, 0.2, **SMALL)
    assert json.loads(text)["skipped"] is None
    assert TM.from_bytes(again.to_bytes()).to_bytes() == again.to_bytes()
