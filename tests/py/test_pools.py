import sys

import pytest

from conftest import run_script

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


# Serving calls of every model kind that takes a pool from the serving cache:
# a fitted model, its tables model and a multiclass model, on rows enough for
# the parallel paths.
SERVING_MODELS = """
import os, sys, threading, time
import numpy as np
import vostrel._vostrel as n
rng = np.random.default_rng(5)
x = rng.normal(size=(6000, 4)).astype(np.float32)
y = rng.poisson(np.exp(0.4 * x[:, 0] + 0.3 * x[:, 1] * x[:, 2])).astype(np.float32)
w = np.ones(6000, np.float32)
m = n._Booster(objective="poisson", n_trees=20, seed=1).fit(x, y, weight=w)
tm = m.prune_to_tables(x, y, w, list(range(0, 6000, 7)))[0]
mc = n._Booster(n_trees=10, seed=1).fit_multiclass(x, (y > 1).astype(np.float32), 2, ["a", "b"])
calls = [lambda nj: m.predict_raw(x, n_jobs=nj), lambda nj: m.predict(x, n_jobs=nj),
         lambda nj: tm.predict(x, n_jobs=nj), lambda nj: mc.predict_proba(x, n_jobs=nj)]
refs = [c(None).tobytes() for c in calls]

def settled():
    # The count once it has held for half a second: a thread of a call before
    # (an evicted pool's worker) may still be ending.
    k, since = len(os.listdir("/proc/self/task")), time.monotonic()
    deadline = since + 20
    while time.monotonic() - since < 0.5 and time.monotonic() < deadline:
        time.sleep(0.01)
        now = len(os.listdir("/proc/self/task"))
        if now != k:
            k, since = now, time.monotonic()
    return k

def threads(settle_to):
    # Workers of an evicted pool end on their own: wait a little for them.
    deadline = time.monotonic() + 20
    while True:
        k = len(os.listdir("/proc/self/task"))
        if k <= settle_to or time.monotonic() > deadline:
            return k
        time.sleep(0.01)
"""


def test_a_loop_over_many_widths_leaves_a_bounded_thread_count(fresh):
    # Only the four most recent widths keep pools: after any loop the process
    # holds the default pool (built before it) plus those four.
    out = fresh(
        SERVING_MODELS
        + """
base = settled()
for stop in (11, 41, 141):
    for nj in range(2, stop):
        if m.predict_raw(x, n_jobs=nj).tobytes() != refs[0]:
            print("width", nj, "differs")
    last = sum(range(stop - 4, stop))
    print(stop, threads(base + last) - base - last)
""",
        env_threads="3",
    )
    assert out.splitlines() == ["11 0", "41 0", "141 0"]


def test_concurrent_calls_at_many_widths_stay_bit_identical(fresh):
    # Six Python threads each run every serving call at twelve widths, so
    # pools leave the cache while other threads still run on them.
    out = fresh(
        SERVING_MODELS
        + """
base = settled()
bad = []
def caller(t):
    for k in range(24):
        nj = 1 + (5 * t + k) % 12
        c = (t + k) % len(calls)
        if calls[c](nj).tobytes() != refs[c]:
            bad.append((t, nj, c))
ts = [threading.Thread(target=caller, args=(t,)) for t in range(6)]
for t in ts: t.start()
for t in ts: t.join()
print(bad)
print(threads(base + 4 * 12) <= base + 4 * 12)
""",
        env_threads="3",
    )
    assert out.splitlines() == ["[]", "True"]


