/*
 * Computes the gamma loss on the log link: per-row derivatives, the weighted deviance and the
 * constant score that a fit starts from. The first two check the lengths, then hand a row formula
 * to a shared row pass; the starting score comes from one serial loop and a closed-form logarithm.
 * No state is kept between calls, so their order does not matter.
 */
#include "loss/gamma.hpp"

#include "loss/row_pass.hpp"
#include "loss/target_range.hpp"

namespace vostrel {
namespace {

using namespace loss_detail;

constexpr std::string_view kName = kGammaTarget.loss;

}  // namespace

Result<void> Gamma::grad_hess(FloatSpan y, FloatSpan raw, FloatSpan weight, GradHess& out) const {
  VOSTREL_CHECK(check_lengths3(kName, "grad_hess", y.size(), raw.size(), "raw", weight.size()));
  return gh_pass(kName, y, raw, weight, out, [](float yi, float ri, float wi, float& g, float& h) {
    // q is y / mu, formed as y * exp(-raw). For y = 3, raw = 0 and weight 2, q is 3, g is -4 and h
    // is 6.
    const float q = yi * std::exp(clamp_exponent(-ri));
    g = (1.0f - q) * wi;
    h = q * wi;
  });
}

Result<float> Gamma::deviance(FloatSpan y, FloatSpan raw, FloatSpan weight) const {
  VOSTREL_CHECK(check_lengths3(kName, "deviance", y.size(), raw.size(), "raw", weight.size()));
  return dev_pass(kName, "gamma deviance: all-zero weights", y, raw, weight, kGammaTarget,
                  [](float yi, float ri, float wi) {
                    const float mu = inverse_link_log(ri);
                    const double r = static_cast<double>(yi) / static_cast<double>(mu);
                    const double wd = static_cast<double>(wi);
                    // Zero when y equals mu. Near there r - 1 and log(r) almost cancel, hence
                    // float64.
                    return ((r - 1.0) - std::log(r)) * (wd + wd);
                  });
}

Result<double> Gamma::init_score(FloatSpan y, FloatSpan weight, std::optional<FloatSpan> offset) const {
  VOSTREL_CHECK(check_init_lengths(kName, y, weight, offset));
  const auto& range = kGammaTarget;
  double s = 0.0;
  double w_sum = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const float yi = y[i], wi = weight[i];
    if (!std::isfinite(yi)) return fail(not_finite_error(kName, "y", i, yi));
    if (!weight_ok(wi)) return fail(weight_error(kName, i, wi));
    const double yw = static_cast<double>(yi) * static_cast<double>(wi);
    if (offset) {
      const float oi = (*offset)[i];
      if (!std::isfinite(oi)) return fail(not_finite_error(kName, "offset", i, oi));
      if (!range(yi)) return fail(range.error(i, yi));
      // An offset scales the target, not the weight: y = 4 with offset log 2 counts as 2.
      s += yw * std::exp(-static_cast<double>(oi));
    } else {
      if (!range(yi)) return fail(range.error(i, yi));
      s += yw;
    }
    w_sum += static_cast<double>(wi);
  }
  if (!std::isfinite(s) || !(std::isfinite(w_sum) && w_sum > 0.0)) return fail(init_exposure_error(kName));
  return std::log(std::max(s / w_sum, 1e-12));
}

}  // namespace vostrel
