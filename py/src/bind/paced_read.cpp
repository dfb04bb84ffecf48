#include "bind/paced_read.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "bind/lazy_error.hpp"
#include "bind/panic.hpp"
#include "error/error.hpp"
#include "parallel/serve.hpp"
#include "parallel/signals.hpp"

namespace vostrel::py {

bool ReadPace::read_interval() {
  return run_caller_code([this] {
    double seconds = 0.005;
    PyObject* get = PySys_GetObject("getswitchinterval");
    Ref value = get != nullptr ? Ref::steal(PyObject_CallNoArgs(get)) : Ref();
    const double s = value ? PyFloat_AsDouble(value.get()) : -1.0;
    if (s >= 0.0) seconds = std::min(s, 3600.0);
    // An interrupt (a Ctrl-C raised inside a replacement) is the read's answer.
    if (PyErr_Occurred() != nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
      clear_pending_exception();
    }
    interval_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    return true;
  });
}

// What a helper thread and the main thread waiting for it share: freed once
// the helper is joined; left as it is in a child a handler forked, where the
// helper, which may be waiting on it, is not.
class HandOff {
 public:
  enum class Turn { Helper, Main, Done };

  bool (*read)(void*, const HandedSteps&) = nullptr;
  void* context = nullptr;
  std::mutex m;
  std::condition_variable cv;
  Turn turn = Turn::Helper;  // whose move it is
  bool stop = false;         // the main thread holds an exception: the read ends
  bool ok = false;
  Ref raised;                // the read's exception, taken on the helper
  std::exception_ptr thrown;
};

bool HandedSteps::check() const {
  HandOff& h = hand_off_;
  PyThreadState* state = PyEval_SaveThread();
  bool stop = false;
  {
    std::unique_lock lock(h.m);
    h.turn = HandOff::Turn::Main;
    h.cv.notify_all();
    h.cv.wait(lock, [&] { return h.turn == HandOff::Turn::Helper; });
    stop = h.stop;
  }
  restore_thread(state);
  return !stop;
}

namespace {

void* run_helper(void* arg) {
  HandOff& h = *static_cast<HandOff*>(arg);
  // Once the interpreter is finalizing, taking the lock ends this thread by
  // a forced unwinding: it parks instead, in its frame, as the main thread
  // does in its wait.
  run_caller_code([&] {
    AcquireGil lock;
    try {
      h.ok = h.read(h.context, HandedSteps(h));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      h.ok = false;
      h.thrown = std::current_exception();
    }
    if (!h.ok) h.raised = take_pending_exception();
  });
  std::lock_guard lock(h.m);
  h.turn = HandOff::Turn::Done;
  h.cv.notify_all();
  return nullptr;
}

}  // namespace

bool read_on_helper(bool (*read)(void*, const HandedSteps&), void* context, bool& ran) {
  ran = false;
  auto h = std::make_unique<HandOff>();
  h->read = read;
  h->context = context;
  // The helper starts with the mask of the thread that makes it, so these
  // are blocked here first. They stay blocked on this thread while the helper
  // runs, and come in only at the hand-overs, with the helper parked: a
  // signal's C-level action that walks every thread's frames (faulthandler's)
  // must not meet the helper's Python code changing them.
  const sigset_t blocked = parallel::process_signals();
  sigset_t mask;
  if (pthread_sigmask(SIG_BLOCK, &blocked, &mask) != 0) return false;
  pthread_t thread{};
  const int rc = pthread_create(&thread, nullptr, &run_helper, h.get());
  if (rc != 0) {
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    return false;
  }
  ran = true;
  const pid_t process = getpid();
  Ref mine;  // what a handler raised
  PyThreadState* state = PyEval_SaveThread();
  for (;;) {
    {
      std::unique_lock lock(h->m);
      h->cv.wait(lock, [&] { return h->turn != HandOff::Turn::Helper; });
      if (h->turn == HandOff::Turn::Done) break;
    }
    restore_thread(state);
    // A signal that came meanwhile is delivered here, before the handlers run.
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    const bool raised = run_caller_code([] { return PyErr_CheckSignals(); }) != 0;
    if (getpid() != process) {
      static_cast<void>(h.release());
      clear_pending_exception();
      raise_value_error(to_string(parallel::fork_inherited_error())).raise();
      return false;
    }
    if (raised) mine = take_pending_exception();
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    state = PyEval_SaveThread();
    {
      std::lock_guard lock(h->m);
      h->stop = raised;
      h->turn = HandOff::Turn::Helper;
    }
    h->cv.notify_all();
  }
  pthread_join(thread, nullptr);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  restore_thread(state);
  if (mine) {
    restore_pending(std::move(mine));
    return false;
  }
  if (h->raised) {
    restore_pending(std::move(h->raised));
    return false;
  }
  if (h->thrown) std::rethrow_exception(h->thrown);
  return h->ok;
}

}  // namespace vostrel::py
