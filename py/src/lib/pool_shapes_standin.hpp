/*
 * Runs engine work at the width a caller asks for through n_jobs, or calls it directly when n_jobs
 * is unset. run_serving takes its pool from serve_pool_for and refuses when the recorded process
 * id differs from the current one, while run_one_off builds a pool for that single call and makes
 * no such check. prepare_fit runs no work: it records the process and starts the global pool.
 */
#pragma once
// Engine-side call shapes over the current parallel facility, until the pool
// layer provides them itself (run_serving, run_one_off, prepare_fit and the
// serve-pool cache with its fork guard).
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "error/error.hpp"
#include "parallel/parallel.hpp"

namespace vostrel::py::standin {

inline constexpr const char* n_jobs_zero_text = "n_jobs must be >= 1 when set";
inline constexpr const char* fork_text =
    "native worker state was inherited through fork; use multiprocessing's spawn or forkserver start method";

std::uint32_t record_process_id();
std::uint32_t current_process_id();
void init_global_pool_once(std::size_t n);
Result<parallel::PoolHandle> serve_pool_for(std::size_t n);
std::vector<std::size_t> serve_pool_widths();
std::optional<std::size_t> default_pool_width();

template <class F>
auto run_serving(std::optional<std::size_t> n_jobs, F&& work) -> std::invoke_result_t<F&> {
  if (n_jobs && *n_jobs == 0) return fail(CoreError::invalid_config(n_jobs_zero_text));
  // A forked child copies the parent's memory but not its worker threads, so an id recorded before
  // the fork no longer matches.
  if (record_process_id() != current_process_id()) return fail(CoreError::invalid_input(fork_text));
  if (!n_jobs) return work();
  init_global_pool_once(*n_jobs);
  auto pool = serve_pool_for(*n_jobs);
  if (!pool) return fail(std::move(pool).error());
  return parallel::install(**pool, work);
}

template <class F>
auto run_one_off(std::optional<std::size_t> n_jobs, F&& work) -> std::invoke_result_t<F&> {
  if (n_jobs && *n_jobs == 0) return fail(CoreError::invalid_config(n_jobs_zero_text));
  if (!n_jobs) return work();
  auto pool = parallel::build_pool(*n_jobs);
  if (!pool) return fail(parallel::pool_build_error(pool.error()));
  return parallel::install(**pool, work);
}

inline void prepare_fit(std::optional<std::size_t> n_jobs) {
  // Recorded for an unset or zero n_jobs too; only the pool start needs a positive width.
  record_process_id();
  if (n_jobs && *n_jobs > 0) init_global_pool_once(*n_jobs);
}

}  // namespace vostrel::py::standin
