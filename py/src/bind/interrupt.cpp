#include "bind/interrupt.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "bind/gil.hpp"
#include "bind/panic.hpp"
#include "bind/ref.hpp"

namespace vostrel::py {
namespace {

// How often the waiting caller lets the signal handlers run: short beside a
// person's patience, long beside the cost of taking the lock.
constexpr auto kSignalPoll = std::chrono::milliseconds(50);

enum class Caller { Main, Other, Interrupted };

// Whether the caller is the main interpreter's main thread, the only one Python
// runs handlers on (asked each time: a fork from another thread moves it).
// Asking runs Python code, where a signal that arrived before the call has its
// handler run: what that handler raises is the call's answer, left pending.
Caller caller_thread() {
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
  Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
  const unsigned long id = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
  if (PyErr_Occurred()) return Caller::Interrupted;
  return id == PyThread_get_thread_ident() ? Caller::Main : Caller::Other;
}

struct Run {
  const std::function<void()>* work = nullptr;
  CallerInbox* inbox = nullptr;
  std::exception_ptr thrown;
};

}  // namespace

bool CallerInbox::post(Request request) {
  std::lock_guard g(m_);
  if (work_done_) return false;
  queue_.push_back(std::move(request));
  cv_.notify_all();
  return true;
}

CallEnd run_interruptible(std::atomic<bool>& flag, const std::function<void()>& work, CallerInbox* inbox) {
  // A signal that came before the call (while its arguments were read) stops
  // it here, before any work.
  if (run_caller_code([] { return PyErr_CheckSignals(); }) < 0) return CallEnd::Raised;
  const Caller caller = caller_thread();
  if (caller == Caller::Interrupted) return CallEnd::Raised;
  if (caller == Caller::Other && inbox == nullptr) {
    ReleaseGil released;
    work();
    return CallEnd::Returned;
  }
  // Without requests of its own the call still waits on an inbox: the one
  // place the work's end and its requests are told.
  CallerInbox own;
  CallerInbox& box = inbox != nullptr ? *inbox : own;
  Run run;
  run.work = &work;
  run.inbox = &box;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The size of a main thread's stack, which the work would otherwise run on.
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread{};
  const int rc = pthread_create(&thread, &attr, &run_interruptible_thread, &run);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    if (inbox != nullptr) {
      // Requests would wait for a caller that runs the work itself.
      raise_panic((std::string("failed to spawn thread: ") + std::strerror(rc)).c_str());
      return CallEnd::Raised;
    }
    // No thread to spare: the work runs here, as it would without a watcher.
    ReleaseGil released;
    work();
    return CallEnd::Returned;
  }
  // From here until the join the work reads this frame: nothing may leave it
  // early, and the wait allocates nothing. What the caller's side throws stops
  // the work like an interrupt and is thrown again after the join.
  const pid_t process = getpid();
  PyThreadState* ts = PyEval_SaveThread();
  bool locked = false;
  Ref held;
  std::exception_ptr failed;
  auto hold = [&](Ref exc) {
    held = std::move(exc);
    flag.store(true, std::memory_order_relaxed);
  };
  for (;;) {
    CallerInbox::Request request;
    {
      std::unique_lock lk(box.m_);
      box.cv_.wait_for(lk, kSignalPoll, [&] { return box.work_done_ || !box.queue_.empty(); });
      if (box.queue_.empty()) {
        if (box.work_done_) break;
      } else {
        request = std::move(box.queue_.front());
        box.queue_.pop_front();
      }
    }
    try {
      if (!held && !failed) {
        restore_thread(ts);
        locked = true;
        if (caller == Caller::Main && run_caller_code([] { return PyErr_CheckSignals(); }) < 0) {
          if (Ref exc = take_pending_exception()) hold(std::move(exc));
        }
        if (!held && request) {
          const bool ok = run_caller_code([&] { return request(true); });
          request = nullptr;
          if (!ok) {
            if (!PyErr_Occurred()) raise_panic("a request to the caller failed without an exception");
            hold(take_pending_exception());
          }
        }
        // The caller's code forked and this is the child, where the work's
        // thread does not exist: waiting for it would never end. What the
        // work shares with this frame is left as it is (a request unanswered,
        // since answering takes a lock a thread that is not here may hold).
        if (getpid() != process) {
          clear_pending_exception();
          if (request) static_cast<void>(new (std::nothrow) CallerInbox::Request(std::move(request)));
          return CallEnd::Forked;
        }
        ts = PyEval_SaveThread();
        locked = false;
      }
      if (request) request(false);
    } catch (abi::__forced_unwind&) {
      // The interpreter ends this thread inside code the wrappers did not
      // cover (an exception's normalization): the frame must stay.
      park_thread();
    } catch (...) {
      if (locked) {
        ts = PyEval_SaveThread();
        locked = false;
      }
      if (!failed) failed = std::current_exception();
      flag.store(true, std::memory_order_relaxed);
    }
  }
  pthread_join(thread, nullptr);
  restore_thread(ts);
  if (held) {
    restore_pending(std::move(held));
    return CallEnd::Raised;
  }
  if (failed) std::rethrow_exception(failed);
  if (run.thrown) std::rethrow_exception(run.thrown);
  return CallEnd::Returned;
}

void* run_interruptible_thread(void* arg) {
  auto* run = static_cast<Run*>(arg);
  try {
    (*run->work)();
  } catch (...) {
    run->thrown = std::current_exception();
  }
  CallerInbox& box = *run->inbox;
  std::lock_guard g(box.m_);
  box.work_done_ = true;
  box.cv_.notify_all();
  return nullptr;
}

}  // namespace vostrel::py
