#pragma once
// Gamma loss on the log link: strictly positive targets, exposure as an offset.
#include "loss/closed_form.hpp"
#include "loss/objective.hpp"

namespace vostrel {

class Gamma final : public Objective {
 public:
  // Observed hessian w * y / mu; y is not range-checked here.
  Result<void> grad_hess(FloatSpan y, FloatSpan raw, FloatSpan weight, GradHess& out) const override;
  Result<double> init_score(FloatSpan y, FloatSpan weight, std::optional<FloatSpan> offset) const override;
  Link link() const override { return Link::Log; }
  float inverse_link(float raw) const override { return inverse_link_log(raw); }
  Result<float> deviance(FloatSpan y, FloatSpan raw, FloatSpan weight) const override;
  bool hessian_varies() const override { return true; }
  LossKind loss_kind() const override { return {Loss::Gamma, std::nullopt}; }
  ObjectiveTag objective_tag() const override { return {Link::Log, Loss::Gamma, std::nullopt}; }
  std::optional<float> default_max_delta_step() const override { return kDefaultMaxDeltaStep; }

  static Result<ClosedFormCoeffs> closed_form_coeff(FloatSpan y, FloatSpan weight, FloatSpan base,
                                                    std::span<const std::uint8_t> leaf);
};

}  // namespace vostrel
