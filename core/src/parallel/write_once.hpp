#pragma once
// A value built at most once and read without any lock: readers see either
// nothing or the whole value. The engine's and the module's set-once cells
// are this one: banding's prefix caches, filled by whichever pool worker first
// needs one, and the tables-only classes' serve caches, built with no lock
// held by one call while the others that need it wait.
//
// The cell takes no lock of its own, so a fork never leaves the child one a
// thread it does not have was holding, whatever the parent's threads
// were doing with the cell (a server that forks while its other threads
// score). The value lives in the cell and is published once through an
// atomic raw pointer, always lock-free (an atomic shared_ptr is not:
// libstdc++ guards it by a spin lock); a build is claimed by a
// compare-and-swap; waiters poll.
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "error/error.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"

namespace vostrel::parallel {

namespace detail {

// How many forks lie between this process and the first one (0 there): a
// fork's child handler adds one. A cell that names a builder of another count
// was being built in a parent at the fork, by a thread this process does not
// have.
std::uint64_t fork_generation();

// A waiter's pause before its `round`-th look (from 0): a yield at first,
// then sleeps from 50 us doubling up to 2 ms, so a build of a few
// microseconds is seen at once and one of a second costs its waiters a few
// hundred wake-ups.
void pause_waiter(unsigned round);

}  // namespace detail

template <class T>
class WriteOnce {
  // Between the build's end and the value's publication nothing can fail.
  static_assert(std::is_nothrow_move_constructible_v<T>);
  static_assert(std::atomic<const T*>::is_always_lock_free);
  static_assert(std::atomic<CoreError*>::is_always_lock_free);
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

 public:
  WriteOnce() = default;
  WriteOnce(const WriteOnce&) = delete;
  WriteOnce& operator=(const WriteOnce&) = delete;
  ~WriteOnce() { delete failure_.load(std::memory_order_relaxed); }

  // The stored value, else the one `build()` (-> Result<T>) makes; the
  // pointer stays valid for the cell's life. Every call of a cell passes a
  // build of the same value from the same inputs. One call builds at a time;
  // the others wait for it and read what it stored. A build that fails
  // stores nothing: the calls that were waiting for it end with its error
  // (their own builds would meet it again), and a later call builds afresh
  // (an error may pass: memory short for a moment). A build ended by its own
  // call's interrupt, or that throws, hands the cell to a waiter, which
  // builds itself; a waiter whose own call is interrupted stops waiting with
  // the interrupted error.
  //
  // Waiting holds no lock, and a waiter must hold none that a build needs:
  // the module's callers have released the interpreter lock, and the build
  // runs serially, so it never waits for a pool task that a waiting worker
  // would keep from running. Waiters poll rather than sleep on a condition
  // variable, so a waiter sees its interrupt flag, which its caller raises
  // without a notification.
  template <class Build>
  Result<const T*> get_or_build(Build&& build) {
    const std::uint64_t arrived = ended_.load(std::memory_order_acquire);
    for (unsigned round = 0;; ++round) {
      if (const T* stored = get()) return stored;
      if (std::optional<CoreError> shared = failure_since(arrived)) return fail(std::move(*shared));
      if (claim()) return build_claimed(build, arrived);
      VOSTREL_CHECK(check_interrupt());
      detail::pause_waiter(round);
    }
  }

  // The stored value, or null while the cell is empty.
  const T* get() const { return value_.load(std::memory_order_acquire); }
  bool filled() const { return get() != nullptr; }

 private:
  // Whether this call now builds: no build under way in this process (none,
  // or one a parent left at a fork), and none wins the race to start one.
  bool claim() {
    const std::uint64_t mine = detail::fork_generation() + 1;
    std::uint64_t seen = builder_.load(std::memory_order_acquire);
    return seen != mine && builder_.compare_exchange_strong(seen, mine, std::memory_order_acq_rel);
  }

