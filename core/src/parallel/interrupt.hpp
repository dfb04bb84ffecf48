#pragma once
// The interrupt flag of a call that Ctrl-C can stop. The bindings install the
// call's flag on the thread that runs its work (InterruptScope); every job the
// pool runs for that work carries the flag to the worker that takes it, so the
// whole call, on any thread, sees one flag. Long engine steps ask it at their
// step boundaries (check_interrupt), never per row: a relaxed load of a flag
// that only ever goes from false to true. Without a scope there is no flag and
// nothing is ever interrupted.
#include <atomic>
#include <cstddef>

#include "error/error.hpp"

namespace vostrel::parallel {

namespace detail {

// The flag of the call whose work this thread runs, or null.
inline thread_local const std::atomic<bool>* t_interrupt = nullptr;

}  // namespace detail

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
inline bool interrupted() {
  const std::atomic<bool>* f = detail::t_interrupt;
  return f != nullptr && f->load(std::memory_order_relaxed);
}

// At a step boundary of a long call: an interrupted call stops here with this
// error. The bindings drop it and raise the caller's exception instead, so its
// text is never shown.
inline Result<void> check_interrupt() {
  if (interrupted()) return fail(internal_error("the call was interrupted"));
  return {};
}

// A serial pass over the rows that is itself a long step asks at every row
// index that is a multiple of this (a hundredth of a second of rows or less).
inline constexpr std::size_t kRowsPerCheck = 65536;

}  // namespace vostrel::parallel
