#pragma once
// Threads the bindings start (the fit thread of an observed fit). Their body
// runs under a guard of its own: a C++ exception that escapes it is recorded,
// never propagated, and the starter reports it once the thread is joined.
#include <Python.h>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "bind/panic.hpp"

namespace vostrel::py {

class GuardedThread {
 public:
  GuardedThread() = default;
  GuardedThread(const GuardedThread&) = delete;
  GuardedThread& operator=(const GuardedThread&) = delete;
  ~GuardedThread() {
    if (thread_.joinable()) thread_.join();
  }

  // Starts `body` on a new thread. Needs the lock: when the thread cannot be
  // started it raises the panic exception "failed to spawn thread" and
  // returns false.
  template <class F>
  bool start(F&& body) {
    try {
      thread_ = std::thread([this, b = std::forward<F>(body)]() mutable noexcept {
        try {
          b();
        } catch (...) {
          panicked_ = true;
          out_of_memory_ = is_allocation_failure(std::current_exception());
        }
      });
    } catch (const std::system_error&) {
      raise_panic("failed to spawn thread");
      return false;
    }
    return true;
  }

  // Waits for the thread (call without the lock when the body may need it).
  // True when the body returned normally.
  bool join() {
    if (thread_.joinable()) thread_.join();
    return !panicked_;
  }
  // After a false join: what ended the body was a failed allocation.
  bool out_of_memory() const { return out_of_memory_; }

 private:
  std::thread thread_;
  bool panicked_ = false;  // written by the thread, read after join
  bool out_of_memory_ = false;
};

}  // namespace vostrel::py
