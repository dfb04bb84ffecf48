#include "loss/loss.hpp"

namespace vostrel {

std::optional<SingleOutputLoss> single_output_loss(Loss loss) {
  switch (loss) {
    case Loss::SquaredError: return SingleOutputLoss::SquaredError;
    case Loss::Logistic: return SingleOutputLoss::Logistic;
    case Loss::Poisson: return SingleOutputLoss::Poisson;
    case Loss::Gamma: return SingleOutputLoss::Gamma;
    case Loss::Tweedie: return SingleOutputLoss::Tweedie;
    case Loss::Softmax: break;
  }
  return std::nullopt;
}

const Objective& ObjectiveTable::select(SingleOutputLoss loss) const {
  switch (loss) {
    case SingleOutputLoss::SquaredError: return squared_error_;
    case SingleOutputLoss::Logistic: return logistic_;
    case SingleOutputLoss::Poisson: return poisson_;
    case SingleOutputLoss::Gamma: return gamma_;
    case SingleOutputLoss::Tweedie: return tweedie_;
  }
  // Only a value forced past the enumerators by a cast lands here; the
  // identity-link loss is the fit's default objective.
  return squared_error_;
}

}  // namespace vostrel
