#pragma once
// The softmax fit on a marshalled design, shared by `_Booster.fit_multiclass`
// and the fits of the multiclass deploy pipeline.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/boost/multiclass/mc_fit.hpp"
#include "error/error.hpp"
#include "lib/booster/py_booster.hpp"
#include "lib/common/serve_design.hpp"

namespace vostrel::py {

// Everything one multiclass fit reads, owned; the engine never sees a Python object.
struct MultiClassJob {
  PyBooster booster;  // the configuration copy
  std::vector<std::vector<float>> x;
  std::optional<XBlock> x_in_place;  // as in FitJob
  std::vector<float> y;
  std::uint64_t n_classes = 0;
  std::vector<std::string> class_labels;
  std::optional<std::vector<float>> weight;
  std::optional<std::vector<std::string>> feature_names;
  std::optional<std::vector<std::int8_t>> monotone;
  std::optional<std::vector<std::vector<std::string>>> cat_x;
  std::optional<std::vector<std::uint8_t>> es_holdout;
  std::optional<std::vector<std::uint32_t>> bag_groups;
};

// The checks, the holdout, the design and the engine fit. Builds a pool only
// when the booster copy carries a width; consumes the job's columns.
Result<MultiClassFit> fit_multiclass_design(MultiClassJob& job);

}  // namespace vostrel::py
