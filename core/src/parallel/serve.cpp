#include "parallel/serve.hpp"

#include <pthread.h>
#include <unistd.h>

#include <map>
#include <new>

namespace vostrel::parallel {

namespace {

// A cached pool and the tick of its last request: the entry with the
// smallest tick leaves first.
struct CachedPool {
  PoolHandle pool;
  std::uint64_t last_use = 0;
};

// The cache itself is leaked on purpose: the pools still cached when the
// process ends are never destroyed, so no destructor races a sleeping worker
// at exit.
PoisonMutex g_cache_mu;
std::map<std::size_t, CachedPool>* g_cache = nullptr;  // guarded by g_cache_mu
std::uint64_t g_cache_tick = 0;                        // guarded by g_cache_mu
std::vector<const void*>* g_abandoned_caches = nullptr;

// The width whose pool was requested longest ago.
std::size_t least_recent_width(const std::map<std::size_t, CachedPool>& cache) {
  auto oldest = cache.begin();
  for (auto it = cache.begin(); it != cache.end(); ++it)
    if (it->second.last_use < oldest->second.last_use) oldest = it;
  return oldest->first;
}

std::mutex g_once_mu;
std::atomic<bool> g_once_done{false};

std::atomic<std::uint32_t> g_recorded_pid{0};

void fork_prepare() {
  g_once_mu.lock();
  g_cache_mu.native().lock();
}

void fork_parent() {
  g_cache_mu.native().unlock();
  g_once_mu.unlock();
}

// The inherited serving pools have no threads in the child: forget them
// without touching them. The run-once flag and the recorded process id stay,
// so serving calls in the child keep refusing.
void fork_child() {
  if (g_cache != nullptr) {
    try {
      if (g_abandoned_caches == nullptr) g_abandoned_caches = new std::vector<const void*>();
      g_abandoned_caches->push_back(g_cache);
    } catch (const std::bad_alloc&) {
    }
    g_cache = nullptr;
  }
  g_cache_mu.clear_poison();
  g_cache_mu.native().unlock();
  g_once_mu.unlock();
}

void ensure_serve_fork_handlers() {
  static const bool registered = [] {
    // Registered after the pool layer's, so these locks are taken first at a
    // fork, the same order the code takes them in.
    detail::ensure_fork_handlers();
    pthread_atfork(&fork_prepare, &fork_parent, &fork_child);
    return true;
  }();
  (void)registered;
}

// Registered while the program starts, before any thread of ours exists: a
// fork that lands while another thread is still inside the one-time
// registration would leave the child waiting forever on that initialisation.
const bool g_serve_fork_handlers_at_start = (ensure_serve_fork_handlers(), true);

}  // namespace

namespace {

using Cache = std::map<std::size_t, CachedPool>;

// What the cache gave one request under its lock. The errors are made after
// the lock is released: making them allocates, and an exception leaving the
// guarded scope would poison the cache for the rest of the process.
struct Lookup {
  enum class Got { Pool, Miss, Poisoned, NoCache, Refused } got = Got::Miss;
  PoolHandle pool;
  std::string reason;  // Refused: the builder's text
};

// The cached pool of width n under the lock; on a miss with `node` (a node
// made for n before the lock), builds it, caches it in that node and, with
// the cache full, moves the pool requested longest ago to `evicted`. Nothing
// here throws: build_pool does not, and the map only relinks nodes.
Lookup find_or_build(std::size_t n, Cache::node_type* node, PoolHandle& evicted) {
  PoisonMutex::Guard lock(g_cache_mu);
  Lookup out;
  if (lock.poisoned()) {
    out.got = Lookup::Got::Poisoned;
    return out;
  }
  if (g_cache == nullptr) g_cache = new (std::nothrow) Cache();
  if (g_cache == nullptr) {
    out.got = Lookup::Got::NoCache;
    return out;
  }
  if (auto it = g_cache->find(n); it != g_cache->end()) {
    it->second.last_use = ++g_cache_tick;
    out.got = Lookup::Got::Pool;
    out.pool = it->second.pool;
    return out;
  }
  if (node == nullptr) return out;
  // Built under the lock: callers of other widths wait for this build. A
  // failed build evicts nothing.
  auto built = build_pool(n);
  if (!built) {
    out.got = Lookup::Got::Refused;
    out.reason = std::move(built.error());
    return out;
  }
  node->mapped() = CachedPool{*built, ++g_cache_tick};
  g_cache->insert(std::move(*node));
  if (g_cache->size() > kServePoolCacheSize) {
    Cache::node_type oldest = g_cache->extract(least_recent_width(*g_cache));
    evicted = std::move(oldest.mapped().pool);
  }
  out.got = Lookup::Got::Pool;
  out.pool = std::move(*built);
  return out;
}

}  // namespace

Result<PoolHandle> serve_pool_for(std::size_t n) {
  ensure_serve_fork_handlers();
  // Declared before the lookups so that an evicted pool is released after the
  // lock is: its workers are told to stop only once no call holds it.
  PoolHandle evicted;
  Lookup got = find_or_build(n, nullptr, evicted);
  if (got.got == Lookup::Got::Miss) {
    // The cache's node for n, made before the lock is taken again.
    Cache::node_type node;
    try {
      Cache one;
      one.try_emplace(n);
      node = one.extract(n);
    } catch (const std::bad_alloc&) {
      return fail(allocation_failed("serve pool cache"));
    }
    got = find_or_build(n, &node, evicted);
  }
  switch (got.got) {
    case Lookup::Got::Pool:
      return std::move(got.pool);
    case Lookup::Got::Poisoned:
      return fail(internal_error("serve pool cache mutex poisoned"));
    case Lookup::Got::Refused:
      return fail(pool_build_error(n, got.reason));
    case Lookup::Got::NoCache:
    case Lookup::Got::Miss:
      break;
  }
  return fail(allocation_failed("serve pool cache"));
}

void init_global_pool_once(std::size_t n) {
  if (n == 0 || n > kMaxPoolWidth || g_once_done.load(std::memory_order_acquire)) return;
  ensure_serve_fork_handlers();
  std::lock_guard lock(g_once_mu);
  if (g_once_done.load(std::memory_order_relaxed)) return;
  (void)detail::try_install_default_pool(n);
  g_once_done.store(true, std::memory_order_release);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t record_process_id() {
  std::uint32_t seen = g_recorded_pid.load(std::memory_order_acquire);
  if (seen != 0) return seen;
  const std::uint32_t mine = current_process_id();
  if (g_recorded_pid.compare_exchange_strong(seen, mine, std::memory_order_acq_rel)) return mine;
  return seen;
}

CoreError n_jobs_zero_error() { return CoreError::invalid_config("n_jobs must be >= 1 when set"); }

CoreError fork_inherited_error() {
  return CoreError::invalid_input(
      "native worker state was inherited through fork; use multiprocessing's spawn or forkserver start method");
}

void prepare_fit(std::optional<std::size_t> n_jobs) {
  (void)record_process_id();
  if (n_jobs && *n_jobs > 0) init_global_pool_once(*n_jobs);
}

std::optional<std::size_t> default_pool_width_if_built() {
  if (const Pool* p = detail::default_pool_if_built()) return p->width();
  return std::nullopt;
}

std::vector<std::size_t> serve_pool_widths_for_testing() {
  PoisonMutex::Guard lock(g_cache_mu);
  std::vector<std::size_t> out;
  if (g_cache != nullptr)
    for (const auto& [width, entry] : *g_cache) out.push_back(width);
  return out;
}

PoisonMutex& serve_pool_cache_mutex_for_testing() { return g_cache_mu; }

}  // namespace vostrel::parallel
