"""Ctrl-C stops the long calls after a fit, and a fit's ridge refit, at their next
step: SIGINT shortly after such a call starts raises KeyboardInterrupt within a
step (well before the call would end), and the model it was called on is as it
was. Each call runs in a child interpreter that installs the handler it relies
on, on one 1000-tree model fitted once for the module."""

import pytest

import vostrel._vostrel as vr

# The child's rows are the module fixture's (same seed); `model` is loaded from
# the fixture's document. Each call would run for several seconds; the signal
# comes 0.3 s in (the refit: 0.5 s after the rounds, timed on the same fit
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
if name in ("band", "enforce_monotone"):
    tm = model.apply_keepset(x, claims, w, model.table_supports(x, cat_x=cx), exposure=exposure, cat_x=cx)
    h = (w * tm.predict(x, cat_x=cx) * exposure).astype(np.float64)
    calls = {{
        "band": lambda: tm.band(x, h, (w * exposure).astype(np.float64),
                                tm.predict_raw(x, cat_x=cx).astype(np.float64), sigma=0.05, cat_x=cx),
        "enforce_monotone": lambda: tm.enforce_monotone(x, h, [1, -1, 1, 0, 0, 0, 0], claims, w,
                                                        exposure=exposure, cat_x=cx),
    }}
    before = bytes(tm.to_bytes())
    kept = lambda: bytes(tm.to_bytes()) == before
elif name == "ridge_refit":
    refit = dict(n_trees=1500, max_depth=3, seed=1)
    t = time.monotonic()
    vr._Booster(**refit).fit(x[:2000], claims[:2000])
    at = time.monotonic() - t + 0.5
    booster = vr._Booster(ridge_refit_l2=1.0, **refit)
    calls = {{"ridge_refit": lambda: booster.fit(x[:2000], claims[:2000])}}
    small = lambda: bytes(vr._Booster(n_trees=20, max_depth=3, ridge_refit_l2=1.0).fit(x[:2000], claims[:2000]).to_bytes())
    before = small()
    kept = lambda: small() == before
else:
    calls = {{
        "tables": lambda: model.tables(x, cat_x=cx),
        "explain": lambda: model.explain(x, cat_x=cx),
    }}
    before = bytes(model.to_bytes())
    kept = lambda: bytes(model.to_bytes()) == before

sent = []
def fire():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
timer = threading.Timer(at, fire)
timer.start()
try:
    calls[name]()
    print("ran to its end")
except KeyboardInterrupt:
    print("interrupted %.3f" % (time.monotonic() - sent[0]))
timer.join()
print("kept", kept())
"""

# A step of these calls takes a few hundredths of a second; the calls take
# several seconds. The bound only tells a stop at the next step from a call
# that ran on.
WITHIN = 2.0


@pytest.fixture(scope="module")
def model_path(tmp_path_factory):
    from interrupt_rows import rows

    x, region, exposure, claims = rows()
    model = vr._Booster(objective="poisson", n_trees=1000, max_depth=6, max_interaction_order=3,
                        seed=1).fit(x, claims, exposure=exposure, cat_x=[region])
    path = tmp_path_factory.mktemp("interrupt") / "model.vrm"
    path.write_bytes(model.to_bytes())
    return str(path)


@pytest.mark.parametrize("name", ["tables", "explain", "band", "enforce_monotone", "ridge_refit"])
def test_sigint_stops_a_long_call_at_its_next_step(fresh, model_path, name):
    out = fresh(CHILD.format(path=model_path, name=name), timeout=300).split()
    assert out[0] == "interrupted", f"{name} ran to its end: the interrupt was not seen"
    assert float(out[1]) < WITHIN, f"{name} stopped {out[1]} s after the signal"
    assert out[2:] == ["kept", "True"]
