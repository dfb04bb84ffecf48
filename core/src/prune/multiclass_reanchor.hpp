#pragma once
// Joint re-anchoring of the K class intercepts of a softmax model: the shifts
// that make every class's weighted predicted probability total over a set of
// rows equal its weighted observed count again. The shifts are coupled through
// the softmax, so they are found by a damped, safeguarded Newton iteration
// with the last class as the fixed reference.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vostrel {

// Predicted class totals at shifts b and the weighted softmax curvature of the
// first K-1 classes, row-major ((K-1) x (K-1)).
struct SoftmaxClassTotals {
  std::vector<double> pred;
  std::vector<double> curvature;
};

// One pass over the rows (n = labels.size()) in row order; columns and weights
// must cover the rows (the re-anchoring checks that before calling it). Fails
// only as an interrupted call does, at a row check.
Result<SoftmaxClassTotals> softmax_class_totals(std::span<const std::vector<double>> scores,
                                                std::span<const std::uint32_t> labels,
                                                std::span<const float> weights, std::span<const double> b,
                                                std::size_t n_classes);

// The factor of the first line-search trial: 20 / max |d| when that exceeds 20
// (NaN entries passed over), else 1, so no component of the first step tops 20.
double multiclass_first_step_factor(std::span<const double> d);

// K shifts (K = scores.size()), the last always exactly 0; K zeros when the
// total weight or any class's observed weight is not positive. `label` names
// the caller's step in every message. Calling thread only; sums in row, then
// class order, so the result does not depend on the pool.
Result<std::vector<double>> reanchor_multiclass_intercepts(std::span<const std::vector<double>> scores,
                                                           std::span<const std::uint32_t> labels,
                                                           std::span<const float> weights, std::string_view label);

}  // namespace vostrel
