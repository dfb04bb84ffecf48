"""Ctrl-C stops the long calls after a fit, and a fit's ridge refit, at their next
step: SIGINT shortly after such a call starts raises KeyboardInterrupt within a
step (well before the call would end), and the model it was called on is as it
was. Each call runs in a child interpreter that installs the handler it relies
on, on a 1000-tree model (and a 3-class one of 200 rounds) fitted once for the
module."""

import numpy as np
import pytest

import vostrel._vostrel as vr

# The child's rows are the module fixture's (same seed); `model` is loaded from
# the fixture's document. Each call would run for several seconds; the signal
# comes 0.3 s in (the refit: 0.3 s after the rounds, timed on the same fit
# without the refit), and the child prints how long after the signal the
# interrupt came, or that the call ran to its end.
CHILD = """
import os, signal, sys, threading, time
import numpy as np
import vostrel._vostrel as vr

signal.signal(signal.SIGINT, signal.default_int_handler)
from interrupt_rows import rows
x, region, exposure, claims = rows()
cx = [region]
w = np.ones(len(claims), np.float32)
model = vr._Model.from_bytes(open({path!r}, "rb").read())
name = {name!r}
at = 0.3
subject = model
if name in ("band", "enforce_monotone", "apply_graduation"):
    tm = model.apply_keepset(x, claims, w, model.table_supports(x, cat_x=cx), exposure=exposure, cat_x=cx)
    h = (w * tm.predict(x, cat_x=cx) * exposure).astype(np.float64)
    # The graduation's cost is its scorings of every row: forty copies of the rows.
    big = [np.tile(a, 40 if a.ndim == 1 else (40, 1)) for a in (x, region, exposure, claims, w)]
    updates = [(p[0], list(p[3])) for p in tm.graduation_tables(max_cells=2500) if len(p[1]) == 1]
    calls = {{
        "band": lambda: tm.band(x, h, (w * exposure).astype(np.float64),
                                tm.predict_raw(x, cat_x=cx).astype(np.float64), sigma=0.05, cat_x=cx),
        "enforce_monotone": lambda: tm.enforce_monotone(x, h, [1, -1, 1, 0, 0, 0, 0], claims, w,
                                                        exposure=exposure, cat_x=cx),
        "apply_graduation": lambda: tm.apply_graduation(big[0], big[3], big[4], updates, exposure=big[2],
                                                        cat_x=[big[1]]),
    }}
    subject = tm
elif name == "prune_to_tables":
    # The walk's cost grows with the held-out rows: forty copies of the rows.
    big = [np.tile(a, 40 if a.ndim == 1 else (40, 1)) for a in (x, region, exposure, claims, w)]
    calls = {{"prune_to_tables": lambda: model.prune_to_tables(big[0], big[3], big[4], list(range(0, len(big[3]), 5)),
                                                               exposure=big[2], cat_x=[big[1]])}}
elif name == "multiclass_tables":
    subject = vr._MultiClassModel.from_bytes(open({mc_path!r}, "rb").read())
    calls = {{"multiclass_tables": lambda: subject.tables(x, cat_x=cx)}}
elif name == "ridge_refit":
    refit = dict(n_trees=300, max_depth=3, seed=1)
    t = time.monotonic()
    vr._Booster(**refit).fit(x[:2000], claims[:2000])
    at = time.monotonic() - t + 0.3
    booster = vr._Booster(ridge_refit_l2=1.0, **refit)
    calls = {{"ridge_refit": lambda: booster.fit(x[:2000], claims[:2000])}}
    small = vr._Booster(n_trees=20, max_depth=3, ridge_refit_l2=1.0)
    subject = small.fit(x[:2000], claims[:2000])
else:
    calls = {{
        "tables": lambda: model.tables(x, cat_x=cx),
        "explain": lambda: model.explain(x, cat_x=cx),
    }}
before = bytes(subject.to_bytes())

sent = []
def fire():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
def missed():
    # A missed interrupt ends the child in seconds, not at the test's timeout.
    print("ran on after the signal", flush=True)
    os._exit(0)
timer = threading.Timer(at, fire)
watchdog = threading.Timer(at + 10.0, missed)
timer.start()
watchdog.start()
try:
    calls[name]()
    print("ran to its end")
except KeyboardInterrupt:
    print("interrupted %.3f" % (time.monotonic() - sent[0]))
watchdog.cancel()
timer.join()
if name == "ridge_refit":
    print("kept", bytes(small.fit(x[:2000], claims[:2000]).to_bytes()) == before)
else:
    print("kept", bytes(subject.to_bytes()) == before)
"""

# A step of these calls takes a few hundredths of a second; the calls take
# several seconds. The bound only tells a stop at the next step from a call
# that ran on.
WITHIN = 2.0


@pytest.fixture(scope="module")
def model_paths(tmp_path_factory):
    from interrupt_rows import rows

    x, region, exposure, claims = rows()
    deep = dict(max_depth=6, max_interaction_order=3, seed=1)
    model = vr._Booster(objective="poisson", n_trees=1000, **deep).fit(x, claims, exposure=exposure, cat_x=[region])
    classes = np.digitize(x[:, 0] + 0.5 * x[:, 1] * x[:, 2], [-0.5, 0.5]).astype(np.float32)
    mc = vr._Booster(n_trees=200, **deep).fit_multiclass(x, classes, 3, ["a", "b", "c"], cat_x=[region])
    where = tmp_path_factory.mktemp("interrupt")
    (where / "model.vrm").write_bytes(model.to_bytes())
    (where / "mc.vrmc").write_bytes(mc.to_bytes())
    return str(where / "model.vrm"), str(where / "mc.vrmc")


@pytest.mark.parametrize("name", ["tables", "explain", "prune_to_tables", "band", "enforce_monotone",
                                  "apply_graduation", "multiclass_tables", "ridge_refit"])
def test_sigint_stops_a_long_call_at_its_next_step(fresh, model_paths, name):
    path, mc_path = model_paths
    out = fresh(CHILD.format(path=path, mc_path=mc_path, name=name), timeout=300).split()
    assert out[0] == "interrupted", f"{name} was not interrupted: {' '.join(out)}"
    assert float(out[1]) < WITHIN, f"{name} stopped {out[1]} s after the signal"
    assert out[2:] == ["kept", "True"]
