import os
import re
import subprocess
import sys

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
    assert "rating tables (ExposureMarginals, Log link): base frequency " in out
    cells = {}
    for name, count, _ in re.findall(r"^(\w+) \(variance share [\d.]+%\): (\d+) (value ranges|label cells) and the "
                                        r"missing-value cell; relativity, exposure per cell$", out, re.M):
        cells[name] = int(count) + 1
    assert sorted(cells) == ["age", "power", "region"]
    assert len(re.findall(r"^ +missing +[\d.]+ +0\.0  \(no exposure: no row has a missing value\)$", out, re.M)) == 3
    # The interaction shapes count the same cells as the main effects, missing-value cell included.
    shapes = re.findall(r"^interaction (\w+) x (\w+): (\d+) x (\d+) cells, each axis counting its missing-value "
                        r"cell; variance share", out, re.M)
    assert shapes
    for a, b, na, nb in shapes:
        assert (int(na), int(nb)) == (cells[a], cells[b])


def test_main_job_tables_model_is_reanchored_and_round_trips(out):
    assert "tables, re-anchored: its intercept moves" in out
    assert "its first predictions differ slightly from the trees'" in out
    assert "saved and reloaded" in out and "same predictions" in out


def test_main_job_prints_both_held_out_deviances_and_the_better_one(out):
    assert "pruned on 4000 held-out rows: kept " in out
    m = re.search(r"held-out deviance, lower is better: all \d+ tables ([\d.]+), pruned ([\d.]+), so (.*)$",
                  out, re.M)
    assert m, out
    before, after = float(m[1]), float(m[2])
    expected = ("the pruned model is better" if after < before else
                "the full model is better" if after > before else "both are equal")
    assert m[3] == expected
