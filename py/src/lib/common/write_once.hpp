#pragma once
// A value published at most once and read without the interpreter lock:
// readers see either nothing or the whole value. The serve caches of the
// tables-only classes are built this way, with no lock held while building.
#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "error/error.hpp"

namespace vostrel::py {

template <class T>
class WriteOnce {
 public:
  // The stored value, else the one `build()` (-> Result<T>) makes, stored
  // unless another call stored one first (the first store wins). A failed
  // build stores nothing, so the next call builds again.
  template <class Build>
  Result<std::shared_ptr<const T>> get_or_build(Build&& build) {
    if (std::shared_ptr<const T> stored = value_.load()) return stored;
    Result<T> built = build();
    if (!built) return fail(std::move(built).error());
    std::shared_ptr<const T> fresh;
    try {
      fresh = std::make_shared<const T>(std::move(*built));
    } catch (const std::bad_alloc&) {
      return fail(allocation_failed("serve cache"));
    }
    std::shared_ptr<const T> expected;
    if (value_.compare_exchange_strong(expected, fresh)) return fresh;
    return expected;
  }
  bool filled() const { return value_.load() != nullptr; }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
};

}  // namespace vostrel::py
