#pragma once
// The one mapping from engine errors to Python exceptions.
#include <Python.h>

#include <string>

#include "bind/lazy_error.hpp"
#include "error/error.hpp"

namespace vostrel::py {

// Consumes the error. Callable with or without the interpreter lock; the dual
// classes (VostrelValueError, VostrelTypeError) are fetched at once, taking
// the lock for that moment.
LazyError core_error_to_pyerr(CoreError err);

// Raises the mapped exception (lock held) and returns nullptr.
inline PyObject* raise_core_error(CoreError err) { return raise_error(core_error_to_pyerr(std::move(err))); }

// Moves a result's value into `out`, or raises its mapped error (lock held)
// and returns false.
template <class T>
bool take(Result<T>&& r, T& out) {
  if (!r) {
    raise_core_error(std::move(r).error());
    return false;
  }
  out = std::move(*r);
  return true;
}

// A str of the text, or its mapped error raised (lock held) and nullptr.
inline PyObject* text_or_raise(Result<std::string>&& text) {
  if (!text) return raise_core_error(std::move(text).error());
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

}  // namespace vostrel::py
