#pragma once
// The work of `_Model.tables` after its arguments are converted: bind the rows,
// decompose with every self-check, under the joint measure project and
// measure the bank on the rows, build the rating export and write it. Free of
// Python: it runs with the interpreter lock released. The method itself
// converts the arguments under the lock; `_MultiClassModel.tables` shares
// both the conversion and the per-model export.
#include <Python.h>

#include <optional>
#include <string>

#include "bind/args.hpp"
#include "data/grid/binned_matrix.hpp"
#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "explain/measure.hpp"
#include "lib/common/decomposition_args.hpp"
#include "table_model/rating_export.hpp"

namespace vostrel::py {

// The nine arguments of a `tables` method (x, ref_measure, laplace,
// measure_floor, basis_json, cat_x, overflow, weight, exposure), converted.
struct TablesInputs {
  DecompositionInputs in;
  float measure_floor = 0.001f;
  std::optional<RatingBasis> basis;
};

// The raw types in parameter order (cat_x only when read_labels); then the
// copy of x, the measure, the basis, the overflow policy and the row mass.
// The first failure is raised.
bool tables_call_inputs(const FnDesc& desc, bool read_labels, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, TablesInputs& out);

// One model's rating export on a design bound to it, its bank built under
// `export_build_measure` (lib/common/keywords.hpp) and, under the joint
// measure, projected and measured on the design.
Result<RatingExport> model_rating_export(const Model& model, const BinnedMatrix& design, const TablesInputs& call);

// The pretty rating-export text of one model.
Result<std::string> model_tables_worker(const Model& model, const TablesInputs& call);

// `_Model.tables`: the arguments converted under the lock, the worker in the
// current-pool shape, the text returned as a str.
PyObject* model_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vostrel::py
