/*
 * Evaluates the Tweedie loss from two powers of the mean mu = exp(raw). Each operation builds one
 * Powers from rho_, and the row lambdas capture it by copy. powers_of_mu feeds both gh_from and
 * dev_from, so the fused pass computes the two exponentials once per row. init_score instead runs
 * its own serial float64 loop.
 */
#include "loss/tweedie.hpp"

#include "loss/row_pass.hpp"
#include "loss/target_range.hpp"

namespace vostrel {
namespace {

using namespace loss_detail;

constexpr std::string_view kName = kTweedieTarget.loss;
constexpr std::string_view kZeroWeights = "tweedie deviance: all-zero weights";

// The exponents of one operation, derived from rho at its start.
struct Powers {
  // With rho in (1, 2) the first exponent is negative and the second positive: rho 1.5 gives -0.5
  // and 0.5.
  float a1, a2;   // 1 - rho, 2 - rho in float32
  double b1, b2;  // the same in float64, rho widened first
  explicit Powers(float rho)
      : a1(1.0f - rho),
        a2(2.0f - rho),
        b1(1.0 - static_cast<double>(rho)),
        b2(2.0 - static_cast<double>(rho)) {}
};

// t = mu^(1-rho), v = mu^(2-rho); the clamp is on the scaled raw score.
inline void powers_of_mu(const Powers& k, float r, float& t, float& v) {
  // At rho 1.5 and raw 2, t = exp(-1), about 0.368, and v = exp(1), about 2.718.
  t = std::exp(clamp_exponent(r * k.a1));
  v = std::exp(clamp_exponent(r * k.a2));
}

inline void gh_from(const Powers& k, float y, float w, float t, float v, float& g, float& h) {
  g = (v - y * t) * w;
  // This is the derivative of g by the raw score. As a1 is negative, both terms are non-negative
  // for y >= 0. At rho 1.5, raw 0, y 3 and weight 1, g = 1 - 3 = -2 and h = 0.5 + 1.5 = 2.
  h = (k.a2 * v - (k.a1 * y) * t) * w;
}

inline double dev_from(const Powers& k, float y, float w, float o, float u) {
  const double yd = static_cast<double>(y);
  // Computes y^(2-rho) through the logarithm; the branch supplies the value at y = 0 without
  // taking log(0).
  const double p = yd > 0.0 ? std::exp(std::log(yd) * k.b2) : 0.0;
  const double wd = static_cast<double>(w);
  const double od = static_cast<double>(o);
  const double ud = static_cast<double>(u);
  // Zero when mu equals y. At rho 1.5, raw 0, y 4 and weight 1, p is 2 and the bracket is -8 + 8 +
  // 2 = 2, so the row adds 4.
  return (wd + wd) * ((p / (k.b2 * k.b1) - (yd * od) / k.b1) + ud / k.b2);
}

}  // namespace

Result<void> Tweedie::grad_hess(FloatSpan y, FloatSpan raw, FloatSpan weight, GradHess& out) const {
  VOSTREL_CHECK(check_lengths3(kName, "grad_hess", y.size(), raw.size(), "raw", weight.size()));
  const Powers k(rho_);
  return gh_pass(kName, y, raw, weight, out, [k](float yi, float ri, float wi, float& g, float& h) {
    float t, v;
    powers_of_mu(k, ri, t, v);
    gh_from(k, yi, wi, t, v, g, h);
  });
}

Result<float> Tweedie::deviance(FloatSpan y, FloatSpan raw, FloatSpan weight) const {
  VOSTREL_CHECK(check_lengths3(kName, "deviance", y.size(), raw.size(), "raw", weight.size()));
  const Powers k(rho_);
  return dev_pass(kName, kZeroWeights, y, raw, weight, kTweedieTarget, [k](float yi, float ri, float wi) {
    float o, u;
    powers_of_mu(k, ri, o, u);
    return dev_from(k, yi, wi, o, u);
  });
}

Result<float> Tweedie::grad_hess_and_deviance(FloatSpan y, FloatSpan raw, FloatSpan weight,
                                              GradHess& out) const {
  VOSTREL_CHECK(check_lengths3(kName, "grad_hess_and_deviance", y.size(), raw.size(), "raw", weight.size()));
  const Powers k(rho_);
  return fused_pass(kName, kZeroWeights, y, raw, weight, out, kTweedieTarget,
                    [k](float yi, float ri, float wi, float& g, float& h) {
                      float t, v;
                      powers_of_mu(k, ri, t, v);
                      gh_from(k, yi, wi, t, v, g, h);
                      // Reuses the float32 powers behind g and h, with the same formula as the
                      // separate deviance pass.
                      return dev_from(k, yi, wi, t, v);
                    });
}

Result<double> Tweedie::init_score(FloatSpan y, FloatSpan weight, std::optional<FloatSpan> offset) const {
  VOSTREL_CHECK(check_init_lengths(kName, y, weight, offset));
  const Powers k(rho_);
  const auto& range = kTweedieTarget;
  double s = 0.0;
  double w_sum = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const float yi = y[i], wi = weight[i];
    if (!std::isfinite(yi)) return fail(not_finite_error(kName, "y", i, yi));
    if (!weight_ok(wi)) return fail(weight_error(kName, i, wi));
    const double yd = static_cast<double>(yi);
    const double wd = static_cast<double>(wi);
    if (offset) {
      const float oi = (*offset)[i];
      if (!std::isfinite(oi)) return fail(not_finite_error(kName, "offset", i, oi));
      if (!range(yi)) return fail(range.error(i, yi));
      const double od = static_cast<double>(oi);
      // Setting the summed gradient at raw = c + offset to zero gives exp(c) = s / w_sum, because
      // the two exponents differ by exactly 1. Without offsets this is the weighted mean: y {0, 4}
      // with weights {3, 1} gives 4 / 4, a score of 0.
      s += std::exp(k.b1 * od) * (yd * wd);
      w_sum += std::exp(od * k.b2) * wd;
    } else {
      if (!range(yi)) return fail(range.error(i, yi));
      s += yd * wd;
      w_sum += wd;
    }
  }
  // These exponentials are not clamped, so a large offset can make either sum non-finite. Empty
  // input fails here through w_sum = 0.
  if (!std::isfinite(s) || !(std::isfinite(w_sum) && w_sum > 0.0)) return fail(init_exposure_error(kName));
  // When every target is 0 the ratio is 0, and the floor yields about -27.6 instead of minus
  // infinity.
  return std::log(std::max(s / w_sum, 1e-12));
}

}  // namespace vostrel
