#pragma once
// The inspection, explain and export methods of `_MultiClassTableModel`:
// labels and axes, per-class contributions, the rating tables keyed by class
// label, the Sobol shares and the census over every class bank.
#include <Python.h>

namespace vostrel::py {

extern const char* const kMcCategoricalLabelsDoc;
extern const char* const kMcRareLabelsDoc;
extern const char* const kMcRawFeatureNamesDoc;
extern const char* const kMcMergedAxesDoc;
extern const char* const kMcEffectContributionsDoc;
extern const char* const kMcFeatureContributionsDoc;
extern const char* const kMcSobolDoc;
extern const char* const kMcTablesDoc;
extern const char* const kMcDeployedTableCountDoc;
extern const char* const kMcDeployedCensusDoc;

PyObject* mc_table_categorical_labels(PyObject* self, PyObject*);
PyObject* mc_table_rare_labels(PyObject* self, PyObject*);
PyObject* mc_table_raw_feature_names(PyObject* self, PyObject*);
PyObject* mc_table_merged_axes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mc_table_effect_contributions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mc_table_feature_contributions(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames);
PyObject* mc_table_sobol(PyObject* self, PyObject*);
PyObject* mc_table_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mc_table_deployed_table_count(PyObject* self, PyObject*);
PyObject* mc_table_deployed_census(PyObject* self, PyObject*);

}  // namespace vostrel::py
