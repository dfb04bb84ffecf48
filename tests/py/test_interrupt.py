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
from signal_timer import OnNewThread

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
# signal is sent as soon as the fit has started its own thread, a point inside
# the fit however fast or loaded the core, and the fit's caller runs the
# handler at its next look at the signals, every 50 ms, while the fit lasts
# ten of those looks or more (its trees doubled until the same fit does, on
# any core). The handler records when it ran: with more than half the fit
# still to come, where a handler run only once the fit had returned would
# find none.
n_trees = 150
while True:
    t = time.perf_counter()
    want = bytes(V._Booster(n_trees=n_trees).fit(x, y).to_bytes())
    if time.perf_counter() - t >= 0.5 or n_trees >= 4800:
        break
    n_trees *= 2
handled = []
signal.signal(signal.SIGINT, lambda *a: handled.append(time.perf_counter()))
with OnNewThread() as watch:
    start = time.perf_counter()
    fitted = V._Booster(n_trees=n_trees).fit(x, y)
    end = time.perf_counter()
got = bytes(fitted.to_bytes())
inside = len(handled) == 1 and end - handled[0] > (end - start) / 2
print("handled inside the fit", inside, "same bits", got == want)
print("trees", n_trees, "fit", end - start, "signal", watch.sent and watch.sent - start,
      "handled", [h - start for h in handled])
"""


def test_sigint_stops_every_round_loop(fresh):
    out = fresh(SCRIPT, timeout=180).split("\n")
    assert out[:6] == [f"{name} interrupted" for name in
                       ("fit", "bags", "multiclass", "prune_folds", "prune_selection", "deploy")]
    assert out[6] == "same bits True"
    assert out[7] == "handled inside the fit True same bits True", out[7:]
