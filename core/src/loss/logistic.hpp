#pragma once
// Logistic loss on the logit link: targets in [0, 1], binomial deviance.
#include "loss/objective.hpp"

namespace vostrel {

class Logistic final : public Objective {
 public:
  Result<void> grad_hess(FloatSpan y, FloatSpan raw, FloatSpan weight, GradHess& out) const override;
  // Offsets are checked for finiteness, then take no part.
  Result<double> init_score(FloatSpan y, FloatSpan weight, std::optional<FloatSpan> offset) const override;
  Link link() const override { return Link::Logit; }
  float inverse_link(float raw) const override { return inverse_link_logit(raw); }
  Result<float> deviance(FloatSpan y, FloatSpan raw, FloatSpan weight) const override;
  Result<float> grad_hess_and_deviance(FloatSpan y, FloatSpan raw, FloatSpan weight,
                                       GradHess& out) const override;
  bool hessian_varies() const override { return true; }
  LossKind loss_kind() const override { return {Loss::Logistic, std::nullopt}; }
  ObjectiveTag objective_tag() const override { return {Link::Logit, Loss::Logistic, std::nullopt}; }
  std::optional<float> default_max_delta_step() const override { return std::nullopt; }
};

}  // namespace vostrel
