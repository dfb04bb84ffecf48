#pragma once
// The bag methods of `_Model` and `table_variances`: per-bag banks, scores,
// noise and out-of-bag evidence of an outer-bag soup fitted in this process.
#include <Python.h>

namespace vostrel::py {

PyObject* model_table_variances(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* model_bag_bank_jsons(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* model_bag_in_bag_mask(PyObject* self, PyObject*);
PyObject* model_bag_oob_available(PyObject* self, PyObject*);
PyObject* model_bag_score_variance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* model_bag_raw_scores(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* model_bag_oob_group_raw(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vostrel::py
