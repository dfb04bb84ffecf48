#pragma once
// The objective of a recorded model, for the edits that re-anchor or refit a
// model after its fit (pruning, monotone repair).
#include "error/error.hpp"
#include "loss/loss.hpp"

namespace vostrel {

struct RecordedObjective {
  SingleOutputLoss loss = SingleOutputLoss::SquaredError;
  float tweedie_rho = 1.5f;  // the power behind the Tweedie objective
};

// SquaredError, Logistic, Poisson and Gamma as recorded; Tweedie with its
// recorded power (1.5 when none), which must lie in (1, 2); Softmax refused.
// Both refusals are invalid configuration.
Result<RecordedObjective> recorded_objective(const ObjectiveTag& tag);

}  // namespace vostrel
