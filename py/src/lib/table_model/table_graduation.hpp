#pragma once
// `_TableModel.graduation_tables`, `apply_graduation` and
// `apply_high_order_graduation`: the graduation exchange with the package's
// smoothing solver.
#include <Python.h>

#include <functional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "table_model/graduation.hpp"
#include "table_model/multiclass_graduation.hpp"

namespace vostrel::py {

extern const char* const kGraduationTablesDoc;
extern const char* const kApplyGraduationDoc;
extern const char* const kApplyHighOrderGraduationDoc;

// One payload tuple per table: (table, feature set, shape, values, support,
// non-numeric axes); a new list, or nullptr with an error set.
PyObject* graduation_payload_list(const std::vector<GraduationPayload>& payloads);
// The (model, adopted, reports) tuple of an application: a report writer
// failure raises ValueError with the writer's message, before `wrap` makes the
// model object (a new reference, or nullptr with an error set).
PyObject* graduation_tuple(const Result<std::string>& reports, bool adopted, const std::function<PyObject*()>& wrap);
// A sequence (not a str) of (class, table, values) tuples; a TypeError for
// anything else (the caller names the parameter).
bool to_class_graduation_updates(PyObject* obj, std::vector<ClassGraduationUpdate>& out);

PyObject* table_model_graduation_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_model_apply_graduation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_model_apply_high_order_graduation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames);

}  // namespace vostrel::py
