#pragma once
// The explain and export methods of `_TableModel`: effect and feature
// contributions, the rating export (`tables`) and the Sobol shares.
#include <Python.h>

namespace vostrel::py {

extern const char* const kEffectContributionsDoc;
extern const char* const kFeatureContributionsDoc;
extern const char* const kSobolDoc;
extern const char* const kTablesDoc;

PyObject* table_model_effect_contributions(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames);
PyObject* table_model_feature_contributions(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames);
PyObject* table_model_sobol(PyObject* self, PyObject*);
PyObject* table_model_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vostrel::py
