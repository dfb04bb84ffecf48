/*
 * Computes the binomial loss on the logit link: derivatives, deviance, both in one pass, and the
 * score a fit starts from. Two row formulas take the probability rather than the raw score, so the
 * combined pass evaluates the sigmoid once per row and matches the separate passes in formula. The
 * starting score is the log-odds of the weighted mean target.
 */
#include "loss/logistic.hpp"

#include "loss/row_pass.hpp"
#include "loss/target_range.hpp"

namespace vostrel {
namespace {

using namespace loss_detail;

constexpr std::string_view kName = kLogisticTarget.loss;
constexpr std::string_view kZeroWeights = "logistic deviance: all-zero weights";
// These bounds serve both the deviance and the starting score. They need float64: in float32 the
// upper one would round to 1.
constexpr double kPcLow = 1e-12;
constexpr double kPcHigh = 0.999999999999;

inline void gh_from_p(float y, float p, float w, float& g, float& h) {
  // For y = 1, p = 0.75 and w = 2 this gives g = -0.5 and h = 0.375.
  g = (p - y) * w;
  h = (1.0f - p) * (w * p);
}

// Only the deviance widens and clamps p.
inline double dev_from_p(float y, float p, float w) {
  // A float32 sigmoid reaches exactly 1 for large raw scores; unclamped, 1 - pc would be 0 and a
  // row with y < 1 would get an infinite deviance.
  const double pc = std::clamp(static_cast<double>(p), kPcLow, kPcHigh);
  const double yd = static_cast<double>(y);
  // The guards here and on v replace 0 * log(0), which is NaN, by its limit 0. With y = 1 and p =
  // 0.5 only u remains, log 2, so weight 1 yields about 1.386.
  const double u = yd > 0.0 ? yd * std::log(yd / pc) : 0.0;
  const double one_minus_y = 1.0 - yd;
  const double v = one_minus_y > 0.0 ? one_minus_y * std::log(one_minus_y / (1.0 - pc)) : 0.0;
  const double wd = static_cast<double>(w);
  return (wd + wd) * (u + v);
}

}  // namespace

Result<void> Logistic::grad_hess(FloatSpan y, FloatSpan raw, FloatSpan weight, GradHess& out) const {
  VOSTREL_CHECK(check_lengths3(kName, "grad_hess", y.size(), raw.size(), "raw", weight.size()));
  return gh_pass(kName, y, raw, weight, out, [](float yi, float ri, float wi, float& g, float& h) {
    gh_from_p(yi, inverse_link_logit(ri), wi, g, h);
  });
}

Result<float> Logistic::deviance(FloatSpan y, FloatSpan raw, FloatSpan weight) const {
  VOSTREL_CHECK(check_lengths3(kName, "deviance", y.size(), raw.size(), "raw", weight.size()));
  return dev_pass(kName, kZeroWeights, y, raw, weight, kLogisticTarget,
                  [](float yi, float ri, float wi) { return dev_from_p(yi, inverse_link_logit(ri), wi); });
}

Result<float> Logistic::grad_hess_and_deviance(FloatSpan y, FloatSpan raw, FloatSpan weight,
                                               GradHess& out) const {
  VOSTREL_CHECK(check_lengths3(kName, "grad_hess_and_deviance", y.size(), raw.size(), "raw", weight.size()));
  return fused_pass(kName, kZeroWeights, y, raw, weight, out, kLogisticTarget,
                    [](float yi, float ri, float wi, float& g, float& h) {
                      const float p = inverse_link_logit(ri);
                      gh_from_p(yi, p, wi, g, h);
                      return dev_from_p(yi, p, wi);
                    });
}

Result<double> Logistic::init_score(FloatSpan y, FloatSpan weight, std::optional<FloatSpan> offset) const {
  VOSTREL_CHECK(check_init_lengths(kName, y, weight, offset));
  // Offsets are refused when not finite, over all rows first; they do not move the score.
  if (offset) {
    for (std::size_t i = 0; i < offset->size(); ++i) {
      const float oi = (*offset)[i];
      if (!std::isfinite(oi)) return fail(not_finite_error(kName, "offset", i, oi));
    }
  }
  double w_sum = 0.0;
  double wy_sum = 0.0;
  const auto& range = kLogisticTarget;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const float yi = y[i], wi = weight[i];
    if (!std::isfinite(yi)) return fail(not_finite_error(kName, "y", i, yi));
    if (!weight_ok(wi)) return fail(weight_error(kName, i, wi));
    if (!range(yi)) return fail(range.error(i, yi));
    w_sum += static_cast<double>(wi);
    wy_sum += static_cast<double>(yi) * static_cast<double>(wi);
  }
  // Tested before the class balance, because all-zero weights would fail that test too and be
  // reported as a missing class. No rows also leave the sum at 0.
  if (!(w_sum > 0.0)) return fail(CoreError::invalid_input("logistic init_score: all-zero weights"));
  // Fractional targets count towards both classes, so a single row with y = 0.3 passes, while
  // targets that are all 0 or all 1 under the weights do not.
  if (!(wy_sum > 0.0) || !(wy_sum < w_sum))
    return fail(CoreError::invalid_input("logistic: no positive (or no negative) class under w"));
  // Weighted mean 0.75 gives log 3, about 1.0986; the clamp keeps the result within about 27.63 of
  // zero.
  const double q = std::clamp(wy_sum / w_sum, kPcLow, kPcHigh);
  return std::log(q / (1.0 - q));
}

}  // namespace vostrel
