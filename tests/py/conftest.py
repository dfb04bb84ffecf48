import os
import subprocess
import sys
import textwrap
import time

import pytest

# The identity checks' shared asserts keep pytest's detailed failure report.
pytest.register_assert_rewrite("identity_harness")


@pytest.fixture(scope="session")
def native():
    import vostrel._vostrel as native

    return native


# The test-hook module is built only by the test command, not by the main job's install.
HOOKS_HINT = ("vostrel._vostrel_testing is built only with VOSTREL_TEST_HOOKS=ON: to run a subset, run "
              "`bash scripts/test.sh -k <expr>` (e.g. `-k test_errors`), which builds it and runs only the Python "
              "tests that match")


def hooks_missing():
    try:
        import vostrel._vostrel_testing  # noqa: F401
    except ImportError:
        return True
    return False


@pytest.fixture(scope="session")
def hooks():
    return pytest.importorskip("vostrel._vostrel_testing", reason=HOOKS_HINT)


def pytest_terminal_summary(terminalreporter):
    # A bare "32 skipped" or "No module named" does not say what to do.
    if hooks_missing():
        terminalreporter.write_line(HOOKS_HINT, yellow=True)


def native_threads(settle_to=None):
    """The threads of this process. The test-hook module links its own copy of the
    pool layer, so pools the main module builds show up only here. A joined thread
    can stay listed for a moment: with `settle_to`, wait up to two seconds for the
    count to come down to it."""
    deadline = time.monotonic() + 2.0
    while True:
        n = len(os.listdir("/proc/self/task"))
        if settle_to is None or n <= settle_to or time.monotonic() > deadline:
            return n
        time.sleep(0.01)


def fresh_env():
    """The environment of a fresh interpreter: this one's, with the tests
    directory on PYTHONPATH so scripts can import the shared helpers."""
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (here, env.get("PYTHONPATH")) if p)
    return env


def run_fresh(code, env_threads=None, timeout=120):
    """Runs `code` in a new interpreter; returns its stdout. Fails on a non-zero exit."""
    env = fresh_env()
    env.pop("VOSTREL_NUM_THREADS", None)
    if env_threads is not None:
        env["VOSTREL_NUM_THREADS"] = env_threads
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert proc.returncode == 0, f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    return proc.stdout


def run_script(setup, code, env=None, unset=("VOSTREL_PROFILE",), timeout=120):
    """Runs `setup` then `code`, each dedented, in a new interpreter whose environment
    drops the variables `unset` and adds `env`; returns the finished process (for its
    stderr). Fails on a non-zero exit."""
    full = fresh_env()
    for name in unset:
        full.pop(name, None)
    full.update(env or {})
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(setup) + textwrap.dedent(code)], env=full,
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return proc


def poisson_counts(rng, n):
    """(x, w, y) drawn from `rng` in that order: four standard normal float32
    features, weights in [0.5, 1.5) and Poisson counts of a main effect of x0, the
    pair x1 * x2 and a negative main effect of x3."""
    import numpy as np

    x = rng.normal(size=(n, 4)).astype(np.float32)
    w = rng.uniform(0.5, 1.5, n).astype(np.float32)
    y = rng.poisson(np.exp(0.4 * x[:, 0] + 0.3 * x[:, 1] * x[:, 2] - 0.2 * x[:, 3])).astype(np.float32)
    return x, w, y


def quantile_classes(score, k=3):
    """Class labels 0..k-1 (float32) cut at the k-quantiles of `score`: k classes of
    nearly equal size."""
    import numpy as np

    return np.digitize(score, np.quantile(score, np.arange(1, k) / k)).astype(np.float32)


# A child's small Poisson fit: rows x, y, w and the model m.
POISSON_CHILD_FIT = """
    import sys
    import numpy as np
    import vostrel._vostrel as n
    rng = np.random.default_rng(3)
    x = rng.normal(size=(2000, 4)).astype(np.float32)
    y = rng.poisson(np.exp(0.4 * x[:, 0] + 0.3 * x[:, 1] * x[:, 2])).astype(np.float32)
    w = np.ones(2000, np.float32)
    m = n._Booster(objective="poisson", n_trees=20, max_depth=3, seed=1).fit(x, y, weight=w)
"""


def softmax_model(m):
    """`m` with its recorded objective rewritten to softmax, for the refusals of
    single-output methods."""
    import json

    import vostrel._vostrel as native

    d = json.loads(m.to_json())
    d["model"]["schema"]["objective"] = {"link": "Log", "loss": "Softmax", "tweedie_rho": None}
    return native._Model.from_json(json.dumps(d))


@pytest.fixture(scope="session")
def fresh():
    return run_fresh


def in_fork_child(body):
    """Runs body() in a child made by os.fork; returns the small int it returns, 255 if it raised."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            code = body()
        except BaseException:
            code = 255
        os.write(w, bytes([code]))
        os._exit(0)
    os.close(w)
    got = os.read(r, 1)
    os.close(r)
    os.waitpid(pid, 0)
    return got[0] if got else 254
