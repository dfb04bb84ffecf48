#pragma once
// Fallible growth of containers whose size comes from the caller or the data:
// running out of memory becomes OutOfMemory "{label} allocation failed" instead
// of ending the process.
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string_view>

#include "error/error.hpp"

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

}  // namespace vostrel
