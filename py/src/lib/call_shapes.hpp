#pragma once
// The call shapes of methods that reach a worker pool, on the Python
// side: the caller has converted its arguments under the lock; the shape
// releases the lock, runs the engine work through the pool layer, takes the
// lock back and either converts the result or raises the mapped error.
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "bind/gil.hpp"
#include "bind/interrupt.hpp"
#include "bind/ref.hpp"
#include "lib/error_map.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/serve.hpp"

namespace vostrel::py {


namespace detail {

template <class R, class Convert>
PyObject* finish(R&& result, Convert&& convert) {
  if (!result) return raise_core_error(std::move(result).error());
  if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return convert();
  } else {
    return convert(std::move(result).value());
  }
}

}  // namespace detail

// Serving methods: n_jobs check, fork guard, cached pool of width n_jobs (and
// the once-per-process default), else the calling thread; when `small`
// (runs_inline) the work runs on the calling thread, its loops in order
// (parallel::run_serving).
// work() -> Result<T>; convert(T&&) -> PyObject* (new reference or nullptr).
template <class Work, class Convert>
PyObject* serving_call(std::optional<std::size_t> n_jobs, Work&& work, Convert&& convert, bool small = false) {
  using R = std::invoke_result_t<Work&>;
  std::optional<R> result;
  {
    ReleaseGil released;
    result.emplace(parallel::run_serving(n_jobs, work, small));
  }
  return detail::finish(std::move(*result), convert);
}

// Heavy edits: a pool of exactly n_jobs built for this call, else the calling
// thread. No fork guard, no default pool.
template <class Work, class Convert>
PyObject* one_off_call(std::optional<std::size_t> n_jobs, Work&& work, Convert&& convert) {
  using R = std::invoke_result_t<Work&>;
  std::optional<R> result;
  {
    ReleaseGil released;
    result.emplace(parallel::run_one_off(n_jobs, work));
  }
  return detail::finish(std::move(*result), convert);
}

// The one-off shape's work for heavy edits that build their inputs before
// n_jobs is checked: prepare() -> Result<P> runs on the calling thread, then,
// when it succeeded, work(P&) in parallel::run_one_off. Returns work's result
// type; the caller runs it in a shape that releases the lock.
template <class Prepare, class Work>
auto run_prepared_one_off(std::optional<std::size_t> n_jobs, Prepare&& prepare, Work&& work)
    -> std::invoke_result_t<Work&, typename std::invoke_result_t<Prepare&>::value_type&> {
  auto prepared = prepare();
  if (!prepared) return std::unexpected(std::move(prepared).error());
  auto bound = [&] { return work(*prepared); };
  return parallel::run_one_off(n_jobs, bound);
}

// Current-pool calls: work() runs on the calling thread with the lock
// released; its parallel loops use the current pool, which for a call from
// Python is the process-wide default (rebuilt by the pool layer in a forked
// child). No n_jobs, no fork guard, no pool is built, cached or chosen. The
// report functions take this shape; the decomposition methods run their work
// the same way inside interruptible_call.
template <class Work, class Convert>
PyObject* current_pool_call(Work&& work, Convert&& convert) {
  using R = std::invoke_result_t<Work&>;
  std::optional<R> result;
  {
    ReleaseGil released;
    result.emplace(work());
  }
  return detail::finish(std::move(*result), convert);
}

// run_interruptible as every long call uses it (interruptible_call, the
// observed fit with its inbox): true when the work returned; false with the
// call's exception pending. That is the fork refusal in a child the caller's
// code forked; for a C++ exception that escaped the work or the caller's side
// of the wait, MemoryError "memory allocation failed" when it was a failed
// allocation, else InternalError "the fit thread panicked"; a Python
// exception the call holds wins over it.
bool run_long_call(std::atomic<bool>& flag, const std::function<void()>& work,
                   std::shared_ptr<CallerInbox> inbox = nullptr);

// Long calls (the fits, the decomposition and every edit after it), stopped by
// Ctrl-C (bind/interrupt.hpp): work() runs with the lock released under the
// call's own interrupt flag (parallel/interrupt.hpp), which every task the pool
// runs for it carries, so each engine step boundary can end the work early. An
// interrupted call raises the handler's exception and drops its result,
// whatever work() returned. work() chooses its own pool: the current one, or
// inside through parallel::run_one_off / run_serving / run_in_fit_pool.
template <class Work, class Convert>
PyObject* interruptible_call(Work&& work, Convert&& convert) {
  using R = std::invoke_result_t<Work&>;
  std::optional<R> result;
  std::atomic<bool> flag{false};
  if (!run_long_call(flag, [&] {
        const parallel::InterruptScope scope(&flag);
        result.emplace(work());
      }))
    return nullptr;
  return detail::finish(std::move(*result), convert);
}

