#pragma once
// Squared error on the identity link: loss 0.5 * w * (raw - y)^2 per row.
// Every pass runs on the calling thread, unchunked.
#include "loss/objective.hpp"

namespace vostrel {

class SquaredError final : public Objective {
 public:
  Result<void> grad_hess(FloatSpan y, FloatSpan raw, FloatSpan weight, GradHess& out) const override;
  Result<double> init_score(FloatSpan y, FloatSpan weight, std::optional<FloatSpan> offset) const override;
  Link link() const override { return Link::Identity; }
  float inverse_link(float raw) const override { return inverse_link_identity(raw); }
  Result<float> deviance(FloatSpan y, FloatSpan raw, FloatSpan weight) const override;
  Result<BinGradHess> grad_hess_aggregate(FloatSpan y, FloatSpan raw, FloatSpan weight,
                                          std::span<const std::uint32_t> rows, std::span<const std::uint8_t> bins,
                                          GradHess& scratch) const override;
  bool hessian_varies() const override { return false; }
  // Keeps h when it already holds y.size() entries: the hessians depend only on the weights.
  Result<void> grad_only(FloatSpan y, FloatSpan raw, FloatSpan weight, GradHess& out) const override;
  LossKind loss_kind() const override { return {Loss::SquaredError, std::nullopt}; }
  ObjectiveTag objective_tag() const override { return {Link::Identity, Loss::SquaredError, std::nullopt}; }
  std::optional<float> default_max_delta_step() const override { return std::nullopt; }
};

}  // namespace vostrel
