#pragma once
// Poisson loss on the log link: counts or rates y >= 0, exposure as an offset.
// The one loss with an incremental-mu path.
#include "loss/closed_form.hpp"
#include "loss/objective.hpp"

namespace vostrel {

// Float32 roundings of exp(-30) and exp(30): the range a cached mean is
// clamped back into before it is used.
inline constexpr double kPoissonMuMin = 9.357622912219837e-14;
inline constexpr double kPoissonMuMax = 10686474223616.0;

class Poisson final : public Objective {
 public:
  Result<void> grad_hess(FloatSpan y, FloatSpan raw, FloatSpan weight, GradHess& out) const override;
  Result<double> init_score(FloatSpan y, FloatSpan weight, std::optional<FloatSpan> offset) const override;
  Link link() const override { return Link::Log; }
  float inverse_link(float raw) const override { return inverse_link_log(raw); }
  Result<float> deviance(FloatSpan y, FloatSpan raw, FloatSpan weight) const override;
  Result<float> grad_hess_and_deviance(FloatSpan y, FloatSpan raw, FloatSpan weight,
                                       GradHess& out) const override;
  bool hessian_varies() const override { return true; }
  bool supports_incremental_mu() const override { return true; }
  // mu[i] = exp(clamp(raw[i])) in float32, widened; raw is not checked.
  Result<void> refresh_mu(FloatSpan raw, std::span<double> mu) const override;
  Result<void> grad_hess_from_mu(FloatSpan y, std::span<const double> mu, FloatSpan weight,
                                 GradHess& out) const override;
  LossKind loss_kind() const override { return {Loss::Poisson, std::nullopt}; }
  ObjectiveTag objective_tag() const override { return {Link::Log, Loss::Poisson, std::nullopt}; }
  std::optional<float> default_max_delta_step() const override { return kDefaultMaxDeltaStep; }

  // Reads the common prefix of the four lists; the caller checks their lengths.
  static Result<ClosedFormCoeffs> closed_form_coeff(FloatSpan y, FloatSpan weight, FloatSpan base,
                                                    std::span<const std::uint8_t> leaf);
};

}  // namespace vostrel
