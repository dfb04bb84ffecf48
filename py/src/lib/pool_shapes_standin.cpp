/*
 * Keeps process-wide pool state: a process id recorded once, a default width where the first call
 * wins, and one pool handle per requested width, built on demand and reused afterwards.
 */
#include "lib/pool_shapes_standin.hpp"

#include <unistd.h>

namespace vostrel::py::standin {
namespace {

std::once_flag pid_once;
std::uint32_t recorded_pid = 0;
std::once_flag default_once;
std::optional<std::size_t> default_width;
std::mutex cache_mutex;
std::map<std::size_t, parallel::PoolHandle> cache;

}  // namespace

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t record_process_id() {
  std::call_once(pid_once, [] { recorded_pid = current_process_id(); });
  return recorded_pid;
}

void init_global_pool_once(std::size_t n) {
  std::call_once(default_once, [n] { default_width = n; });
}

Result<parallel::PoolHandle> serve_pool_for(std::size_t n) {
  // Held through the build, so two callers asking for the same width cannot build two pools.
  std::lock_guard lock(cache_mutex);
  if (auto it = cache.find(n); it != cache.end()) return it->second;
  auto pool = parallel::build_pool(n);
  // A failed build stores nothing, so a later call tries again.
  if (!pool) return fail(parallel::pool_build_error(pool.error()));
  cache.emplace(n, *pool);
  return *pool;
}

std::vector<std::size_t> serve_pool_widths() {
  std::lock_guard lock(cache_mutex);
  std::vector<std::size_t> out;
  for (const auto& [w, p] : cache) out.push_back(w);
  return out;
}

std::optional<std::size_t> default_pool_width() { return default_width; }

}  // namespace vostrel::py::standin
