#pragma once
// The interrupt flag of a call that Ctrl-C can stop. The bindings install the
// call's flag on the thread that runs its work (InterruptScope); every job the
// pool runs for that work carries the flag to the worker that takes it, so the
// whole call, on any thread, sees one flag. Long engine steps ask it at their
// step boundaries (check_interrupt), and a serial pass over a book's rows every
// kInterruptRows rows (check_interrupt_at_row), not at each row unless a row is
// itself a long step (a deep model's contributions): a relaxed load of a flag
// that only ever goes from false to true. Without a scope there
// is no flag and nothing is ever interrupted.
#include <atomic>
#include <cstddef>
#include <limits>

#include "error/error.hpp"

namespace vostrel::parallel {

// The row given to a CheckObserver for a check at a step boundary.
inline constexpr std::size_t kStepCheck = std::numeric_limits<std::size_t>::max();

// Told of every check made under a flag, on whichever thread makes it, after
// the flag is read: tests raise the flag from it after a given number of steps
// or rows and see which check stopped the work. `row` is the row of a row
// pass's check, else kStepCheck; `raised`, what the check found. Only tests
// install one; without it a check costs one more load of the observer, an
// acquire one, since a worker calls the observer that another thread made (on
// x86-64 the same plain load as a relaxed one).
class CheckObserver {
 public:
  virtual void checked(std::size_t row, bool raised) = 0;

 protected:
  ~CheckObserver() = default;
};

namespace detail {

// The flag of the call whose work this thread runs, or null.
inline thread_local const std::atomic<bool>* t_interrupt = nullptr;

// The one observer of the process's checks, or null.
inline std::atomic<CheckObserver*> g_check_observer{nullptr};

inline bool interrupted_at(std::size_t row) {
  const std::atomic<bool>* f = t_interrupt;
  if (f == nullptr) return false;
  const bool raised = f->load(std::memory_order_relaxed);
  if (CheckObserver* o = g_check_observer.load(std::memory_order_acquire); o != nullptr) [[unlikely]]
    o->checked(row, raised);
  return raised;
}

inline CoreError interrupted_error() { return internal_error("the call was interrupted"); }

}  // namespace detail

// Makes `observer` the observer of every check for the scope's life, restoring
// the one before on exit. For tests, one at a time, installed before the call
// it watches and removed after it has returned.
class CheckObserverScope {
 public:
  explicit CheckObserverScope(CheckObserver* observer)
      : before_(detail::g_check_observer.exchange(observer, std::memory_order_acq_rel)) {}
  ~CheckObserverScope() { detail::g_check_observer.store(before_, std::memory_order_release); }
  CheckObserverScope(const CheckObserverScope&) = delete;
  CheckObserverScope& operator=(const CheckObserverScope&) = delete;

 private:
  CheckObserver* before_;
};

// Makes `flag` the interrupt flag of the work run on this thread for the
// scope's life (null: none), restoring the one before on exit.
class InterruptScope {
 public:
  explicit InterruptScope(const std::atomic<bool>* flag) : before_(detail::t_interrupt) {
    detail::t_interrupt = flag;
  }
  ~InterruptScope() { detail::t_interrupt = before_; }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  const std::atomic<bool>* before_;
};

// The flag installed for the work on this thread, or null.
inline const std::atomic<bool>* current_interrupt() { return detail::t_interrupt; }

// Whether the call whose work this thread runs has been interrupted. For a
// parallel loop's body, which cannot return an error: it skips its remaining
// items, and the caller's check_interrupt after the loop fails the call.
inline bool interrupted() { return detail::interrupted_at(kStepCheck); }

// At a step boundary of a long call: an interrupted call stops here with this
// error. The bindings drop it and raise the caller's exception instead, so its
// text is never shown.
inline Result<void> check_interrupt() {
  if (interrupted()) return fail(detail::interrupted_error());
  return {};
}

// Rows a serial pass over a book reads between two checks: a few milliseconds
// of the slowest such pass (a tensor update or a small allocation a row).
inline constexpr std::size_t kInterruptRows = std::size_t{1} << 14;

// check_interrupt at every kInterruptRows-th row of a serial pass (row 0 first).
inline Result<void> check_interrupt_at_row(std::size_t row) {
  if (row % kInterruptRows != 0) return {};
  if (detail::interrupted_at(row)) return fail(detail::interrupted_error());
  return {};
}

}  // namespace vostrel::parallel
