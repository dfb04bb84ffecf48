/*
 * Computes the Poisson loss on the log link, either from raw scores or from means cached by the
 * caller. In the cached route refresh_mu fills the means and grad_hess_from_mu turns them into
 * derivatives without another exponential. Both routes use the same derivative formula on a
 * float32 mean. The starting score is the log of weighted targets over weighted exposure.
 */
#include "loss/poisson.hpp"

#include "loss/row_pass.hpp"
#include "loss/target_range.hpp"

namespace vostrel {
namespace {

using namespace loss_detail;

constexpr std::string_view kName = kPoissonTarget.loss;
constexpr std::string_view kZeroWeights = "poisson deviance: all-zero weights";

inline void gh_from_mu(float y, float mu, float w, float& g, float& h) {
  // For y = 3, mu = 2 and w = 2 this gives g = -2 and h = 4.
  g = (mu - y) * w;
  h = w * mu;
}

inline double dev_from_mu(float y, float mu, float w) {
  const double yd = static_cast<double>(y);
  const double md = static_cast<double>(mu);
  // A zero count drops the logarithm, which would give NaN, and leaves a deviance of 2 * w * mu.
  // With y = 2, mu = 1 and w = 1 the result is 2 * (1.386 - 1), about 0.773.
  const double u = yd > 0.0 ? yd * std::log(yd / md) : 0.0;
  const double wd = static_cast<double>(w);
  return (wd + wd) * (u - (yd - md));
}

}  // namespace

Result<void> Poisson::grad_hess(FloatSpan y, FloatSpan raw, FloatSpan weight, GradHess& out) const {
  VOSTREL_CHECK(check_lengths3(kName, "grad_hess", y.size(), raw.size(), "raw", weight.size()));
  return gh_pass(kName, y, raw, weight, out, [](float yi, float ri, float wi, float& g, float& h) {
    gh_from_mu(yi, inverse_link_log(ri), wi, g, h);
  });
}

Result<float> Poisson::deviance(FloatSpan y, FloatSpan raw, FloatSpan weight) const {
  VOSTREL_CHECK(check_lengths3(kName, "deviance", y.size(), raw.size(), "raw", weight.size()));
  return dev_pass(kName, kZeroWeights, y, raw, weight, kPoissonTarget,
                  [](float yi, float ri, float wi) { return dev_from_mu(yi, inverse_link_log(ri), wi); });
}

Result<float> Poisson::grad_hess_and_deviance(FloatSpan y, FloatSpan raw, FloatSpan weight,
                                              GradHess& out) const {
  VOSTREL_CHECK(check_lengths3(kName, "grad_hess_and_deviance", y.size(), raw.size(), "raw", weight.size()));
  return fused_pass(kName, kZeroWeights, y, raw, weight, out, kPoissonTarget,
                    [](float yi, float ri, float wi, float& g, float& h) {
                      // One exponential serves both the derivatives and the deviance.
                      const float mu = inverse_link_log(ri);
                      gh_from_mu(yi, mu, wi, g, h);
                      return dev_from_mu(yi, mu, wi);
                    });
}

Result<double> Poisson::init_score(FloatSpan y, FloatSpan weight, std::optional<FloatSpan> offset) const {
  VOSTREL_CHECK(check_init_lengths(kName, y, weight, offset));
  const auto& range = kPoissonTarget;
  double num = 0.0;
  double den = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const float yi = y[i], wi = weight[i];
    if (!std::isfinite(yi)) return fail(not_finite_error(kName, "y", i, yi));
    if (!weight_ok(wi)) return fail(weight_error(kName, i, wi));
    const double wd = static_cast<double>(wi);
    if (offset) {
      const float oi = (*offset)[i];
      if (!std::isfinite(oi)) return fail(not_finite_error(kName, "offset", i, oi));
      if (!range(yi)) return fail(range.error(i, yi));
      // The offset is a log exposure and scales only the denominator. Counts 2 and 4 with
      // exposures 1 and 2 and unit weights give 6 / 3, so the score is log 2.
      den += wd * std::exp(static_cast<double>(oi));
    } else {
      if (!range(yi)) return fail(range.error(i, yi));
      den += wd;
    }
    num += static_cast<double>(yi) * wd;
  }
  // A finite offset above roughly 709 already overflows the float64 exponential, so den can be
  // infinite here even though each offset passed its check.
  if (!std::isfinite(num) || !(std::isfinite(den) && den > 0.0)) return fail(init_exposure_error(kName));
  // With all targets zero the ratio is 0; the floor turns a score of minus infinity into about
  // -27.63.
  return std::log(std::max(num / den, 1e-12));
}

