"""Ctrl-C stops the long calls after a fit, and a fit's set-up and ridge refit
(with an observer, whose event waits are where the interrupt used to be lost),
at their next step: SIGINT inside such a call raises KeyboardInterrupt within a
step (well before the call would end), and nothing the call could have touched
changed, and another thread ran meanwhile (the call gave the interpreter lock
up). Each call runs in a child interpreter that installs the handler it relies
on, on a 1000-tree model (and a 3-class one of 200 rounds) fitted once for the
module, or on the tables-only models made of them once for the module."""

import json

import numpy as np
import pytest

import vostrel._vostrel as vr

# The child's rows are the module fixture's (same seed); the models are loaded
# from the fixture's documents. Most post-fit calls run for many seconds (see
# WITHIN) and are signalled 1 s in. The TIMED calls' length is their rows':
# the child grows their rows until two runs to the end each take LEAST_LENGTH,
# and signals a third run at a third of the shorter length, which that run
# outlasts however fast or loaded the core (the first run of a size is the
# slowest). The EARLY calls' length is their model's work, whatever the rows:
# run twice to their end, they are signalled at a third of the shorter run.
# The fits know where the signal lands: the refit from a timer the observer
# starts at the last round, the set-up from a timer started with a fit whose
# observer must never be called (a third of the way to the first round of the
# same fit timed just before, on rows grown until that first round comes
# SETUP_LEAST in), and "observer_call" from inside the observer, at the first
# round OBSERVED_AT s into the fit, of rounds far more than any core runs by
# then. The child prints one JSON record:
# how the call ended (a signal that comes after the call's end is recorded as
# such, never raised), how long after the signal and after the call's start,
# whether the exception came out of the observer, the longest the interpreter
# lock kept a thread that ticks every 2 ms from ticking between its first tick
# in the call and the signal, and what it kept: the input arrays, the
# documents and predictions of the object the call was made on, and the same
# call on small subjects, run before and after, bit for bit.
CHILD = """
import json, math, os, resource, signal, sys, threading, time, traceback
import numpy as np
import vostrel._vostrel as vr

# The one SIGINT raises KeyboardInterrupt where it lands; should it come after
# the call has ended, it is only recorded, so that it cannot end the child
# wherever it is then.
armed = [False]
late = []
def on_sigint(signum, frame):
    if armed[0]:
        armed[0] = False
        raise KeyboardInterrupt
    late.append(time.monotonic())
signal.signal(signal.SIGINT, on_sigint)
from interrupt_rows import rows
x, region, exposure, claims = rows()
cx = [region]
w = np.ones(len(claims), np.float32)
labels = np.digitize(x[:, 0] + 0.5 * x[:, 1] * x[:, 2], [-0.5, 0.5]).astype(np.float32)
name = {name!r}
TM_CALLS = ("band", "enforce_monotone", "apply_graduation", "apply_high_order_graduation", "tm_tables",
            "tm_tables_joint", "tm_feature_contributions", "tm_effect_contributions", "tm_cell_indices",
            "tm_table_cell_indices")
MCTM_CALLS = ("mctm_tables", "mctm_tables_joint", "mctm_feature_contributions",
              "mctm_effect_contributions", "mctm_cell_indices", "mctm_apply_graduation")
MC_CALLS = ("multiclass_tables", "mc_apply_keepset")
FITS = ("ridge_refit", "fit_setup", "observer_call")
# Calls too short for a signal 1 s in on a core twice as fast. The TIMED ones
# take as long as their rows: the cell calls read a row in well under a
# microsecond, the effect contributions and the graduation (a pass over the
# rows a trial step) in a few. The EARLY ones take their model's work (a
# second or two here), much the same on any rows.
TIMED = ("tm_cell_indices", "tm_table_cell_indices", "mctm_cell_indices", "tm_effect_contributions",
         "mctm_effect_contributions", "mctm_apply_graduation")
EARLY = ("table_supports", "mc_apply_keepset", "tm_tables")

def missed():
    # A missed interrupt ends the child in seconds, not at the test's timeout.
    print(json.dumps({{"outcome": "ran on after the signal", "rounds": len(rounds)}}), flush=True)
    os._exit(0)
watchdog = threading.Timer(10.0, missed)

sent = []
def fire():
    sent.append(time.monotonic())
    watchdog.start()
    os.kill(os.getpid(), signal.SIGINT)

rounds = []
signal_round = []
def observer(bag, trees, n_trees, train, held_out):
    rounds.append(trees)
    if name == "ridge_refit" and trees == n_trees:
        # The refit follows the last round at once and runs for minutes: the
        # timer's signal lands inside it.
        threading.Timer(0.2, fire).start()
    if name == "observer_call" and not sent and time.monotonic() - started >= {observed_at!r}:
        signal_round.append(trees)
        fire()
        time.sleep(10.0)

def quiet(bag, trees, n_trees, train, held_out):
    return None

def post_fit_call(name, model, mc, tm, mtm, copies, cell_copies=1):
    \"\"\"The call named `name` on these subjects (rows repeated `copies` times
    where one pass over the rows is its cost, `cell_copies` times for the cell
    calls), and the object it is made on; `tm` and `mtm` are the tables-only
    models of `model` and `mc` (made here when None).\"\"\"
    big = [np.tile(a, copies if a.ndim == 1 else (copies, 1)) for a in (x, region, exposure, claims, w)]
    # The cell calls take their labels as codes (copied at once, where a
    # million labels keep the lock past the signal).
    cell_x = cell_codes = None
    if name.endswith("cell_indices"):
        levels, codes = np.unique(region, return_inverse=True)
        cell_x = np.tile(x, (cell_copies, 1))
        cell_codes = [(np.tile(codes.astype(np.uint32), cell_copies), list(levels))]
    if name in TM_CALLS:
        if tm is None:
            tm = model.apply_keepset(x, claims, w, model.table_supports(x, cat_x=cx), exposure=exposure, cat_x=cx)
        h = (w * tm.predict(x, cat_x=cx) * exposure).astype(np.float64)
        updates = [(p[0], list(p[3])) for p in tm.graduation_tables(max_cells=2500) if len(p[1]) == 1]
        return {{
            "band": lambda: tm.band(x, h, (w * exposure).astype(np.float64),
                                    tm.predict_raw(x, cat_x=cx).astype(np.float64), sigma=0.05, cat_x=cx),
            "enforce_monotone": lambda: tm.enforce_monotone(x, h, [1, -1, 1, 0, 0, 0, 0], claims, w,
                                                            exposure=exposure, cat_x=cx),
            "apply_graduation": lambda: tm.apply_graduation(big[0], big[3], big[4], updates, exposure=big[2],
                                                            cat_x=[big[1]]),
            "apply_high_order_graduation": lambda: tm.apply_high_order_graduation(
                big[0], big[3], big[4], updates, 0.5, exposure=big[2], cat_x=[big[1]]),
            "tm_tables": lambda: tm.tables(big[0], exposure=big[2], cat_x=[big[1]]),
            "tm_tables_joint": lambda: tm.tables(big[0], ref_measure="joint", exposure=big[2], cat_x=[big[1]]),
            "tm_feature_contributions": lambda: tm.feature_contributions(big[0], exposure=big[2], cat_x=[big[1]]),
            "tm_effect_contributions": lambda: tm.effect_contributions(big[0], cat_x=[big[1]]),
            "tm_cell_indices": lambda: tm.cell_indices(cell_x, cat_codes=cell_codes),
            "tm_table_cell_indices": lambda: tm.table_cell_indices(cell_x, cat_codes=cell_codes),
        }}[name], tm
    if name in MCTM_CALLS:
        if mtm is None:
            mtm = mc.mc_apply_keepset(x, labels, w, [list(s) for s, _ in mc.mc_supports(x, cat_x=cx)], cat_x=cx)
        if name == "mctm_apply_graduation":
            updates = [(k, p[0], list(p[3])) for k, per_class in enumerate(mtm.graduation_tables(max_cells=2500))
                       for p in per_class if len(p[1]) == 1]
            return lambda: mtm.apply_graduation(big[0], np.tile(labels, copies), big[4], updates, 0.5,
                                                cat_x=[big[1]]), mtm
        return {{
            "mctm_tables": lambda: mtm.tables(big[0], weight=big[4], cat_x=[big[1]]),
            "mctm_tables_joint": lambda: mtm.tables(big[0], ref_measure="joint", weight=big[4], cat_x=[big[1]]),
            "mctm_feature_contributions": lambda: mtm.feature_contributions(big[0], weight=big[4], cat_x=[big[1]]),
            "mctm_effect_contributions": lambda: mtm.effect_contributions(big[0], cat_x=[big[1]]),
            "mctm_cell_indices": lambda: mtm.cell_indices(cell_x, cat_codes=cell_codes),
        }}[name], mtm
    if name == "prune_to_tables":
        return lambda: model.prune_to_tables(big[0], big[3], big[4], list(range(0, len(big[3]), 5)),
                                             exposure=big[2], cat_x=[big[1]]), model
    if name == "multiclass_tables":
        return lambda: mc.tables(x, cat_x=cx), mc
    if name == "mc_apply_keepset":
        keep = [list(s) for s, _ in mc.mc_supports(x, cat_x=cx)]
        return lambda: mc.mc_apply_keepset(x, labels, w, keep, cat_x=cx), mc
    if name == "table_supports":
        return lambda: model.table_supports(x, cat_x=cx), model
    return {{"tables": lambda: model.tables(x, cat_x=cx), "explain": lambda: model.explain(x, cat_x=cx)}}[name], model

signal_at = []

def fit_call(name):
    if name == "ridge_refit":
        booster = vr._Booster(n_trees=1000, max_depth=3, seed=1, ridge_refit_l2=1.0)
        return lambda: booster.fit(x[:2000], claims[:2000], observer=observer), None
    if name == "fit_setup":
        # Binning these columns takes as long as their rows; the first round
        # takes far less. The rows grow (from two million, most of a second
        # here) until the first round comes {setup_least!r} s in, each size
        # aimed a quarter past it from the last one's time, at most eight times
        # its rows (at most two sizes more: a guard against runaway memory).
        rng = np.random.default_rng(11)
        n = 2_000_000
        for size in range(3):
            bx = rng.normal(size=(n, 8)).astype(np.float32)
            by = rng.normal(size=len(bx)).astype(np.float32)
            first = []
            t0 = time.monotonic()
            vr._Booster(n_trees=1, max_depth=3).fit(bx, by, observer=lambda *a: first.append(time.monotonic() - t0))
            if first[0] >= {setup_least!r}:
                break
            n = min(8 * n, math.ceil(n * 1.25 * {setup_least!r} / first[0]))
        inputs.extend([bx, by])
        record["setup_rows"] = len(bx)
        # Where the signal lands: a third of the way to the first round, as
        # the same fit takes it here, so it comes inside the set-up however
        # fast or loaded the machine.
        signal_at.append(first[0] / 3)
        return lambda: vr._Booster(n_trees=1, max_depth=3).fit(bx, by, observer=observer), None
    # Signalled from inside the observer at the first round {observed_at!r} s
    # into the fit, for the lock; a core many times faster than this one
    # (about a thousand rounds a second) still runs fewer rounds by then.
    booster = vr._Booster(n_trees={observed_rounds!r}, max_depth=3, seed=1)
    return lambda: booster.fit(x, claims, observer=observer), None

def digest(v):
    if hasattr(v, "to_json"):  # a model (an int has to_bytes too)
        return [bytes(v.to_bytes()), v.to_json()]
    if isinstance(v, np.ndarray):
        return [str(v.dtype), v.shape, v.tobytes()]
    if isinstance(v, (list, tuple)):
        return [digest(e) for e in v]
    if isinstance(v, vr._TableBank):
        return [v.f0, v.n_tables, digest(v.sobol())]
    return repr(v)

def state(subject):
    if subject is None:
        return None
    return [digest(subject), subject.predict_raw(x, cat_x=cx).tobytes()]

inputs = [x, region, exposure, claims, w]
record = {{}}
if name in FITS:
    call, subject = fit_call(name)
    small = vr._Booster(n_trees=20, max_depth=3, seed=1, ridge_refit_l2=1.0)
    again = lambda: small.fit(x[:2000], claims[:2000], observer=quiet)
    at = signal_at[0] if signal_at else None
else:
    model = vr._Model.from_bytes(open({path!r}, "rb").read())
    mc = vr._MultiClassModel.from_bytes(open({mc_path!r}, "rb").read()) if name in MC_CALLS + MCTM_CALLS else None
    tm = vr._TableModel.from_bytes(open({tm_path!r}, "rb").read()) if name in TM_CALLS else None
    mtm = vr._MultiClassTableModel.from_bytes(open({mtm_path!r}, "rb").read()) if name in MCTM_CALLS else None
    call, subject = post_fit_call(name, model, mc, tm, mtm, 40)
    small_model = vr._Booster(objective="poisson", n_trees=20, max_depth=3, seed=1).fit(
        x, claims, exposure=exposure, cat_x=cx)
    small_mc = None
    if mc is not None:
        small_mc = vr._Booster(n_trees=20, max_depth=3, seed=1).fit_multiclass(x, labels, 3, ["a", "b", "c"],
                                                                               cat_x=cx)
    again = post_fit_call(name, small_model, small_mc, None, None, 1)[0]
    at = 1.0
inputs_before = [a.copy() for a in inputs]
subject_before = state(subject)
again_before = digest(again())
def run_length():
    t0 = time.monotonic()
    call()
    return time.monotonic() - t0
if name in TIMED:
    # Sized here, however fast or loaded the core: the rows grown until two
    # runs to the end each take {least!r} s (the first run of a size is the
    # slowest), the shorter kept; then signalled at a third of it. The rows
    # are doubled until a run takes a tenth of a second, which times a row
    # well enough to aim at a quarter past {least!r} s at once. The only
    # bound on them is memory: never more copies than would take half the
    # memory the system had available, at what the copies so far took each
    # (a guard against runaway memory that no core's speed reaches first).
    with open("/proc/meminfo") as f:
        available = next(int(line.split()[1]) * 1024 for line in f if line.startswith("MemAvailable:"))
    def peak():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    base = peak()
    cell = name.endswith("cell_indices")
    copies = 16 if cell else 1
    while True:
        call = None  # the last size's rows freed before the next is made
        call = post_fit_call(name, model, mc, tm, mtm, *((1, copies) if cell else (copies,)))[0]
        lengths = [run_length()]
        if lengths[0] >= {least!r}:
            lengths.append(run_length())
        most = copies * (available // 2) // max(peak() - base, 1)
        if min(lengths) >= {least!r} or copies >= most:
            break
        aimed = math.ceil(copies * 1.25 * {least!r} / min(lengths)) if lengths[0] >= 0.1 else 2 * copies
        copies = min(most, max(copies + 1, aimed))
    record["length"] = min(lengths)
    record["copies"] = copies
    at = record["length"] / 3
if name in EARLY:
    # As long here as on any rows: two runs to the end, the shorter kept.
    record["length"] = min(run_length(), run_length())
    at = record["length"] / 3

# A post-fit call signalled 1 s in that ends before the signal (a machine
# faster or wider than this one) is run again, signalled at a fifth of the
# length it just ran (a first run of its size, the slowest).
for attempt in range(2):
    timer = threading.Timer(at, fire) if at is not None else None
    # A thread that ticks while the call runs, to see that the call gives the
    # interpreter lock up.
    ticks = []
    ticking = threading.Event()
    def tick():
        while not ticking.is_set():
            ticks.append(time.monotonic())
            ticking.wait(0.002)
    ticker = threading.Thread(target=tick)
    ticker.start()
    # Let it tick and wait again, and start the timer's thread (a wait that lets
    # it tick), so that its next tick comes after the call has read its arguments
    # (under the lock).
    time.sleep(0.01)
    armed[0] = True
    if timer is not None:
        timer.start()
    started = time.monotonic()
    try:
        call()
        record["outcome"] = "ran to its end"
    except KeyboardInterrupt as e:
        # Raised in the call, or after it returned (its frame gone by then).
        if e.__traceback__.tb_next is None:
            record["outcome"] = "ran to its end"
        else:
            record["outcome"] = "interrupted"
            record["delay"] = time.monotonic() - sent[0]
            record["in_observer"] = any(f.f_code.co_name == "observer" for f, _ in traceback.walk_tb(e.__traceback__))
    armed[0] = False
    record["stopped_at"] = time.monotonic() - started
    if not sent:
        record["outcome"] += ", never signalled"
    elif late or record["outcome"] == "ran to its end":
        record["outcome"] += ", signalled %.3f s in" % (sent[0] - started)
    ticking.set()
    ticker.join()
    # From the ticker's first tick in the call (once the call has read its
    # arguments) to the signal: that stretch and the longest the ticker went
    # without a tick in it. A call that keeps the lock lets no tick through before
    # the signal, or only one at its very start, then none for the whole stretch.
    seen = [t for t in ticks if started < t < sent[0]] + [sent[0]] if sent else []
    if len(seen) > 1:
        record["window"] = seen[-1] - seen[0]
        record["gap"] = max(b - a for a, b in zip(seen, seen[1:]))
    if timer is not None:
        timer.cancel()
        timer.join()
    if at != 1.0 or name in FITS or (sent and sent[0] < started + record["stopped_at"]):
        break
    watchdog.cancel()
    watchdog = threading.Timer(10.0, missed)
    sent.clear()
    late.clear()
    record = {{"length": record["stopped_at"]}}
    at = record["length"] / 5
watchdog.cancel()
if timer is not None:
    timer.join()
record["rounds"] = len(rounds)
record["signal_round"] = signal_round
record["kept"] = {{
    "inputs": all(np.array_equal(a, b) and a.tobytes() == b.tobytes() for a, b in zip(inputs, inputs_before)),
    "subject": state(subject) == subject_before,
    "again": digest(again()) == again_before,
}}
print(json.dumps(record))
"""

