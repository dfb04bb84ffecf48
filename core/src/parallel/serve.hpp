#pragma once
// How engine calls obtain their pool: the process-wide cache of serving pools
// keyed by width, the run-once step that makes a pool the default, the
// recorded process id behind the fork guard, and the three call shapes
// (serving, one-off, fit) the bindings wrap around their engine work with the
// interpreter lock released.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "error/error.hpp"
#include "parallel/parallel.hpp"

namespace vostrel::parallel {

// A mutex that remembers a holder leaving its scope by an exception. Later
// lockers still get the lock and test the mark.
class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& m) : m_(m), lock_(m.mu_), entry_exceptions_(std::uncaught_exceptions()) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > entry_exceptions_) m_.poisoned_.store(true, std::memory_order_release);
    }
    // Whether an earlier holder failed while holding the mutex.
    bool poisoned() const { return m_.poisoned(); }

   private:
    PoisonMutex& m_;
    std::lock_guard<std::mutex> lock_;
    int entry_exceptions_;
  };

  // `auto g = m.lock();` holds the mutex for g's scope.
  Guard lock() { return Guard(*this); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }
  // The plain lock, for the fork handlers only.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

// How many serving pools stay cached. Callers rarely use more than one or two
// widths; a bound keeps any sequence of widths from piling up threads.
inline constexpr std::size_t kServePoolCacheSize = 4;

// The serving pool of exactly width n >= 1, built on the first request for
// that width. When the cache is full, the pool requested longest ago leaves
// it; its workers end once no running call holds a handle to it, and a later
// request for its width builds a new pool.
Result<PoolHandle> serve_pool_for(std::size_t n);

// Once per process: makes a pool of width n the default unless a default
// exists already, and waits until its workers have started. Failures are
// dropped; later calls do nothing, whatever their width.
void init_global_pool_once(std::size_t n);

// Fills the recorded process id on first use and returns it.
std::uint32_t record_process_id();
std::uint32_t current_process_id();

CoreError n_jobs_zero_error();
CoreError fork_inherited_error();

// Serving shape: n_jobs 0 is refused, then the fork guard is checked on every
// call; with n_jobs the work runs in the cached pool of that width (after the
// run-once default step), without it on the calling thread. `small` (a quote,
// too small to share out): the same refusals, run-once default, cached pool
// and its errors, but the work runs on the calling thread with its loops run
// there in order, whatever n_jobs, so it never waits for a pool that another
// call keeps busy. Results are those of any width.
template <class F>
auto run_serving(std::optional<std::size_t> n_jobs, F&& work, bool small = false) -> std::invoke_result_t<F&> {
  if (n_jobs && *n_jobs == 0) return fail(n_jobs_zero_error());
  if (n_jobs && *n_jobs > kMaxPoolWidth) return fail(pool_width_ceiling_error("n_jobs", *n_jobs));
  if (record_process_id() != current_process_id()) return fail(fork_inherited_error());
  if (!n_jobs) return small ? serially(work) : work();
  init_global_pool_once(*n_jobs);
  auto pool = serve_pool_for(*n_jobs);
  if (!pool) return fail(std::move(pool).error());
  return small ? serially(work) : install(**pool, work);
}

// One-off shape: with n_jobs the work runs in a pool of exactly that width
// built for this call and dropped after it; without, on the calling thread.
// Touches neither the recorded process id nor the default pool.
template <class F>
auto run_one_off(std::optional<std::size_t> n_jobs, F&& work) -> std::invoke_result_t<F&> {
  if (n_jobs && *n_jobs == 0) return fail(n_jobs_zero_error());
  if (n_jobs && *n_jobs > kMaxPoolWidth) return fail(pool_width_ceiling_error("n_jobs", *n_jobs));
  if (!n_jobs) return work();
  auto pool = build_pool(*n_jobs);
  if (!pool) return fail(pool_build_error(*n_jobs, pool.error()));
  return install(**pool, work);
}

// The fits' first step, before their arrays are converted: record the process
// id (never compared here) and make the booster's n_jobs the default once.
void prepare_fit(std::optional<std::size_t> n_jobs);

// Runs a fit in a one-off pool of fit_pool_width, else n_jobs, else on the
// calling thread.
template <class F>
auto run_in_fit_pool(std::optional<std::size_t> fit_pool_width, std::optional<std::size_t> n_jobs, F&& work)
    -> std::invoke_result_t<F&> {
  return run_one_off(fit_pool_width ? fit_pool_width : n_jobs, work);
}

// Introspection for tests.
// Width of the default pool if one has been built in this process.
std::optional<std::size_t> default_pool_width_if_built();
// Widths of the cached serving pools, ascending.
std::vector<std::size_t> serve_pool_widths_for_testing();
// The serve-pool cache's mutex, so a test can poison it.
PoisonMutex& serve_pool_cache_mutex_for_testing();

}  // namespace vostrel::parallel
