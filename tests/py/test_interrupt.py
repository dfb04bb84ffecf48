"""Ctrl-C stops every call that runs boosting rounds, without an observer:
SIGINT shortly into a fit of thousands of rounds raises KeyboardInterrupt
within a round, and the booster is left as it was. A handler that does not
raise leaves the fit alone."""

# The child installs the handler it relies on: a process started in the
# background by a non-interactive shell inherits SIGINT as ignored, and Python
# then installs none. Each call is started with a timer that sends the process
# SIGINT 0.3 s in (set-up is interruptible too, so any moment inside the call
# will do); every call is bounded, so one that misses the interrupt ends within
# a minute and is reported by name, not at the test's timeout.
SCRIPT = """
import os, signal, threading, time
import numpy as np
import vostrel._vostrel as V

signal.signal(signal.SIGINT, signal.default_int_handler)

rng = np.random.default_rng(5)
n = 40000
x = rng.normal(size=(n, 6)).astype(np.float32)
y = (x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + rng.normal(size=n)).astype(np.float32)
cls = (np.arange(n) % 3).astype(np.float32)
folds = (np.arange(n) % 2).astype(np.int64)
sel = list(range(0, n, 4))
small = dict(n_trees=20, max_depth=6, max_interaction_order=3)
want = bytes(V._Booster(**small).fit(x, y).to_bytes())
big = V._Booster(n_trees=2000, max_depth=6, max_interaction_order=3)
mc = V._Booster(n_trees=600, max_depth=6, max_interaction_order=3)
calls = {
    "fit": lambda: big.fit(x, y),
    "bags": lambda: V._Booster(n_trees=2000, n_bags=3).fit(x, y),
    "multiclass": lambda: mc.fit_multiclass(x, cls, 3, ["a", "b", "c"]),
    "prune_folds": lambda: big.fit_prune_folds(x, y, folds, 2),
    "prune_selection": lambda: big.fit_prune_selection(x, y, folds, 2, [[0]]),
    "deploy": lambda: mc.fit_multiclass_pruned(x, cls, 3, ["a", "b", "c"], sel),
}


def interrupted(call):
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    t = time.monotonic()
    try:
        call()
    except KeyboardInterrupt:
        timer.join()
        return None
    took = time.monotonic() - t
    try:
        timer.join()
        time.sleep(0.2)
    except KeyboardInterrupt:
        pass
    return took


for name, call in calls.items():
    took = interrupted(call)
    print(name, "interrupted" if took is None else f"ran to its end in {took:.1f} s")

# Nothing changed: after the interrupts a fit gives the bits it gave before.
print("same bits", bytes(V._Booster(**small).fit(x, y).to_bytes()) == want)

# A handler that does not raise: the fit runs to its end, bit for bit. The
# signal comes a third of the way into the fit, as long as the same fit took
# just before (a first run, the slowest), so it lands inside the fit however
# fast or loaded the core; the handler records whether it ran inside.
t = time.monotonic()
want = bytes(V._Booster(n_trees=150).fit(x, y).to_bytes())
took = time.monotonic() - t
fitting = [False]
hits = []
signal.signal(signal.SIGINT, lambda *a: hits.append(fitting[0]))
timer = threading.Timer(took / 3, os.kill, (os.getpid(), signal.SIGINT))
fitting[0] = True
timer.start()
got = bytes(V._Booster(n_trees=150).fit(x, y).to_bytes())
fitting[0] = False
# However late a loaded machine lets the timer send it, the signal is in and
# handled before the count is read.
timer.join()
time.sleep(0.05)
print("handled inside the fit", hits == [True], "same bits", got == want)
"""


def test_sigint_stops_every_round_loop(fresh):
    out = fresh(SCRIPT, timeout=180).split("\n")
    assert out[:6] == [f"{name} interrupted" for name in
                       ("fit", "bags", "multiclass", "prune_folds", "prune_selection", "deploy")]
    assert out[6] == "same bits True"
    assert out[7] == "handled inside the fit True same bits True"
