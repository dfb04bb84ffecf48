#pragma once
// Long native calls that Ctrl-C can stop. Python runs signal handlers only on
// its main thread and only when that thread holds the lock, so a call made on
// the main thread runs its work on a thread of its own while the caller, lock
// released, wakes every few tens of milliseconds to let the handlers run. A
// handler that raises (KeyboardInterrupt) sets the call's interrupt flag, which
// the work asks at its step boundaries; the call then ends with that exception
// and its result is dropped, so nothing it would have made is kept.
#include <Python.h>

#include <atomic>
#include <functional>

namespace vostrel::py {

// Runs `work` with the lock released (held on entry and on return). Returns
// false with the handler's exception pending when a signal handler raised
// before it started (then `work` never runs) or while it ran (then `work` has
// returned by now). Off the main thread
// (where no handler can run) `work` runs on the calling thread. An exception
// thrown by `work` is thrown again here, on the calling thread.
// `flag` is set (never cleared) when a handler raised.
bool run_interruptible(std::atomic<bool>& flag, const std::function<void()>& work);

}  // namespace vostrel::py
