"""Two ways for a child interpreter to send itself a signal where it wants
it: a timer on a CPU clock that sends the signal asked for (Python's own
timers send only SIGALRM, SIGVTALRM or SIGPROF), a SIGINT that comes wherever
the process then is, whichever thread holds the interpreter lock; and a watch
that sends it as soon as a long call has started a thread of its own, a point
known to lie inside that call."""
import ctypes
import ctypes.util
import os
import signal
import threading
import time
import weakref

CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID = 1, 2, 3
_SIGEV_SIGNAL = 0


class _Sigevent(ctypes.Structure):
    _fields_ = [("value", ctypes.c_void_p), ("signo", ctypes.c_int), ("notify", ctypes.c_int),
                ("pad", ctypes.c_byte * 48)]


class _Timespec(ctypes.Structure):
    _fields_ = [("sec", ctypes.c_long), ("nsec", ctypes.c_long)]


class _Itimerspec(ctypes.Structure):
    _fields_ = [("interval", _Timespec), ("value", _Timespec)]


def _libc():
    libc = ctypes.CDLL(None, use_errno=True)
    if not hasattr(libc, "timer_create"):
        libc = ctypes.CDLL(ctypes.util.find_library("rt"), use_errno=True)
    # timer_t is a pointer: passed as an int it would be cut to a C int.
    libc.timer_create.argtypes = [ctypes.c_int, ctypes.POINTER(_Sigevent), ctypes.POINTER(ctypes.c_void_p)]
    libc.timer_settime.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(_Itimerspec),
                                   ctypes.POINTER(_Itimerspec)]
    libc.timer_gettime.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Itimerspec)]
    libc.timer_delete.argtypes = [ctypes.c_void_p]
    return libc


def _checked(rc, what):
    if rc != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


class CpuTimer:
    """A one-shot timer on `clock` (the process's CPU time, the CPU time of
    the thread that makes it, or the monotonic clock's wall time) that sends
    `signum` to the process. Deleted by close(), at the end of a `with` block,
    or once the object is gone."""

    def __init__(self, clock, signum=signal.SIGINT):
        self._libc = _libc()
        self._timer = ctypes.c_void_p()
        event = _Sigevent(None, signum, _SIGEV_SIGNAL)
        _checked(self._libc.timer_create(clock, ctypes.byref(event), ctypes.byref(self._timer)), "timer_create")
        self._delete = weakref.finalize(self, self._libc.timer_delete, self._timer.value)

    def arm(self, seconds):
        """Sends the signal once `seconds` more of the clock's time have passed (0: disarms)."""
        value = _Timespec(int(seconds), int(seconds % 1 * 1e9))
        setting = _Itimerspec(_Timespec(0, 0), value)
        _checked(self._libc.timer_settime(self._live(), 0, ctypes.byref(setting), None), "timer_settime")

    def left(self):
        """The clock's time left until the signal, 0 once sent or disarmed."""
        setting = _Itimerspec()
        _checked(self._libc.timer_gettime(self._live(), ctypes.byref(setting)), "timer_gettime")
        return setting.value.sec + setting.value.nsec * 1e-9

    def close(self):
        """Deletes the timer (a signal it has not sent yet never comes)."""
        self._delete()

    def _live(self):
        if not self._delete.alive:
            raise ValueError("the timer was deleted")
        return self._timer

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class OnNewThread:
    """Sends `signum` to the process, once, as soon as a thread appears that
    was not there when the `with` block was entered: inside a long call, whose
    work runs on a thread the call starts after its first look at the signals
    and joins before it returns (once the calls before have made the process's
    pools, so that the call's thread is the first new one). `sent` is the
    perf_counter time of the signal, None while none was sent. Linux only
    (/proc/self/task)."""

    def __init__(self, signum=signal.SIGINT):
        self._signum = signum
        self._stop = threading.Event()
        self._ready = threading.Event()
        self._watcher = threading.Thread(target=self._watch, daemon=True)
        self.sent = None

    def _watch(self):
        before = set(os.listdir("/proc/self/task"))  # this thread's own included
        self._ready.set()
        while not self._stop.is_set():
            if set(os.listdir("/proc/self/task")) - before:
                self.sent = time.perf_counter()
                os.kill(os.getpid(), self._signum)
                return
            self._stop.wait(0.0005)

    def __enter__(self):
        self._watcher.start()
        self._ready.wait()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._watcher.join()
