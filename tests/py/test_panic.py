import concurrent.futures

import pytest

import vostrel._vostrel as native


@pytest.mark.parametrize(
    "what,message",
    [
        ("something broke", "something broke"),
        ("unknown", "native code raised an unknown exception"),
        ("worker", "task failed"),
    ],
)
def test_cpp_exception_becomes_panic(hooks, what, message):
    with pytest.raises(BaseException) as info:
        hooks.throw_cpp(what)
    e = info.value
    assert not isinstance(e, Exception)
    assert isinstance(e, BaseException)
    assert type(e).__name__ not in native.__all__
    assert all(type(e) is not getattr(native, n) for n in native.__all__)
    assert e.args == (message,)


def test_panic_is_one_class(hooks):
    classes = set()
    for what in ("a", "b"):
        try:
            hooks.throw_cpp(what)
        except BaseException as e:  # noqa: B036
            classes.add(type(e))
    assert len(classes) == 1


@pytest.mark.parametrize("what", ["bad_alloc", "length_error"])
def test_allocation_failure_becomes_memory_error(hooks, what):
    # Running out of memory is not a fault of this code: the built-in class.
    with pytest.raises(MemoryError) as info:
        hooks.throw_cpp(what)
    assert type(info.value) is MemoryError
    assert info.value.args == ("memory allocation failed",)


def test_interpreter_usable_after_panic(hooks):
    for _ in range(3):
        with pytest.raises(BaseException):
            hooks.throw_cpp("again")
    # The lock was given back during unwinding: other native calls work.
    assert hooks.serving_loop() is not None


# A C++ exception that escapes a long call's work has one error, whether the
# call serves an observer's requests or not, and whether the work runs on a
# thread of its own (a call on the main thread) or on the calling thread.
@pytest.mark.parametrize("on_main", [True, False])
@pytest.mark.parametrize("observed", [True, False])
@pytest.mark.parametrize("what,cls,message", [
    ("throw", native.InternalError, "the fit thread panicked"),
    ("bad_alloc", MemoryError, "memory allocation failed"),
])
def test_failure_of_a_long_calls_work(hooks, what, cls, message, observed, on_main):
    def call():
        try:
            hooks.thread_body(what, observed)
        except BaseException as e:  # noqa: B036
            return e
        return None

    if on_main:
        e = call()
    else:
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            e = pool.submit(call).result()
    assert type(e) is cls
    assert e.args == (message,)


def test_binding_thread_runs_its_body(hooks):
    assert hooks.thread_body("run") >= 1


def test_a_failure_on_the_callers_side_stops_the_work_and_waits_for_it(hooks):
    saw_stop, ended, e = hooks.thread_body("caller_throws")
    assert (saw_stop, ended) == (True, True)
    assert type(e) is native.InternalError and e.args == ("the fit thread panicked",)


# No work thread to be had, its start refused or the started thread without
# its memory: a call without an observer runs its work on the calling thread;
# an observed one fails with the panic exception naming the reason, its work
# never run. On the main thread and off it (where an observed call still uses
# a thread).
@pytest.mark.parametrize("on_main", [True, False])
@pytest.mark.parametrize("fault,reason", [
    ("start", "Resource temporarily unavailable"),
    ("probe", "memory allocation failed"),
])
def test_a_long_call_whose_work_thread_cannot_be_had(hooks, fault, reason, on_main):
    def calls():
        hooks.fault_work_threads(fault)
        try:
            unobserved = hooks.thread_body("where", False)
            try:
                hooks.thread_body("where", True)
                observed = None
            except BaseException as e:  # noqa: B036
                observed = e
        finally:
            hooks.fault_work_threads(None)
        return unobserved, observed, hooks.thread_body("where", True)

    if on_main:
        unobserved, observed, after = calls()
    else:
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            unobserved, observed, after = pool.submit(calls).result()
    assert unobserved == 1
    assert not isinstance(observed, Exception)
    assert type(observed).__name__ == "PanicException"
    assert observed.args == ("failed to spawn thread: " + reason,)
    assert after == 0
