#pragma once
// The work-stealing runtime under the parallel facility: pools of exact width,
// per-worker deques with stealing, an injector queue for work from outside,
// idle workers that spin briefly and then sleep on a futex.
//
// Jobs live on the stack of the thread that waits for them; the runtime only
// moves pointers to them between queues. A job's latch is set once the job has
// run, and its waiter never returns before that, so a job never outlives its
// frame.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "parallel/interrupt.hpp"

namespace vostrel::parallel {

namespace detail {

struct Registry;
struct WorkerCtx;

// A unit of work queued on a pool. `run` executes it exactly once, under the
// interrupt flag of the thread that made it (parallel/interrupt.hpp), so the
// tasks of an interruptible call see its flag on whichever worker runs them.
struct JobBase {
  void (*run)(JobBase*) = nullptr;
  const std::atomic<bool>* interrupt = t_interrupt;
};

// Set-once completion flag. A latch owned by a worker is waited for by that
// worker while it keeps executing its pool's work; a latch without owner is
// waited for by blocking (a thread outside every pool).
class Latch {
 public:
  explicit Latch(WorkerCtx* owner) : owner_(owner) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Sequentially consistent: an owner about to sleep sets its sleep word and
  // then looks here, the setter marks here and then looks at that word.
  bool probe() const { return done_.load(std::memory_order_seq_cst); }
  // Marks the latch done and wakes its waiter. The latch may be destroyed by
  // the waiter as soon as it sees the mark, so nothing touches it afterwards.
  void set();
  // For latches without owner: blocks until set.
  void wait_blocking();
  WorkerCtx* owner() const { return owner_; }

 private:
  std::atomic<bool> done_{false};
  WorkerCtx* owner_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// A job holding a reference to a callable; the callable's exception, if any,
// is kept for the waiter to rethrow.
template <class F>
struct StackJob final : JobBase {
  StackJob(F& f, WorkerCtx* owner) : fn(&f), latch(owner) { run = &StackJob::execute; }
  static void execute(JobBase* base) {
    auto* self = static_cast<StackJob*>(base);
    {
      InterruptScope scope(self->interrupt);
      try {
        (*self->fn)();
      } catch (...) {
        self->error = std::current_exception();
      }
    }
    self->latch.set();
  }
  F* fn;
  Latch latch;
  std::exception_ptr error;
};

// The worker running on this thread, or null outside every pool.
WorkerCtx* current_worker();
std::size_t worker_pool_width(const WorkerCtx* w);
const Registry* worker_registry(const WorkerCtx* w);

// Pushes a job onto the worker's own deque, where thieves can take it.
void push_local(WorkerCtx* w, JobBase* job);
// Pushes n jobs at once, jobs[0] first (the first a thief takes).
void push_local_all(WorkerCtx* w, JobBase* const* jobs, std::size_t n);
// Takes the job back if it is still the newest entry of the worker's deque.
bool pop_local_if(WorkerCtx* w, JobBase* job);
// Executes the pool's queued work until the latch is set; sleeps when there is
// none. The latch's owner must be w.
void wait_until(WorkerCtx* w, Latch& latch);

// Runs job inside the registry's pool and waits for it: by blocking from a
// thread outside every pool, by working from a worker of another pool.
void inject_and_wait(Registry& reg, JobBase& job, Latch& latch);

}  // namespace detail

// Parses a pool width: a positive decimal integer, digits only; anything else
// (empty, signs, spaces, zero, overflow) is no width.
std::optional<std::size_t> width_from_text(const char* text);

class Pool {
 public:
  explicit Pool(std::shared_ptr<detail::Registry> reg);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Tells the workers to stop once their queues are empty; does not wait.
  ~Pool();

  std::size_t width() const;
  detail::Registry& registry() const { return *reg_; }

 private:
  std::shared_ptr<detail::Registry> reg_;
};

namespace detail {

// The process-wide default pool, built on first use; null when it cannot be
// built (loops then run on the calling thread).
Pool* default_pool();
// The default pool if it exists, without building it.
Pool* default_pool_if_built();
// Installs a freshly built pool of width n as the default if none exists yet.
// Returns false when a default exists already or the build fails.
bool try_install_default_pool(std::size_t n);
// Makes sure the fork handlers of the pool layer are registered.
void ensure_fork_handlers();

// For tests of the build-failure paths: after `starts` more successful thread
// starts, every start fails as the operating system would refuse it; nullopt
// restores normal starts.
void fail_thread_starts_for_testing(std::optional<std::size_t> starts);
// Likewise: after `ready` more workers start ready, every later one reports
// that it could not have its memory; while this is set, a builder waits for
// each worker's report before it starts the next. nullopt: none fail.
void fail_worker_memory_for_testing(std::optional<std::size_t> ready);
// The worker threads this process has started.
std::size_t worker_starts_for_testing();

}  // namespace detail

}  // namespace vostrel::parallel