# The bound on the delay of the post-fit calls signalled 1 s in (their labels,
# read under the lock, are long read by then): a step of them takes a few
# hundredths of a second, and each runs to its end far later
# (on the module's rows at two threads: tables 19 s, explain 21 s, the
# tables-only model's joint tables 27 s, its contributions 25-31 s, the
# multiclass one's tables 6 s and contributions 22 s; the TIMED and EARLY
# calls, as short as 2.4 s, are timed instead), so the bound tells a stop at
# the next step from a call that ran on.
WITHIN = 2.0

# The fixed part of each bound on a delay that is otherwise a share of a
# call's length: a signal waits up to one 50 ms poll to be seen, and a loaded
# core wakes the polling thread late.
POLL = 0.15

# The TIMED calls, sized in the child to run at least LEAST_LENGTH to their
# end, and the EARLY ones, each signalled at a third of its length: stopped
# within POLL and STEP_SHARE of the length after the signal (a call that runs
# on ends more than half the length after it). A cell call converts its rows
# under the lock for a fifth of its length or so, the rest before the signal
# is the lock's window.
LEAST_LENGTH = 1.0
STEP_SHARE = 0.25

# The fit set-up's rows, grown in the child until the fit's first round comes
# SETUP_LEAST s in: signalled at a third of that, with a window of about a
# fifth of a second or more however fast the core.
SETUP_LEAST = 0.6

