#pragma once
// `_MultiClassModel.tables`: every class's rating export on the caller's rows,
// as one JSON object keyed by class label.
#include <Python.h>

#include <string>

#include "bind/types.hpp"
#include "error/error.hpp"
#include "lib/model/model_tables.hpp"
#include "scoring/multiclass.hpp"

namespace vostrel::py {

// One design under class 0 (the classes share grids, provenance and
// encoders), each class exported as `_Model.tables` exports a model, the
// values written under their labels in byte order. Free of Python.
Result<std::string> multiclass_tables_worker(const MultiClassModel& mc, const TablesInputs& call);

PyObject* multiclass_model_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

inline constexpr const char* kMultiClassTablesDoc = VOSTREL_TEXT_SIGNATURE(
    "tables",
    "$self, x, ref_measure=None, laplace=1.0, measure_floor=0.001, basis_json=None, cat_x=None, overflow=None, "
    "weight=None, exposure=None",
    "");

}  // namespace vostrel::py
