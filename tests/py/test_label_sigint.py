"""Ctrl-C while a label column converts, wherever the conversion runs: NumPy's
making of a str item answers a pending SIGINT and clears what its handler
raised, so where NumPy alone would make the items (an ndarray's, a
chararray's, a subclass's that hands on ndarray's iteration) they are read
from the buffer, on the calling thread, and every read lets the handlers run
on a short cadence. No signal action is touched: nothing is inherited by a forked child, saved by a
handler registry, or lost to a handler that sets one. Each case runs in a
child interpreter that installs the handler it relies on; the child prints
one JSON record. Signals are sent when the child sees the conversion under
way (a worker that has converted once and goes on converting, an item of the
caller's that has begun), or from a timer on the process's CPU clock set
from a conversion's measured CPU, never after an amount of work; a signal
not answered within MISS seconds is recorded as missed (it is answered
within milliseconds), so that a miss ends the child in seconds."""

import json

import pytest

MISS = 3.0
# How long an item of the caller's waits (ended at once when the signal is answered).
SLOW = 3 * MISS

PRELUDE = """
import faulthandler, json, os, signal, threading, time
# NumPy's BLAS threads would take process signals too, and faulthandler's
# action run on one walks the frames of whichever thread runs Python code:
# the interpreter's own hazard (numpy alone shows it), which none of these
# cases is about.
os.environ["OPENBLAS_NUM_THREADS"] = "1"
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
    # Long enough that another thread gets the lock from inside its read.
    "chararray": lambda: np.tile(labels, 10).view(np.char.chararray),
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
        if not self.once.wait(60):
            raise RuntimeError("the worker never converted its column")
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
# chararray, whose item access is NumPy's Python code: the lock passes to
# that thread from inside the read.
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
    # In short slices: a signal that comes as the wait gives the lock up, before
    # the wait proper begins, is not one that ends it (the interpreter's own race).
    deadline = time.monotonic() + SLOW
    while not done.is_set() and time.monotonic() < deadline:
        done.wait(0.05)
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
# to it from inside the read). Three rounds, each signal answered.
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
# after the whole column. It is answered at the read's next signal look. The
# signal comes from a timer on the process's CPU clock, at a quarter of the
# CPU that the same conversion took alone.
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


# Rounds of one conversion on the main thread each, with a SIGINT from a
# timer on the process's CPU clock a third of a conversion's CPU in, wherever
# the process then is. The column is grown until one conversion takes a few tenths
# of a second of CPU, so the signal comes well inside it on any core.
ROUNDS = """
timer = CpuTimer(CLOCK_PROCESS_CPUTIME_ID)
LONG = {
    "list": lambda k: np.tile(labels, k).tolist(),
    "tuple": lambda k: tuple(np.tile(labels, k).tolist()),
    "sequence": lambda k: Seq(np.tile(labels, k).tolist()),
    "ndarray": lambda k: np.tile(labels, k),
    "chararray": lambda k: np.tile(labels, k).view(np.char.chararray),
    "own_iteration": lambda k: np.tile(labels, k).view(type("OwnIteration", (np.ndarray,), own)),
}

class Seq:
    \"\"\"A plain sequence of the caller's.\"\"\"
    def __init__(self, items):
        self.items = items
    def __len__(self):
        return len(self.items)
    def __getitem__(self, i):
        return self.items[i]

def call(column, reader):
    # The conversion alone, through the label reader (a fit model's predict,
    # failing at the argument after cat_x) or the coded reader (a
    # tables-only predict of too few rows, failing once the column is read).
    if reader == "labels":
        model.predict(x, cat_x=[column], n_jobs=-1)
    else:
        tables.predict(x[:10], cat_x=[column])

def grown(kind, reader="labels"):
    \"\"\"A long `kind` column, doubled until one conversion takes 0.3 s of CPU,
    and that CPU.\"\"\"
    k = 1
    while True:
        column = LONG[kind](k)
        t0 = time.process_time()
        try:
            call(column, reader)
        except (OverflowError, ValueError):
            pass
        cpu = time.process_time() - t0
        if cpu >= 0.3 or k >= 64:
            return column, cpu
        k *= 2