# "observer_call": signalled from inside the observer at the first round
# OBSERVED_AT s or more into a fit of OBSERVED_ROUNDS rounds (about a
# thousand rounds a second here), so the lock's window is about OBSERVED_AT
# long on any core, and the fit cannot end before the signal on one many
# times faster.
OBSERVED_AT = 0.25
OBSERVED_ROUNDS = 100_000

# The lock: from the ticker's first tick in the call to the signal (a stretch
# of at least LEAST_WINDOW), the ticker is never kept from ticking for three
# quarters of it (a call that keeps the lock keeps it for all of it; a loaded
# machine leaves a ticker that holds no lock waiting a tenth of a second now
# and then).
LEAST_WINDOW = 0.05

# name: (rounds the observer saw, whether the exception came out of it); for
# "observer_call", None: the rounds up to the one it was signalled in, which
# must come before the fit's last.
WHERE = {"ridge_refit": (1000, False), "fit_setup": (0, False), "observer_call": (None, True)}


@pytest.fixture(scope="module")
def model_paths(tmp_path_factory):
    from interrupt_rows import rows

    x, region, exposure, claims = rows()
    cx = [region]
    w = np.ones(len(claims), np.float32)
    deep = dict(max_depth=6, max_interaction_order=3, seed=1)
    model = vr._Booster(objective="poisson", n_trees=1000, **deep).fit(x, claims, exposure=exposure, cat_x=cx)
    classes = np.digitize(x[:, 0] + 0.5 * x[:, 1] * x[:, 2], [-0.5, 0.5]).astype(np.float32)
    mc = vr._Booster(n_trees=200, **deep).fit_multiclass(x, classes, 3, ["a", "b", "c"], cat_x=cx)
    # The tables-only models of every support, as the child would make them.
    tm = model.apply_keepset(x, claims, w, model.table_supports(x, cat_x=cx), exposure=exposure, cat_x=cx)
    mtm = mc.mc_apply_keepset(x, classes, w, [list(s) for s, _ in mc.mc_supports(x, cat_x=cx)], cat_x=cx)
    where = tmp_path_factory.mktemp("interrupt")
    paths = {}
    for key, subject in (("path", model), ("mc_path", mc), ("tm_path", tm), ("mtm_path", mtm)):
        (where / key).write_bytes(subject.to_bytes())
        paths[key] = str(where / key)
    return paths


