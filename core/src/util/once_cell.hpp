#pragma once
// A value filled at most once, by whichever thread first asks for it; the
// others wait under the cell's lock and then read the stored value. A fill
// that fails stores nothing, so the next caller runs the fill again.
#include <mutex>
#include <optional>
#include <utility>

#include "error/error.hpp"

namespace vostrel {

template <class T>
class OnceCell {
 public:
  using Value = T;

  // `fill` is called without arguments and returns Result<T>. The pointer
  // stays valid for the life of the cell.
  template <class Fill>
  Result<const T*> get_or_fill(Fill&& fill) {
    std::lock_guard lock(mutex_);
    if (!value_) {
      auto made = std::forward<Fill>(fill)();
      if (!made) return fail(std::move(made).error());
      value_.emplace(std::move(*made));
    }
    return &*value_;
  }

  // The stored value, or null while the cell is empty.
  const T* get() const {
    std::lock_guard lock(mutex_);
    return value_ ? &*value_ : nullptr;
  }

  bool filled() const { return get() != nullptr; }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace vostrel
