"""Where a call's work runs, and what the threads it starts let in. A label read
runs on the thread that called it, as plain Python would: the caller's code it
reaches (a masked array's item access, a subclass's attribute look-up, a
finalizer, a collector's callback) sees that thread's context, locals and
tracer, a lock the caller holds around the call is the one it holds, and the
call never changes the caller's signal mask. An object column and a
chararray start no thread. Every thread of ours (pool workers, a long call's
work thread) blocks the process's signals. Children print one JSON record."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from conftest import fresh_env

PRELUDE = """
import contextvars, gc, json, os, signal, sys, threading, time
os.environ["OPENBLAS_NUM_THREADS"] = "1"
import numpy as np
import vostrel._vostrel as vr
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGTERM, signal.SIG_DFL)
rng = np.random.default_rng(1)
n = 2000
x = rng.normal(size=(n, 2)).astype(np.float32)
y = rng.poisson(0.1, n).astype(np.float32)
labels = rng.choice(["north", "south", "east", "west", "centre"], n)
model = vr._Booster(objective="poisson", n_trees=3, max_depth=3, seed=1).fit(x, y, cat_x=[labels])

def convert(column, rows=x):
    # The conversion alone: the call fails at the argument after cat_x.
    try:
        model.predict(rows, cat_x=[column], n_jobs=-1)
    except OverflowError:
        pass
"""


def child(body, timeout=120):
    code = PRELUDE + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], env=fresh_env(), capture_output=True, text=True,
                          timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


# Code a read reaches, as a column's own: the finalizer of the base class a
# masked array's items are viewed through (each item's access makes and drops
# one), a masked array subclass's attribute look-up, a collector callback.
REACHED = """
class Base(np.ndarray):
    def __del__(self):
        reached()

class Looked(np.ma.MaskedArray):
    def __getattribute__(self, name):
        reached()
        return super().__getattribute__(name)

def gc_callback(phase, info):
    reached()

def column_of(kind):
    if kind == "finalizer":
        return np.ma.masked_array(labels[:50].view(Base))
    if kind == "getattribute":
        return np.ma.masked_array(labels[:50]).view(Looked)
    gc.callbacks.append(gc_callback)
    gc.set_threshold(1)
    return np.ma.masked_array(labels[:50])
"""

# A lock the caller holds around the call, taken again by the code the read
# reaches: an RLock is the caller's own and the call finishes, as plain Python
# does; a plain Lock is a deadlock of the caller's, as in plain Python, which
# SIGTERM then ends. Before, that code ran on a helper thread, which waited
# for the lock for good while every thread blocked every signal: only SIGKILL
# ended the process.
HELD = REACHED + """
lock = threading.RLock() if held == "RLock" else threading.Lock()
where, inside = [], [False]

def reached():
    if not inside[0]:
        return
    if not where:
        where.append(threading.get_ident())
        print("taking", flush=True)
    with lock:
        pass

column = column_of(kind)
with lock:
    inside[0] = True
    convert(column)
    inside[0] = False
gc.callbacks.clear()
print(json.dumps({"where": where, "main": threading.get_ident()}))
"""


@pytest.mark.parametrize("kind", ["finalizer", "getattribute", "gc_callback"])
@pytest.mark.parametrize("held", ["RLock", "Lock"])
def test_a_lock_the_caller_holds_is_the_callers_in_code_a_read_reaches(kind, held):
    code = PRELUDE + f"kind, held = {kind!r}, {held!r}\n" + HELD
    proc = subprocess.Popen([sys.executable, "-c", code], env=fresh_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "taking\n"
        if held == "RLock":
            # Read from the pipes' buffers, past the line read above.
            proc.wait(timeout=60)
            out, err = proc.stdout.read(), proc.stderr.read()
            assert proc.returncode == 0, err
            got = json.loads(out.strip().splitlines()[-1])
            assert got["where"] == [got["main"]]
        else:
            time.sleep(0.2)
            assert proc.poll() is None, "a plain Lock taken again on its holder's thread waits"
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=30)
            assert proc.returncode == -signal.SIGTERM
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


# What the code a read reaches sees: the caller's context variables (NumPy's
# errstate among them), thread-locals, tracer and profiler, on the calling
# thread, the main one or another.
CONTEXT = REACHED + """
var = contextvars.ContextVar("var")
local = threading.local()
seen, inside = [], [False]

