#pragma once
// Accelerated boosting: a momentum step on the tree weights, extrapolated at
// the start of every round from this round's and the previous round's weights.
#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace vostrel {

// 1 - 2/(t + 2) in float32.
float agbm_theta(std::uint32_t round);

// current * (1 + theta) - previous * theta per tree in float32; a missing
// previous weight counts as 0.
Result<std::vector<float>> agbm_combined_alpha(std::span<const float> current, std::span<const float> previous,
                                               float theta);

}  // namespace vostrel