@pytest.mark.parametrize("name", ["tables", "explain", "prune_to_tables", "band", "enforce_monotone",
                                  "apply_graduation", "multiclass_tables", "ridge_refit", "fit_setup",
                                  "observer_call", "apply_high_order_graduation", "tm_tables", "tm_tables_joint",
                                  "tm_feature_contributions", "tm_effect_contributions", "tm_cell_indices",
                                  "tm_table_cell_indices", "mctm_tables", "mctm_tables_joint",
                                  "mctm_feature_contributions", "mctm_effect_contributions", "mctm_cell_indices",
                                  "table_supports", "mc_apply_keepset", "mctm_apply_graduation"])
def test_sigint_stops_a_long_call_at_its_next_step(fresh, model_paths, name):
    out = fresh(CHILD.format(name=name, least=LEAST_LENGTH, setup_least=SETUP_LEAST, observed_at=OBSERVED_AT,
                             observed_rounds=OBSERVED_ROUNDS, **model_paths), timeout=300)
    got = json.loads(out.strip().splitlines()[-1])
    assert got["outcome"] == "interrupted", f"{name} was not interrupted: {got}"
    if "length" in got:
        assert "copies" not in got or got["length"] >= LEAST_LENGTH, f"{name} ran to its end too soon: {got}"
        assert got["delay"] < POLL + STEP_SHARE * got["length"], \
            f"{name} stopped {got['delay']:.3f} s after the signal, of the {got['length']:.3f} s it ran in: {got}"
    else:
        assert got["delay"] < WITHIN, f"{name} stopped {got['delay']:.3f} s after the signal"
    if name in WHERE:
        rounds, in_observer = WHERE[name]
        if rounds is None:
            assert len(got["signal_round"]) == 1 and got["signal_round"][0] < OBSERVED_ROUNDS, \
                f"{name} was not signalled within the rounds: {got}"
            rounds = got["signal_round"][0]
        assert (got["rounds"], got["in_observer"]) == (rounds, in_observer), f"{name} stopped elsewhere: {got}"
    assert got["kept"] == {"inputs": True, "subject": True, "again": True}, f"{name} changed: {got['kept']}"
    assert got.get("window", 0) > LEAST_WINDOW, f"{name} kept the interpreter lock until the signal: {got}"
    assert got["gap"] < 0.75 * got["window"], \
        f"{name} kept the interpreter lock from another thread {got['gap']:.3f} s of {got['window']:.3f}: {got}"


