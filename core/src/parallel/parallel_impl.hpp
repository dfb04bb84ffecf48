#pragma once
// Templates of the parallel facility over the work-stealing runtime.
#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <iterator>
#include <optional>

#include "parallel/pool.hpp"

namespace vostrel::parallel {

namespace detail {

// Depth of the serially() scopes open on this thread.
inline thread_local std::size_t t_serial_depth = 0;

// Runs f on a worker of the current pool: directly on a worker or inside a
// serial scope, else inside the default pool, else (no default could be
// built) on the calling thread.
template <class F>
void on_current_pool(F& f) {
  if (current_worker() != nullptr || t_serial_depth != 0) {
    f();
    return;
  }
  Pool* p = default_pool();
  if (p == nullptr) {
    f();
    return;
  }
  install(*p, f);
}

// First-error slot of a fallible loop: the first recorder wins, and the stop
// flag keeps items that have not started from starting.
struct FirstError {
  std::atomic<bool> stop{false};
  std::atomic<bool> claimed{false};
  std::optional<CoreError> error;

  bool stopped() const { return stop.load(std::memory_order_acquire); }
  void record(CoreError e) {
    if (!claimed.exchange(true, std::memory_order_acq_rel)) error.emplace(std::move(e));
    stop.store(true, std::memory_order_release);
  }
};

// Halves [lo, hi) while a half keeps min_len indices and the splitting budget
// lasts. The budget starts at the pool width and halves at every level; a half
// that another worker stole gets a fresh budget, so work keeps spreading while
// threads are idle. Only the cut points depend on scheduling, never a result.
template <class F>
void range_rec(std::size_t lo, std::size_t hi, std::size_t min_len, std::size_t budget, F& body) {
  const std::size_t len = hi - lo;
  if (budget == 0 || len / 2 < min_len) {
    body(lo, hi);
    return;
  }
  const std::size_t mid = lo + len / 2;
  const std::size_t next = budget / 2;
  WorkerCtx* const here = current_worker();
  join([&] { range_rec(lo, mid, min_len, next, body); },
       [&] {
         WorkerCtx* const now = current_worker();
         const std::size_t b = now != here ? std::max(next, worker_pool_width(now)) : next;
         range_rec(mid, hi, min_len, b, body);
       });
}

// Parts a loop is forked into at once, at most: beyond them the parts split
// further as range_rec does.
inline constexpr std::size_t kMaxForkParts = 16;

// Runs [begin, end) in up to `width` equal parts, each at least min_len: the
// parts past the first are queued at once, so idle workers take them in one
// step (halving would hand them on thief to thief, and the halves' joins would
// come back the same way). Each part may still halve once, and a stolen half
// splits again, so a slow part is shared out. When a part throws, the parts
// not started are dropped and the lowest part's exception is rethrown once
// every started part is done (they live in this frame).
template <class F>
void fork_parts(std::size_t begin, std::size_t end, std::size_t min_len, std::size_t width, F& body) {
  WorkerCtx* const w = current_worker();
  const std::size_t len = end - begin;
  const std::size_t k = std::min({width, len / min_len, kMaxForkParts});
  if (w == nullptr || k < 2) {
    range_rec(begin, end, min_len, width, body);
    return;
  }
  struct Part {
    std::size_t lo, hi, min_len;
    F* body;
    void operator()() const { range_rec(lo, hi, min_len, 1, *body); }
  };
  std::array<Part, kMaxForkParts> parts;
  for (std::size_t i = 0; i < k; ++i)
    parts[i] = Part{begin + len * i / k, begin + len * (i + 1) / k, min_len, &body};
  using Job = StackJob<const Part>;
  alignas(Job) unsigned char storage[kMaxForkParts - 1][sizeof(Job)];
  std::array<Job*, kMaxForkParts> jobs{};
  std::array<JobBase*, kMaxForkParts> queued{};
  for (std::size_t i = 1; i < k; ++i) queued[i - 1] = jobs[i] = new (storage[i - 1]) Job(parts[i], w);
  push_local_all(w, queued.data(), k - 1);
  std::array<std::exception_ptr, kMaxForkParts> errors{};
  try {
    parts[0]();
  } catch (...) {
    errors[0] = std::current_exception();
  }
  bool failed = errors[0] != nullptr;
  // Newest first, as the deque gives them back; a part a thief took is waited for.
  for (std::size_t i = k; i-- > 1;) {
    if (pop_local_if(w, jobs[i])) {
      if (failed) continue;
      try {
        parts[i]();
      } catch (...) {
        errors[i] = std::current_exception();
        failed = true;
      }
    } else {
      wait_until(w, jobs[i]->latch);
      errors[i] = jobs[i]->error;
    }
  }
  for (std::size_t i = 1; i < k; ++i) jobs[i]->~Job();
  for (std::size_t i = 0; i < k; ++i)
    if (errors[i]) std::rethrow_exception(errors[i]);
}

template <class T, class Less>
void merge_rec(std::span<T> a, std::span<T> b, std::span<T> out, Less& less) {
  constexpr std::size_t kSerialMerge = std::size_t{1} << 14;
  if (a.size() + b.size() <= kSerialMerge || current_worker() == nullptr ||
      worker_pool_width(current_worker()) == 1) {
    std::merge(std::make_move_iterator(a.begin()), std::make_move_iterator(a.end()),
               std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()), out.begin(), less);
    return;
  }
  // Split around a pivot so that ties keep a's elements before b's.
  std::size_t i = 0;
  std::size_t j = 0;
  if (a.size() >= b.size()) {
    i = a.size() / 2;
    j = static_cast<std::size_t>(std::lower_bound(b.begin(), b.end(), a[i], less) - b.begin());
  } else {
    j = b.size() / 2;
    i = static_cast<std::size_t>(std::upper_bound(a.begin(), a.end(), b[j], less) - a.begin());
  }
  join([&] { merge_rec(a.first(i), b.first(j), out.first(i + j), less); },
       [&] { merge_rec(a.subspan(i), b.subspan(j), out.subspan(i + j), less); });
}

// Sorts dst; src holds the same elements on entry and serves as scratch.
template <class T, class Less>
void sort_rec(std::span<T> src, std::span<T> dst, Less& less) {
  constexpr std::size_t kSerialSort = std::size_t{1} << 13;
  if (dst.size() <= kSerialSort) {
    std::stable_sort(dst.begin(), dst.end(), less);
    return;
  }
  const std::size_t mid = dst.size() / 2;
  join([&] { sort_rec(dst.first(mid), src.first(mid), less); },
       [&] { sort_rec(dst.subspan(mid), src.subspan(mid), less); });
  merge_rec(src.first(mid), src.subspan(mid), dst, less);
}

}  // namespace detail

