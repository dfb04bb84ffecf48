"""Ctrl-C while a label column converts, wherever the conversion runs: NumPy's
making of a str item answers a pending SIGINT and clears what its handler
raised, so the conversion holds the signal back while NumPy makes items, but
only there: not on a thread that does not run the handlers (a worker, which
may block SIGINT), not around the caller's own code, and never so that the
process keeps the holding action (a forked child, a handler registry that
saved it). Each case runs in a child interpreter that installs the handler it
relies on; the child prints one JSON record. Signals are sent when the child
sees the conversion under way (a worker that has converted once and goes on
converting, an item of the caller's that has begun), never after an amount of
work; a signal not answered within MISS seconds is recorded as missed (it is
answered within milliseconds), so that a miss ends the child in seconds."""

import json

import pytest

MISS = 3.0
# How long an item of the caller's waits (ended at once when the signal is answered).
SLOW = 3 * MISS

PRELUDE = """
import faulthandler, json, os, signal, threading, time
import numpy as np
import vostrel._vostrel as vr
from signal_timer import CLOCK_PROCESS_CPUTIME_ID, CpuTimer

signal.signal(signal.SIGINT, signal.default_int_handler)
MISS = {miss!r}
SLOW = {slow!r}
rng = np.random.default_rng(1)
n = 200_000
x = rng.normal(size=(n, 2)).astype(np.float32)
y = rng.poisson(0.1, n).astype(np.float32)
labels = rng.choice(["north", "south", "east", "west", "centre"], n)
model = vr._Booster(objective="poisson", n_trees=3, max_depth=3, seed=1).fit(x[:2000], y[:2000],
                                                                          cat_x=[labels[:2000]])

def convert(column):
    # The conversion alone: the call fails at the argument after cat_x.
    try:
        model.predict(x, cat_x=[column], n_jobs=-1)
    except OverflowError:
        pass

own = {{"__iter__": lambda self: np.ndarray.__iter__(self.view(np.ndarray))}}
COLUMNS = {{
    "list": lambda: labels.tolist(),
    "chararray": lambda: labels.view(np.char.chararray),
    "own_iteration": lambda: labels.view(type("OwnIteration", (np.ndarray,), own)),
}}

class Converting(threading.Thread):
    \"\"\"Converts a column again and again until stopped, SIGINT blocked in it
    when `block` (signals on the main thread only).\"\"\"
    def __init__(self, column, block=False):
        super().__init__(daemon=True)
        self.column, self.block = column, block
        self.once, self.stop = threading.Event(), threading.Event()

    def run(self):
        if self.block:
            signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGINT}})
        t0 = time.thread_time()
        while not self.stop.is_set():
            convert(self.column)
            if not self.once.is_set():
                self.cpu = time.thread_time() - t0
                self.once.set()

    def __enter__(self):
        self.start()
        assert self.once.wait(60), "the worker never converted its column"
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.join()

def answered(send):
    \"\"\"Seconds from send()'s signal to its KeyboardInterrupt on this thread;
    None when none comes within MISS.\"\"\"
    t0 = time.monotonic()
    try:
        send()
        while time.monotonic() - t0 < MISS:
            time.sleep(0.01)
    except KeyboardInterrupt:
        return time.monotonic() - t0
    return None

def to_self():
    os.kill(os.getpid(), signal.SIGINT)

def during_conversion(act):
    \"\"\"Runs act(mark) while a `kind` column converts: on the main thread
    while a worker converts (`converter` "worker"), or on another thread
    while the main thread converts, the lock passing to it from inside the
    conversion. act calls mark() just after its step that is to come during
    the conversion. Returns act's result and whether that step did.\"\"\"
    if converter == "worker":
        with Converting(COLUMNS[kind]()):
            return act(lambda: None), True
    converting, converted, got, late = threading.Event(), threading.Event(), [], []
    def actor():
        converting.wait()
        got.append(act(lambda: late.append(converted.is_set())))
    thread = threading.Thread(target=actor)
    thread.start()
    column = COLUMNS[kind]()
    converting.set()
    convert(column)
    converted.set()
    thread.join()
    return got[0], late == [False]

record = {{}}
"""