  template <class Build>
  Result<const T*> build_claimed(Build& build, std::uint64_t arrived) {
    // Given back however the build ends (an exception included), after its
    // value or its error is in place and its end counted.
    struct Release {
      std::atomic<std::uint64_t>& builder;
      ~Release() { builder.store(0, std::memory_order_release); }
    } release{builder_};
    // The build that ended between this call's look and its claim stored a
    // value, or failed while this call waited.
    if (const T* stored = get()) return stored;
    if (std::optional<CoreError> shared = failure_since(arrived)) return fail(std::move(*shared));
    // Only the claimer writes ended_, so the number is this build's alone.
    const std::uint64_t number = ended_.load(std::memory_order_relaxed) + 1;
    struct Count {
      std::atomic<std::uint64_t>& ended;
      std::uint64_t number;
      ~Count() { ended.store(number, std::memory_order_release); }
    } count{ended_, number};
    Result<T> built = serially(build);
    if (!built) {
      if (!own_call_interrupted()) share_failure(built.error(), number);
      return fail(std::move(built).error());
    }
    storage_.emplace(std::move(*built));
    value_.store(&*storage_, std::memory_order_release);
    return &*storage_;
  }

  // Whether the building call's own flag is up: its build's error (the
  // interrupted one, or whatever a step cut short gave) is then its own. The
  // flag is read directly, not through check_interrupt, whose observer would
  // count a check the build never made.
  static bool own_call_interrupted() {
    const std::atomic<bool>* flag = current_interrupt();
    return flag != nullptr && flag->load(std::memory_order_relaxed);
  }

  // The error of a failed build that ended after `arrived` (the builds ended
  // when the call came), for a call that waited for it; none when no build
  // has ended since, or its error is not to be had (then the call builds, as
  // it would have done anyway).
  //
  // A reader announces itself in failure_readers_ before it looks at the
  // error, and a writer clears failure_number_ before it looks at the
  // readers: with every one of those four accesses sequentially consistent,
  // either the reader sees the number cleared or the writer sees the reader,
  // so an error is never freed under its reader. Neither side waits for the
  // other: a writer that sees a reader keeps its error to itself. A fork
  // while a reader reads leaves the child's count above zero for good, so
  // that child's waiters build in turn instead, as they would have done
  // anyway.
  std::optional<CoreError> failure_since(std::uint64_t arrived) const {
    if (ended_.load(std::memory_order_acquire) == arrived) return std::nullopt;
    std::optional<CoreError> got;
    failure_readers_.fetch_add(1, std::memory_order_seq_cst);
    if (failure_number_.load(std::memory_order_seq_cst) > arrived) {
      try {
        got.emplace(*failure_.load(std::memory_order_relaxed));
      } catch (const std::bad_alloc&) {
        got.reset();
      }
    }
    failure_readers_.fetch_sub(1, std::memory_order_release);
    return got;
  }

  // Keeps `error`, the failure of build `number`, for the calls that waited
  // for that build: a copy on the heap, swapped in whole (a fork in the
  // middle leaves the child the old copy or the new one, never half of one).
  void share_failure(const CoreError& error, std::uint64_t number) {
    std::unique_ptr<CoreError> copy;
    try {
      copy = std::make_unique<CoreError>(error);
    } catch (const std::bad_alloc&) {
      return;
    }
    failure_number_.store(0, std::memory_order_seq_cst);
    if (failure_readers_.load(std::memory_order_seq_cst) != 0) return;
    const std::unique_ptr<CoreError> before(failure_.exchange(copy.release(), std::memory_order_relaxed));
    failure_number_.store(number, std::memory_order_release);
  }

  std::optional<T> storage_;  // written once, by the build that publishes value_
  std::atomic<const T*> value_{nullptr};
  // 0, or one more than the fork generation of the process whose call builds.
  std::atomic<std::uint64_t> builder_{0};
  // Builds ended in this process and the ones it forked from: a build that
  // ends stores its own number, one more than the last.
  std::atomic<std::uint64_t> ended_{0};
  // The last kept failure and its build's number (0 while none, or while it
  // is being replaced); readers of failure_ announce themselves.
  std::atomic<CoreError*> failure_{nullptr};
  std::atomic<std::uint64_t> failure_number_{0};
  mutable std::atomic<std::uint32_t> failure_readers_{0};
};

}  // namespace vostrel::parallel