def signalled(column, cpu, reader="labels"):
    \"\"\"One conversion with a SIGINT a third of `cpu` in: "interrupted" when
    the call raised KeyboardInterrupt, else "ran to its end" (", then
    interrupted" when one came after it; ", never signalled" when the timer
    had not fired).\"\"\"
    got = []
    try:
        try:
            timer.arm(cpu / 3)
            call(column, reader)
        except (OverflowError, ValueError):
            got.append("ran to its end")
        except KeyboardInterrupt:
            got.append("interrupted")
        time.sleep(0.05)
    except KeyboardInterrupt:
        got.append("then interrupted")
    if timer.left() > 0:
        got.append("never signalled")
        timer.arm(0)
    return ", ".join(got)
"""


# A handler that sets SIGINT's handler itself: one that sets itself again, and
# the "first Ctrl-C stops gracefully, the next one aborts" idiom (it puts
# Python's default handler back and the user presses Ctrl-C again). Once such
# a handler had run during a conversion whose items NumPy makes, every later
# Ctrl-C during one was lost. The handler is also set again between calls.
HANDLER_SETS = """
def sets_itself(signum, frame):
    signal.signal(signal.SIGINT, sets_itself)
    raise KeyboardInterrupt

def graceful(signum, frame):
    signal.signal(signal.SIGINT, signal.default_int_handler)
    timer.arm(cpu / 6)

column, cpu = grown(kind)
outcomes = []
for _ in range(3):
    signal.signal(signal.SIGINT, {"sets_itself": sets_itself, "graceful": graceful}[handler])
    outcomes.append(signalled(column, cpu))
record["outcomes"] = outcomes
print(json.dumps(record))
"""


@pytest.mark.parametrize("handler", ["sets_itself", "graceful"])
@pytest.mark.parametrize("kind", ["chararray", "own_iteration"])
def test_sigint_is_answered_after_a_handler_that_sets_sigint_itself(fresh, kind, handler):
    got = run_child(fresh, ROUNDS + HANDLER_SETS, kind=kind, handler=handler)
    assert got["outcomes"] == ["interrupted"] * 3, f"{kind} {handler}: {got}"


# faulthandler registered for SIGINT with chain=True, before the first call
# or from another thread during a conversion on the main thread: its
# handler passes each signal on to Python's, putting its own action back
# after; once it had done so in the middle of a read that held the signal,
# every later Ctrl-C during such a read was lost.
FAULTHANDLER_CHAINS = """
sink = open(os.devnull, "w")
def register(mark):
    faulthandler.register(signal.SIGINT, file=sink, chain=True)
    mark()

if when == "before":
    register(lambda: None)
    during = True
else:
    during = during_conversion(register)[1]
column, cpu = grown(kind)
record["outcomes"] = [signalled(column, cpu) for _ in range(3)]
record["during"] = during
print(json.dumps(record))
"""


@pytest.mark.parametrize("when", ["before", "during"])
@pytest.mark.parametrize("kind", ["chararray", "own_iteration"])
def test_sigint_is_answered_with_faulthandler_chaining_to_python(fresh, kind, when):
    got = run_child(fresh, ROUNDS + FAULTHANDLER_CHAINS, kind=kind, when=when, converter="main")
    assert got["during"], f"{kind}: registered after the conversion: {got}"
    assert got["outcomes"] == ["interrupted"] * 3, f"{kind} {when}: {got}"


# The main thread blocks SIGINT around a conversion while another thread of
# the process (one a fit leaves, a plain Python thread) does not: that
# thread takes the signal, and the handlers run on the main thread, where
# NumPy's making of items ran them and cleared the KeyboardInterrupt: none
# came during the call, none at the unblock. A NumPy str buffer's read let
# them run only after the call.
MAIN_BLOCKS = """
threading.Thread(target=threading.Event().wait, daemon=True).start()
column, cpu = grown(kind)
outcomes = []
for _ in range(3):
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    outcome = signalled(column, cpu)
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    except KeyboardInterrupt:
        outcome += ", at the unblock"
    outcomes.append(outcome)
