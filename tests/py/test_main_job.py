import os
import subprocess
import sys

MAIN = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "main.py")


def test_main_job_prints_rating_tables_and_round_trips_the_tables_model():
    proc = subprocess.run([sys.executable, MAIN], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert "rating tables (ExposureMarginals, Log link): base frequency " in out
    for name in ("age", "power", "region"):
        assert f"\n{name} (variance share " in out
    assert "saved and reloaded" in out and "same predictions" in out
    assert "pruned on 4000 held-out rows: kept " in out
