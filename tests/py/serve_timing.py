"""What the serve-build tests and bench/serve_build_bench.py measure of a call:
how long it kept the interpreter lock from a thread that ticks every
millisecond, the CPU time of calls released together on threads of their own,
and how soon a SIGINT sent during it ended it; and a CPU shared with busy
processes, which makes a call of a fixed amount of work as long on a fast
core as on a slow one."""

import math
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np


def tick_gap(call):
    """(the longest gap between the ticks that bracket call(): the last before
    it, those during it and the first after it; call()'s seconds). An exception
    of call() is raised once the ticker has stopped."""
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.02)
    start = time.perf_counter()
    try:
        call()
    finally:
        end = time.perf_counter()
        time.sleep(0.005)
        stop.set()
        ticker.join()
    bracket = ([t for t in ticks if t < start][-1:] + [t for t in ticks if start <= t <= end]
               + [t for t in ticks if t > end][:1])
    return float(np.diff(bracket).max()), end - start


def together(calls):
    """Each of `calls` on a thread of its own, all released at once by a
    barrier: (their results in order, the reprs of what they raised, the
    process's CPU seconds and the wall seconds from the release to the last
    end)."""
    barrier = threading.Barrier(len(calls) + 1)
    got = [None] * len(calls)
    errors = []

    def run(i):
        barrier.wait()
        try:
            got[i] = calls[i]()
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            errors.append(repr(e))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for th in threads:
        th.start()
    c, t = time.process_time(), time.perf_counter()
    barrier.wait()
    for th in threads:
        th.join()
    return got, errors, time.process_time() - c, time.perf_counter() - t


def signalled(call, at):
    """call() with SIGINT sent to this process `at` seconds in, from a timer
    thread, under whatever handler the caller has installed: (how it ended,
    the seconds from the signal to that end). "raised": KeyboardInterrupt came
    out of the call; "returned": the call returned and the signal, when it came
    (in a wait of `at` and one second more), raised nothing; "returned, then
    raised": it raised KeyboardInterrupt in that wait."""
    sent = []

    def fire():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(at, fire)
    timer.start()
    try:
        call()
        outcome = "returned"
        try:
            time.sleep(at + 1.0)
        except KeyboardInterrupt:
            outcome = "returned, then raised"
    except KeyboardInterrupt:
        outcome = "raised"
    end = time.monotonic()
    timer.join()
    return outcome, end - sent[0]


def share_a_cpu(measure, at_least, most=15):
    """Pins this thread (and the threads it starts from now on) to one of its
    CPUs, then starts processes that keep that CPU busy, as many as make
    measure() (a call's wall seconds) at least `at_least`, up to `most`: the
    call then runs on a share of one CPU. For a call whose work cannot be
    grown (a build within a fixed budget). Processes, not threads: they never
    hold this interpreter's lock when the call's caller needs it. Each ends
    once its parent is gone. Returns (the last measure(), the busy processes'
    count, a function that ends them)."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    spin = "import os\nparent = os.getppid()\nwhile os.getppid() == parent:\n    pass\n"
    busy = []

    def end():
        for p in busy:
            p.kill()
            p.wait()

    try:
        seconds = measure()
        while seconds < at_least and len(busy) < most:
            # The call's share is 1 / (1 + busy processes).
            want = min(most, max(len(busy) + 1, math.ceil((len(busy) + 1) * at_least / seconds) - 1))
            while len(busy) < want:
                busy.append(subprocess.Popen([sys.executable, "-S", "-c", spin]))
            seconds = measure()
    except BaseException:
        end()
        raise
    return seconds, len(busy), end
