/*
 * Supplies the fallback behaviour a loss inherits when it has no faster path of its own. The
 * combined, aggregated and gradient-only operations are all built on the virtual grad_hess, so a
 * loss that defines only the required operations still answers them. The cached-mean operations
 * have no such fallback and fail instead.
 */
#include "loss/objective.hpp"

#include <algorithm>

namespace vostrel {

Result<float> Objective::grad_hess_and_deviance(FloatSpan y, FloatSpan raw, FloatSpan weight,
                                                GradHess& out) const {
  // The gradient error wins: deviance runs only after success. If deviance then fails, out has
  // already been filled.
  VOSTREL_CHECK(grad_hess(y, raw, weight, out));
  return deviance(y, raw, weight);
}

Result<BinGradHess> Objective::grad_hess_aggregate(FloatSpan y, FloatSpan raw, FloatSpan weight,
                                                   std::span<const std::uint32_t> rows,
                                                   std::span<const std::uint8_t> bins,
                                                   GradHess& scratch) const {
  VOSTREL_CHECK(grad_hess(y, raw, weight, scratch));
  BinGradHess sums;
  const std::size_t k_end = std::min(rows.size(), bins.size());
  for (std::size_t k = 0; k < k_end; ++k) {
    const std::size_t r = rows[k];
    const std::uint8_t b = bins[k];
    // Gradients are looked up by row id, not by k, so each id must lie within the full gradient
    // list. A row listed twice is added twice. The bin needs no check, as 8 bits cannot exceed the
    // 256 slots.
    if (r >= scratch.g.size()) return fail(internal_error("grad_hess_aggregate gradient row escaped"));
    sums.g[b] += static_cast<double>(scratch.g[r]);
    if (r >= scratch.h.size()) return fail(internal_error("grad_hess_aggregate hessian row escaped"));
    sums.h[b] += static_cast<double>(scratch.h[r]);
  }
  return sums;
}

Result<void> Objective::grad_only(FloatSpan y, FloatSpan raw, FloatSpan weight, GradHess& out) const {
  return grad_hess(y, raw, weight, out);
}

// A loss that returns true here must also override refresh_mu and grad_hess_from_mu, whose
// defaults only report an error.
bool Objective::supports_incremental_mu() const { return false; }

Result<void> Objective::refresh_mu(FloatSpan, std::span<double>) const {
  return fail(internal_error("refresh_mu called on a loss without incremental-mu support"));
}

Result<void> Objective::grad_hess_from_mu(FloatSpan, std::span<const double>, FloatSpan, GradHess&) const {
  return fail(internal_error("grad_hess_from_mu called on a loss without incremental-mu support"));
}

float Objective::hessian_floor() const { return kHessianFloor; }

std::optional<DeltaStepGate> Objective::default_delta_step_gate() const { return std::nullopt; }

}  // namespace vostrel
