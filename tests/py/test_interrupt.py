"""Ctrl-C stops every call that runs boosting rounds, without an observer:
SIGINT a second into a fit that would run for hours raises KeyboardInterrupt
within a round, and the booster is left as it was. A handler that does not
raise leaves the fit alone."""

# Each call is started with a timer that sends the process SIGINT after a
# second; the bound on the time to the interrupt is generous (the fits would
# run for hours), it only tells an interrupt from a fit that ran on.
SCRIPT = """
import os, signal, threading, time
import numpy as np
import vostrel._vostrel as V

rng = np.random.default_rng(5)
n = 40000
x = rng.normal(size=(n, 6)).astype(np.float32)
y = (x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + rng.normal(size=n)).astype(np.float32)
cls = (np.arange(n) % 3).astype(np.float32)
folds = (np.arange(n) % 2).astype(np.int64)
sel = list(range(0, n, 4))
small = dict(n_trees=20, max_depth=6, max_interaction_order=3)
want = bytes(V._Booster(**small).fit(x, y).to_bytes())
big = V._Booster(n_trees=10**6, max_depth=6, max_interaction_order=3)
calls = {
    "fit": lambda: big.fit(x, y),
    "bags": lambda: V._Booster(n_trees=10**6, n_bags=3).fit(x, y),
    "multiclass": lambda: big.fit_multiclass(x, cls, 3, ["a", "b", "c"]),
    "prune_folds": lambda: big.fit_prune_folds(x, y, folds, 2),
    "prune_selection": lambda: big.fit_prune_selection(x, y, folds, 2, [[0]]),
    "deploy": lambda: big.fit_multiclass_pruned(x, cls, 3, ["a", "b", "c"], sel),
}


def interrupted(call):
    threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()
    t = time.monotonic()
    try:
        call()
    except KeyboardInterrupt:
        return time.monotonic() - t
    return None


for name, call in calls.items():
    took = interrupted(call)
    print(name, "interrupted" if took is not None and took < 60 else f"not interrupted ({took})")

# Nothing changed: after the interrupts a fit gives the bits it gave before.
print("same bits", bytes(V._Booster(**small).fit(x, y).to_bytes()) == want)

# A handler that does not raise: the fit runs to its end, bit for bit.
hits = []
signal.signal(signal.SIGINT, lambda *a: hits.append(1))
threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
got = bytes(V._Booster(n_trees=150).fit(x, y).to_bytes())
time.sleep(0.3)
print("handled", hits == [1], "same bits", got == bytes(V._Booster(n_trees=150).fit(x, y).to_bytes()))
"""


def test_sigint_stops_every_round_loop(fresh):
    out = fresh(SCRIPT, timeout=180).split("\n")
    assert out[:6] == [f"{name} interrupted" for name in
                       ("fit", "bags", "multiclass", "prune_folds", "prune_selection", "deploy")]
    assert out[6] == "same bits True"
    assert out[7] == "handled True same bits True"
