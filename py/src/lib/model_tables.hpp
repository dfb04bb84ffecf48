#pragma once
// The work of `_Model.tables` after its arguments are converted: bind the rows,
// decompose with every self-check, under the joint measure project and
// measure the bank on the rows, build the rating export and write it. Free of
// Python: it runs with the interpreter lock released. The method itself
// converts the arguments under the lock.
#include <Python.h>

#include <optional>
#include <string>

#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "explain/measure.hpp"
#include "lib/decomposition_args.hpp"
#include "table_model/rating_export.hpp"

namespace vostrel::py {

// The pretty rating-export text. Under the joint measure the bank is first
// built under exposure marginals floored by `measure_floor`.
Result<std::string> model_tables_worker(const Model& model, const DecompositionInputs& in, float measure_floor,
                                        const std::optional<RatingBasis>& basis);

// `_Model.tables`: the arguments converted under the lock, the worker in the
// current-pool shape, the text returned as a str.
PyObject* model_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vostrel::py
