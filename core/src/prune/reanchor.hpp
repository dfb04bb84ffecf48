#pragma once
// Intercept re-anchoring of table banks: the shift that makes the weighted
// predicted total of a set of rows equal their weighted observed total again.
#include <optional>
#include <span>

#include "error/error.hpp"
#include "loss/objective.hpp"

namespace vostrel {

// ln(sum w * y / sum w * mu) over the rows of `raw` (scores without offsets),
// mu = the objective's inverse link of (raw as float32 + offset), a missing
// offset reading 0; sums in float64. 0.0 when there is no row or either sum is
// not positive (NaN included). Longer y and w are allowed; a row they do not
// reach fails (invalid input "reanchor w out of range", then "... y ...").
Result<double> reanchor_shift(std::span<const double> raw, std::span<const float> y, std::span<const float> w,
                              std::optional<std::span<const float>> offset, const Objective& objective);

}  // namespace vostrel