# Every caller of a pool of its own width under an address-space limit far
# below a 4096-wide pool's stacks (8 MiB each by default) but enough for two:
# each such call is the invalid configuration naming the width (or, where
# stacks are small, success), never the process's end; the threads a refused
# build had started are joined before it returns, so the count is back where
# it was, and narrower calls work after.
UNDER_A_LIMIT = """
import os, re, resource
import numpy as np
import vostrel._vostrel as n
rng = np.random.default_rng(3)
x = rng.normal(size=(3000, 3)).astype(np.float32)
y = (x[:, 0] + rng.normal(size=3000)).astype(np.float32)
w = np.ones(3000, np.float32)
folds = (np.arange(3000) % 3).astype(np.int64)
classes = (np.arange(3000) % 3).astype(np.float32)
labels = ["a", "b", "c"]
m = n._Booster(n_trees=3, seed=1).fit(x, y)
ref = m.predict_raw(x).tobytes()
def wide(**kw):
    return n._Booster(n_trees=2, seed=1, **kw)
calls = {
    "serving": lambda: m.predict_raw(x, n_jobs=4096),
    "one-off": lambda: m.table_variances(x, w, n_jobs=4096),
    "fit": lambda: wide(n_jobs=4096).fit(x, y),
    "fit_pool_width": lambda: wide(fit_pool_width=4096).fit(x, y),
    "multiclass": lambda: wide(n_jobs=4096).fit_multiclass(x, classes, 3, labels),
    "prune folds": lambda: wide(n_jobs=4096).fit_prune_folds(x, y, folds, 3),
    "multiclass pruned": lambda: wide(n_jobs=4096).fit_multiclass_pruned(x, classes, 3, labels,
                                                                        list(range(0, 3000, 10))),
}
def threads():
    return len(os.listdir("/proc/self/task"))
base = threads()
mapped = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) << 10
limit = mapped + (512 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
refusal = re.compile(r"invalid config: worker pool of 4096 threads could not be built: .+")
seen = {name: set() for name in calls}
for _ in range(2):
    for name, call in calls.items():
        try:
            call()
            seen[name].add("ok")
        except Exception as e:
            refused = type(e) is n.VostrelValueError and refusal.fullmatch(str(e))
            seen[name].add("refused" if refused else repr(e))
        if threads() != base:
            print(name, "threads left", threads() - base)
for name, outcomes in seen.items():
    print(name, sorted(outcomes))
print(m.predict_raw(x, n_jobs=2).tobytes() == ref)
print(n._Booster(n_trees=3, seed=1, n_jobs=2).fit(x, y).predict_raw(x).tobytes() == ref)
"""


def test_a_pool_that_cannot_be_had_is_invalid_config_and_the_next_call_works(fresh):
    out = fresh(UNDER_A_LIMIT, env_threads="2")
    lines = out.splitlines()
    names = ["serving", "one-off", "fit", "fit_pool_width", "multiclass", "prune folds", "multiclass pruned"]
    assert len(lines) == len(names) + 2, out
    for name, line in zip(names, lines):
        assert line in (f"{name} ['refused']", f"{name} ['ok', 'refused']"), out
    assert lines[len(names):] == ["True", "True"]


# A fit on the main thread runs its work on a thread of its own (so that
# Ctrl-C is heard) with a main thread's stack; with less address space left
# than that stack, a fit without an observer runs on the calling thread, with
# the same bits, and an observed fit fails with the panic exception, its
# observer never called. The first fit runs on a Python thread of a small
# stack, where it uses no thread of its own, so that no thread's stack is left
# for the C library to hand out again under the limit.
NO_WORK_THREAD = """
import os, resource, threading
import numpy as np
import vostrel._vostrel as n
rng = np.random.default_rng(3)
x = rng.normal(size=(3000, 3)).astype(np.float32)
y = (x[:, 0] + rng.normal(size=3000)).astype(np.float32)
b = n._Booster(n_trees=3, seed=1)
refs = []
threading.stack_size(1 << 20)
first = threading.Thread(target=lambda: refs.append(b.fit(x, y).predict_raw(x).tobytes()))
first.start()
first.join()
ref = refs[0]
heard = []
def observer(*event):
    heard.append(event)
    return False
mapped = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) << 10
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
limit = mapped + (6 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
fitted = b.fit(x, y).predict_raw(x).tobytes()
try:
    b.fit(x, y, observer=observer)
    observed = "fitted"
except BaseException as e:
    observed = (type(e).__name__, isinstance(e, Exception), e.args)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(fitted == ref)
print(observed)
print(len(heard))
print(b.fit(x, y, observer=observer).predict_raw(x).tobytes() == ref, len(heard))
"""


def test_a_fit_whose_work_thread_cannot_start_runs_on_the_caller_unless_observed(fresh):
    out = fresh(NO_WORK_THREAD, env_threads="2")
    assert out.splitlines() == [
        "True",
        "('PanicException', False, ('failed to spawn thread: Resource temporarily unavailable',))",
        "0",
        "True 3",
    ], out


