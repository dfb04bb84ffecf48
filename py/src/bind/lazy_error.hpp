#pragma once
// An exception to raise later: its class and its message, turned into Python
// objects only when raised. Built on any thread, with or without the lock;
// raised on a thread that holds it.
#include <Python.h>

#include <string>

#include "bind/exceptions.hpp"

namespace vostrel::py {

class LazyError {
 public:
  LazyError(ExcClass cls, std::string message) : cls_(cls), owned_(std::move(message)) {}
  LazyError(ExcClass cls, const char* fixed) : cls_(cls), fixed_(fixed) {}
  friend LazyError lazy_memory_error(std::string message);

  // Fetches the class object now (taking the lock for that moment).
  LazyError&& resolve_class() &&;

  std::string_view message() const { return fixed_ != nullptr ? std::string_view(fixed_) : std::string_view(owned_); }

  // Sets the Python error. Needs the lock. Always leaves an exception pending.
  void raise() const;

 private:
  ExcClass cls_;
  PyObject* resolved_ = nullptr;  // borrowed: classes live for the process
  std::string owned_;
  const char* fixed_ = nullptr;
};

LazyError lazy_vostrel_error(std::string message);
LazyError lazy_invariant_error(std::string message);
LazyError lazy_exactness_error(std::string message);
LazyError lazy_serialization_error(std::string message);
LazyError lazy_internal_error(std::string message);
LazyError lazy_internal_error_static(const char* message);
// The built-in MemoryError: a buffer larger than this process can have is the
// caller's request, not a fault of this code.
LazyError lazy_memory_error(std::string message);
// VostrelValueError; its class is fetched when the error is built.
LazyError raise_value_error(std::string message);

// Raises and returns nullptr, for `return raise_error(...)` in method bodies.
inline PyObject* raise_error(const LazyError& e) {
  e.raise();
  return nullptr;
}

}  // namespace vostrel::py