// A serving method's work (run_serving: n_jobs check, fork guard, pool) as a
// long call: the tables-only models' calls over rows, which a large book keeps
// busy for seconds, stop on Ctrl-C as the other long calls do.
template <class Work, class Convert>
PyObject* interruptible_serving_call(std::optional<std::size_t> n_jobs, Work&& work, Convert&& convert) {
  return interruptible_call([&] { return parallel::run_serving(n_jobs, work); }, convert);
}

// Calls over rows (the tables-only models' cells and contributions) small
// enough to end well inside one of a long call's waits for Ctrl-C (50 ms) run
// inline instead, lock released, as the serving calls do: on the main thread a
// long call starts a thread for its work, which costs more than a quote's
// lookups, and a call this short answers Ctrl-C as soon as it returns. The
// size is its row reads: rows x what each row reads (the columns bound, the
// tables' cells, the factored effects' boxes), where a column bound (about
// 50 ns) counts as kColumnReads reads of a table or a box (about 8 ns each).
// This many end in about 2 ms on a loaded two-core pool, whichever the call,
// and a call just past them spends little of its time on the thread.
inline constexpr std::size_t kInlineRowReads = std::size_t{1} << 18;
inline constexpr std::size_t kColumnReads = 6;

// What `boxes` factored boxes cost a row, in reads: a row's contributions read
// every box through the compiled masks, eight boxes a step; a score reads
// eight rows side by side from the bin codes, which costs less a box.
inline constexpr std::size_t kBoxesPerRead = 2;
// A contribution writes each effect's value (and shares it out), which costs
// about two reads beside the table's own.
inline constexpr std::size_t kEffectReads = 2;
inline constexpr std::size_t kScoreBoxesPerRead = 3;
constexpr std::size_t box_reads(std::size_t boxes, bool scores) {
  const std::size_t per = scores ? kScoreBoxesPerRead : kBoxesPerRead;
  return (boxes + per - 1) / per;
}

// Whether a call over `n_rows` rows reading `reads_per_row` a row runs inline.
constexpr bool runs_inline(std::size_t n_rows, std::size_t reads_per_row) {
  return n_rows <= kInlineRowReads / (reads_per_row == 0 ? 1 : reads_per_row);
}

// A call over rows on the current pool: when `small` (runs_inline), on the
// calling thread with its loops run there in order, else interruptible_call.
template <class Work, class Convert>
PyObject* row_call(bool small, Work&& work, Convert&& convert) {
  if (small) return current_pool_call([&] { return parallel::serially(work); }, convert);
  return interruptible_call(work, convert);
}

// A serving method over rows: serving_call on the calling thread when `small`
// (runs_inline), else interruptible_serving_call.
template <class Work, class Convert>
PyObject* row_serving_call(bool small, std::optional<std::size_t> n_jobs, Work&& work, Convert&& convert) {
  if (small) return serving_call(n_jobs, work, convert, true);
  return interruptible_serving_call(n_jobs, work, convert);
}

// The first scoring call of a tables-only object, before its serving_call:
// build() (-> Result<T>, the object's serve cache) runs as a long call, so
// Ctrl-C stops the build as it stops the other calls' steps, after the
// serving shape's refusals (n_jobs, the fork guard, the pool) and on the
// calling thread with its loops in order, as a small serving call runs. The
// scoring call that follows is the serving call it always was. True when
// built; false with the call's exception pending.
template <class Build>
bool serving_build_call(std::optional<std::size_t> n_jobs, Build&& build) {
  auto built = [&]() -> Result<void> {
    auto cache = build();
    if (!cache) return fail(std::move(cache).error());
    return {};
  };
  const Ref done = Ref::steal(interruptible_call([&] { return parallel::run_serving(n_jobs, built, true); },
                                                 []() -> PyObject* { Py_RETURN_NONE; }));
  return static_cast<bool>(done);
}

// The fits, before their arrays are converted (lock held): records the
// process id and makes a pool of the booster's n_jobs the default, once.
inline void prepare_fit(std::optional<std::size_t> n_jobs) { parallel::prepare_fit(n_jobs); }

// The fits' run: a one-off pool of fit_pool_width, else n_jobs, else none.
template <class Work, class Convert>
PyObject* fit_call(std::optional<std::size_t> fit_pool_width, std::optional<std::size_t> n_jobs, Work&& work,
                   Convert&& convert) {
  using R = std::invoke_result_t<Work&>;
  std::optional<R> result;
  {
    ReleaseGil released;
    result.emplace(parallel::run_in_fit_pool(fit_pool_width, n_jobs, work));
  }
  return detail::finish(std::move(*result), convert);
}

}  // namespace vostrel::py
