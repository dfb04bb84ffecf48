#include "parallel/pool.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "parallel/parallel.hpp"
#include "parallel/signals.hpp"

namespace vostrel::parallel {

namespace detail {

// A lock for a deque's few instructions of work: a waiter spins on it rather
// than sleeping in the kernel, which would cost it (and, for the owner, the
// pass it runs) far more than the push or pop it waits for. A holder taken off
// its CPU makes the waiters give theirs up after a while.
class DequeLock {
 public:
  void lock() {
    for (unsigned i = 1; !try_lock(); ++i) {
      while (held_.load(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (++i % 1024 == 0) sched_yield();
      }
    }
  }
  bool try_lock() { return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire); }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

struct WorkerCtx {
  Registry* reg = nullptr;
  std::size_t index = 0;
  std::uint64_t rng = 0;

  DequeLock dq_mu;
  std::deque<JobBase*> dq;  // newest at the back; thieves take the front
  // dq's length, written under dq_mu: a thief passes an empty deque by
  // without taking its lock.
  std::atomic<std::size_t> queued{0};

  // 1 while the worker sleeps (or is about to) on this word; a waker that
  // swaps it to 0 owns the wake-up.
  alignas(64) std::atomic<std::uint32_t> sleep_word{0};
};

struct Registry : std::enable_shared_from_this<Registry> {
  explicit Registry(std::size_t n) : width(n) {}

  const std::size_t width;
  std::vector<std::unique_ptr<WorkerCtx>> workers;

  std::mutex inj_mu;
  std::deque<JobBase*> injector;
  std::atomic<std::size_t> injected{0};  // injector's length, written under inj_mu

  // Bumped after every push; a worker about to sleep compares it with the
  // value it read before its last search, so no push can go unnoticed.
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<std::size_t> n_sleeping{0};
  std::atomic<bool> terminating{false};
  std::atomic<std::size_t> wake_cursor{0};
  // Idle workers spin briefly before they sleep, unless the pool has more
  // threads than the process has CPUs.
  bool spin = false;

