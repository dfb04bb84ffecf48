#pragma once
// The `_Model` class: one shared, immutable fitted model and its serving.
#include <Python.h>

#include <memory>
#include <optional>
#include <vector>

#include "engine/boost/fit.hpp"
#include "engine/boost/stop_record.hpp"
#include "engine/mod/model.hpp"
#include "prune/bags.hpp"
#include "scoring/tree_layout.hpp"

namespace vostrel::py {

// What a `_Model` holds: the model and the run-time reports of its fit.
struct ModelHandle {
  Model model;
  std::optional<std::vector<StopRecord>> fit_reports;  // absent for a loaded model
  // The training-time bins of the pooled categorical axes, for rescoring the
  // fit rows: empty for a fit without them, absent for a loaded model; never saved.
  std::optional<std::vector<FitCategoricalBins>> fit_categorical_bins;
  // Runtime only: present for an outer-bag fit of this process, never saved.
  std::optional<OuterBagState> bags{};
  // Runtime only: the fit was given exposure, so the steps that re-anchor on or
  // score y need it again (false for a loaded model).
  bool fitted_with_exposure = false;
  // Runtime only: the serving layout of model's trees, built on the first call.
  TreeLayoutCache layouts{};
};

struct PyModel {
  std::shared_ptr<const ModelHandle> handle;
};

// The class object, created on first use. Borrowed; nullptr with an error set.
PyObject* model_type();
int add_model(PyObject* module);

// A new `_Model` holding `handle`; nullptr with an error set.
PyObject* wrap_model(std::shared_ptr<const ModelHandle> handle);

}  // namespace vostrel::py
