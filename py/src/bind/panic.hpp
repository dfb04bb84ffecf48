#pragma once
// The guard every native entry runs under. No C++ exception may unwind into
// the interpreter: allocation failure becomes MemoryError, anything else the
// panic exception. The guard runs with the interpreter lock held (lock
// releases inside are scoped, so they have been undone by the time a handler
// runs).
#include <Python.h>

#include <exception>
#include <new>
#include <stdexcept>

#include "bind/gil.hpp"
#include "bind/ref.hpp"
#include "parallel/signals.hpp"

namespace vostrel::py {

inline constexpr const char* allocation_failed_text = "memory allocation failed";

// Raises the panic exception with `text`. If even that fails, prints
// "uncaught panic at ffi boundary" to stderr and aborts.
void raise_panic(const char* text);


// Takes the pending exception (normalized) off the thread; empty when none.
Ref take_pending_exception();
// Makes `exc` (an exception instance) the pending exception again.
void restore_pending(Ref exc);
// Sets `cause` as __cause__ of the now pending exception.
void set_pending_cause(const Ref& cause);

// Translates the C++ exception being handled. Call only inside a catch block.
void raise_current_exception() noexcept;

// True when `e` is a failed allocation (std::bad_alloc, std::length_error),
// which the guard raises as MemoryError.
bool is_allocation_failure(const std::exception_ptr& e) noexcept;

// A thread the finalizing interpreter ends inside code this entry called
// (code the innermost run_caller_code did not cover) parks here: caught and
// not rethrown, that unwinding would abort the process.
//
// The caller's thread gets its C++ runtime state first: a thread new to the
// module would otherwise have it allocated at its first throw, catch or
// poison-guarded lock, where the C library ends the process when memory has
// run out. A thread that cannot have it gets MemoryError and runs nothing.
template <class R, class F>
R guarded(R on_error, F&& f) noexcept {
  if (!parallel::prepare_thread_state()) {
    PyErr_SetString(PyExc_MemoryError, allocation_failed_text);
    return on_error;
  }
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    park_thread();
  } catch (...) {
    raise_current_exception();
    return on_error;
  }
}

// Entry adapters: wrap a plain function into the signature the interpreter
// calls, under the guard.
template <auto F>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded<PyObject*>(nullptr, [&] { return F(self, args, nargs, kwnames); });
}

template <auto F>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded<PyObject*>(nullptr, [&] { return F(type, args, kwargs); });
}

template <auto F>
int exec_entry(PyObject* module) noexcept {
  return guarded<int>(-1, [&] { return F(module); });
}

template <auto F>
PyObject* noargs_entry(PyObject* self, PyObject* unused) noexcept {
  return guarded<PyObject*>(nullptr, [&] { return F(self, unused); });
}

template <auto F>
PyObject* getter_entry(PyObject* self, void* closure) noexcept {
  return guarded<PyObject*>(nullptr, [&] { return F(self, closure); });
}

// A method table entry for METH_FASTCALL | METH_KEYWORDS.
template <auto F>
constexpr PyMethodDef fastcall_method(const char* name, const char* doc, int extra_flags = 0) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<F>)),
                     METH_FASTCALL | METH_KEYWORDS | extra_flags, doc};
}

// A method table entry for METH_NOARGS.
template <auto F>
constexpr PyMethodDef noargs_method(const char* name, const char* doc) {
  return PyMethodDef{name, &noargs_entry<F>, METH_NOARGS, doc};
}

}  // namespace vostrel::py
