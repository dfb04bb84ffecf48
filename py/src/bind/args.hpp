#pragma once
// Argument extraction by parameter name, for METH_FASTCALL | METH_KEYWORDS
// functions and for tp_new. Every parameter is positional-or-keyword; the first
// `required` are required. Errors are TypeError in the interpreter's wording.
#include <Python.h>

#include <cstddef>
#include <span>

namespace vostrel::py {

struct FnDesc {
  const char* qualname;                     // "_Model.predict", "_Booster.__new__"
  std::span<const char* const> params;      // signature order, without $self
  std::size_t required;                     // leading required parameters
};

// Fills one borrowed slot per parameter (nullptr when absent). Returns false
// with TypeError set on a binding fault.
bool extract_fastcall(const FnDesc& desc, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      std::span<PyObject*> slots);
bool extract_tuple_dict(const FnDesc& desc, PyObject* args, PyObject* kwargs, std::span<PyObject*> slots);

// A parameter whose default is None: an explicit None counts as omitted.
inline bool is_absent(PyObject* slot) { return slot == nullptr || slot == Py_None; }

}  // namespace vostrel::py
