#pragma once
// Allocation failures on demand, for the cases that prove a failed
// allocation leaves nothing behind: this test executable replaces the global
// operator new and delete (failing_new.cpp) with ones that, once armed on a
// thread, let `allowed` more allocations of that thread through and fail
// the next (and, with every_later, every one after, until disarmed). Other
// threads allocate as usual.
#include <cstddef>

namespace vostrel::parallel::testing_support {

void fail_allocations_after(std::size_t allowed, bool every_later = true);
void allow_allocations();
// Whether an armed allocation failed since the last fail_allocations_after.
bool allocation_failed_since_armed();

// Arms for its scope.
class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t allowed, bool every_later = true) {
    fail_allocations_after(allowed, every_later);
  }
  ~FailingAllocations() { allow_allocations(); }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace vostrel::parallel::testing_support
