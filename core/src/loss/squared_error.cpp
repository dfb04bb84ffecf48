/*
 * Computes the gradients, hessians, initial score and deviance of squared error in serial loops.
 * Each row is validated before its values are used, and the first bad row ends the call, so a
 * failed gradient pass can leave its output partly written. Row gradients are float32, while sums
 * over rows are float64. grad_only relies on hessians left in the same buffer by an earlier
 * grad_hess.
 */
#include "loss/squared_error.hpp"

#include "loss/row_pass.hpp"
#include "loss/target_range.hpp"

namespace vostrel {
namespace {

using loss_detail::not_finite_error;
using loss_detail::weight_error;
using loss_detail::weight_ok;

constexpr std::string_view kName = loss_detail::kSquaredErrorName;

Result<void> check3(std::string_view op, FloatSpan y, FloatSpan raw, FloatSpan weight) {
  // Two comparisons settle all three lengths, which the loops need because they index every span
  // by the length of y.
  if (y.size() != raw.size() || raw.size() != weight.size())
    return fail(CoreError::shape_mismatch(
        str_cat(op, ": y=", y.size(), ", raw=", raw.size(), ", weight=", weight.size())));
  return {};
}

// The three value checks of a row, in their fixed order.
Result<void> check_row(std::size_t i, float y, float r, float w) {
  if (!std::isfinite(y)) [[unlikely]] return fail(not_finite_error(kName, "y", i, y));
  if (!std::isfinite(r)) [[unlikely]] return fail(not_finite_error(kName, "raw", i, r));
  if (!weight_ok(w)) [[unlikely]] return fail(weight_error(kName, i, w));
  return {};
}

}  // namespace

Result<void> SquaredError::grad_hess(FloatSpan y, FloatSpan raw, FloatSpan weight, GradHess& out) const {
  VOSTREL_CHECK(check3("grad_hess", y, raw, weight));
  const std::size_t n = y.size();
  // Sized before the loop, which writes by index.
  loss_detail::resize_grad_hess(out, n);
  for (std::size_t i = 0; i < n; ++i) {
    const float yi = y[i], ri = raw[i], wi = weight[i];
    VOSTREL_CHECK(check_row(i, yi, ri, wi));
    // With raw 3, y 1 and weight 0.5, g is 1 and h is 0.5. Finite inputs can still overflow in the
    // subtraction, and infinity times a zero weight is NaN, so g is tested even for rows of weight
    // 0.
    const float g = (ri - yi) * wi;
    // A row of weight 0 still gets the floor as its hessian. The weight is already known to be
    // finite, so h needs no test of its own.
    const float h = std::max(wi, kHessianFloor);
    if (!std::isfinite(g)) [[unlikely]] return fail(loss_detail::non_finite_gh_error(kName, i, g, h));
    out.g[i] = g;
    out.h[i] = h;
  }
  return {};
}

Result<void> SquaredError::grad_only(FloatSpan y, FloatSpan raw, FloatSpan weight, GradHess& out) const {
  VOSTREL_CHECK(check3("grad(reuse-h)", y, raw, weight));
  const std::size_t n = y.size();
  // Only the length of h is compared, so the caller must pass the weights that h was built from. A
  // different length falls back to the full pass, which fills both arrays.
  if (out.h.size() != n) return grad_hess(y, raw, weight, out);
  out.g.resize(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const float yi = y[i], ri = raw[i], wi = weight[i];
    VOSTREL_CHECK(check_row(i, yi, ri, wi));
    const float g = (ri - yi) * wi;
    if (!std::isfinite(g)) [[unlikely]]
      return fail(CoreError::invalid_input(str_cat(kName, " grad row ", i, " produced non-finite g: g=", g)));
    out.g[i] = g;
  }
  return {};
}

// The result is the weighted mean of y minus offset, the constant that minimises the loss. For y
// {1, 4} and weights {1, 2} it is 9 / 3 = 3; offsets {0, 1} make it 7 / 3.
Result<double> SquaredError::init_score(FloatSpan y, FloatSpan weight, std::optional<FloatSpan> offset) const {
  if (y.size() != weight.size())
    return fail(CoreError::shape_mismatch(str_cat("init_score: y=", y.size(), ", weight=", weight.size())));
  if (offset && offset->size() != y.size())
    return fail(CoreError::shape_mismatch(str_cat("init_score: y=", y.size(), ", offset=", offset->size())));
  double sum = 0.0;
  double weight_sum = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const float yi = y[i], wi = weight[i];
    if (!std::isfinite(yi)) return fail(not_finite_error(kName, "y", i, yi));
    if (!weight_ok(wi)) return fail(weight_error(kName, i, wi));
    // Widening first keeps each product finite: two float32 values multiply to at most about
    // 1.2e77.
    const double wd = static_cast<double>(wi);
    if (offset) {
      const float oi = (*offset)[i];
      if (!std::isfinite(oi)) return fail(not_finite_error(kName, "offset", i, oi));
      sum += wd * (static_cast<double>(yi) - static_cast<double>(oi));
    } else {
      sum += wd * static_cast<double>(yi);
    }
    weight_sum += wd;
  }
  // Empty input also ends here, which keeps the division below away from 0 / 0.
  if (!(weight_sum > 0.0))
    return fail(CoreError::invalid_input("squared-error init_score: all-zero (or non-positive) weights"));
  return sum / weight_sum;
}