Result<void> Poisson::refresh_mu(FloatSpan raw, std::span<double> mu) const {
  if (raw.size() != mu.size()) return fail(length_error(kName, "refresh_mu", raw.size(), "mu", mu.size()));
  // Rows are independent: the chunks run on the pool.
  return parallel::chunked_for(raw.size(), kLossChunkRows, [&](std::size_t lo, std::size_t hi) -> Result<void> {
    // The exponential stays in float32 so that a fresh cached mean equals the one grad_hess
    // computes. A NaN score passes through the clamp into mu and is refused later by
    // grad_hess_from_mu.
    for (std::size_t i = lo; i < hi; ++i) mu[i] = static_cast<double>(inverse_link_log(raw[i]));
    return {};
  });
}

Result<void> Poisson::grad_hess_from_mu(FloatSpan y, std::span<const double> mu, FloatSpan weight,
                                        GradHess& out) const {
  if (mu.size() != y.size()) return fail(length_error(kName, "grad_hess_from_mu", y.size(), "mu", mu.size()));
  if (weight.size() != mu.size())
    return fail(length_error(kName, "grad_hess_from_mu", y.size(), "weight", weight.size()));
  const std::size_t n = y.size();
  // The resize must come before the data pointers are taken, since growing a vector may move its
  // storage.
  resize_grad_hess(out, n);
  const float* yp = y.data();
  const double* mp = mu.data();
  const float* wp = weight.data();
  float* gp = out.g.data();
  float* hp = out.h.data();
  // Chunks write only their own index range of g and h, so they need no locking.
  return parallel::chunked_for(n, kLossChunkRows, [&](std::size_t lo, std::size_t hi) -> Result<void> {
    for (std::size_t i = lo; i < hi; ++i) {
      const float yi = yp[i];
      const double mi = mp[i];
      const float wi = wp[i];
      if (!std::isfinite(yi)) [[unlikely]] return fail(not_finite_error(kName, "y", i, yi));
      if (!std::isfinite(mi)) [[unlikely]] return fail(mu_not_finite_error(kName, i, mi));
      if (!weight_ok(wi)) [[unlikely]] return fail(weight_error(kName, i, wi));
      // The finiteness test has to come first, or an infinite mean would be clamped to the upper
      // bound and go unnoticed. A finite mean of 0 is raised to about 9.36e-14, and the clamp also
      // keeps the narrowing within float32 range.
      const float m = static_cast<float>(std::clamp(mi, kPoissonMuMin, kPoissonMuMax));
      float g, h;
      gh_from_mu(yi, m, wi, g, h);
      // A zero weight gives h = 0, which becomes 1e-16. Keep h as the first argument: std::max
      // then returns a NaN h unchanged, and the next test reports it.
      h = std::max(h, kHessianFloor);
      // Finite inputs can still overflow: a mean near 1e13 with weight 1e30 exceeds float32. The
      // failing row is not stored, but earlier rows of the chunk already are, so out is not usable
      // after an error.
      if (!std::isfinite(g) || !std::isfinite(h)) [[unlikely]] return fail(non_finite_gh_error(kName, i, g, h));
      gp[i] = g;
      hp[i] = h;
    }
    return {};
  });
}

}  // namespace vostrel
