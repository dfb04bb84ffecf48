/*
 * Declares the Python entry points of the graduation methods together with their docstrings.
 */
#pragma once
// `_TableModel.graduation_tables`, `apply_graduation` and
// `apply_high_order_graduation`: the graduation exchange with the package's
// smoothing solver.
#include <Python.h>

namespace vostrel::py {

extern const char* const kGraduationTablesDoc;
extern const char* const kApplyGraduationDoc;
extern const char* const kApplyHighOrderGraduationDoc;

// In this calling convention args holds nargs positional values, then one value per name in
// kwnames, which is null when no keywords are passed.
PyObject* table_model_graduation_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_model_apply_graduation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_model_apply_high_order_graduation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames);

}  // namespace vostrel::py