  std::mutex start_mu;
  std::condition_variable start_cv;
  std::size_t n_started = 0;  // guarded by start_mu
  std::size_t n_unready = 0;  // guarded by start_mu: started without their memory
};

namespace {

thread_local WorkerCtx* t_worker = nullptr;

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Wakes w if it sleeps. Returns whether it did.
bool wake_worker(WorkerCtx* w) {
  if (w->sleep_word.load(std::memory_order_seq_cst) == 0) return false;
  if (w->sleep_word.exchange(0, std::memory_order_seq_cst) == 0) return false;
  futex_wake(w->sleep_word);
  return true;
}

// Wakes one sleeping worker, if any sleeps.
void wake_one(Registry& reg) {
  if (reg.n_sleeping.load(std::memory_order_seq_cst) == 0) return;
  const std::size_t n = reg.workers.size();
  const std::size_t start = reg.wake_cursor.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t k = 0; k < n; ++k)
    if (wake_worker(reg.workers[(start + k) % n].get())) return;
}

void notify_work(Registry& reg) {
  reg.epoch.fetch_add(1, std::memory_order_seq_cst);
  wake_one(reg);
}

void wake_all(Registry& reg) {
  for (auto& w : reg.workers) wake_worker(w.get());
}

JobBase* pop_back(WorkerCtx* w) {
  if (w->queued.load(std::memory_order_seq_cst) == 0) return nullptr;
  std::lock_guard lk(w->dq_mu);
  if (w->dq.empty()) return nullptr;
  JobBase* j = w->dq.back();
  w->dq.pop_back();
  w->queued.store(w->dq.size(), std::memory_order_relaxed);
  return j;
}

// A thief finding the deque locked leaves it (`busy`) and looks again soon,
// rather than queueing behind the other thieves.
JobBase* steal_front(WorkerCtx* w, bool& busy) {
  if (w->queued.load(std::memory_order_seq_cst) == 0) return nullptr;
  std::unique_lock lk(w->dq_mu, std::try_to_lock);
  if (!lk.owns_lock()) {
    busy = true;
    return nullptr;
  }
  if (w->dq.empty()) return nullptr;
  JobBase* j = w->dq.front();
  w->dq.pop_front();
  w->queued.store(w->dq.size(), std::memory_order_relaxed);
  return j;
}

JobBase* find_work(WorkerCtx* w) {
  if (JobBase* j = pop_back(w)) return j;
  Registry& reg = *w->reg;
  const std::size_t n = reg.workers.size();
  if (n > 1) {
    // xorshift: spreads thieves over victims without shared state.
    w->rng ^= w->rng << 13;
    w->rng ^= w->rng >> 7;
    w->rng ^= w->rng << 17;
    const std::size_t start = static_cast<std::size_t>(w->rng % n);
    // Rounds over the victims while one was locked: its job may be the one
    // left (every idle thief goes for the deque of a fork that just queued).
    for (unsigned round = 0; round < 64; ++round) {
      bool busy = false;
      for (std::size_t k = 0; k < n; ++k) {
        WorkerCtx* victim = reg.workers[(start + k) % n].get();
        if (victim == w) continue;
        if (JobBase* j = steal_front(victim, busy)) return j;
      }
      if (!busy) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  if (reg.injected.load(std::memory_order_seq_cst) == 0) return nullptr;
  std::lock_guard lk(reg.inj_mu);
  if (reg.injector.empty()) return nullptr;
  JobBase* j = reg.injector.front();
  reg.injector.pop_front();
  reg.injected.store(reg.injector.size(), std::memory_order_relaxed);
  return j;
}

// How long an idle worker spins before it sleeps: a few times what waking a
// sleeping thread costs (the waker's futex call, the sleeper's switch back in,
// more under a hypervisor, whose idle CPUs halt), so that a worker idle between
// two passes of a level stays awake, while one idle through a longer serial
// step gives its core back. The passes of a level follow each other within
// tens of microseconds; a spin of a millisecond kept every idle worker on its
// core through most of a fit.
constexpr auto kIdleSpin = std::chrono::microseconds(100);

// Whether a worker about to sleep has something to do instead: work pushed
// since `seen` was read, its latch set, or (for the idle loop) its pool stopping.
bool has_news(const Registry& reg, std::uint64_t seen, const Latch* latch, bool stop_on_terminate) {
  return reg.epoch.load(std::memory_order_seq_cst) != seen || (latch != nullptr && latch->probe()) ||
         (stop_on_terminate && reg.terminating.load(std::memory_order_seq_cst));
}

// Spins until has_news or kIdleSpin has passed; returns has_news. Only pause
// instructions between the looks: a yield is a system call that gives the
// core to nobody when the machine is idle and costs the spinner its turn when
// it is not.
bool spin_for_news(const Registry& reg, std::uint64_t seen, const Latch* latch, bool stop_on_terminate) {
  const auto until = std::chrono::steady_clock::now() + kIdleSpin;
  for (unsigned i = 1;; ++i) {
    if (has_news(reg, seen, latch, stop_on_terminate)) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 32 == 0 && std::chrono::steady_clock::now() > until) return false;
  }
}

// Sleeps until woken, unless has_news, first spinning briefly where the pool
// fits the CPUs. The word is set before the last look for news, and a waker
// changes news before it looks at the words, so no wake-up is lost.
void sleep_worker(WorkerCtx* w, std::uint64_t seen, const Latch* latch, bool stop_on_terminate) {
  Registry& reg = *w->reg;
  if (reg.spin && spin_for_news(reg, seen, latch, stop_on_terminate)) return;
  reg.n_sleeping.fetch_add(1, std::memory_order_seq_cst);
  w->sleep_word.store(1, std::memory_order_seq_cst);
  if (!has_news(reg, seen, latch, stop_on_terminate)) {
    while (w->sleep_word.load(std::memory_order_seq_cst) == 1) futex_wait(w->sleep_word, 1);
  } else {
    w->sleep_word.store(0, std::memory_order_seq_cst);
  }
  reg.n_sleeping.fetch_sub(1, std::memory_order_seq_cst);
}

// The worker's share of the registry keeps it alive until the thread ends;
// nobody joins the thread of a pool that was built.
bool injected_unready();

void worker_main(std::shared_ptr<Registry> reg, std::size_t index) {
  const bool ready = prepare_thread_state() && !injected_unready();
  {
    std::lock_guard lk(reg->start_mu);
    ++reg->n_started;
    if (!ready) ++reg->n_unready;
  }
  reg->start_cv.notify_all();
  if (!ready) return;
  WorkerCtx* w = reg->workers[index].get();
  t_worker = w;
  for (;;) {
    const std::uint64_t seen = reg->epoch.load(std::memory_order_seq_cst);
    if (JobBase* j = find_work(w)) {
      j->run(j);
      continue;
    }
    if (reg->terminating.load(std::memory_order_seq_cst)) break;
    sleep_worker(w, seen, nullptr, true);
  }
  t_worker = nullptr;
}

// Process-wide default pool. The handle is leaked on purpose: no destructor
// may race a sleeping worker at exit.
std::mutex g_default_mu;
std::atomic<Pool*> g_default{nullptr};
PoolHandle* g_default_handle = nullptr;  // guarded by g_default_mu
bool g_default_failed = false;          // guarded by g_default_mu
std::size_t g_default_width = 0;        // width of the default once chosen; survives fork
std::vector<const void*>* g_abandoned = nullptr;  // pool state inherited through fork

// Remaining thread starts before injected failures; SIZE_MAX: none injected.
std::atomic<std::size_t> g_starts_before_failure{SIZE_MAX};
// Remaining workers that start ready before every later one reports it could
// not have its memory; SIZE_MAX: none injected.
std::atomic<std::size_t> g_ready_before_failure{SIZE_MAX};
// Worker threads started in this process, for tests.
std::atomic<std::size_t> g_worker_starts{0};

// Takes one from an injection's count: true once it has run out.
bool injected_failure(std::atomic<std::size_t>& left_counter) {
  std::size_t left = left_counter.load(std::memory_order_relaxed);
  while (left != SIZE_MAX) {
    if (left == 0) return true;
    if (left_counter.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) break;
  }
  return false;
}

bool injected_unready() { return injected_failure(g_ready_before_failure); }

struct WorkerStart {
  std::shared_ptr<Registry> reg;
  std::size_t index = 0;
};

void* run_worker(void* arg) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  worker_main(std::move(start->reg), start->index);
  return nullptr;
}

// What start_worker_thread gives when the start record cannot be had.
constexpr int kNoStartRecord = -1;

// Starts worker i on a joinable thread of ours, the process's signals
// blocked on it (signals.hpp). 0 with `thread` set, else the error number the
// start met, or kNoStartRecord. Throws nothing.
int start_worker_thread(const std::shared_ptr<Registry>& reg, std::size_t i, pthread_t& thread) noexcept {
  if (injected_failure(g_starts_before_failure)) return EAGAIN;
  auto* start = new (std::nothrow) WorkerStart{reg, i};
  if (start == nullptr) return kNoStartRecord;
  if (const int rc = start_thread(thread, &run_worker, start); rc != 0) {
    delete start;
    return rc;
  }
  g_worker_starts.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Whether a started worker reported it could not have its memory. Where that
// is injected, first waits for the `started` workers' reports, so a test sees
// the loop stop at the first.
bool unready_reported(Registry& reg, std::size_t started) {
  std::unique_lock lk(reg.start_mu);
  if (g_ready_before_failure.load(std::memory_order_relaxed) != SIZE_MAX)
    reg.start_cv.wait(lk, [&] { return reg.n_started == started; });
  return reg.n_unready != 0;
}

std::size_t affinity_cpu_count() {
  for (int n_cpus = 1024; n_cpus <= (1 << 16); n_cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(n_cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(n_cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<std::size_t>(count) : 1;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  const unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? hc : 1;
}

std::size_t default_width() {
  // A width above the ceiling counts as invalid, as any other bad text.
  if (auto w = width_from_text(std::getenv("VOSTREL_NUM_THREADS")); w && *w <= kMaxPoolWidth) return *w;
  return affinity_cpu_count();
}

void fork_prepare() { g_default_mu.lock(); }
void fork_parent() { g_default_mu.unlock(); }
// The child has only the forking thread: the inherited pools' workers do not
// exist, so their state is left untouched (never notified, never freed) and a
// new default of the parent's width is built on first use.
void fork_child() {
  if (g_default_handle != nullptr) {
    // Kept reachable on purpose; if even that fails the handle just leaks.
    try {
      if (g_abandoned == nullptr) g_abandoned = new std::vector<const void*>();
      g_abandoned->push_back(g_default_handle);
    } catch (const std::bad_alloc&) {
    }
    g_default_handle = nullptr;
    g_default.store(nullptr, std::memory_order_relaxed);
  }
  g_default_failed = false;
  t_worker = nullptr;
  g_default_mu.unlock();
}

}  // namespace

void Latch::set() {
  if (WorkerCtx* o = owner_) {
    // The waiter may return (and its pool end) as soon as it sees the mark;
    // a setter outside that pool holds a share so the wake-up stays valid.
    std::shared_ptr<Registry> keep;
    if (t_worker == nullptr || t_worker->reg != o->reg) keep = o->reg->shared_from_this();
    done_.store(true, std::memory_order_seq_cst);
    wake_worker(o);
    return;
  }
  std::lock_guard lk(mu_);
  done_.store(true, std::memory_order_release);
  cv_.notify_all();
}

void Latch::wait_blocking() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return done_.load(std::memory_order_acquire); });
}

WorkerCtx* current_worker() { return t_worker; }
std::size_t worker_pool_width(const WorkerCtx* w) { return w->reg->width; }
const Registry* worker_registry(const WorkerCtx* w) { return w->reg; }

void push_local(WorkerCtx* w, JobBase* job) {
  {
    std::lock_guard lk(w->dq_mu);
    w->dq.push_back(job);
    w->queued.store(w->dq.size(), std::memory_order_seq_cst);
  }
  notify_work(*w->reg);
}

void push_local_all(WorkerCtx* w, JobBase* const* jobs, std::size_t n) {
  {
    std::lock_guard lk(w->dq_mu);
    for (std::size_t i = 0; i < n; ++i) w->dq.push_back(jobs[i]);
    w->queued.store(w->dq.size(), std::memory_order_seq_cst);
  }
  // One wake-up per job, all from here: a woken thread takes about a tenth of
  // a millisecond to run (its CPU halted under a hypervisor), so waking the
  // takers one after another, each by the one before, would add that up.
  Registry& reg = *w->reg;
  reg.epoch.fetch_add(1, std::memory_order_seq_cst);
  for (std::size_t i = 0; i < n; ++i) wake_one(reg);
}

bool pop_local_if(WorkerCtx* w, JobBase* job) {
  if (w->queued.load(std::memory_order_seq_cst) == 0) return false;
  std::lock_guard lk(w->dq_mu);
  if (w->dq.empty() || w->dq.back() != job) return false;
  w->dq.pop_back();
  w->queued.store(w->dq.size(), std::memory_order_relaxed);
  return true;
}

void wait_until(WorkerCtx* w, Latch& latch) {
  while (!latch.probe()) {
    const std::uint64_t seen = w->reg->epoch.load(std::memory_order_seq_cst);
    if (JobBase* j = find_work(w)) {
      j->run(j);
      continue;
    }
    sleep_worker(w, seen, &latch, false);
  }
}

void inject_and_wait(Registry& reg, JobBase& job, Latch& latch) {
  {
    std::lock_guard lk(reg.inj_mu);
    reg.injector.push_back(&job);
    reg.injected.store(reg.injector.size(), std::memory_order_seq_cst);
  }
  notify_work(reg);
  if (WorkerCtx* w = t_worker)
    wait_until(w, latch);
  else
    latch.wait_blocking();
}

Pool* default_pool_if_built() { return g_default.load(std::memory_order_acquire); }

Pool* default_pool() {
  if (Pool* p = g_default.load(std::memory_order_acquire)) return p;
  ensure_fork_handlers();
  std::lock_guard lk(g_default_mu);
  if (Pool* p = g_default.load(std::memory_order_relaxed)) return p;
  if (g_default_failed) return nullptr;
  // The width is chosen once per process (and kept by forked children).
  if (g_default_width == 0) g_default_width = default_width();
  auto built = build_pool(g_default_width);
  auto* handle = built ? new (std::nothrow) PoolHandle(std::move(*built)) : nullptr;
  if (handle == nullptr) {
    g_default_failed = true;
    return nullptr;
  }
  g_default_handle = handle;
  g_default.store(handle->get(), std::memory_order_release);
  return handle->get();
}

bool try_install_default_pool(std::size_t n) {
  ensure_fork_handlers();
  std::lock_guard lk(g_default_mu);
  if (g_default.load(std::memory_order_relaxed) != nullptr) return false;
  auto built = build_pool(n);
  auto* handle = built ? new (std::nothrow) PoolHandle(std::move(*built)) : nullptr;
  if (handle == nullptr) return false;
  g_default_handle = handle;
  g_default_width = n;
  g_default_failed = false;
  g_default.store(handle->get(), std::memory_order_release);
  return true;
}

void fail_thread_starts_for_testing(std::optional<std::size_t> starts) {
  g_starts_before_failure.store(starts ? std::min(*starts, SIZE_MAX - 1) : SIZE_MAX, std::memory_order_relaxed);
}

void fail_worker_memory_for_testing(std::optional<std::size_t> ready) {
  g_ready_before_failure.store(ready ? std::min(*ready, SIZE_MAX - 1) : SIZE_MAX, std::memory_order_relaxed);
}

std::size_t worker_starts_for_testing() { return g_worker_starts.load(std::memory_order_relaxed); }

void ensure_fork_handlers() {
  static const bool registered = [] {
    register_probe_fork_handlers();
    pthread_atfork(&fork_prepare, &fork_parent, &fork_child);
    return true;
  }();
  (void)registered;
}

namespace {
// Registered while the program starts, before any thread of ours exists: a
// fork that lands while another thread is still inside the one-time
// registration would leave the child waiting forever on that initialisation.
const bool g_fork_handlers_at_start = (ensure_fork_handlers(), true);
}  // namespace

}  // namespace detail

std::optional<std::size_t> width_from_text(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::size_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    const std::size_t digit = static_cast<std::size_t>(*p - '0');
    if (value > (SIZE_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

Pool::Pool(std::shared_ptr<detail::Registry> reg) : reg_(std::move(reg)) {}

Pool::~Pool() {
  reg_->terminating.store(true, std::memory_order_seq_cst);
  detail::wake_all(*reg_);
}

std::size_t Pool::width() const { return reg_->width; }

CoreError pool_width_ceiling_error(const char* what, std::size_t n) {
  return CoreError::invalid_config(str_cat(what, " ", n, " exceeds the largest pool width ", kMaxPoolWidth));
}

namespace {

// The builder's reason when even its text cannot be had: short enough for the
// string's own buffer, so making it allocates nothing.
constexpr const char kNoMemoryReason[] = "out of memory";
static_assert(sizeof(kNoMemoryReason) - 1 <= std::string().capacity());

// A refusal with the text `make` gives, or kNoMemoryReason when making it
// fails. Called only once no thread of the build is left running.
template <class F>
std::unexpected<std::string> refusal(F make) noexcept {
  try {
    return std::unexpected(make());
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kNoMemoryReason));
  }
}

std::unexpected<std::string> no_memory() noexcept {
  return refusal([] { return std::string("memory allocation failed"); });
}

}  // namespace

std::expected<PoolHandle, std::string> build_pool(std::size_t n) {
  if (n == 0) return refusal([] { return std::string("pool width must be >= 1"); });
  if (n > kMaxPoolWidth) return refusal([n] { return str_cat("pool width ", n, " exceeds ", kMaxPoolWidth); });
  detail::ensure_fork_handlers();
  std::shared_ptr<detail::Registry> reg;
  // The handle exists before any thread so that a failed start stops the
  // threads already running; they are joined before the refusal returns, so
  // what they hold (stacks, their share of the pool) is given back by then.
  PoolHandle handle;
  std::vector<pthread_t> threads;
  bool made = false;
  try {
    reg = std::make_shared<detail::Registry>(n);
    reg->spin = n <= detail::affinity_cpu_count();
    reg->workers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto w = std::make_unique<detail::WorkerCtx>();
      w->reg = reg.get();
      w->index = i;
      w->rng = 0x9E3779B97F4A7C15ull * (i + 1);
      reg->workers.push_back(std::move(w));
    }
    handle = std::make_shared<Pool>(reg);
    threads.reserve(n);
    made = true;
  } catch (const std::bad_alloc&) {
  }
  if (!made) return no_memory();
  // From the first start to the last join nothing here allocates or throws:
  // a refusal that could not be made would leave started threads behind. It
  // keeps the error number and makes the text once they are joined. A worker
  // that reports it could not have its memory stops the starts at once.
  int start_error = 0;
  bool unready = false;
  for (std::size_t i = 0; i < n && start_error == 0 && !unready; ++i) {
    pthread_t t{};
    start_error = detail::start_worker_thread(reg, i, t);
    if (start_error != 0) break;
    threads.push_back(t);  // within the capacity reserved: no allocation
    unready = detail::unready_reported(*reg, threads.size());
  }
  if (start_error == 0 && !unready) {
    std::unique_lock lk(reg->start_mu);
    reg->start_cv.wait(lk, [&] { return reg->n_started == n; });
    unready = reg->n_unready != 0;
  }
  if (start_error == 0 && !unready) {
    for (pthread_t t : threads) pthread_detach(t);
    return handle;
  }
  handle.reset();
  for (pthread_t t : threads) pthread_join(t, nullptr);
  if (unready || start_error == detail::kNoStartRecord) return no_memory();
  return refusal([start_error] { return std::generic_category().message(start_error); });
}

CoreError pool_build_error(std::size_t n, const std::string& reason) {
  return CoreError::invalid_config(str_cat("worker pool of ", n, " threads could not be built: ", reason));
}

std::size_t current_num_threads() {
  if (detail::t_serial_depth != 0) return 1;
  if (const detail::WorkerCtx* w = detail::current_worker()) return detail::worker_pool_width(w);
  if (const Pool* p = detail::default_pool()) return p->width();
  return 1;
}

}  // namespace vostrel::parallel
