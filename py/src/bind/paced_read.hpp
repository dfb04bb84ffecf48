#pragma once
// How a long read of the caller's items (a large book's label columns) lets
// other threads and Ctrl-C in. Every reader of items, whatever holds them (a
// list, a tuple, any sequence, a NumPy str buffer), steps through a ReadPace:
// it gives the interpreter lock up for a moment once per switch interval, as
// the interpreter's own loop does, so that other threads, a quote among them,
// are not held for the whole read, and lets the signal handlers run every
// kSignalLook whatever that interval is, so a Ctrl-C ends the read there.
//
// Every read runs on the thread that called it, as plain Python would run it:
// the caller's code it reaches (a class's item access, a finalizer, a
// collector's callback) sees that thread's context, locals and tracer, and
// its deadlocks are the caller's own. NumPy's making of a str item runs the
// handlers and then clears what they raised, so where NumPy alone would make
// the items (an ndarray's, a memmap's, a chararray's) the reader takes them
// from the buffer instead (convert.cpp) and no Ctrl-C is lost.
#include <Python.h>

#include <chrono>
#include <cstddef>

#include "bind/gil.hpp"
#include "bind/ref.hpp"

namespace vostrel::py {

// How often a read lets the handlers run: short beside a person's patience,
// long beside what a look costs.
inline constexpr auto kSignalLook = std::chrono::milliseconds(20);
// A read looks at the clock once per kLookUnits units of work: a short item
// is one, and a text one more per kUnitBytes bytes, so a read of long texts
// looks as often in time as one of short ones, and no read pays the clock
// per item.
inline constexpr std::size_t kLookUnits = 64;
inline constexpr std::size_t kUnitBytes = 64;

// When a read gives the lock up and lets the handlers run. A thread that
// waits for the lock asks its holder for it only once a whole switch
// interval (sys.getswitchinterval()) of waiting has passed, and is then
// handed it at the holder's next pause; but every pause wakes it and starts
// that interval again, and the read, which takes the lock straight back,
// keeps it. So a read that gave it up once an interval (or more often) kept
// such a thread waiting for the whole read: it gives it up once two intervals
// have passed since it last did, and the waiter's request comes in between.
// The handlers run every kSignalLook, which costs a look at a flag when no
// signal came.
class ReadPace {
 public:
  // Before each item, of `units` of work: true to go on; false with the
  // exception pending (a handler's, or one of the switch interval's look-up
  // that is no ordinary Exception).
  template <class Steps>
  bool step(const Steps& steps, std::size_t units = 1) {
    work_ += units;
    if (work_ < kLookUnits) [[likely]]
      return true;
    work_ = 0;
    return look(steps);
  }
  // Work found once the item was read (a text's length).
  void weigh(std::size_t units) { work_ += units; }

 private:
  using Clock = std::chrono::steady_clock;

  // The first look starts the clocks, so a read of a few items (each small
  // list of a list of lists) never reads one.
  template <class Steps>
  bool look(const Steps& steps) {
    Clock::time_point now = Clock::now();
    if (interval_.count() < 0) {
      paused_ = looked_ = now;
      return read_interval();
    }
    if (now - paused_ >= 2 * interval_) {
      steps.pause();
      now = paused_ = Clock::now();
    }
    if (now - looked_ < kSignalLook) return true;
    const bool ok = steps.check();
    looked_ = Clock::now();
    return ok;
  }

  // The interval as the interpreter now has it (a program may set its own,
  // or replace the function); the default 5 ms when it cannot be had.
  bool read_interval();

  std::size_t work_ = 0;
  Clock::time_point paused_;
  Clock::time_point looked_;
  Clock::duration interval_{-1};  // negative until the first look
};

// How a read takes each item from its iterator (a new reference, or null),
// gives the lock up for a moment, and lets the handlers run (false with the
// exception pending to stop there), on the thread that called it.
struct PlainSteps {
  PyObject* next(PyObject* it) const { return run_caller_code([it] { return PyIter_Next(it); }); }
  void pause() const {
    run_caller_code([] { ReleaseGil pause; });
  }
  bool check() const { return run_caller_code([] { return PyErr_CheckSignals(); }) == 0; }
};

// Calls item(index, borrowed item) for each item `it` yields, in order, and
// stops at the first false. The count is what iteration yields, never what
// __len__ claims: a length that lies never ends the read early. False with
// the exception pending on any failure. Iteration and the converter run the
// caller's code (a lazily read column), hence run_caller_code. The iterator
// and the items are held by reference throughout, the lock given up between
// items.
template <class F, class Steps>
bool for_each_next(PyObject* it, F&& item, const Steps& steps, ReadPace& pace) {
  for (Py_ssize_t i = 0;; ++i) {
    if (!pace.step(steps)) return false;
    Ref v = Ref::steal(steps.next(it));
    if (!v) return PyErr_Occurred() == nullptr;
    if (!run_caller_code([&] { return item(i, v.get()); })) return false;
  }
}

template <class F>
bool for_each_item(PyObject* seq, F&& item) {
  Ref it = Ref::steal(run_caller_code([seq] { return PyObject_GetIter(seq); }));
  ReadPace pace;
  return it && for_each_next(it.get(), item, PlainSteps{}, pace);
}

}  // namespace vostrel::py
