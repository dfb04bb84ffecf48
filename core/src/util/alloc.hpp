#pragma once
// Fallible growth of containers whose size comes from the caller or the data:
// running out of memory becomes OutOfMemory "{label} allocation failed" instead
// of ending the process.
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "error/error.hpp"
#include "util/thread_scratch.hpp"

namespace vostrel {

template <class V>
Result<void> try_reserve(V& v, std::size_t n, std::string_view label) {
  try {
    v.reserve(n);
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed(label));
  } catch (const std::length_error&) {
    return fail(allocation_failed(label));
  }
  return {};
}

template <class V, class... Fill>
Result<void> try_resize(V& v, std::size_t n, std::string_view label, const Fill&... fill) {
  try {
    v.resize(n, fill...);
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed(label));
  } catch (const std::length_error&) {
    return fail(allocation_failed(label));
  }
  return {};
}

struct FreeBuffer {
  void operator()(void* p) const noexcept { std::free(p); }
};

// n T that nothing writes before the caller does: the pages are faulted in by
// the first pass that fills them (on the pool, where a fill on the calling
// thread would hold the other threads), not when the buffer is made.
template <class T>
using RawBuffer = std::unique_ptr<T[], FreeBuffer>;

template <class T>
Result<RawBuffer<T>> try_raw_buffer(std::size_t n, std::string_view label) {
  // malloc starts the lifetime of such a T array without running any constructor.
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  if (n > static_cast<std::size_t>(-1) / sizeof(T)) return fail(allocation_failed(label));
  void* p = std::malloc(n == 0 ? 1 : n * sizeof(T));
  if (p == nullptr) return fail(allocation_failed(label));
  return RawBuffer<T>(static_cast<T*>(p));
}

}  // namespace vostrel
