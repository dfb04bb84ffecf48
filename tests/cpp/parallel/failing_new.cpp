#include "failing_new.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace vostrel::parallel::testing_support {
// Named, not anonymous: the tests of one executable are compiled together.
namespace failing_new_state {

// Allocations this thread may still make; SIZE_MAX: not armed.
thread_local std::size_t t_allowed = SIZE_MAX;
thread_local bool t_every_later = true;
thread_local bool t_failed = false;

void* allocate(std::size_t n) noexcept {
  if (t_allowed != SIZE_MAX) {
    if (t_allowed == 0) {
      t_failed = true;
      if (!t_every_later) t_allowed = SIZE_MAX;
      return nullptr;
    }
    --t_allowed;
  }
  return std::malloc(n == 0 ? 1 : n);
}

void* allocate_or_throw(std::size_t n) {
  void* p = allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace failing_new_state

void fail_allocations_after(std::size_t allowed, bool every_later) {
  failing_new_state::t_failed = false;
  failing_new_state::t_every_later = every_later;
  failing_new_state::t_allowed = allowed == SIZE_MAX ? SIZE_MAX - 1 : allowed;
}

void allow_allocations() { failing_new_state::t_allowed = SIZE_MAX; }

bool allocation_failed_since_armed() { return failing_new_state::t_failed; }

}  // namespace vostrel::parallel::testing_support

// Every form but the aligned ones, which keep the library's pair: all of
// these allocate with malloc and free with free, so a sanitizer's runtime
// sees matching pairs.
void* operator new(std::size_t n) { return vostrel::parallel::testing_support::failing_new_state::allocate_or_throw(n); }
void* operator new[](std::size_t n) { return vostrel::parallel::testing_support::failing_new_state::allocate_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return vostrel::parallel::testing_support::failing_new_state::allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return vostrel::parallel::testing_support::failing_new_state::allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
