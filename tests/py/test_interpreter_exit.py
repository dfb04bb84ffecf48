"""A program whose main thread ends while a daemon thread is inside a call ends
with the program's own status: the interpreter's finalization and the exit that
follows neither abort nor hang on a call still running (the daemon thread stays
asleep where it would take the lock back, its workers finish or sleep, nothing
they use is destroyed under them). Each case runs in a child interpreter: the
daemon thread tells the main thread it has started, runs the call again and
again (or one fit far longer than the child lives), and the main thread ends
0.3 s later by `sys.exit(status)` or by falling off its end. In the cases
that run the caller's own Python code inside the call (an observer that
sleeps or busy-waits, a column read lazily whose items give the lock up, an
object of the caller's whose release gives it up, a finalizer a collection
runs inside the call), the interpreter ends the daemon thread inside that
code; each such case runs several times."""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

from conftest import fresh_env

CHILD = """
import gc, os, sys, threading, time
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

def sleeping_observer(*progress):
    started.set()
    time.sleep(0.005)
    return False

def busy_observer(*progress):
    started.set()
    end = time.perf_counter() + 0.005
    while time.perf_counter() < end:
        pass
    return False

# A label column read item by item, each read giving the lock up; far longer
# than the child lives.
class LazyColumn:
    def __len__(self):
        return 10**9
    def __getitem__(self, i):
        started.set()
        time.sleep(0)
        return "ab"[i % 2]

# The caller's objects whose release gives the lock up: the call drops each
# one inside itself (a result once its truth is read, an iterator left
# unfinished, an item once it is read).
class SlowToDrop:
    def __bool__(self):
        return False
    def __del__(self):
        time.sleep(0.005)

def dropping_observer(*progress):
    started.set()
    return SlowToDrop()

# Columns are sequences; these are read through their own iterators.
class IteratedColumn:
    def __len__(self):
        return n
    def __getitem__(self, i):
        return "ab"[i % 2]

# A cursor-like column: a bad label stops the read, and the generator is
# closed unfinished, its finally sleeping.
class CursorColumn(IteratedColumn):
    def __iter__(self):
        try:
            started.set()
            yield "a"
            yield 1
            yield "b"
        finally:
            time.sleep(0.005)

class Label(str):
    def __del__(self):
        time.sleep(0.005)

class FreshLabels(IteratedColumn):
    def __iter__(self):
        started.set()
        return (Label("ab"[i % 2]) for i in range(n))

def refused(call):
    try:
        call()
    except TypeError:
        pass

cx = np.ascontiguousarray(x[:, :4])
cat_model = vr._Booster(n_trees=5, max_depth=3, seed=1).fit(cx, y, cat_x=[["ab"[i % 2] for i in range(n)]])

def repeat(call):
    started.set()
    while True:
        call()

# A collection that one of the call's own allocations starts runs the
# caller's finalizers inside the call. The call's second collection comes once
# part of its result is built; a finalizer there gives the lock up, reading a
# pipe that a shell writes to once the main thread, finalizing, waits for it
# (lock given up), so the interpreter ends the daemon thread there, with no
# thread state, while the call's frames still hold what they built.
wake_r, wake_w = os.pipe()
in_call = [0]  # while the call runs: one more than the collections it started

def count_collection(phase, info):
    if phase == "start" and in_call[0]:
        in_call[0] += 1

class Collected:
    def __init__(self):
        self.me = self
    def __del__(self):
        if in_call[0]:
            Collected()  # garbage for the call's next collection
            if in_call[0] > 2:
                started.set()
                os.read(wake_r, 1)

# Run when the interpreter clears sys, after it began finalizing.
class Farewell:
    def __del__(self, system=os.system,
                command="sleep 0.05; echo > /proc/%d/fd/%d; sleep 0.2" % (os.getpid(), wake_w)):
        system(command)

def collected_in_call():
    tm = model.apply_keepset(x, y, np.ones(n, np.float32), model.table_supports(x))
    sys.farewell = Farewell()
    gc.callbacks.append(count_collection)
    gc.set_threshold(1)
    # Results kept, so the call's lists and tuples are new objects, whose
    # allocations start collections.
    held = []
    while True:
        Collected()
        in_call[0] = 1
        held.append(tm.graduation_tables(max_cells=2500))
        in_call[0] = 0

calls = {{
    "predict": lambda: repeat(lambda: model.predict(np.tile(x, (50, 1)))),
    "predict n_jobs": lambda: repeat(lambda: model.predict(np.tile(x, (50, 1)), n_jobs=2)),
    "tables": lambda: repeat(lambda: model.tables(x)),
    "explain": lambda: repeat(lambda: model.explain(x)),
    "fit": lambda: repeat(lambda: vr._Booster(**short).fit(x, y)),
    "quantized fit": lambda: repeat(lambda: vr._Booster(hist_precision="quantized", **short).fit(x, y)),
    "observed fit": lambda: vr._Booster(n_trees=1_000_000, max_depth=4, seed=1).fit(x, y, observer=observer),
    "sleeping observer": lambda: vr._Booster(n_trees=1_000_000, max_depth=4, seed=1).fit(
        x, y, observer=sleeping_observer),
    "busy observer": lambda: vr._Booster(n_trees=1_000_000, max_depth=4, seed=1).fit(x, y, observer=busy_observer),
    "predict lazy column": lambda: repeat(lambda: cat_model.predict(cx, cat_x=[LazyColumn()])),
    "fit lazy column": lambda: repeat(lambda: vr._Booster(**short).fit(cx, y, cat_x=[LazyColumn()])),
    "observer result dropped": lambda: vr._Booster(n_trees=1_000_000, max_depth=4, seed=1).fit(
        x, y, observer=dropping_observer),
    "unfinished column dropped": lambda: repeat(lambda: refused(lambda: cat_model.predict(
        cx, cat_x=[CursorColumn()]))),
    "read labels dropped": lambda: repeat(lambda: cat_model.predict(cx, cat_x=[FreshLabels()])),
    "collected in the call": collected_in_call,
}}
threading.Thread(target=calls[name], daemon=True).start()
started.wait()
time.sleep(0.3)
print("main thread ends", flush=True)
if status:
    sys.exit(status)
"""

