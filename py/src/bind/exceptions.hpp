#pragma once
// The module's exception classes, each created once per process on first use
// and kept for the life of the process. Every raise site, the module's exec
// step and the error mapping fetch them here, so a second exec (a re-import)
// adds the very same objects.
#include <Python.h>

#include <cstdint>

namespace vostrel::py {

enum class ExcClass : std::uint8_t {
  VostrelError,
  InvariantError,
  ExactnessError,
  SerializationError,
  InternalError,
  VostrelValueError,
  VostrelTypeError,
};

inline constexpr int exc_class_count = 7;

// The Python-visible name ("VostrelError", ...).
const char* exception_name(ExcClass c);

// Borrowed pointer to the class (the process keeps it alive), created on first
// use. Needs the interpreter lock. nullptr with the Python error set on failure.
PyObject* exception_class(ExcClass c);

// Fills the cells from the classes an already imported module carries, so that
// a second extension module in the process raises those very classes. Fails
// (-1, error set) when a class is missing or a cell already holds another one.
int adopt_exception_classes(PyObject* module);

// The binding layer's panic exception: derives from BaseException and is not
// exported. Borrowed; nullptr when it cannot be created.
PyObject* panic_exception_class();

}  // namespace vostrel::py