Result<float> SquaredError::deviance(FloatSpan y, FloatSpan raw, FloatSpan weight) const {
  VOSTREL_CHECK(check3("deviance", y, raw, weight));
  double sum = 0.0;
  double weight_sum = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const float yi = y[i], ri = raw[i], wi = weight[i];
    VOSTREL_CHECK(check_row(i, yi, ri, wi));
    const double wd = static_cast<double>(wi);
    // Widened before subtracting, so a difference that would overflow float32 stays finite here.
    const double d = static_cast<double>(ri) - static_cast<double>(yi);
    sum += wd * d * d;
    weight_sum += wd;
  }
  if (!(weight_sum > 0.0))
    return fail(CoreError::invalid_input("squared-error deviance: all-zero (or non-positive) weights"));
  // The result is a total, not a mean over the weights: raw 3, y 1 and weight 0.5 contribute 0.5 *
  // 0.5 * 4 = 1.
  const double half = 0.5 * sum;
  const float d = round_to_f32(half);
  if (!std::isfinite(half) || !std::isfinite(d)) return fail(loss_detail::not_representable_error(kName, half));
  return d;
}

Result<BinGradHess> SquaredError::grad_hess_aggregate(FloatSpan y, FloatSpan raw, FloatSpan weight,
                                                      std::span<const std::uint32_t> rows,
                                                      std::span<const std::uint8_t> bins, GradHess&) const {
  BinGradHess sums;
  // Entry k pairs row rows[k] with bin bins[k]; entries beyond the shorter span are ignored.
  const std::size_t k_end = std::min(rows.size(), bins.size());
  for (std::size_t k = 0; k < k_end; ++k) {
    const std::size_t r = rows[k];
    const std::uint8_t b = bins[k];
    // The span lengths are not compared up front, so each row index is tested against all three
    // before any read.
    if (r >= y.size()) return fail(internal_error("se grad_hess_aggregate y row escaped"));
    if (r >= raw.size()) return fail(internal_error("se grad_hess_aggregate raw row escaped"));
    if (r >= weight.size()) return fail(internal_error("se grad_hess_aggregate weight row escaped"));
    const float yi = y[r], ri = raw[r], wi = weight[r];
    VOSTREL_CHECK(check_row(r, yi, ri, wi));
    // Same float32 arithmetic as grad_hess, widened only when added, so a bin sums the values that
    // pass would have stored.
    const float g = (ri - yi) * wi;
    const float h = std::max(wi, kHessianFloor);
    if (!std::isfinite(g)) return fail(loss_detail::non_finite_gh_error(kName, r, g, h));
    sums.g[b] += static_cast<double>(g);
    sums.h[b] += static_cast<double>(h);
  }
  return sums;
}

}  // namespace vostrel