template <class F>
auto install(Pool& pool, F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  detail::WorkerCtx* const w = detail::current_worker();
  if (w != nullptr && detail::worker_registry(w) == &pool.registry()) return f();
  if constexpr (std::is_void_v<R>) {
    auto call = [&] { f(); };
    detail::StackJob<decltype(call)> job(call, w);
    detail::inject_and_wait(pool.registry(), job, job.latch);
    if (job.error) std::rethrow_exception(job.error);
  } else if constexpr (std::is_reference_v<R>) {
    std::remove_reference_t<R>* out = nullptr;
    auto call = [&] { out = &f(); };
    detail::StackJob<decltype(call)> job(call, w);
    detail::inject_and_wait(pool.registry(), job, job.latch);
    if (job.error) std::rethrow_exception(job.error);
    return static_cast<R>(*out);
  } else {
    std::optional<R> out;
    auto call = [&] { out.emplace(f()); };
    detail::StackJob<decltype(call)> job(call, w);
    detail::inject_and_wait(pool.registry(), job, job.latch);
    if (job.error) std::rethrow_exception(job.error);
    return std::move(*out);
  }
}

template <class F>
auto serially(F&& f) -> std::invoke_result_t<F&> {
  struct Scope {
    Scope() { ++detail::t_serial_depth; }
    ~Scope() { --detail::t_serial_depth; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  } scope;
  return f();
}

template <class A, class B>
void join(A&& a, B&& b) {
  if (detail::t_serial_depth != 0) {
    a();
    b();
    return;
  }
  detail::WorkerCtx* const w = detail::current_worker();
  if (w == nullptr) {
    auto both = [&] { join(a, b); };
    if (Pool* p = detail::default_pool()) {
      install(*p, both);
    } else {
      a();
      b();
    }
    return;
  }
  // Nobody can steal on a pool of one: pushing b and taking it back is the
  // same as running it next.
  if (detail::worker_pool_width(w) == 1) {
    a();
    b();
    return;
  }
  detail::StackJob<std::remove_reference_t<B>> job_b(b, w);
  detail::push_local(w, &job_b);
  std::exception_ptr error_a;
  try {
    a();
  } catch (...) {
    error_a = std::current_exception();
  }
  if (detail::pop_local_if(w, &job_b)) {
    if (error_a) std::rethrow_exception(error_a);
    b();
    return;
  }
  // b was stolen: it lives in this frame, so wait for it even when a failed.
  detail::wait_until(w, job_b.latch);
  if (error_a) std::rethrow_exception(error_a);
  if (job_b.error) std::rethrow_exception(job_b.error);
}

template <class F>
void for_range(std::size_t begin, std::size_t end, std::size_t min_len, F&& body) {
  if (begin >= end) return;
  if (min_len == 0) min_len = 1;
  auto run = [&] {
    if ((end - begin) / 2 < min_len) {
      body(begin, end);
      return;
    }
    detail::fork_parts(begin, end, min_len, current_num_threads(), body);
  };
  if (detail::current_worker() == nullptr && (end - begin) / 2 < min_len) {
    // Too small to split: no hand-over, but the loop still settles the default.
    detail::default_pool();
    body(begin, end);
    return;
  }
  detail::on_current_pool(run);
}

template <class F>
auto map_chunks(std::size_t n, std::size_t chunk, F&& f)
    -> std::vector<std::invoke_result_t<F&, std::size_t, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t, std::size_t>;
  if (chunk == 0) chunk = 1;
  const std::size_t n_chunks = n / chunk + (n % chunk != 0 ? 1 : 0);
  std::vector<std::optional<R>> slots(n_chunks);
  for_range(0, n_chunks, 1, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) slots[c].emplace(f(c * chunk, std::min(n, (c + 1) * chunk)));
  });
  std::vector<R> out;
  out.reserve(n_chunks);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

