import pytest

import vostrel._vostrel as native

N_JOBS_ZERO = "invalid config: n_jobs must be >= 1 when set"
FORK_TEXT = (
    "invalid input: native worker state was inherited through fork; "
    "use multiprocessing's spawn or forkserver start method"
)

PRELUDE = """
import os, sys
import vostrel._vostrel as n
import vostrel._vostrel_testing as t
"""


@pytest.mark.parametrize("shape", ["serving_loop", "one_off_loop"])
def test_n_jobs_zero_is_refused_without_building_a_pool(hooks, fresh, shape):
    out = fresh(
        PRELUDE
        + f"""
try:
    t.{shape}(n_jobs=0)
except ValueError as e:
    print(type(e) is n.VostrelValueError, e.args)
print(t.serve_pool_widths(), t.default_pool_width())
"""
    )
    assert out.splitlines() == [f"True ({N_JOBS_ZERO!r},)", "[] None"]


@pytest.mark.parametrize(
    "value,exc,note",
    [(-1, OverflowError, "while processing 'n_jobs'"), (1.5, TypeError, "while processing 'n_jobs'")],
)
def test_n_jobs_conversion(hooks, value, exc, note):
    with pytest.raises(exc) as info:
        hooks.serving_loop(n_jobs=value)
    assert info.value.__notes__ == [note]


@pytest.mark.parametrize("n", [1, 2, 3, 7])
@pytest.mark.parametrize("shape", ["serving_loop", "one_off_loop"])
def test_work_runs_at_exact_width(hooks, shape, n):
    width, threads = getattr(hooks, shape)(n_jobs=n, tasks=256)
    assert width == n
    assert 1 <= threads <= n


def test_serving_pools_are_cached_by_width(fresh):
    out = fresh(
        PRELUDE
        + """
t.serving_loop(n_jobs=4)
t.serving_loop(n_jobs=4)
t.serving_loop(n_jobs=2)
print(t.serve_pool_widths())
"""
    )
    assert out.strip() == "[2, 4]"


def test_one_off_pools_are_not_cached_and_leave_no_default(fresh):
    out = fresh(
        PRELUDE
        + """
print(t.one_off_loop(n_jobs=3)[0], t.serve_pool_widths(), t.default_pool_width())
"""
    )
    assert out.strip() == "3 [] None"


@pytest.mark.parametrize("env", [None, "5"])
def test_first_serving_width_becomes_default(fresh, env):
    out = fresh(
        PRELUDE
        + """
t.serving_loop(n_jobs=3)
print(t.default_pool_width())
t.serving_loop(n_jobs=8)
print(t.default_pool_width(), t.serving_loop(n_jobs=8)[0], t.serving_loop()[0])
""",
        env_threads=env,
    )
    assert out.splitlines() == ["3", "3 8 3"]


def test_default_built_by_a_loop_keeps_its_width(fresh):
    out = fresh(
        PRELUDE
        + """
print(t.serving_loop()[0], t.default_pool_width())
print(t.serving_loop(n_jobs=2)[0], t.default_pool_width(), t.serve_pool_widths())
""",
        env_threads="5",
    )
    assert out.splitlines() == ["5 5", "2 5 [2]"]


@pytest.mark.parametrize(
    "env,expected",
    [("3", 3), ("1", 1), ("0", None), ("abc", None), ("", None), (None, None), ("4097", None),
     ("99999999999", None)],
)
def test_default_width_from_environment(fresh, env, expected):
    out = fresh(
        PRELUDE
        + """
print(t.serving_loop()[0], len(os.sched_getaffinity(0)))
"""
        ,
        env_threads=env,
    )
    width, cpus = map(int, out.split())
    assert width == (expected if expected is not None else cpus)


@pytest.mark.parametrize(
    "kwargs,width,default",
    [
        ({"n_jobs": 3, "fit_pool_width": 2}, 2, 3),
        ({"n_jobs": 4}, 4, 4),
        ({"fit_pool_width": 2}, 2, None),
    ],
)
def test_fit_discipline(fresh, kwargs, width, default):
    out = fresh(
        PRELUDE
        + f"""
print(t.fit_loop(**{kwargs!r})[0], t.default_pool_width(), t.serve_pool_widths())
"""
    )
    assert out.strip() == f"{width} {default} []"


def test_poisoned_cache_mutex(fresh):
    out = fresh(
        PRELUDE
        + """
t.poison_serve_pool_cache()
try:
    t.serving_loop(n_jobs=2)
except n.InternalError as e:
    print(type(e) is n.InternalError, e.args)
print(t.serving_loop()[0] >= 1)
"""
    )
    assert out.splitlines() == ["True ('serve pool cache mutex poisoned',)", "True"]


