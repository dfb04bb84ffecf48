#pragma once
// Serial stand-in for the parallel facility: same contracts, one thread.
#include <algorithm>
#include <stdexcept>
#include <thread>

namespace vostrel::parallel {

class Pool {
 public:
  explicit Pool(std::size_t n) : width_(n) {}
  std::size_t width() const { return width_; }

 private:
  std::size_t width_;
};

inline std::expected<PoolHandle, std::string> build_pool(std::size_t n) {
  if (n == 0) return std::unexpected(std::string("pool width must be >= 1"));
  return std::make_shared<Pool>(n);
}

inline CoreError pool_build_error(const std::string& reason) {
  return CoreError::invalid_config("worker pool could not be built: " + reason);
}

inline std::size_t current_num_threads() { return 1; }

template <class F>
auto install(Pool&, F&& f) -> std::invoke_result_t<F&> {
  return f();
}

template <class A, class B>
void join(A&& a, B&& b) {
  a();
  b();
}

template <class F>
void for_range(std::size_t begin, std::size_t end, std::size_t, F&& body) {
  if (begin < end) body(begin, end);
}

template <class F>
auto map_chunks(std::size_t n, std::size_t chunk, F&& f)
    -> std::vector<std::invoke_result_t<F&, std::size_t, std::size_t>> {
  std::vector<std::invoke_result_t<F&, std::size_t, std::size_t>> out;
  if (chunk == 0) chunk = 1;
  out.reserve((n + chunk - 1) / chunk);
  for (std::size_t lo = 0; lo < n; lo += chunk) out.push_back(f(lo, std::min(n, lo + chunk)));
  return out;
}

template <class F>
auto collect(std::size_t n, F&& f)
    -> Result<std::vector<typename std::invoke_result_t<F&, std::size_t>::value_type>> {
  using T = typename std::invoke_result_t<F&, std::size_t>::value_type;
  std::vector<T> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto r = f(i);
    if (!r) return std::unexpected(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

template <class F>
Result<void> try_for_each(std::size_t n, F&& f) {
  for (std::size_t i = 0; i < n; ++i) {
    auto r = f(i);
    if (!r) return std::unexpected(std::move(r).error());
  }
  return {};
}

template <class F>
Result<void> chunked_for(std::size_t n_rows, std::size_t, F&& body) {
  if (n_rows == 0) return {};
  return body(std::size_t{0}, n_rows);
}

template <class F>
auto chunked_collect(std::size_t n_rows, std::size_t chunk_rows, F&& f)
    -> Result<std::vector<typename std::invoke_result_t<F&, std::size_t, std::size_t>::value_type>> {
  if (chunk_rows == 0) chunk_rows = 1;
  const std::size_t n_chunks = (n_rows + chunk_rows - 1) / chunk_rows;
  return collect(n_chunks, [&](std::size_t c) { return f(c * chunk_rows, std::min(n_rows, (c + 1) * chunk_rows)); });
}

template <class T, class Less>
void stable_sort(std::span<T> items, Less less) {
  std::stable_sort(items.begin(), items.end(), less);
}

}  // namespace vostrel::parallel
