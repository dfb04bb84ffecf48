#pragma once
// `_TableModel.enforce_monotone`: the monotone projection of a tables-only
// model and its report text.
#include <Python.h>

namespace vostrel::py {

extern const char* const kEnforceMonotoneDoc;

PyObject* table_model_enforce_monotone(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vostrel::py