record["outcomes"] = outcomes
print(json.dumps(record))
"""


@pytest.mark.parametrize("kind", ["ndarray", "chararray", "own_iteration"])
def test_sigint_taken_by_another_thread_while_the_main_thread_blocks_it_is_raised_by_the_call(fresh, kind):
    got = run_child(fresh, ROUNDS + MAIN_BLOCKS, kind=kind)
    assert got["outcomes"] == ["interrupted"] * 3, f"{kind}: {got}"


# Every label read lets the handlers run on a short cadence of its own, not
# only where it gives the lock up (once per switch interval): with the
# interval at a second, a read of any kind is interrupted well before its end.
# Before, a list's read answered only at its lock pauses and a NumPy str
# buffer's never.
SWITCH_SECOND = """
x = np.tile(x, (8, 1))
fit_x, fit_labels = x[:2000], labels[:2000]
tables = model.apply_keepset(fit_x, y[:2000], np.ones(2000, np.float32),
                             model.table_supports(fit_x, cat_x=[fit_labels]), cat_x=[fit_labels])
tables.predict(fit_x[:10], cat_x=[fit_labels[:10]])
sys.setswitchinterval(1.0)
outcomes = {}
for kind, reader in [("list", "labels"), ("tuple", "labels"), ("sequence", "labels"), ("ndarray", "labels"),
                     ("ndarray", "codes"), ("chararray", "labels")]:
    column, cpu = grown(kind, reader)
    outcomes[f"{kind} {reader}"] = signalled(column, cpu, reader)
    del column
record["outcomes"] = outcomes
print(json.dumps(record))
"""


def test_every_label_read_answers_sigint_whatever_the_switch_interval(fresh):
    got = run_child(fresh, "import sys\n" + ROUNDS + SWITCH_SECOND)
    assert set(got["outcomes"].values()) == {"interrupted"}, got


# A handler that forks while the main thread reads its column: the read runs
# on that thread, which the child has too, so the child's conversion runs to
# its end as the parent's does (when a helper read it, the child waited for
# that helper, which it does not have). A fork in a long call's wait ends the
# child's call with the fork refusal (test_fit.py). A child that hangs is
# ended here after MISS.
FORKING_HANDLER = """
r, w = os.pipe()
parent, children = os.getpid(), []
def forks(signum, frame):
    pid = os.fork()
    if pid == 0:
        os.close(r)
    else:
        children.append(pid)

signal.signal(signal.SIGINT, forks)
column, cpu = grown("chararray")
try:
    timer.arm(cpu / 3)
    call(column, "labels")
    outcome = "no error"
except OverflowError:
    outcome = "ran to its end"
except Exception as e:
    outcome = f"{type(e).__name__}: {e}"
if os.getpid() != parent:
    os.write(w, outcome.encode())
    os._exit(0)
os.close(w)
child = b""
deadline = time.monotonic() + MISS
while time.monotonic() < deadline and not child:
    child = os.read(r, 4096) if select.select([r], [], [], 0.1)[0] else b""
if not child:
    os.kill(children[0], signal.SIGKILL)
os.waitpid(children[0], 0)
record["parent"], record["child"] = outcome, child.decode()
print(json.dumps(record))
"""


def test_a_handler_that_forks_during_a_read_leaves_the_childs_read_to_run_to_its_end(fresh):
    got = run_child(fresh, "import select\n" + ROUNDS + FORKING_HANDLER)
    assert got == {"parent": "ran to its end", "child": "ran to its end"}, got


def small_model():
    import numpy as np
    import vostrel._vostrel as vr

    rng = np.random.default_rng(2)
    x = rng.normal(size=(2000, 2)).astype(np.float32)
    labels = rng.choice(["north", "south", "east"], 2000)
    model = vr._Booster(objective="poisson", n_trees=2, max_depth=3, seed=1).fit(
        x, rng.poisson(0.1, 2000).astype(np.float32), cat_x=[labels])
    return model, x, labels


# A read looks up the switch interval; a replacement of
# sys.getswitchinterval that raises an interrupt (a Ctrl-C that came while it
# ran) ends the read with it, while an ordinary failure leaves the default.
@pytest.mark.parametrize("raised,outcome", [(KeyboardInterrupt, "interrupted"), (ValueError, "ran to its end")])
def test_a_failed_switch_interval_look_up_keeps_an_interrupt(monkeypatch, raised, outcome):
    import sys

    model, x, labels = small_model()

    def fails():
        raise raised

    monkeypatch.setattr(sys, "getswitchinterval", fails)
    try:
        model.predict(x, cat_x=[labels.tolist() * 50], n_jobs=-1)
        got = "no error"
    except OverflowError:
        got = "ran to its end"
    except KeyboardInterrupt:
        got = "interrupted"
    assert got == outcome
