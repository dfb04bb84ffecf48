#pragma once
// The thread of an observed fit: the fit runs as every long call's work does,
// and its observer's events reach the calling thread through the inbox.
#include <Python.h>

#include <atomic>
#include <functional>

#include "bind/interrupt.hpp"

namespace vostrel::py {

// run_long_call with `inbox`. A work that ended by an unexpected failure is
// MemoryError "memory allocation failed" when that was a failed allocation,
// else InternalError "the fit thread panicked"; a Python exception the call
// holds wins over it. False with the exception pending.
bool run_fit_thread(std::atomic<bool>& flag, const std::function<void()>& work, CallerInbox& inbox);

}  // namespace vostrel::py