def run_child(fresh, body, **params):
    code = PRELUDE.format(miss=MISS, slow=SLOW) + "".join(f"{k} = {v!r}\n" for k, v in params.items()) + body
    return json.loads(fresh(code, timeout=300).strip().splitlines()[-1])


# A worker that blocks SIGINT converts while the main thread waits: the
# signal comes to the main thread. Held by the worker and raised again on
# it, it stayed pending there, blocked, and the main thread never got its
# KeyboardInterrupt. The signal comes from a timer on the process's CPU
# clock, a third of a conversion's CPU on: wherever the worker then is (the
# main thread could send one only when the worker gives the lock up). Three
# signals in turn, each answered.
WORKER_BLOCKS = """
timer = CpuTimer(CLOCK_PROCESS_CPUTIME_ID)
delays = []
with Converting(COLUMNS[kind](), block=True) as worker:
    for _ in range(3):
        delays.append(answered(lambda: timer.arm(worker.cpu / 3)))
        if delays[-1] is None:
            break
record["delays"] = delays
print(json.dumps(record))
"""


@pytest.mark.parametrize("kind", ["list", "chararray", "own_iteration"])
def test_sigint_reaches_the_main_thread_while_a_worker_that_blocks_it_converts(fresh, kind):
    got = run_child(fresh, WORKER_BLOCKS, kind=kind)
    assert len(got["delays"]) == 3 and None not in got["delays"], f"{kind}: {got}"


# A child forked while another thread converts a list label column: the
# child inherited the holding action with nothing there to hold for, and
# Ctrl-C never reached Python in it. The child keeps the handler its parent
# installed (setting one again would set the action anew) and exits 0 when
# its own signal raised KeyboardInterrupt, 1 when it did not within MISS.
# Also forked from another thread while the main thread converts a
# chararray, whose item access is NumPy's Python code: the lock can pass to
# that thread from inside the hold.
FORKED = """
def forked(mark):
    pid = os.fork()
    if pid == 0:
        os._exit(0 if answered(to_self) is not None else 1)
    mark()
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

record["exits"], record["during"] = zip(*(during_conversion(forked) for _ in range(3)))
print(json.dumps(record))
"""


@pytest.mark.parametrize("converter,kind", [("worker", "list"), ("worker", "own_iteration"), ("main", "chararray")])
def test_sigint_reaches_a_child_forked_while_another_thread_converts(fresh, converter, kind):
    got = run_child(fresh, FORKED, converter=converter, kind=kind)
    assert got["during"] == [True] * 3, f"{converter} {kind}: forked after the conversion: {got}"
    assert got["exits"] == [0] * 3, f"{converter} {kind}: {got}"


# An item of the caller's that takes long (it waits for the signal's answer,
# up to SLOW): the signal comes once it has begun. Held across the caller's
# code, it was answered only when the item ended, for the thread converting
# and for the main thread waiting while a worker converts. The caller's
# sequence is a plain one, or a NumPy subclass whose own __iter__ yields its
# items (NumPy makes them, inside the caller's code).
SLOW_ITEM = """
began, done = threading.Event(), threading.Event()

def items(first):
    yield first
    began.set()
    done.wait(SLOW)
    yield first

class Slow:
    def __len__(self):
        return 2
    def __getitem__(self, i):
        return ["north", "south"][i]
    def __iter__(self):
        return items("north")

gen = {"__iter__": lambda self: items(np.ndarray.__getitem__(self, 0))}
column = {"sequence": Slow, "numpy_generator": lambda: labels[:2].view(type("Gen", (np.ndarray,), gen))}[kind]()
main = threading.main_thread().ident
sent = []

def when_begun():
    began.wait(60)
    sent.append(time.monotonic())
    signal.pthread_kill(main, signal.SIGINT)

if where == "main":
    sender = threading.Thread(target=when_begun)
    sender.start()
    try:
        convert(column)
        record["outcome"] = "ran to its end"
    except KeyboardInterrupt:
        record["outcome"] = "interrupted"
    ended = time.monotonic()
    done.set()
    sender.join()
    record["delay"] = ended - sent[0]
else:
    worker = threading.Thread(target=convert, args=(column,))
    worker.start()
    began.wait(60)
    delay = answered(lambda: signal.pthread_kill(main, signal.SIGINT))
    record["outcome"] = "interrupted" if delay is not None else "missed"
    record["delay"] = delay
    done.set()
    try:
        worker.join()
    except KeyboardInterrupt:
        record["outcome"] += ", answered once the item ended"
print(json.dumps(record))
"""


