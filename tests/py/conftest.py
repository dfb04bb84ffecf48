import os
import subprocess
import sys
import textwrap
import time

import pytest


@pytest.fixture(scope="session")
def native():
    import vostrel._vostrel as native

    return native


@pytest.fixture(scope="session")
def hooks():
    return pytest.importorskip("vostrel._vostrel_testing", reason="built only with VOSTREL_TEST_HOOKS=ON")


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