FORK_CHILD = """
import warnings
warnings.filterwarnings("ignore", category=DeprecationWarning)
import time, signal
{parent}
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(r)
    lines = []
    try:
        lines.append("default %d" % t.one_off_loop(tasks=512)[0])
        lines.append("one_off %d" % t.one_off_loop(n_jobs=3, tasks=512)[0])
        lines.append("fit %d" % t.fit_loop(n_jobs=2, tasks=512)[0])
        for kw in ({{}}, {{"n_jobs": 2}}, {{"n_jobs": 4}}):
            try:
                t.serving_loop(**kw)
                lines.append("serving ran")
            except ValueError as e:
                lines.append("serving %s %s" % (type(e) is n.VostrelValueError, e.args[0]))
        code = 0
    except BaseException as e:
        lines.append("error %r" % (e,))
        code = 1
    os.write(w, ("\\n".join(lines) + "\\n").encode())
    os._exit(code)
os.close(w)
deadline = time.monotonic() + 60
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        print("child hung")
        sys.exit(1)
    time.sleep(0.01)
out = b""
while chunk := os.read(r, 65536):
    out += chunk
sys.stdout.write(out.decode())
print("exit", os.waitstatus_to_exitcode(status))
"""


def test_fork_child_rebuilds_pools_and_refuses_serving(hooks, fresh):
    parent = """
t.serving_loop(tasks=512)          # builds the default pool
t.serving_loop(n_jobs=2, tasks=512)  # a cached serving pool; records the process id
"""
    out = fresh(PRELUDE + FORK_CHILD.format(parent=parent), env_threads="4")
    assert out.splitlines() == [
        "default 4",
        "one_off 3",
        "fit 2",
        f"serving True {FORK_TEXT}",
        f"serving True {FORK_TEXT}",
        f"serving True {FORK_TEXT}",
        "exit 0",
    ]


def test_fork_before_any_serving_call_is_not_refused(hooks, fresh):
    # Only one-off work ran in the parent: no process id was recorded.
    parent = "t.one_off_loop(n_jobs=2, tasks=512)\nt.one_off_loop(tasks=512)"
    out = fresh(PRELUDE + FORK_CHILD.format(parent=parent), env_threads="3")
    assert out.splitlines() == ["default 3", "one_off 3", "fit 2", "serving ran", "serving ran", "serving ran", "exit 0"]


def test_pool_error_texts_reach_python_through_the_mapping(hooks):
    with pytest.raises(native.VostrelValueError) as info:
        hooks.one_off_loop(n_jobs=0)
    assert info.value.args == (N_JOBS_ZERO,)


CEILING = "exceeds the largest pool width 4096"


def test_widths_above_the_ceiling_are_refused_before_any_pool(hooks, fresh):
    # In a fresh process: a refused width must leave no pool behind (and a
    # 2^31-wide pool would end the process).
    out = fresh(
        PRELUDE
        + """
import numpy as np
x = np.zeros((64, 3), np.float32)
y = np.arange(64, dtype=np.float32)
def refused(f):
    try:
        f()
        print("accepted")
    except n.VostrelValueError as e:
        print(e)
refused(lambda: n._Booster(n_jobs=2**31))
refused(lambda: n._Booster(fit_pool_width=4097))
refused(lambda: t.serving_loop(n_jobs=2**31))
refused(lambda: t.one_off_loop(n_jobs=4097))
refused(lambda: t.fit_loop(fit_pool_width=2**40))
print(t.serve_pool_widths(), t.default_pool_width())
m = n._Booster(n_trees=2).fit(x, y)
refused(lambda: m.predict(x, n_jobs=2**31))
refused(lambda: m.predict_raw(x, n_jobs=4097))
print(m.predict(x, n_jobs=2).shape)
"""
    )
    assert out.splitlines() == [
        f"invalid config: n_jobs 2147483648 {CEILING}",
        f"invalid config: fit_pool_width 4097 {CEILING}",
        f"invalid config: n_jobs 2147483648 {CEILING}",
        f"invalid config: n_jobs 4097 {CEILING}",
        f"invalid config: n_jobs 1099511627776 {CEILING}",
        "[] None",
        f"invalid config: n_jobs 2147483648 {CEILING}",
        f"invalid config: n_jobs 4097 {CEILING}",
        "(64,)",
    ]
