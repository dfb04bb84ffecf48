#pragma once
// Tweedie loss with power rho in (1, 2) on the log link.
#include "loss/closed_form.hpp"
#include "loss/objective.hpp"

namespace vostrel {

class Tweedie final : public Objective {
 public:
  // rho is checked to lie in (1, 2) by the option checks before this is made.
  explicit Tweedie(float rho) : rho_(rho) {}
  float rho() const { return rho_; }

  // y is not range-checked here; the fused pass does check it.
  Result<void> grad_hess(FloatSpan y, FloatSpan raw, FloatSpan weight, GradHess& out) const override;
  Result<double> init_score(FloatSpan y, FloatSpan weight, std::optional<FloatSpan> offset) const override;
  Link link() const override { return Link::Log; }
  float inverse_link(float raw) const override { return inverse_link_log(raw); }
  Result<float> deviance(FloatSpan y, FloatSpan raw, FloatSpan weight) const override;
  Result<float> grad_hess_and_deviance(FloatSpan y, FloatSpan raw, FloatSpan weight,
                                       GradHess& out) const override;
  bool hessian_varies() const override { return true; }
  LossKind loss_kind() const override { return {Loss::Tweedie, rho_}; }
  ObjectiveTag objective_tag() const override { return {Link::Log, Loss::Tweedie, rho_}; }
  std::optional<float> default_max_delta_step() const override { return kDefaultMaxDeltaStep; }
  std::optional<DeltaStepGate> default_delta_step_gate() const override {
    return DeltaStepGate{kTweedieCollapseThreshold, kTweedieCappedStep};
  }

  static Result<TweedieClosedFormCoeffs> closed_form_coeff(float rho, FloatSpan y, FloatSpan weight, FloatSpan base,
                                                           std::span<const std::uint8_t> leaf);

 private:
  float rho_;
};

}  // namespace vostrel
