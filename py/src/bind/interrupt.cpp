#include "bind/interrupt.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "bind/gil.hpp"
#include "bind/panic.hpp"
#include "bind/ref.hpp"
#include "parallel/signals.hpp"

namespace vostrel::py {
namespace {

// How often the waiting caller lets the signal handlers run: short beside a
// person's patience, long beside the cost of taking the lock.
constexpr auto kSignalPoll = std::chrono::milliseconds(50);

enum class Caller { Main, Other, Interrupted };

Caller caller_thread() {
  const int runs = runs_signal_handlers();
  return runs < 0 ? Caller::Interrupted : runs == 1 ? Caller::Main : Caller::Other;
}

// What the work's thread shares with the waiting caller: freed after the
// join, left as it is in a child the caller's code forked (CallEnd::Forked).
struct Run {
  const std::function<void()>* work = nullptr;
  // The call's, else one of its own; shared with the caller's, so that the
  // record keeps it (and the requests queued in it) as long as it lives.
  std::shared_ptr<CallerInbox> inbox;
  std::exception_ptr thrown;
  bool unready = false;  // the thread could not have its memory; the work never ran
  CallerInbox::Request request;  // the one the caller has in hand
};

std::atomic<WorkThreadFault> g_work_thread_fault{WorkThreadFault::None};

// The work on the calling thread, the lock released, as a call off the main
// thread runs it.
CallEnd run_here(const std::function<void()>& work) {
  ReleaseGil released;
  work();
  return CallEnd::Returned;
}

// No work thread could be had (its stack, the process's thread limit, its
// memory): without requests the work runs here, no signal handler running
// until it ends; requests would wait for a caller that runs the work itself,
// so that call fails as an unexpected native failure, the work never run.
CallEnd without_work_thread(bool requests, const std::function<void()>& work, const char* reason) {
  if (!requests) return run_here(work);
  raise_panic((std::string("failed to spawn thread: ") + reason).c_str());
  return CallEnd::Raised;
}

}  // namespace

int runs_signal_handlers() {
  if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) return 0;
  // Once the interpreter is finalizing (a finalizer's call at teardown) its
  // modules are going and no handler is to run: the call runs here.
  if (!Py_IsInitialized()) return 0;
  // Looked up, never imported: an import made here from another thread would
  // take that thread for the main one, and at teardown it fails. A program
  // that has not imported it may be on any thread: taken as the main one,
  // which costs another thread only a watcher.
  PyObject* modules = PySys_GetObject("modules");
  Ref threading = Ref::borrow(modules != nullptr && PyDict_Check(modules) ? PyDict_GetItemString(modules, "threading")
                                                                          : nullptr);
  if (!threading) return 1;
  return run_caller_code([&threading] {
    Ref main = Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
    if (!ident) return -1;
    const unsigned long id = PyLong_AsUnsignedLong(ident.get());
    if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
    return id == PyThread_get_thread_ident() ? 1 : 0;
  });
}

bool CallerInbox::post(Request request) {
  std::lock_guard g(m_);
  if (work_done_) return false;
  queue_.push_back(std::move(request));
  cv_.notify_all();
  return true;
}

// The caller from the work's start to its join: lock released but for the
// signal checks and the requests' live steps. Until the join nothing may leave
// it early (but a forked child) and it allocates nothing; what the caller's
// side throws stops the work like an interrupt and is thrown again after the
// join.
class CallerWait {
 public:
  CallerWait(std::atomic<bool>& flag, Caller caller, Run& run)
      : flag_(flag), caller_(caller), run_(run), process_(getpid()), ts_(PyEval_SaveThread()) {}

  // Serves the inbox until the work has ended, then takes the lock back and
  // ends the call. Forked (lock held) as soon as the caller's code forked.
  CallEnd serve(pthread_t thread) {
    CallerInbox& box = *run_.inbox;
    for (;;) {
      {
        std::unique_lock lk(box.m_);
        box.cv_.wait_for(lk, kSignalPoll, [&] { return box.work_done_ || !box.queue_.empty(); });
        if (box.queue_.empty()) {
          if (box.work_done_) break;
        } else {
          run_.request = std::move(box.queue_.front());
          box.queue_.pop_front();
        }
      }
      if (!wake()) return CallEnd::Forked;
    }
    pthread_join(thread, nullptr);
    restore_thread(ts_);
    if (held_) {
      restore_pending(std::move(held_));
      return CallEnd::Raised;
    }
    if (failed_) std::rethrow_exception(failed_);
    if (run_.thrown) std::rethrow_exception(run_.thrown);
    return CallEnd::Returned;
  }

