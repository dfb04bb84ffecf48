#pragma once
// `_MultiClassModel.mc_supports` (the support census over the class banks) and
// `_MultiClassModel.band_tables` (banding this model's tables-only form).
#include <Python.h>

namespace vostrel::py {

extern const char* const kMcSupportsDoc;
extern const char* const kBandTablesDoc;

PyObject* multiclass_mc_supports(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* multiclass_band_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vostrel::py
