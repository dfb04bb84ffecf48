#pragma once
// The weighted multinomial deviance of per-class logits: what the multiclass
// graduation compares before and after smoothing.
#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace vostrel {

// 2 * sum_r w_r * (log sum_k exp z_rk - z_r,label_r) over the rows below the
// shorter of `labels` and `weight`, the log-sum-exp taken around the row's
// largest logit (NaN skipped). A sum, not a mean; no clamp and no weight check,
// so a zero weight drops the row and non-finite values propagate. A class
// without a logit for a row is a shape mismatch, reported before the row's
// label; a label not below the class count is invalid input. Unlike the fit's
// per-unit-weight `multiclass_deviance`, nothing is refused for its total.
Result<double> multinomial_deviance(std::span<const std::vector<double>> logits, std::span<const std::uint32_t> labels,
                                    std::span<const float> weight);

}  // namespace vostrel
