"""A timer on a CPU clock that sends the signal asked for (Python's own
timers send only SIGALRM, SIGVTALRM or SIGPROF): a SIGINT that comes
wherever the process then is, whichever thread holds the interpreter lock,
for a child interpreter to import."""
import ctypes
import ctypes.util
import signal

CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID = 2, 3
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
    return libc


class CpuTimer:
    """A one-shot timer on `clock` (the process's CPU time, or the CPU time of
    the thread that makes it) that sends `signum` to the process."""

    def __init__(self, clock, signum=signal.SIGINT):
        self._libc = _libc()
        self._timer = ctypes.c_void_p()
        event = _Sigevent(None, signum, _SIGEV_SIGNAL)
        assert self._libc.timer_create(clock, ctypes.byref(event), ctypes.byref(self._timer)) == 0

    def arm(self, seconds):
        """Sends the signal once `seconds` more of the clock's time have passed (0: disarms)."""
        value = _Timespec(int(seconds), int(seconds % 1 * 1e9))
        setting = _Itimerspec(_Timespec(0, 0), value)
        assert self._libc.timer_settime(self._timer, 0, ctypes.byref(setting), None) == 0

    def left(self):
        """The clock's time left until the signal, 0 once sent or disarmed."""
        setting = _Itimerspec()
        assert self._libc.timer_gettime(self._timer, ctypes.byref(setting)) == 0
        return setting.value.sec + setting.value.nsec * 1e-9
