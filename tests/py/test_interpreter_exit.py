"""A program whose main thread ends while a daemon thread is inside a call ends
with the program's own status: the interpreter's finalization and the exit that
follows neither abort nor hang on a call still running (the daemon thread stays
asleep where it would take the lock back, its workers finish or sleep, nothing
they use is destroyed under them). Each case runs in a child interpreter: the
daemon thread tells the main thread it has started, runs the call again and
again (or one fit far longer than the child lives), and the main thread ends
0.3 s later by `sys.exit(status)` or by falling off its end."""

import subprocess
import sys
import textwrap

import pytest

from conftest import fresh_env

CHILD = """
import sys, threading, time
import numpy as np
import vostrel._vostrel as vr

name, status = {name!r}, {status!r}
rng = np.random.default_rng(5)
n = 4000
x = rng.normal(size=(n, 5)).astype(np.float32)
y = (x[:, 0] - 0.5 * x[:, 1] * x[:, 2] + rng.normal(size=n)).astype(np.float32)
model = vr._Booster(n_trees=40, max_depth=4, seed=1).fit(x, y)
short = dict(n_trees=20, max_depth=4, seed=1, n_jobs=2)
started = threading.Event()

def observer(*progress):
    started.set()
    return False

def repeat(call):
    started.set()
    while True:
        call()

calls = {{
    "predict": lambda: repeat(lambda: model.predict(np.tile(x, (50, 1)))),
    "predict n_jobs": lambda: repeat(lambda: model.predict(np.tile(x, (50, 1)), n_jobs=2)),
    "tables": lambda: repeat(lambda: model.tables(x)),
    "explain": lambda: repeat(lambda: model.explain(x)),
    "fit": lambda: repeat(lambda: vr._Booster(**short).fit(x, y)),
    "quantized fit": lambda: repeat(lambda: vr._Booster(hist_precision="quantized", **short).fit(x, y)),
    "observed fit": lambda: vr._Booster(n_trees=1_000_000, max_depth=4, seed=1).fit(x, y, observer=observer),
}}
threading.Thread(target=calls[name], daemon=True).start()
started.wait()
time.sleep(0.3)
print("main thread ends", flush=True)
if status:
    sys.exit(status)
"""

CASES = [
    ("predict", 7),
    ("predict n_jobs", 7),
    ("tables", 7),
    ("explain", 7),
    ("fit", 7),
    ("quantized fit", 7),
    ("observed fit", 7),
    ("predict", 0),
    ("observed fit", 0),
]


@pytest.mark.parametrize("name,status", CASES)
def test_exit_while_a_daemon_thread_is_inside_a_call(name, status):
    env = fresh_env()
    env.pop("VOSTREL_NUM_THREADS", None)
    # The watchdog: a child that hangs at exit is killed and the case fails.
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD.format(name=name, status=status))],
                          env=env, capture_output=True, text=True, timeout=60)
    assert proc.stdout == "main thread ends\n", proc.stderr
    assert "terminate called" not in proc.stderr
    assert proc.returncode == status, f"exit {proc.returncode}\nstderr:\n{proc.stderr}"