# (call, exit status, runs)
CASES = [
    ("predict", 7, 1),
    ("predict n_jobs", 7, 1),
    ("tables", 7, 1),
    ("explain", 7, 1),
    ("fit", 7, 1),
    ("quantized fit", 7, 1),
    ("observed fit", 7, 1),
    ("predict", 0, 1),
    ("observed fit", 0, 1),
    ("sleeping observer", 7, 3),
    ("sleeping observer", 0, 3),
    ("busy observer", 7, 3),
    ("busy observer", 0, 3),
    ("predict lazy column", 7, 3),
    ("predict lazy column", 0, 3),
    ("fit lazy column", 7, 3),
    ("fit lazy column", 0, 3),
    ("observer result dropped", 7, 3),
    ("observer result dropped", 0, 3),
    ("unfinished column dropped", 7, 3),
    ("unfinished column dropped", 0, 3),
    ("read labels dropped", 7, 3),
    ("read labels dropped", 0, 3),
    ("collected in the call", 7, 2),
    ("collected in the call", 0, 2),
]


@pytest.mark.parametrize("name,status,runs", CASES)
def test_exit_while_a_daemon_thread_is_inside_a_call(name, status, runs):
    if name == "collected in the call" and sys.version_info >= (3, 12):
        pytest.skip("collections run inside the allocation that starts them only up to 3.11")
    env = fresh_env()
    env.pop("VOSTREL_NUM_THREADS", None)
    for run in range(runs):
        # The watchdog: a child that hangs at exit is killed and the case fails.
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD.format(name=name, status=status))],
                              env=env, capture_output=True, text=True, timeout=60)
        assert proc.stdout == "main thread ends\n", proc.stderr
        assert "terminate called" not in proc.stderr and "FATAL" not in proc.stderr, proc.stderr
        assert proc.returncode == status, f"run {run}: exit {proc.returncode}\nstderr:\n{proc.stderr}"


# An embedding program that runs the interpreter, and finalizes it, on the
# process's first thread or on another one. At finalization an object of the
# caller's makes a booster whose argument conversion clears an exception it
# expects (a text is no bool): on the finalizing thread that clearing must run,
# whichever thread it is, or the call returns with the exception set.
EMBED = r"""
#include <Python.h>
#include <pthread.h>
#include <string.h>

static const char* script;
static int status;

static void* run(void* unused) {
  (void)unused;
  Py_InitializeEx(0);
  if (PyRun_SimpleString(script) != 0) status = 3;
  if (Py_FinalizeEx() < 0) status = 4;
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  script = argv[2];
  if (strcmp(argv[1], "first") == 0) {
    run(NULL);
  } else {
    pthread_t t;
    if (pthread_create(&t, NULL, run, NULL) != 0 || pthread_join(t, NULL) != 0) return 5;
  }
  return status;
}
"""

EMBEDDED = """
import os, sys
sys.path[:0] = {path!r}
import vostrel._vostrel as vr

# Run when the interpreter clears sys, after it began finalizing.
class Farewell:
    def __del__(self, write=os.write, booster=vr._Booster):
        try:
            booster(max_delta_step_gated="auto")
            write(1, b"made\\n")
        except BaseException as e:
            write(1, ("raised %s: %s\\n" % (type(e).__name__, e)).encode())

sys.farewell = Farewell()
"""


@pytest.fixture(scope="module")
def embedding_program(tmp_path_factory):
    config = os.path.join(sys.base_prefix, "bin", f"python{sysconfig.get_python_version()}-config")
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None or not os.path.exists(config):
        pytest.skip("no C compiler or python-config to build an embedding program")
    flags = subprocess.run([config, "--embed", "--cflags", "--ldflags"], capture_output=True, text=True,
                           check=True).stdout.split()
    where = tmp_path_factory.mktemp("embed")
    (where / "embed.c").write_text(EMBED)
    out = str(where / "embed")
    subprocess.run([cc, str(where / "embed.c"), "-o", out, "-pthread", *flags, "-Wl,-export-dynamic"], check=True,
                   capture_output=True)
    return out


@pytest.mark.parametrize("thread", ["first", "another"])
def test_an_embedding_program_finalizing_on_any_thread_runs_its_releases(embedding_program, thread):
    script = EMBEDDED.format(path=[p for p in sys.path if p])
    proc = subprocess.run([embedding_program, thread, script], env=fresh_env(), capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "made\n", proc.stderr
