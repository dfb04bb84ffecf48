/*
 * Turns a stored class tag and message into the pending Python exception, and builds the
 * ready-made kinds. The factories only fill a record; no Python object is made until raise(),
 * except where resolve_class() fetches the class early under a lock it takes itself. raise()
 * prefers a class already held, so both paths end in the same code.
 */
#include "bind/lazy_error.hpp"

#include "bind/gil.hpp"
#include "bind/panic.hpp"
#include "bind/ref.hpp"

namespace vostrel::py {

LazyError&& LazyError::resolve_class() && {
  if (resolved_ != nullptr) return std::move(*this);
  AcquireGil gil;
  resolved_ = exception_class(cls_);
  // A failed creation is retried (and reported) when the error is raised.
  if (resolved_ == nullptr) clear_pending_exception();
  return std::move(*this);
}

void LazyError::raise() const {
  PyObject* cls = resolved_ != nullptr ? resolved_ : exception_class(cls_);
  if (cls == nullptr) return;  // the class creation failure is pending
  std::string_view text = message();
  Ref msg = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!msg) {
    // This reports and clears the string's own error, so the panic exception is then set with
    // nothing else pending.
    PyErr_WriteUnraisable(cls);
    raise_panic("exception message could not be created");
    return;
  }
  PyErr_SetObject(cls, msg.get());
}

LazyError lazy_memory_error(std::string message) {
  LazyError e(ExcClass::InternalError, std::move(message));
  // Set directly, so raise() never consults the InternalError tag, which only satisfies the
  // constructor.
  e.resolved_ = PyExc_MemoryError;  // a process-wide built-in, readable without the lock
  return e;
}

LazyError lazy_vostrel_error(std::string message) { return {ExcClass::VostrelError, std::move(message)}; }
LazyError lazy_invariant_error(std::string message) { return {ExcClass::InvariantError, std::move(message)}; }
LazyError lazy_exactness_error(std::string message) { return {ExcClass::ExactnessError, std::move(message)}; }
LazyError lazy_serialization_error(std::string message) {
  return {ExcClass::SerializationError, std::move(message)};
}
LazyError lazy_internal_error(std::string message) { return {ExcClass::InternalError, std::move(message)}; }
LazyError lazy_internal_error_static(const char* message) { return {ExcClass::InternalError, message}; }
LazyError raise_value_error(std::string message) {
  return LazyError(ExcClass::VostrelValueError, std::move(message)).resolve_class();
}

}  // namespace vostrel::py