def elf_tls_facts(path):
    """(DF_STATIC_TLS set, the undefined dynamic symbols) of an ELF64
    little-endian shared object."""
    import struct

    data = open(path, "rb").read()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + k * shentsize) for k in range(shnum)]
    static_tls, undefined = False, set()
    for _name, kind, _flags, _addr, offset, size, link, _info, _align, _entsize in sections:
        if kind == 6:  # SHT_DYNAMIC
            for at in range(offset, offset + size, 16):
                tag, value = struct.unpack_from("<qQ", data, at)
                static_tls |= tag == 30 and bool(value & 0x10)  # DT_FLAGS, DF_STATIC_TLS
        elif kind == 11:  # SHT_DYNSYM
            strtab = sections[link][4]
            for at in range(offset, offset + size, 24):
                name, _info, _other, shndx = struct.unpack_from("<IBBH", data, at)
                if shndx == 0 and name:
                    undefined.add(data[strtab + name:data.index(b"\0", strtab + name)].decode())
    return static_tls, undefined


@pytest.mark.skipif(sys.byteorder != "little" or sys.maxsize < 2**32, reason="reads ELF64 little-endian")
def test_module_thread_locals_need_no_allocation_on_a_threads_first_use():
    # A dlopen'd module's thread-locals in the default model are allocated on a
    # thread's first use (through __tls_get_addr), and a thread-local with a
    # destructor registers it (__cxa_thread_atexit); the C library aborts when
    # either allocation fails. The module's are in static TLS and have none.
    static_tls, undefined = elf_tls_facts(native.__file__)
    assert static_tls
    assert not undefined & {"__tls_get_addr", "__cxa_thread_atexit", "__cxa_thread_atexit_impl"}


# Every block malloc can still give: drained on a thread, malloc fails there
# for every size until the blocks are given back. With one malloc arena (set
# in the environment before the process starts) the drain reaches all the
# memory a thread could be given, its own cache included; the address-space
# limit stops the heap and mappings from growing.
MALLOC_DRAIN = """
import ctypes
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
cell = ctypes.c_void_p

def drain():
    head = 0
    for size in [1 << s for s in range(24, 3, -1)] + list(range(24, 1033, 16)):
        while True:
            p = libc.malloc(size)
            if not p:
                break
            cell.from_address(p).value = head
            head = p
    return head

def give_back(head):
    while head:
        after = cell.from_address(head).value or 0
        libc.free(head)
        head = after

def mapped():
    return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) << 10
"""

# Refusals of a 2048-wide call: a pool that cannot be built is an invalid
# configuration naming the builder's reason.
WIDE_REFUSAL = r"""
import re
import vostrel._vostrel as n
REFUSAL = re.compile(r"invalid config: worker pool of 2048 threads could not be built: .+")
def outcome(call):
    try:
        call()
        return "ok"
    except (MemoryError, n.VostrelValueError) as e:
        if type(e) is MemoryError and str(e) == "memory allocation failed":
            return "no memory"
        if type(e) is n.VostrelValueError and REFUSAL.fullmatch(str(e)):
            return "refused"
        return repr(e)
    except BaseException as e:
        return repr(e)
"""