@pytest.mark.parametrize("kind,where", [("sequence", "main"), ("numpy_generator", "main"), ("sequence", "worker")])
def test_sigint_during_an_item_of_the_callers_is_answered_at_once(fresh, kind, where):
    got = run_child(fresh, SLOW_ITEM, kind=kind, where=where)
    assert got["outcome"] == "interrupted" and got["delay"] < MISS, f"{kind} on the {where} thread: {got}"


# faulthandler.register(SIGINT) made while a worker converts a list saved
# the holding action as the one it replaced, and unregister, after the
# conversions, put it back: SIGINT never reached Python again. Also made from
# another thread while the main thread converts a chararray (the lock passed
# to it from inside the hold). Three rounds, each signal answered.
REGISTRY = """
def register(mark):
    faulthandler.register(signal.SIGINT)
    mark()

delays, during = [], []
for _ in range(3):
    during.append(during_conversion(register)[1])
    faulthandler.unregister(signal.SIGINT)
    delays.append(answered(to_self))
    if delays[-1] is None:
        break
record["delays"], record["during"] = delays, during
print(json.dumps(record))
"""


@pytest.mark.parametrize("converter,kind", [("worker", "list"), ("main", "chararray")])
def test_sigint_reaches_python_after_a_handler_registry_saved_and_restored_its_action(fresh, converter, kind):
    got = run_child(fresh, REGISTRY, converter=converter, kind=kind)
    assert all(got["during"]), f"{converter} {kind}: registered after the conversion: {got}"
    assert len(got["delays"]) == 3 and None not in got["delays"], f"{converter} {kind}: {got}"


# A long list conversion makes no item and runs no code of the caller's, so
# nothing in it checked for a signal: one that came early was answered only
# after the whole column. It is answered where the read gives the lock up
# (every few thousand items). The signal comes from a timer on the process's
# CPU clock, at a quarter of the CPU that the same conversion took alone.
LONG_LIST = """
def on_timer(signum, frame):
    raise KeyboardInterrupt
signal.signal(signal.SIGPROF, on_timer)
rows, column = np.tile(x, (10, 1)), labels.tolist() * 10

def convert_long():
    try:
        model.predict(rows, cat_x=[column], n_jobs=-1)
    except OverflowError:
        record["outcome"] = "ran to its end"

t0 = time.process_time()
convert_long()
cpu = time.process_time() - t0
record["outcome"] = left = None
try:
    try:
        signal.setitimer(signal.ITIMER_PROF, cpu / 4)
        convert_long()
    finally:
        left = signal.setitimer(signal.ITIMER_PROF, 0)[0]
except KeyboardInterrupt:
    record["outcome"] = record["outcome"] or "interrupted"
if record["outcome"] == "ran to its end" and left is not None and left > 0:
    record["outcome"] += ", never signalled"
record["cpu"] = cpu
print(json.dumps(record))
"""


def test_a_long_list_conversion_answers_a_signal_where_it_gives_the_lock_up(fresh):
    got = run_child(fresh, LONG_LIST)
    assert got["outcome"] == "interrupted", got


# The main thread's handler runs only once it has the lock, which a worker
# converting a long list gives up now and then. Given up and taken straight
# back every few milliseconds (faster than the interpreter's switch
# interval), it kept a waiting thread from ever asking for it: the main
# thread waited up to 5 s. Here the main thread sleeps a moment again and
# again while a worker converts; every wake must find the lock within a
# fraction of MISS.
LOCK_WAITS = """
waits = []
with Converting(COLUMNS["list"]()):
    for _ in range(40):
        t0 = time.monotonic()
        time.sleep(0.002)
        waits.append(time.monotonic() - t0 - 0.002)
record["longest"] = max(waits)
print(json.dumps(record))
"""


def test_the_main_thread_gets_the_lock_while_a_worker_converts_a_list(fresh):
    got = run_child(fresh, LOCK_WAITS)
    assert got["longest"] < MISS / 6, got
