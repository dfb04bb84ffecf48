#pragma once
// The per-leaf credibility limits of a fit's options.
#include <cstdint>

namespace vostrel {

struct CredibilityFloor {
  std::uint32_t min_data_in_leaf = 0;
  float min_sum_hessian_in_leaf = 0.0f;
  float min_weight_sum_in_leaf = 0.0f;
  float path_smooth = 0.0f;

  friend bool operator==(const CredibilityFloor&, const CredibilityFloor&) = default;
};

}  // namespace vostrel