# Python threads new to the module, each started before an address-space
# limit at the mappings the process has, with nothing left for malloc when
# they first call in: each call is MemoryError (a thread new to the module
# needs the C++ runtime's thread state, which the C library would otherwise
# allocate at its first exception and end the process when it cannot). With
# the blocks given back, the same thread's 2048-wide call is refused (its
# stacks cannot be mapped) and, the limit lifted, fits and predictions have
# the bits they had.
NEW_THREADS_WITHOUT_MEMORY = """
import re, resource, threading
import numpy as np
import vostrel._vostrel as n
rng = np.random.default_rng(3)
x = rng.normal(size=(3000, 3)).astype(np.float32)
y = (x[:, 0] + rng.normal(size=3000)).astype(np.float32)
c = (x[:, 1] > 0).astype(np.float32)
m = n._Booster(n_trees=3, seed=1).fit(x, y)
ref = m.predict_raw(x).tobytes()
ref_mc = n._Booster(n_trees=3, seed=1).fit_multiclass(x, c, 2, ["a", "b"]).predict_proba(x).tobytes()
calls = {
    "predict_raw": lambda: m.predict_raw(x, n_jobs=2048),
    "fit": lambda: n._Booster(n_trees=2, n_jobs=2048).fit(x, y),
    "fit_multiclass": lambda: n._Booster(n_trees=2, n_jobs=2048).fit_multiclass(x, c, 2, ["a", "b"]),
    "fit_pool_width": lambda: n._Booster(n_trees=2, fit_pool_width=2048).fit(x, y),
}
seen = {}
go = {name: threading.Event() for name in calls}
def caller(name):
    go[name].wait()
    head = drain()
    first = outcome(calls[name])
    give_back(head)
    seen[name] = (first, outcome(calls[name]))
threads = {name: threading.Thread(target=caller, args=(name,)) for name in calls}
for t in threads.values():
    t.start()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (mapped(), hard))
for name, t in threads.items():
    go[name].set()
    t.join()
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
for name in calls:
    print(name, *seen[name])
print(m.predict_raw(x, n_jobs=2).tobytes() == ref)
print(n._Booster(n_trees=3, seed=1, n_jobs=2).fit(x, y).predict_raw(x).tobytes() == ref)
print(n._Booster(n_trees=3, seed=1, n_jobs=2).fit_multiclass(x, c, 2, ["a", "b"]).predict_proba(x).tobytes()
      == ref_mc)
"""


def test_a_new_python_thread_without_memory_gets_an_exception_not_the_process_end():
    proc = run_script(MALLOC_DRAIN + WIDE_REFUSAL, NEW_THREADS_WITHOUT_MEMORY,
                      env={"MALLOC_ARENA_MAX": "1", "VOSTREL_NUM_THREADS": "2"})
    assert proc.stdout.splitlines() == [
        "predict_raw no memory refused",
        "fit no memory refused",
        "fit_multiclass no memory refused",
        "fit_pool_width no memory refused",
        "True",
        "True",
        "True",
    ], proc.stdout + proc.stderr


# Fits that use every per-thread scratch: histograms in both precisions (and
# the subtraction's and the leaf grouping's row buffers, on enough rows), the
# softmax probabilities; each printed as its predictions' bytes, at one
# width and another.
SCRATCH_FITS = """
import hashlib
import numpy as np
rng = np.random.default_rng(11)
x = rng.normal(size=(40000, 5)).astype(np.float32)
y = (x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + rng.normal(size=40000)).astype(np.float32)
c = np.clip(np.abs(2 * x[:, 0]).astype(int), 0, 2).astype(np.float32)
def digests(n):
    out = []
    for n_jobs in (1, 3):
        for precision in ("full", "quantized"):
            m = n._Booster(n_trees=8, max_depth=5, seed=2, n_jobs=n_jobs, hist_precision=precision).fit(x, y)
            out.append(m.predict_raw(x, n_jobs=n_jobs).tobytes())
        mc = n._Booster(n_trees=4, max_depth=4, seed=2, n_jobs=n_jobs).fit_multiclass(x, c, 3, ["a", "b", "c"])
        out.append(mc.predict_proba(x, n_jobs=n_jobs).tobytes())
    return [hashlib.sha256(b).hexdigest()[:16] for b in out]
"""

# Another library of the process has taken every thread-specific key before
# the module loads: the scratch a thread keeps has no key to be freed through,
# so each use makes its own, and every fit gives the bits it gives elsewhere.
WITHOUT_A_THREAD_KEY = """
import ctypes
libc = ctypes.CDLL(None)
key = ctypes.c_uint()
taken = 0
while libc.pthread_key_create(ctypes.byref(key), None) == 0:
    taken += 1
import vostrel._vostrel as n
print(taken > 0, libc.pthread_key_create(ctypes.byref(key), None) != 0)
print(*digests(n))
"""


def test_fits_work_with_the_same_bits_when_no_thread_key_is_left():
    namespace = {"n": native}
    exec(SCRATCH_FITS, namespace)
    want = namespace["digests"](native)
    assert want[:3] == want[3:]
    proc = run_script(SCRATCH_FITS, WITHOUT_A_THREAD_KEY, env={"VOSTREL_NUM_THREADS": "2"})
    lines = proc.stdout.splitlines()
    assert lines[0] == "True True", proc.stdout
    assert lines[1].split() == want
