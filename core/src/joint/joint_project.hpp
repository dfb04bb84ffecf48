#pragma once
// The joint projection: the main effects and pairs of a purified bank
// re-expressed under the empirical joint measure held in its support tensors.
// Each pair's additive part under the joint cell weights moves into the
// intercept and its two main-effect tables; the main effects are then recentred
// under their own marginals. The result is tagged Joint, not yet measured.
#include <span>
#include <vector>

#include "error/error.hpp"
#include "explain/bank.hpp"

namespace vostrel {

struct JointOptions {
  double floor = 0.0;  // weight of the product of marginals mixed into the joint weights
  double ridge = 0.0;  // ridge penalty on the main-effect variables
};

// What every export caller passes, so that no caller swaps the two.
inline constexpr JointOptions kExportJointOptions{0.001, 1e-6};

// A new bank; the input is only read.
Result<TableBank> joint_project(const TableBank& bank, const JointOptions& options);

// Gaussian elimination with partial pivoting (ties keep the upper row), then back
// substitution; `pair` names the table in messages. Matrix and rhs are consumed.
Result<std::vector<double>> solve_joint_projection(std::vector<std::vector<double>>& matrix,
                                                   std::vector<double>& rhs, const FeatureSet& pair);

}  // namespace vostrel