# A SIGINT while a call converts its arguments. The main thread holds the lock
# while it converts, so no Python timer can fire then: a timer on the main
# thread's own CPU clock sends the signal, at a quarter of the CPU that the
# same conversion took when timed alone (a call that fails at the argument
# after the label column), wherever the machine's load puts it in time. The
# column is a NumPy str array of a million labels, whose items, read one by
# one, made a NumPy scalar each: making one runs the signal handlers and then
# clears the KeyboardInterrupt they raised, so the signal was lost and the
# call ran to its end. The child records whether the signal came inside the
# call at all.
CONVERSION_CHILD = """
import json, signal, time, traceback
import numpy as np
import vostrel._vostrel as vr

signal.signal(signal.SIGINT, signal.default_int_handler)
record = {{}}
try:
    from signal_timer import CLOCK_THREAD_CPUTIME_ID, CpuTimer
    timer = CpuTimer(CLOCK_THREAD_CPUTIME_ID)
    arm, left = timer.arm, timer.left

    rng = np.random.default_rng(3)
    n = 1_000_000
    x = rng.normal(size=(n, 2)).astype(np.float32)
    y = rng.poisson(0.1, n).astype(np.float32)
    labels = rng.choice(["north", "south", "east", "west", "centre"], n)
    assert labels.dtype.kind == "U"
    small = vr._Booster(objective="poisson", n_trees=20, max_depth=3, seed=1).fit(x[:5000], y[:5000],
                                                                                  cat_x=[labels[:5000]])
    calls = {{
        "fit": lambda: vr._Booster(objective="poisson", n_trees=3, max_depth=3, seed=1).fit(x, y, cat_x=[labels]),
        "predict": lambda: small.predict(x, cat_x=[labels]),
        "tables": lambda: small.tables(x, cat_x=[labels]),
    }}
    # The conversion alone: the call fails at the argument after cat_x.
    t0 = time.thread_time()
    try:
        small.predict(x, cat_x=[labels], n_jobs=-1)
    except OverflowError:
        pass
    conversion = time.thread_time() - t0
    record["conversion_cpu"] = conversion
    remaining = None
    try:
        try:
            arm(conversion / 4)
            calls[{name!r}]()
            record["outcome"] = "ran to its end"
        finally:
            remaining = left()
            arm(0)
    except KeyboardInterrupt:
        record["outcome"] = "interrupted"
    if record["outcome"] == "ran to its end" and remaining > 0:
        record["outcome"] += ", never signalled"
except BaseException as e:
    record["outcome"] = "child failed: " + "".join(traceback.format_exception(e))
print(json.dumps(record))
"""


