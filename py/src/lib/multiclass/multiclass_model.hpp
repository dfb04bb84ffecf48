#pragma once
// The `_MultiClassModel` class: one shared, immutable softmax model (a tree
// model per class) and its serving.
#include <Python.h>

#include <memory>
#include <optional>
#include <vector>

#include "engine/boost/multiclass/mc_round.hpp"
#include "engine/boost/stop_record.hpp"
#include "prune/bags.hpp"
#include "scoring/multiclass.hpp"

namespace vostrel::py {

// What a `_MultiClassModel` holds: the model and the run-time reports of its
// fit, none of which a saved document carries.
struct MultiClassHandle {
  MultiClassModel model;
  std::optional<CellRefitReport> cell_refit_report;
  // Each class model's stop records, in class order; absent for a loaded model.
  std::optional<std::vector<std::vector<StopRecord>>> class_fit_reports;
  // Runtime only: each class's bag record of an outer-bag fit of this process,
  // in class order; absent for a single fit and a loaded model, never saved.
  std::optional<std::vector<OuterBagState>> class_bags = std::nullopt;
  // Runtime only: each class's tree layout, built on the first serving call.
  ClassLayoutCaches layouts = {};
};

struct PyMultiClassModel {
  std::shared_ptr<const MultiClassHandle> handle;
};

// The class object, created on first use. Borrowed; nullptr with an error set.
PyObject* multiclass_model_type();
int add_multiclass_model(PyObject* module);

// A new `_MultiClassModel` holding `handle`; nullptr with an error set.
PyObject* wrap_multiclass_model(std::shared_ptr<const MultiClassHandle> handle);

}  // namespace vostrel::py
