#pragma once
// Scratch a thread keeps between the tasks it runs: one value per thread and
// per (type, tag), made on the thread's first use, freed when the thread ends.
// It stands in for a thread_local with a destructor, whose first use on a
// thread makes the C library register that destructor, an allocation whose
// failure aborts the process; here the registration is a thread-specific key
// (set without allocating for most keys, else it fails with an error), so a
// scratch that cannot be had is an allocation failure like any other.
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

}  // namespace detail

// This thread's T for Tag, value-initialised on first use; allocation_failed
// `what` when it cannot be made. Tag names the scratch: a lambda written at
// the place of use (`[] {}`, a type of its own), or a tag type's value where
// several places share one scratch.
template <class T, class Tag>
Result<T*> thread_scratch(const char* what, Tag) {
  detail::ScratchHolder<T>*& slot = detail::t_scratch<T, Tag>;
  if (slot == nullptr) {
    auto* holder = new (std::nothrow) detail::ScratchHolder<T>();
    if (holder == nullptr) return fail(allocation_failed(what));
    holder->slot = &slot;
    holder->destroy = [](detail::ScratchNode* node) {
      auto* h = static_cast<detail::ScratchHolder<T>*>(node);
      *h->slot = nullptr;
      delete h;
    };
    if (!detail::adopt_thread_scratch(holder)) {
      delete holder;
      return fail(allocation_failed(what));
    }
    slot = holder;
  }
  return &slot->value;
}

// This thread's T for Tag if it has been made, else null.
template <class T, class Tag>
T* thread_scratch_if_made(Tag) {
  detail::ScratchHolder<T>* slot = detail::t_scratch<T, Tag>;
  return slot != nullptr ? &slot->value : nullptr;
}

}  // namespace vostrel