# The same with the label column in NumPy subclasses: an np.memmap and a plain
# subclass, whose items are what their buffers hold, went item by item and
# lost the signal in the items' making as a plain array once did; a subclass
# whose iteration of its own hands on ndarray's is read from the buffer that
# iteration walks, where NumPy's making of each item would run the handlers.
LABELS_MADE = '    assert labels.dtype.kind == "U"\n'
COLUMNS = {
    "memmap": "    import tempfile\n    mapped = np.memmap(tempfile.TemporaryFile(), dtype=labels.dtype, mode='w+',"
              " shape=labels.shape)\n    mapped[:] = labels\n    labels = mapped\n",
    "subclass": "    labels = labels.view(type('Sub', (np.ndarray,), {{}}))\n",
    "own_iteration": "    own = {{'__iter__': lambda self: np.ndarray.__iter__(self.view(np.ndarray))}}\n"
                     "    labels = labels.view(type('OwnIteration', (np.ndarray,), own))\n",
}


@pytest.mark.parametrize("column,name", [("memmap", "predict"), ("subclass", "fit"), ("own_iteration", "predict")])
def test_sigint_while_a_numpy_subclass_label_column_converts_is_answered(fresh, column, name):
    child = CONVERSION_CHILD.replace(LABELS_MADE, COLUMNS[column] + LABELS_MADE)
    assert child != CONVERSION_CHILD
    got = json.loads(fresh(child.format(name=name), timeout=300).strip().splitlines()[-1])
    assert got["outcome"] == "interrupted", f"{column} {name}: {got}"


