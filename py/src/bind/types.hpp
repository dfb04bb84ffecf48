#pragma once
// Heap types from specifications, text signatures and module attributes.
#include <Python.h>

#include <new>
#include <type_traits>
#include <utility>

#include "bind/ref.hpp"

// A docstring whose first line is the text signature the interpreter reads for
// inspect.signature: "name(params)\n--\n\n" then the rest. Methods list
// "$self" as their first parameter.
#define VOSTREL_TEXT_SIGNATURE(name, params, doc) name "(" params ")\n--\n\n" doc

namespace vostrel::py {

// The value every class made here reports as __module__, like the exception
// classes created under the dotted name "_vostrel.X".
inline constexpr const char* class_module_name = "_vostrel";

struct TypeDesc {
  const char* name;           // bare class name, no module part
  const char* doc;            // with its text signature
  int basicsize;              // the object: header plus the native record
  newfunc tp_new;             // nullptr: the class cannot be instantiated
  destructor tp_dealloc;      // nullptr for a record-free object
  PyMethodDef* methods;       // nullptr-terminated or nullptr
  PyGetSetDef* getset;        // nullptr-terminated or nullptr
};

// Builds the class: no subclassing, no instance dict, no weak references;
// classes without tp_new refuse instantiation; __module__ is "_vostrel".
// nullptr with an error on failure. Each class has one process-wide getter
// over an ObjectCell (bind/once_cell.hpp):
//   static ObjectCell cell;
//   return cell.get_or_create([] { return make_type(desc).release(); });
Ref make_type(const TypeDesc& desc);

// The object layout of a class holding a native record (or a shared handle).
template <class T>
struct PyRecord {
  PyObject ob_base;
  T value;
};

template <class T>
T& record_of(PyObject* obj) {
  return reinterpret_cast<PyRecord<T>*>(obj)->value;
}

// Allocates an instance of `type` holding `value`.
template <class T>
Ref new_record(PyTypeObject* type, T&& value) {
  // The record is moved into freshly allocated memory; a throwing move would
  // leave a half-built object for dealloc to destroy.
  static_assert(std::is_nothrow_constructible_v<std::remove_cvref_t<T>, T&&>);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref obj = Ref::steal(alloc(type, 0));
  if (!obj) return obj;
  new (&record_of<std::remove_cvref_t<T>>(obj.get())) std::remove_cvref_t<T>(std::forward<T>(value));
  return obj;
}

template <class T>
void dealloc_record(PyObject* obj) noexcept {
  PyTypeObject* type = Py_TYPE(obj);
  record_of<T>(obj).~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(obj);
  drop_reference(reinterpret_cast<PyObject*>(type));  // instances of heap types own their type
}

// Adds `value` under `name` and appends `name` to the module's __all__ list,
// which is created empty by the first addition.
int add_attribute(PyObject* module, const char* name, Ref value);
// Adds a module function under its __name__.
int add_function(PyObject* module, PyMethodDef* def);

}  // namespace vostrel::py
