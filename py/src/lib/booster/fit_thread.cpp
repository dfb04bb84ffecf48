/*
 * Runs a fit's work as a long call and turns an escaping C++ exception into a pending Python
 * error.
 */
#include "lib/booster/fit_thread.hpp"

#include <cxxabi.h>

#include <exception>

#include "bind/lazy_error.hpp"
#include "bind/panic.hpp"
#include "lib/call_shapes.hpp"

namespace vostrel::py {

bool run_fit_thread(std::atomic<bool>& flag, const std::function<void()>& work, CallerInbox& inbox) {
  try {
    return run_long_call(flag, work, &inbox);
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds this way and must be rethrown; swallowing it would abort the
    // process.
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
