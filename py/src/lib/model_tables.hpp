#pragma once
// The work of `_Model.tables` after its arguments are converted: bind the rows,
// decompose with every self-check, under the joint measure project and
// measure the bank on the rows, build the rating export and write it. Free of
// Python: it runs with the interpreter lock released. The method itself
// converts the arguments under the lock.
#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/mod/model.hpp"
#include "error/error.hpp"
#include "explain/measure.hpp"
#include "table_model/rating_export.hpp"

namespace vostrel::py {

struct TablesJob {
  std::span<const std::vector<float>> x;
  const std::vector<std::vector<std::string>>* labels = nullptr;  // cat_x, when given
  RefMeasure measure;   // as parsed: Joint is built under exposure marginals first
  float measure_floor = 0.001f;
  OverflowPolicy policy;
  std::optional<std::span<const float>> row_mass;
  const std::optional<RatingBasis>* basis = nullptr;
};

// The pretty rating-export text.
Result<std::string> model_tables_worker(const Model& model, const TablesJob& job);

// `_Model.tables`: the arguments converted under the lock, the worker in the
// current-pool shape, the text returned as a str.
PyObject* model_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vostrel::py
