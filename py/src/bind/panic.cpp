/*
 * Carries failures from C++ into Python's pending-exception slot, and moves a pending exception in
 * and out of a Ref. The guard's catch block reaches raise_current_exception(), which picks
 * MemoryError or the panic exception; set_pending_cause() works by taking the exception off,
 * editing it and putting it back.
 */
#include "bind/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bind/exceptions.hpp"

namespace vostrel::py {
namespace {

[[noreturn]] void abort_uncaught() {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void raise_panic(const char* text) {
  PyObject* cls = panic_exception_class();
  if (cls == nullptr) abort_uncaught();
  // Texts from C++ exceptions need not be valid UTF-8; never fail on that.
  Ref msg = Ref::steal(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace"));
  if (!msg) abort_uncaught();
  PyErr_SetObject(cls, msg.get());
}

Ref take_pending_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return {};
  PyErr_NormalizeException(&type, &value, &tb);
  // The instance does not carry the fetched traceback by itself; without this, restore_pending()
  // would read none back from it.
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  drop_reference(type);
  drop_reference(tb);
  return Ref::steal(value);
}

void restore_pending(Ref exc) {
  if (!exc) return;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  Py_INCREF(type);
  PyObject* tb = PyException_GetTraceback(exc.get());  // new reference or nullptr
  PyErr_Restore(type, exc.release(), tb);
}

void set_pending_cause(const Ref& cause) {
  Ref pending = take_pending_exception();
  if (!pending) return;
  // The copy adds a reference for the call to consume, leaving the caller's `cause` intact.
  PyException_SetCause(pending.get(), Ref(cause).release());  // steals
  restore_pending(std::move(pending));
}

bool is_allocation_failure(const std::exception_ptr& e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::length_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

void raise_current_exception() noexcept {
  try {
    // Rethrows to sort by type. Both allocation types derive from std::exception, so their
    // handlers must come before the general one or they would become panics.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, allocation_failed_text);
  } catch (const std::length_error&) {
    PyErr_SetString(PyExc_MemoryError, allocation_failed_text);
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("native code raised an unknown exception");
  }
}

}  // namespace vostrel::py
