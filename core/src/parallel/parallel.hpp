#pragma once
// The engine's data-parallel facility: pools of exact width, fork-join and
// deterministic parallel loops. Every operation here gives the same numeric
// result for every pool width: loop bodies write disjoint outputs and
// reductions are merged by the caller in chunk order.
//
// Parallel loops run on the pool of the current worker thread, else on the
// process-wide default pool (built lazily; width from VOSTREL_NUM_THREADS,
// else the CPUs of the process's affinity mask).
#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace vostrel::parallel {

class Pool;
using PoolHandle = std::shared_ptr<Pool>;

// The widest pool any caller may ask for, far above any real machine: a
// width arrives from the caller and drives allocation, so a larger one is
// refused before anything is built.
inline constexpr std::size_t kMaxPoolWidth = 4096;

// The invalid-configuration error for a width above kMaxPoolWidth; `what`
// names the option that carried it.
CoreError pool_width_ceiling_error(const char* what, std::size_t n);

// Builds a pool of exactly n >= 1 worker threads (at most kMaxPoolWidth). The error text is the
// builder's own (a thread or its memory that could not be had); the threads it had started
// are joined by then. Callers wrap it with pool_build_error.
std::expected<PoolHandle, std::string> build_pool(std::size_t n);

// The one error every caller gives for a failed pool build of width n: the
// invalid configuration "worker pool of <n> threads could not be built: " and
// the builder's reason, a width this process cannot have the threads for.
CoreError pool_build_error(std::size_t n, const std::string& reason);

// Width of the pool parallel loops on this thread would use.
std::size_t current_num_threads();

// Runs f inside pool and waits for it; f's loops run on that pool.
template <class F>
auto install(Pool& pool, F&& f) -> std::invoke_result_t<F&>;

// Runs f on the calling thread with every parallel loop inside it run there
// in order, as on a pool of one (current_num_threads() answers 1): for work
// that is already one of several tasks spread over the pool, where forking
// further would cost more than it gains. Results are those of any width.
template <class F>
auto serially(F&& f) -> std::invoke_result_t<F&>;

// Runs a and b, possibly in parallel; returns when both are done. A worker that
// waits for a stolen half keeps executing other work, so nesting cannot deadlock.
template <class A, class B>
void join(A&& a, B&& b);

// Calls body(lo, hi) over disjoint sub-ranges covering [begin, end), halving
// recursively while a half keeps at least min_len indices.
template <class F>
void for_range(std::size_t begin, std::size_t end, std::size_t min_len, F&& body);

// Calls body(i) for every i in [0, n), one task per index at the finest.
template <class F>
void for_each_index(std::size_t n, F&& body) {
  for_range(0, n, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) body(i);
  });
}

// Maps fixed chunks [k*chunk, min(n, (k+1)*chunk)) to values, returned in chunk
// order; the caller merges them in that order, so sums do not depend on width.
template <class F>
auto map_chunks(std::size_t n, std::size_t chunk, F&& f)
    -> std::vector<std::invoke_result_t<F&, std::size_t, std::size_t>>;

// Ordered collect: maps index i to Result<T>; values come back in index order.
// The first error recorded wins; items not yet started when an error is
// recorded are skipped. With width 1 the items run in index order.
template <class F>
auto collect(std::size_t n, F&& f)
    -> Result<std::vector<typename std::invoke_result_t<F&, std::size_t>::value_type>>;

// As collect, for items that return Result<void>.
template <class F>
Result<void> try_for_each(std::size_t n, F&& f);

// Row passes cut into fixed chunks of chunk_rows (8192 for objective passes and
// histograms). body(row_lo, row_hi) -> Result<void> is called once per chunk
// with that chunk's rows; a range of L chunks is halved only while
// floor(L/2) >= 8, so a task covers at least 8 chunks. Below one chunk no task
// is made: the body runs on the calling thread over all rows. The first error
// wins and chunks not yet started are skipped.
template <class F>
Result<void> chunked_for(std::size_t n_rows, std::size_t chunk_rows, F&& body);

// As chunked_for, halving a range while floor(L/2) >= min_chunks: for short
// passes (a tree's row passes take about a millisecond) where eight chunks a
// task would leave pool threads idle.
template <class F>
Result<void> chunked_for(std::size_t n_rows, std::size_t chunk_rows, std::size_t min_chunks, F&& body);

// Per-chunk results, indexed by chunk number, for a reduction on the calling
// thread in chunk order. f(row_lo, row_hi) -> Result<T> is called once per chunk.
template <class F>
auto chunked_collect(std::size_t n_rows, std::size_t chunk_rows, F&& f)
    -> Result<std::vector<typename std::invoke_result_t<F&, std::size_t, std::size_t>::value_type>>;

// Equal to std::stable_sort(items, less) for every width.
template <class T, class Less>
void stable_sort(std::span<T> items, Less less);

}  // namespace vostrel::parallel

#include "parallel/parallel_impl.hpp"
