#include "bind/interrupt.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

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
  std::exception_ptr thrown;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

void* run_main(void* arg) {
  auto* run = static_cast<Run*>(arg);
  try {
    (*run->work)();
  } catch (...) {
    run->thrown = std::current_exception();
  }
  std::lock_guard g(run->m);
  run->done = true;
  run->cv.notify_all();
  return nullptr;
}

}  // namespace

bool run_interruptible(std::atomic<bool>& flag, const std::function<void()>& work) {
  // A signal that came before the call (while its arguments were read) stops
  // it here, before any work.
  if (PyErr_CheckSignals() < 0) return false;
  const Caller caller = caller_thread();
  if (caller == Caller::Interrupted) return false;
  if (caller == Caller::Other) {
    ReleaseGil released;
    work();
    return true;
  }
  Run run;
  run.work = &work;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The size of a main thread's stack, which the work would otherwise run on.
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread{};
  const int rc = pthread_create(&thread, &attr, &run_main, &run);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread to spare: the work runs here, as it would without a watcher.
    ReleaseGil released;
    work();
    return true;
  }
  PyThreadState* ts = PyEval_SaveThread();
  Ref held;
  for (;;) {
    {
      std::unique_lock lk(run.m);
      if (run.cv.wait_for(lk, kSignalPoll, [&] { return run.done; })) break;
    }
    if (held) continue;
    PyEval_RestoreThread(ts);
    if (PyErr_CheckSignals() < 0) {
      held = take_pending_exception();
      if (held) flag.store(true, std::memory_order_relaxed);
    }
    ts = PyEval_SaveThread();
  }
  pthread_join(thread, nullptr);
  PyEval_RestoreThread(ts);
  if (run.thrown) std::rethrow_exception(run.thrown);
  if (held) {
    restore_pending(std::move(held));
    return false;
  }
  return true;
}

}  // namespace vostrel::py