 private:
  // The caller's code forked and this is the child, where the work's thread
  // does not exist: waiting for it would never end. Asked after every piece
  // of the caller's code, before anything the work shares is touched again.
  bool forked() const { return getpid() != process_; }

  void hold(Ref exc) {
    held_ = std::move(exc);
    flag_.store(true, std::memory_order_relaxed);
  }

  // One wake: unless the call holds an exception, the signal handlers and the
  // live step of the request in hand, under the lock; then its answer. False
  // in a forked child, with the lock held and the request unanswered.
  bool wake() {
    CallerInbox::Request& request = run_.request;
    bool locked = false;
    try {
      if (!held_ && !failed_) {
        restore_thread(ts_);
        locked = true;
        const int signalled = caller_ == Caller::Main ? run_caller_code([] { return PyErr_CheckSignals(); }) : 0;
        if (forked()) return false;
        if (signalled < 0) {
          if (Ref exc = take_pending_exception()) hold(std::move(exc));
        }
        const bool live_ok = held_ || !request || run_caller_code([&] { return request(true); });
        if (forked()) return false;
        if (!live_ok) {
          if (!PyErr_Occurred()) raise_panic("a request to the caller failed without an exception");
          hold(take_pending_exception());
        }
        ts_ = PyEval_SaveThread();
        locked = false;
      }
      if (request) request(false);
    } catch (abi::__forced_unwind&) {
      // The interpreter ends this thread inside code the wrappers did not
      // cover (an exception's normalization): the frame must stay.
      park_thread();
    } catch (...) {
      // Only the caller's code, run with the lock, can have forked.
      if (locked && forked()) return false;
      if (locked) ts_ = PyEval_SaveThread();
      if (!failed_) failed_ = std::current_exception();
      flag_.store(true, std::memory_order_relaxed);
    }
    request = nullptr;
    return true;
  }

  std::atomic<bool>& flag_;
  const Caller caller_;
  Run& run_;
  const pid_t process_;
  PyThreadState* ts_;
  Ref held_;                   // the call's Python exception
  std::exception_ptr failed_;  // what the caller's side threw
};

CallEnd run_interruptible(std::atomic<bool>& flag, const std::function<void()>& work,
                          std::shared_ptr<CallerInbox> inbox) {
  // A signal that came before the call (while its arguments were read) stops
  // it here, before any work.
  if (run_caller_code([] { return PyErr_CheckSignals(); }) < 0) return CallEnd::Raised;
  const Caller caller = caller_thread();
  if (caller == Caller::Interrupted) return CallEnd::Raised;
  if (caller == Caller::Other && inbox == nullptr) return run_here(work);
  // Without requests of its own the call still waits on an inbox: the one
  // place the work's end and its requests are told.
  const bool requests = inbox != nullptr;
  auto run = std::make_unique<Run>();
  run->work = &work;
  run->inbox = requests ? std::move(inbox) : std::make_shared<CallerInbox>();
  pthread_t thread{};
  // A thread of ours, the process's signals blocked on it, with the size of a
  // main thread's stack, which the work would otherwise run on.
  const int rc = g_work_thread_fault.load(std::memory_order_relaxed) == WorkThreadFault::Start
                     ? EAGAIN
                     : parallel::start_thread(thread, &run_interruptible_thread, run.get(), 8u << 20);
  if (rc != 0) return without_work_thread(requests, work, std::strerror(rc));
  // From here until the join the work reads this frame and the record.
  CallerWait wait(flag, caller, *run);
  const CallEnd end = wait.serve(thread);
  if (end == CallEnd::Returned && run->unready) return without_work_thread(requests, work, allocation_failed_text);
  if (end == CallEnd::Forked) {
    static_cast<void>(run.release());
    clear_pending_exception();
  }
  return end;
}

void fault_work_threads_for_testing(WorkThreadFault fault) {
  g_work_thread_fault.store(fault, std::memory_order_relaxed);
}

void* run_interruptible_thread(void* arg) {
  auto* run = static_cast<Run*>(arg);
  if (g_work_thread_fault.load(std::memory_order_relaxed) == WorkThreadFault::Probe ||
      !parallel::prepare_thread_state()) {
    run->unready = true;
  } else {
    try {
      (*run->work)();
    } catch (...) {
      run->thrown = std::current_exception();
    }
  }
  CallerInbox& box = *run->inbox;
  std::lock_guard g(box.m_);
  box.work_done_ = true;
  box.cv_.notify_all();
  return nullptr;
}

}  // namespace vostrel::py
