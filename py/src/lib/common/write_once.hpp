#pragma once
// A value built at most once and read without the interpreter lock: readers
// see either nothing or the whole value. The serve caches of the tables-only
// classes are built this way, with no lock held while building, by one call
// while the others that need it wait.
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "error/error.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"

namespace vostrel::py {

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
 public:
  // The stored value, else the one `build()` (-> Result<T>) makes. One call
  // builds at a time; the others wait for it and read what it stored. A build
  // that fails, is interrupted or throws stores nothing and leaves the cell to
  // a waiter or to the next call, which builds again; a waiter whose own call
  // is interrupted stops waiting with the interrupted error.
  //
  // Waiting holds no lock, and a waiter must hold none that a build needs: it
  // never holds the interpreter lock here (every caller has released it), and
  // the build runs serially, so it never waits for a pool task that a waiting
  // worker would keep from running. Waiters poll rather than sleep on a
  // condition variable: a fork can then never leave a child a lock held by a
  // thread it does not have, and a waiter sees its interrupt flag, which its
  // caller raises without a notification.
  template <class Build>
  Result<std::shared_ptr<const T>> get_or_build(Build&& build) {
    for (unsigned round = 0;; ++round) {
      if (std::shared_ptr<const T> stored = value_.load()) return stored;
      if (claim()) return build_claimed(build);
      VOSTREL_CHECK(parallel::check_interrupt());
      detail::pause_waiter(round);
    }
  }
  bool filled() const { return value_.load() != nullptr; }

 private:
  // Whether this call now builds: no build under way in this process (none,
  // or one a parent left at a fork), and none wins the race to start one.
  bool claim() {
    const std::uint64_t mine = detail::fork_generation() + 1;
    std::uint64_t seen = builder_.load(std::memory_order_acquire);
    return seen != mine && builder_.compare_exchange_strong(seen, mine, std::memory_order_acq_rel);
  }

  template <class Build>
  Result<std::shared_ptr<const T>> build_claimed(Build& build) {
    // Given back however the build ends (an exception included), after a
    // successful one has stored its value.
    struct Release {
      std::atomic<std::uint64_t>& builder;
      ~Release() { builder.store(0, std::memory_order_release); }
    } release{builder_};
    // The build that ended between this call's look and its claim stored a value.
    if (std::shared_ptr<const T> stored = value_.load()) return stored;
    Result<T> built = parallel::serially(build);
    if (!built) return fail(std::move(built).error());
    std::shared_ptr<const T> fresh;
    try {
      fresh = std::make_shared<const T>(std::move(*built));
    } catch (const std::bad_alloc&) {
      return fail(allocation_failed("serve cache"));
    }
    value_.store(fresh);
    return fresh;
  }

  std::atomic<std::shared_ptr<const T>> value_;
  // 0, or one more than the fork generation of the process whose call builds.
  std::atomic<std::uint64_t> builder_{0};
};

}  // namespace vostrel::py
