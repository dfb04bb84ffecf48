#pragma once
// Scratch a thread keeps between the tasks it runs: one value per thread and
// per (type, tag), made on the thread's first use, freed when the thread ends.
// It stands in for a thread_local with a destructor, whose first use on a
// thread makes the C library register that destructor, an allocation whose
// failure aborts the process; here the registration is a thread-specific key
// (set without allocating for most keys, else it fails with an error), so a
// scratch that cannot be kept is never fatal. A thread whose scratch cannot be
// registered (the process had no key left for it, or setting it failed) gets a
// value of its own for each use, freed when that use ends: slower, same work.
#include <memory>
#include <new>

#include "error/error.hpp"

namespace vostrel {

namespace detail {

struct ScratchNode {
  ScratchNode* next = nullptr;
  void (*destroy)(ScratchNode*) = nullptr;
};

// Adds node to the scratch this thread frees at its end; false (node not
// taken) when the thread's scratch could not be registered.
bool adopt_thread_scratch(ScratchNode* node);

template <class T>
struct ScratchHolder final : ScratchNode {
  T value{};
  ScratchHolder** slot = nullptr;  // the thread's pointer to it, cleared when it is freed
};

template <class T, class Tag>
inline thread_local ScratchHolder<T>* t_scratch = nullptr;

// Tests: scratch registered as though the process had no key for it (true),
// or as usual (false).
void scratch_without_key_for_testing(bool on);

}  // namespace detail

// The scratch one use works in: the thread's kept value, or a value made for
// this use alone, freed with the lease. Kept in a named variable for as long
// as the value is used; a temporary's value would end with it, so its
// accessors refuse a temporary.
template <class T>
class ScratchLease {
 public:
  explicit ScratchLease(T* kept) noexcept : value_(kept) {}
  explicit ScratchLease(std::unique_ptr<detail::ScratchHolder<T>> own) noexcept
      : value_(&own->value), own_(std::move(own)) {}

  T& operator*() const& noexcept { return *value_; }
  T* operator->() const& noexcept { return value_; }
  T* get() const& noexcept { return value_; }
  T& operator*() const&& = delete;
  T* operator->() const&& = delete;
  T* get() const&& = delete;

 private:
  T* value_;
  std::unique_ptr<detail::ScratchHolder<T>> own_;
};

// This thread's T for Tag, value-initialised on first use (or, on a thread
// whose scratch cannot be kept, for every use); allocation_failed `what` when
// no value can be made. Tag names the scratch: a lambda written at the place
// of use (`[] {}`, a type of its own), or a tag type's value where several
// places share one scratch.
template <class T, class Tag>
Result<ScratchLease<T>> thread_scratch(const char* what, Tag) {
  detail::ScratchHolder<T>*& slot = detail::t_scratch<T, Tag>;
  if (slot != nullptr) return ScratchLease<T>(&slot->value);
  std::unique_ptr<detail::ScratchHolder<T>> holder(new (std::nothrow) detail::ScratchHolder<T>());
  if (holder == nullptr) return fail(allocation_failed(what));
  holder->slot = &slot;
  holder->destroy = [](detail::ScratchNode* node) {
    auto* h = static_cast<detail::ScratchHolder<T>*>(node);
    *h->slot = nullptr;
    delete h;
  };
  if (!detail::adopt_thread_scratch(holder.get())) return ScratchLease<T>(std::move(holder));
  slot = holder.release();
  return ScratchLease<T>(&slot->value);
}

// This thread's kept T for Tag if it has been made, else null.
template <class T, class Tag>
T* thread_scratch_if_made(Tag) {
  detail::ScratchHolder<T>* slot = detail::t_scratch<T, Tag>;
  return slot != nullptr ? &slot->value : nullptr;
}

}  // namespace vostrel
