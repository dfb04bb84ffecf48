#pragma once
// Long native calls that Ctrl-C can stop. Python runs signal handlers only on
// its main thread and only when that thread holds the lock, so a call made on
// the main thread runs its work on a thread of its own while the caller, lock
// released, wakes every few tens of milliseconds to let the handlers run. A
// handler that raises (KeyboardInterrupt) sets the call's interrupt flag, which
// the work asks at its step boundaries; the call then ends with that exception
// and its result is dropped, so nothing it would have made is kept.
//
// Work that needs Python while it runs (a fit's observer) hands requests to
// the waiting caller through a CallerInbox; the caller runs them between its
// signal checks, with the lock held, so such a call stops on Ctrl-C the same
// way whether the work is computing or waiting for an answer.
#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vostrel::py {

// 1 on the thread that runs the signal handlers (the main thread of the main
// interpreter: asked each time, a fork from another thread moves it), 0
// elsewhere, -1 with the exception pending. Asking runs Python code, where a
// signal that came before has its handler run: what that raises is pending.
int runs_signal_handlers();

// The body of the thread that runs a call's work (arg: the call's record).
void* run_interruptible_thread(void* arg);

enum class CallEnd {
  Returned,  // the work returned (or threw: then thrown again instead)
  Raised,    // the call's exception is pending; any result is dropped
  // The caller's Python code forked and this is the child: the work's thread
  // is not in this process, so the call ends here without waiting for it, and
  // what that thread locks or writes (the call's record: the inbox with the
  // requests queued in it, the request in hand, the work's exception) is left
  // as it is, never locked or freed, so nothing waits for a lock a thread that
  // is not here may hold.
  // Nothing is pending; the caller raises the fork refusal.
  Forked,
};

class CallerInbox {
 public:
  // Run on the calling thread, in the order posted, in two steps. While the
  // call holds no exception, first with `live` true: the lock is held and the
  // request runs its Python code, returning false with an exception pending
  // when that failed (the exception becomes the call's answer). Then always
  // with `live` false, lock released: it answers its poster, with what the
  // live step found or, without one, with what needs no Python. A request
  // dropped before its answer (the caller's side threw) must answer its
  // poster when destroyed; one a forked child holds is never destroyed.
  using Request = std::function<bool(bool live)>;

  // From a thread of the work. False (the request dropped, never run) once the
  // work has returned.
  bool post(Request request);

 private:
  friend class CallerWait;
  friend void* run_interruptible_thread(void* arg);
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Request> queue_;
  bool work_done_ = false;  // no more requests come; the caller leaves once the queue is empty
};

// Runs `work` with the lock released (held on entry and on return). Raised
// when a signal handler raised before it started (then `work` never runs) or
// while it ran, or when a request of `inbox` failed (then `work` has returned
// by now). Off the main thread (where no handler can run) `work` runs on the
// calling thread, unless there is an inbox to serve. An exception thrown by
// `work`, or by the caller's side while it waits, is thrown again here, on the
// calling thread, once the work has ended; a pending Python exception wins over
// it. `flag` is set (never cleared) when the call holds an exception. When no
// work thread can be had (it cannot be started, or it cannot have its memory),
// a call without an inbox runs `work` on the calling thread, lock released; with
// an inbox the call fails with the panic exception "failed to spawn thread: "
// and the reason, `work` never run. The call's record holds a share of
// `inbox`, so a forked child, which leaves that record as it is, never frees
// the inbox or a request still queued in it.
CallEnd run_interruptible(std::atomic<bool>& flag, const std::function<void()>& work,
                          std::shared_ptr<CallerInbox> inbox = nullptr);

// For tests of a work thread that cannot be had: Start refuses the start as
// the system would (EAGAIN), Probe makes the started thread fail its state
// probe; None restores normal starts.
enum class WorkThreadFault { None, Start, Probe };
void fault_work_threads_for_testing(WorkThreadFault fault);

}  // namespace vostrel::py
