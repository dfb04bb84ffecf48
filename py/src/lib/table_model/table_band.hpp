#pragma once
// `_TableModel.band`: the banding of a tables-only model and its report text.
#include <Python.h>

namespace vostrel::py {

extern const char* const kBandDoc;

PyObject* table_model_band(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vostrel::py
