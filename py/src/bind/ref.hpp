#pragma once
// Object references over the limited API. `Ref` owns one strong reference and
// drops it on scope exit; `Borrowed` is a non-owning view for arguments and
// items whose owner outlives the use. Method bodies never pair Py_INCREF and
// Py_DECREF by hand: every reference is dropped through drop_reference.
#include <Python.h>

#include <utility>

#include "bind/gil.hpp"

namespace vostrel::py {

// Drops one reference (nullptr allowed). The last one runs the object's
// finalizer, which for an object of the caller's is the caller's own code (a
// __del__, a generator's finally) and may give the lock up; a thread the
// finalizing interpreter ends there parks here, since that unwinding cannot
// leave a destructor. On a thread it is already unwinding from elsewhere (one
// without a thread state) the reference is kept: the object is leaked.
inline void drop_reference(PyObject* p) noexcept {
  if (p != nullptr && holds_thread_state()) run_caller_code([p] { Py_DECREF(p); });
}

// Clears the pending exception, which may be the caller's (raised by its
// code) and is dropped as drop_reference drops an object.
inline void clear_pending_exception() noexcept {
  if (holds_thread_state()) run_caller_code([] { PyErr_Clear(); });
}

class Borrowed {
 public:
  Borrowed() = default;
  explicit Borrowed(PyObject* p) : p_(p) {}
  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (nullptr allowed: an empty Ref).
  static Ref steal(PyObject* p) { return Ref(p); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  static Ref borrow(Borrowed b) { return borrow(b.get()); }

  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { drop_reference(p_); }

  PyObject* get() const { return p_; }
  Borrowed view() const { return Borrowed(p_); }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller (for returning to the interpreter).
  [[nodiscard]] PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace vostrel::py
