/*
 * Runs a long call's work through run_interruptible and folds its three endings, and any C++
 * exception that escapes, into one bool, with a Python exception pending whenever it is false.
 */
#include "lib/call_shapes.hpp"

#include <cxxabi.h>

#include <exception>

#include "bind/lazy_error.hpp"
#include "bind/panic.hpp"

namespace vostrel::py {

bool run_long_call(std::atomic<bool>& flag, const std::function<void()>& work,
                   std::shared_ptr<CallerInbox> inbox) {
  try {
    switch (run_interruptible(flag, work, std::move(inbox))) {
      case CallEnd::Returned:
        return true;
      case CallEnd::Raised:
        return false;
      case CallEnd::Forked:
        break;
    }
    raise_core_error(parallel::fork_inherited_error());
    return false;
  } catch (abi::__forced_unwind&) {
    // Forced unwinding, as in pthread cancellation, has to go on: glibc aborts the process when a
    // catch-all swallows it.
    throw;
  } catch (...) {
    if (is_allocation_failure(std::current_exception())) {
      raise_error(lazy_memory_error(allocation_failed_text));
    } else {
      raise_error(lazy_internal_error_static("the fit thread panicked"));
    }
    return false;
  }
}

}  // namespace vostrel::py