template <class F>
auto collect(std::size_t n, F&& f)
    -> Result<std::vector<typename std::invoke_result_t<F&, std::size_t>::value_type>> {
  using T = typename std::invoke_result_t<F&, std::size_t>::value_type;
  std::vector<std::optional<T>> slots(n);
  detail::FirstError first;
  for_range(0, n, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      if (first.stopped()) return;
      auto r = f(i);
      if (!r) {
        first.record(std::move(r).error());
        return;
      }
      slots[i].emplace(std::move(r).value());
    }
  });
  if (first.error) return std::unexpected(std::move(*first.error));
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

template <class F>
Result<void> try_for_each(std::size_t n, F&& f) {
  detail::FirstError first;
  for_range(0, n, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      if (first.stopped()) return;
      auto r = f(i);
      if (!r) {
        first.record(std::move(r).error());
        return;
      }
    }
  });
  if (first.error) return std::unexpected(std::move(*first.error));
  return {};
}

namespace detail {

// Tasks cover at least this many chunks unless the whole pass is smaller.
inline constexpr std::size_t kMinChunksPerTask = 8;

inline std::size_t chunk_count(std::size_t n_rows, std::size_t chunk_rows) {
  return n_rows / chunk_rows + (n_rows % chunk_rows != 0 ? 1 : 0);
}

}  // namespace detail

template <class F>
Result<void> chunked_for(std::size_t n_rows, std::size_t chunk_rows, F&& body) {
  return chunked_for(n_rows, chunk_rows, detail::kMinChunksPerTask, body);
}

template <class F>
Result<void> chunked_for(std::size_t n_rows, std::size_t chunk_rows, std::size_t min_chunks, F&& body) {
  if (chunk_rows == 0) chunk_rows = 1;
  if (n_rows == 0) return {};
  if (n_rows < chunk_rows) return body(std::size_t{0}, n_rows);
  const std::size_t n_chunks = detail::chunk_count(n_rows, chunk_rows);
  detail::FirstError first;
  for_range(0, n_chunks, min_chunks, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      if (first.stopped()) return;
      Result<void> r = body(c * chunk_rows, std::min(n_rows, (c + 1) * chunk_rows));
      if (!r) {
        first.record(std::move(r).error());
        return;
      }
    }
  });
  if (first.error) return std::unexpected(std::move(*first.error));
  return {};
}

template <class F>
auto chunked_collect(std::size_t n_rows, std::size_t chunk_rows, F&& f)
    -> Result<std::vector<typename std::invoke_result_t<F&, std::size_t, std::size_t>::value_type>> {
  using T = typename std::invoke_result_t<F&, std::size_t, std::size_t>::value_type;
  if (chunk_rows == 0) chunk_rows = 1;
  std::vector<T> out;
  if (n_rows == 0) return out;
  if (n_rows < chunk_rows) {
    auto r = f(std::size_t{0}, n_rows);
    if (!r) return std::unexpected(std::move(r).error());
    out.push_back(std::move(r).value());
    return out;
  }
  const std::size_t n_chunks = detail::chunk_count(n_rows, chunk_rows);
  std::vector<std::optional<T>> slots(n_chunks);
  detail::FirstError first;
  for_range(0, n_chunks, detail::kMinChunksPerTask, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      if (first.stopped()) return;
      auto r = f(c * chunk_rows, std::min(n_rows, (c + 1) * chunk_rows));
      if (!r) {
        first.record(std::move(r).error());
        return;
      }
      slots[c].emplace(std::move(r).value());
    }
  });
  if (first.error) return std::unexpected(std::move(*first.error));
  out.reserve(n_chunks);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

template <class T, class Less>
void stable_sort(std::span<T> items, Less less) {
  constexpr std::size_t kSerialSort = std::size_t{1} << 13;
  if constexpr (!std::is_copy_constructible_v<T>) {
    std::stable_sort(items.begin(), items.end(), less);
  } else {
    if (items.size() <= kSerialSort) {
      std::stable_sort(items.begin(), items.end(), less);
      return;
    }
    auto run = [&] {
      if (current_num_threads() == 1) {
        std::stable_sort(items.begin(), items.end(), less);
        return;
      }
      std::vector<T> scratch(items.begin(), items.end());
      detail::sort_rec(std::span<T>(scratch), items, less);
    };
    detail::on_current_pool(run);
  }
}

template <class T, class Less>
void stable_sort(std::span<T> items, Less less, std::span<T> scratch) {
  if (scratch.size() < items.size()) {
    stable_sort(items, less);
    return;
  }
  const std::span<T> src = scratch.first(items.size());
  std::copy(items.begin(), items.end(), src.begin());
  auto run = [&] { detail::sort_rec(src, items, less); };
  detail::on_current_pool(run);
}

}  // namespace vostrel::parallel