def reached():
    if inside[0]:
        seen.append((var.get(None), np.geterr()["divide"], getattr(local, "x", None), sys.gettrace() is tracer,
                 sys.getprofile() is profiler, threading.get_ident()))

def tracer(frame, event, arg):
    return None

def profiler(frame, event, arg):
    pass

def read():
    column = column_of(kind)
    var.set("mine")
    local.x = "here"
    seen.clear()
    with np.errstate(divide="raise"):
        sys.settrace(tracer)
        sys.setprofile(profiler)
        inside[0] = True
        try:
            convert(column)
        finally:
            inside[0] = False
            sys.setprofile(None)
            sys.settrace(None)
    gc.callbacks.clear()
    gc.set_threshold(700)
    got[thread] = {"seen": sorted(set(map(tuple, seen))), "caller": threading.get_ident(), "count": len(seen)}

got = {}
for thread in ("main", "worker"):
    if thread == "main":
        read()
    else:
        t = threading.Thread(target=read)
        t.start()
        t.join()
print(json.dumps(got))
"""


@pytest.mark.parametrize("kind", ["finalizer", "getattribute", "gc_callback"])
def test_code_a_read_reaches_sees_the_callers_context_locals_and_tracer(kind):
    got = child(f"kind = {kind!r}\n" + CONTEXT)
    for thread, record in got.items():
        assert record["count"] > 0, f"{kind} on the {thread} thread: nothing reached"
        assert record["seen"] == [["mine", "raise", "here", True, True, record["caller"]]], f"{kind} {thread}: {got}"


# An object column (what `df[col].to_numpy()` hands on) and a chararray start
# no thread: the threads of the process, counted by a watcher during long reads
# on the main thread (it gets the lock at the reads' pauses), stay those before.
NO_THREAD = """
rows = np.tile(labels, 1000)
columns = {"object": rows.astype(object), "chararray": rows.view(np.char.chararray), "list": rows.tolist()}
convert(columns["list"])
base = len(os.listdir("/proc/self/task")) + 1  # and the watcher
reading, stop, counts = threading.Event(), threading.Event(), {}

def watch():
    while not stop.is_set():
        if reading.is_set():
            counts.setdefault(kind, []).append(len(os.listdir("/proc/self/task")))
        time.sleep(0.001)

watcher = threading.Thread(target=watch)
watcher.start()
for kind, column in columns.items():
    for _ in range(5):
        reading.set()
        convert(column)
        reading.clear()
stop.set()
watcher.join()
print(json.dumps({"base": base, "counts": {k: [len(v), min(v), max(v)] for k, v in counts.items()}}))
"""


def test_an_object_column_and_a_chararray_start_no_thread():
    got = child(NO_THREAD)
    for kind, (samples, low, high) in got["counts"].items():
        assert samples >= 3, f"{kind}: the watcher never ran during the reads: {got}"
        assert low == high == got["base"], f"{kind}: {got}"


def _blocked(status):
    for line in status.splitlines():
        if line.startswith("SigBlk:"):
            mask = int(line.split()[1], 16)
            return sorted(s for s in range(1, 65) if mask >> (s - 1) & 1)
    raise AssertionError("no SigBlk line")


# Every thread of ours blocks the process's signals (all but the fault ones),
# read from /proc during a read (pool workers a fit left) and during a fit
# (its work thread too, from inside its observer), while the calling thread
# keeps the mask it had: here with SIGUSR2 blocked, and nothing else.
MASKS = """
def masks():
    me = threading.get_native_id()
    got = {}
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/status") as f:
                got["caller" if int(task) == me else task] = f.read()
        except FileNotFoundError:
            pass
    return got

def all_blockable():
    out = []
    def blocker():
        signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
        out.append(open("/proc/thread-self/status").read())
    t = threading.Thread(target=blocker)
    t.start()
    t.join()
    return out[0]

seen = {}

class Slow:
    def __len__(self):
        return 2
    def __getitem__(self, i):
        if i == 1:
            seen["read"] = masks()
        if i >= 2:
            raise IndexError
        return "north"

def observer(*progress):
    seen.setdefault("fit", masks())
    return False

signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR2})
convert(Slow(), x[:2])
vr._Booster(objective="poisson", n_trees=3, max_depth=3, seed=1).fit(x, y, observer=observer)
print(json.dumps({"full": all_blockable(), "seen": seen}))
"""


def test_every_thread_of_ours_blocks_the_process_signals():
    got = child(MASKS)
    faults = {signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGTRAP, signal.SIGSYS,
              signal.SIGABRT}
    ours = sorted(set(_blocked(got["full"])) - faults)
    assert signal.SIGINT in ours and signal.SIGTERM in ours and signal.SIGSEGV not in ours
    for during, tasks in got["seen"].items():
        assert _blocked(tasks.pop("caller")) == [signal.SIGUSR2], during
        # The pool's workers (as many as the process's CPUs), and in a fit its work thread.
        workers = 2 if len(os.sched_getaffinity(0)) >= 2 else 0
        assert len(tasks) >= (1 if during == "fit" else 0) + workers, f"{during}: {sorted(tasks)}"
        for task, status in tasks.items():
            assert _blocked(status) == ours, f"{during}: thread {task}"


# A SIGINT handler that changes the signal mask during a call keeps its
# change: a list's read, a chararray's read (which put back the mask it found)
# and a fit. The signal comes from a timer on the process's CPU clock, a third
# of the call's CPU in.
MASK_KEPT = """
from signal_timer import CLOCK_PROCESS_CPUTIME_ID, CpuTimer
timer = CpuTimer(CLOCK_PROCESS_CPUTIME_ID)
many, more = np.tile(x, (100, 1)), np.tile(y, 100)
makers = {
    "list": lambda k: (lambda column: lambda: convert(column))(np.tile(labels, k).tolist()),
    "chararray": lambda k: (lambda column: lambda: convert(column))(np.tile(labels, k).view(np.char.chararray)),
    "fit": lambda k: lambda: vr._Booster(objective="poisson", n_trees=4 * k, max_depth=4, seed=1).fit(many, more),
}
calling, ran = [False], []

def blocks(signum, frame):
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    ran.append(calling[0])

signal.signal(signal.SIGINT, blocks)
record = {}
for name, make in makers.items():
    k = 1
    while True:
        # Grown until one call takes 0.3 s of CPU.
        call = make(k)
        t0 = time.process_time()
        call()
        cpu = time.process_time() - t0
        if cpu >= 0.3 or k >= 4096:
            break
        k *= 2
    ran.clear()
    timer.arm(cpu / 3)
    calling[0] = True
    call()
    calling[0] = False
    record[name] = {"during": ran == [True],
                    "kept": signal.SIGUSR1 in signal.pthread_sigmask(signal.SIG_BLOCK, [])}
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGUSR1})
print(json.dumps(record))
"""


def test_a_handlers_change_to_the_mask_during_a_call_is_kept():
    got = child(MASK_KEPT, timeout=300)
    assert got == {name: {"during": True, "kept": True} for name in ("list", "chararray", "fit")}, got


# At teardown, a finalizer the interpreter runs as it clears its modules (its
# import system gone: sys.meta_path is None) reads a chararray label column and
# fits, as it reads an ndarray one.
TEARDOWN = """
import os, sys
import numpy as np
import vostrel._vostrel as vr
rng = np.random.default_rng(1)
x = rng.normal(size=(300, 2)).astype(np.float32)
y = rng.poisson(0.5, 300).astype(np.float32)
labels = rng.choice(["north", "south"], 300)
model = vr._Booster(objective="poisson", n_trees=3, max_depth=3, seed=1).fit(x, y, cat_x=[labels])

class Farewell:
    def __del__(self, write=os.write, model=model, booster=vr._Booster, x=x, y=y, labels=labels,
                chararray=np.char.chararray, sys=sys):
        write(1, b"meta_path %r\\n" % (sys.meta_path,))
        for name, call in (("ndarray", lambda: model.predict(x, cat_x=[labels])),
                           ("chararray", lambda: model.predict(x, cat_x=[labels.view(chararray)])),
                           ("fit", lambda: booster(objective="poisson", n_trees=2, seed=1).fit(x, y))):
            try:
                call()
                write(1, name.encode() + b" ok\\n")
            except BaseException as e:
                write(1, ("%s raised %s: %s\\n" % (name, type(e).__name__, e)).encode())

sys.farewell = Farewell()
"""


@pytest.mark.parametrize("threading_imported", [False, True])
def test_a_finalizer_at_teardown_reads_a_chararray_and_fits(threading_imported):
    code = ("import threading\n" if threading_imported else "") + textwrap.dedent(TEARDOWN)
    proc = subprocess.run([sys.executable, "-c", code], env=fresh_env(), capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["meta_path None", "ndarray ok", "chararray ok", "fit ok"], proc.stdout
