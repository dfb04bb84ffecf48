#pragma once
// Interpreter-lock guards. Engine work runs inside ReleaseGil; a thread that
// may not hold the lock takes it with AcquireGil for the moment it touches a
// Python object.
#include <Python.h>
#include <cxxabi.h>

#include <utility>

namespace vostrel::py {

// Sleeps until the process is gone. For a thread the finalizing interpreter is
// ending: its lock is already given up, and nothing of the call it is in may
// be freed while that call's workers may still use it.
[[noreturn]] void park_thread() noexcept;

// False on a thread the finalizing interpreter is ending. From the moment it
// begins finalizing (Py_IsInitialized() false from then on) only the thread
// that finalizes holds the lock: any other thread that runs here then is being
// unwound from where it asked for the lock back, inside a call of this
// module's (a collection that one of its allocations started ran a finalizer
// that gave the lock up), and has no thread state. What such a thread would
// release there (a reference, a pending exception, the lock) is left as it is,
// leaked as a parked thread's frames are: running the release without a
// thread state aborts the process or races the finalizing thread. The thread
// that finalizes is the one that ran the interpreter's exit functions, just
// before (watch_finalizing_thread), so an embedding program may finalize on
// any thread; where they did not run in this process, the process's first.
bool holds_thread_state() noexcept;

// Registers with `atexit` the note of the thread that runs the exit functions,
// which holds_thread_state reads. Each module that links this layer calls it
// from its exec step: 0, or -1 with the error pending.
int watch_finalizing_thread();

// Takes the lock back for a thread that gave it up with PyEval_SaveThread.
// Once the interpreter is finalizing, every thread but the finalizing one is
// ended inside this by the interpreter (pthread_exit), whose unwinding would
// free a running call's frames under its other threads and abort at the first
// frame that may not throw. Such a thread stays here instead, asleep until the
// process is gone, so the program still ends with its own exit status.
void restore_thread(PyThreadState* state) noexcept;

// Runs f, which runs the caller's own Python code (an observer, a signal
// handler, a sequence's __getitem__). That code may give the lock up and ask
// for it again, and once the interpreter is finalizing it ends the thread
// there by the same forced unwinding: the thread parks inside f's frame
// instead, so no frame of the call around it is unwound.
template <class F>
decltype(auto) run_caller_code(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (abi::__forced_unwind&) {
    park_thread();
  }
}

class ReleaseGil {
 public:
  ReleaseGil() : state_(PyEval_SaveThread()) {}
  ~ReleaseGil() { restore_thread(state_); }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

// Reentrant: on a thread that already holds the lock it only counts.
class AcquireGil {
 public:
  AcquireGil() : state_(PyGILState_Ensure()) {}
  ~AcquireGil() {
    if (holds_thread_state()) PyGILState_Release(state_);
  }
  AcquireGil(const AcquireGil&) = delete;
  AcquireGil& operator=(const AcquireGil&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace vostrel::py
