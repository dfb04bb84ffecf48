import importlib.util
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

MAIN = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "main.py")


@pytest.fixture(scope="module")
def out():
    proc = subprocess.run([sys.executable, MAIN], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_main_job_fits_with_early_stopping_and_names_its_smoothing(out):
    m = re.search(r"^fitted (\d+) trees over age, power, region: early stopping on a 20% validation split "
                  r"kept (\d+) of (\d+) rounds$", out, re.M)
    assert m, out
    assert m[1] == m[2] and int(m[2]) < int(m[3])
    assert "\nsmoothed by a minimum leaf size: min_data_in_leaf=500" in out


def test_main_job_prints_rating_tables_with_their_missing_value_cells(out):
    assert "rating tables, centred on the portfolio's exposure (reference measure ExposureMarginals), log link:" in out
    assert "\n  base frequency " in out
    cells = {}
    for name, count, _ in re.findall(r"^(\w+) \(variance share [\d.]+%\): (\d+) (value ranges|label cells) and the "
                                        r"missing-value cell; relativity, exposure per cell$", out, re.M):
        cells[name] = int(count) + 1
    assert sorted(cells) == ["age", "power", "region"]
    # The interaction shapes count the same cells as the main effects, missing-value cell included.
    shapes = re.findall(r"^interaction (\w+) x (\w+): (\d+) x (\d+) cells, each axis counting its missing-value "
                        r"cell; variance share", out, re.M)
    assert shapes
    for a, b, na, nb in shapes:
        assert (int(na), int(nb)) == (cells[a], cells[b])
    assert re.search(r"^interaction age x power x region: no table of cells but a sum of \d+ boxes", out, re.M)


def main_effect_cells(out, name):
    """(label, relativity) of every printed cell of a main effect, and the lines after its cells."""
    block = out.split(f"\n{name} (variance share", 1)[1].split("\n", 1)[1]
    lines = block.split("\n")
    cells, i = [], 0
    while not lines[i].lstrip().startswith("missing"):
        found = re.findall(r"(<= \S+|> \S+|\S+) +([\d.]+) +[\d.]+", lines[i])
        cells += [(label, float(rel)) for label, rel in found]
        i += 1
    return cells, lines[i:i + 2]


@pytest.mark.parametrize("name", ["age", "power"])
def test_main_job_rates_a_missing_numeric_value_as_its_top_range(out, name):
    cells, (missing, advice) = main_effect_cells(out, name)
    m = re.fullmatch(r" +missing +([\d.]+) +0\.0  no training row was missing: a missing value is rated as (> \S+)",
                     missing)
    assert m, missing
    assert (m[2], float(m[1])) == cells[-1]
    assert advice == "  (fill the value before rating, or train on rows where it is missing)"


def test_main_job_names_the_cell_of_unseen_labels(out):
    cells, (missing, default) = main_effect_cells(out, "region")
    assert re.fullmatch(r' +missing +[\d.]+  no row can reach it: None is refused, "" and "nan" are labels of '
                        r'their own', missing), missing
    m = re.fullmatch(r"  labels not seen in training: the cell of (\S+), ([\d.]+)", default)
    assert m, default
    assert (m[1], float(m[2])) in cells


def test_main_job_prints_the_models_own_frequency_at_the_reference_cells(out):
    base = float(re.search(r"^  base frequency ([\d.]+), the intercept", out, re.M)[1])
    m = re.search(r"^at the reference cells \((.*)\) the model's own frequency is ([\d.]+):\n  base ([\d.]+) x "
                  r"((?:.*\n    x )*.*)$", out, re.M)
    assert m, out
    own = float(m[2])
    assert float(m[3]) == base
    factors = [float(f) for f in re.findall(r" ([\d.]+)(?= x |$)", m[4].replace("\n    x ", " x "))]
    assert len(factors) == 4          # three pairs and the three-way boxes
    # The base times the interactions at those cells is the model there, up to the printed digits.
    assert abs(base * np.prod(factors) / own - 1) < 5e-3
    assert abs(own / base - 1) > 0.02  # the interactions move this job's reference risk


def test_main_job_model_rates_missing_and_unseen_values_as_printed():
    spec = importlib.util.spec_from_file_location("main_job", MAIN)
    job = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(job)
    x, claims, exposure, cat_x = job.synthetic_portfolio(20000, seed=42)
    model = job.make_booster().fit(x, claims, exposure=exposure, cat_x=cat_x, feature_names=job.NAMES)
    export = json.loads(model.tables(x, cat_x=cat_x, ref_measure="exposure", exposure=exposure))
    rows = x[:50].copy()
    labels = list(cat_x[0][:50])
    for raw in (0, 1):
        # Never missing in training: a missing value goes with the values above the last border.
        top = np.nextafter(np.float32(next(t for t in export["tables"] if t["feature_set"] == [raw])["axes"][0]
                                      ["borders"][-1]), np.float32(np.inf))
        missing, high = rows.copy(), rows.copy()
        missing[:, raw], high[:, raw] = np.nan, top
        assert model.predict(missing, cat_x=[labels]).tobytes() == model.predict(high, cat_x=[labels]).tobytes()
    axis = next(t for t in export["tables"] if t["feature_set"] == [2])["axes"][0]
    in_default = next(level["label"] for level in axis["levels"] if level["cell"] == axis["default_cell"])
    expected = model.predict(rows, cat_x=[[in_default] * 50]).tobytes()
    for unseen in ("", "nan", "not a region"):
        assert model.predict(rows, cat_x=[[unseen] * 50]).tobytes() == expected
    with pytest.raises(TypeError):
        model.predict(rows[:1], cat_x=[[None]])


def test_main_job_tables_model_is_reanchored_and_round_trips(out):
    assert "tables, re-anchored: its intercept moves" in out
    assert "its first predictions differ slightly from the trees'" in out
    assert "saved and reloaded" in out and "same predictions" in out


def test_main_job_judges_the_pruned_model_on_rows_apart_from_the_choice(out):
    assert "pruned on 4000 held-out rows: kept " in out
    m = re.search(r"^  deviance on those rows, lower is better: all (\d+) tables [\d.]+, pruned [\d.]+; these rows "
                  r"chose\n  the tables, so they flatter the pruned model\n"
                  r"  on 20000 new rows of the same portfolio, apart from the choice: all (\d+) tables ([\d.]+), "
                  r"pruned ([\d.]+)\n"
                  r"  pruned minus all ([-+][\d.]+) \+- ([\d.]+) x 1e-4 \(paired standard error\), so (.*)$", out, re.M)
    assert m, out
    assert m[1] == m[2]
    full, kept, diff, se = (float(v) for v in m.group(3, 4, 5, 6))
    # The difference is the two printed deviances' (each to 1e-6), and this job drops tables, so it has noise.
    assert abs((kept - full) * 1e4 - diff) < 0.03
    assert se > 0
    verdicts = {"better": "the pruned model is better", "level": "the two are level within two standard errors",
                "worse": "the pruned model is worse"}
    if abs(abs(diff) - 2 * se) < 0.02:   # on the edge the printed digits cannot tell
        assert m[7] in verdicts.values()
    else:
        assert m[7] == verdicts["better" if diff < -2 * se else "worse" if diff > 2 * se else "level"]