# Given the call-time exposure, the tables-only model's export and Shapley
# values first re-express its bank for those rows: the deep effects' boxes are
# shed again, a second of work at full speed whatever the rows, and it ran to
# its end before the call's first interrupt check. The call is timed once,
# then signalled at 3% of that time (inside the shedding): it must stop within
# POLL and 8% of it (without the shedding's check it stopped 18% and 40% of
# it after the signal).
EARLY_CHILD = """
import json, os, signal, threading, time, traceback
import numpy as np
import vostrel._vostrel as vr

signal.signal(signal.SIGINT, signal.default_int_handler)
record = {{}}
try:
    from interrupt_rows import rows
    x, region, exposure, claims = rows()
    # The shedding does not depend on the rows: a few keep the rest of the call short.
    x, region, exposure = x[:1000], region[:1000], exposure[:1000]
    tm = vr._TableModel.from_bytes(open({path!r}, "rb").read())
    call = {{
        "tables": lambda: tm.tables(x, exposure=exposure, cat_x=[region]),
        "feature_contributions": lambda: tm.feature_contributions(x, exposure=exposure, cat_x=[region]),
    }}[{name!r}]
    t0 = time.monotonic()
    call()
    record["full"] = full = time.monotonic() - t0
    sent = []
    def fire():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    timer = threading.Timer(0.03 * full, fire)
    ended = []
    try:
        try:
            timer.start()
            call()
            ended.append(time.monotonic())
        finally:
            timer.join()
    except KeyboardInterrupt:
        if not ended:
            record["delay"] = time.monotonic() - sent[0]
    # A signal after the call's end is raised in the join, not by the call.
    record["outcome"] = "ran to its end" + (", signalled after it" if sent else "") if ended else "interrupted"
except BaseException as e:
    record["outcome"] = "child failed: " + "".join(traceback.format_exception(e))
print(json.dumps(record))
"""


@pytest.mark.parametrize("kind,name", [("conversion", "fit"), ("conversion", "predict"), ("conversion", "tables"),
                                       ("early", "tables"), ("early", "feature_contributions")])
def test_sigint_in_a_calls_first_steps_is_answered(fresh, request, kind, name):
    if kind == "conversion":
        out = fresh(CONVERSION_CHILD.format(name=name), timeout=300)
    else:
        path = request.getfixturevalue("model_paths")["tm_path"]
        out = fresh(EARLY_CHILD.format(path=path, name=name), timeout=300)
    got = json.loads(out.strip().splitlines()[-1])
    assert got["outcome"] == "interrupted", f"{kind} {name}: {got}"
    if kind == "early":
        assert got["delay"] is not None and got["delay"] < POLL + 0.08 * got["full"], f"{name} stopped late: {got}"
