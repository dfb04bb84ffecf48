/*
 * Newton's method on the first K-1 shifts, with a fallback for when it stalls. Each round of
 * reanchor_multiclass_intercepts measures totals and curvature at the current shifts, solves a
 * Cholesky system for a direction, and halves the step until the squared misfit falls. If no
 * halving helps, a log-ratio update moves the shifts and the loop goes on from there. All passes
 * go through accumulate_totals, which indexes columns, weights and shifts unchecked, so the shape
 * checks have to run before the first pass.
 */
#include "prune/multiclass_reanchor.hpp"

#include <cmath>
#include <limits>

#include "error/format.hpp"
#include "parallel/interrupt.hpp"
#include "util/alloc.hpp"

namespace vostrel {

namespace {

// With W = 1000, a class total may miss its observed weight by at most 1e-7.
constexpr double kTolerance = 1e-10;  // times W, on every class's predicted-minus-observed total
constexpr double kRidge = 1e-12;      // times W, added to the curvature diagonal
constexpr double kPivotFloor = 1e-15;  // times W, floor of every squared Cholesky pivot
constexpr double kMaxFirstStep = 20.0;
// Each trial halves the factor, so from a first factor of 1 the last one tried is 2^-31.
constexpr int kLineSearchTrials = 32;
// Newton rounds and fallback rounds share this limit, and running out of it is an error rather
// than a best-effort result.
constexpr int kMaxIterations = 4096;

// Predicted totals only (the line search needs no curvature), or both. A pass
// (a tenth of a second on a million rows) is a long step of the calls that
// re-anchor: an interrupted one stops within it.
Result<void> accumulate_totals(std::span<const std::vector<double>> scores, std::span<const float> weights,
                               std::size_t n_rows, std::span<const double> b, bool with_curvature,
                               SoftmaxClassTotals& out) {
  const std::size_t k = scores.size();
  // The zero case keeps the unsigned k - 1 from wrapping.
  const std::size_t km = k == 0 ? 0 : k - 1;
  out.pred.assign(k, 0.0);
  out.curvature.assign(with_curvature ? km * km : 0, 0.0);
  // K is small (a class count); the row loop allocates nothing.
  double p_small[16];
  std::vector<double> p_large;
  if (k > 16) p_large.resize(k);
  double* p = k > 16 ? p_large.data() : p_small;
  for (std::size_t i = 0; i < n_rows; ++i) {
    VOSTREL_CHECK(parallel::check_interrupt_at_row(i));
    // Subtracting the row's largest score before exponentiating keeps exp from overflowing and,
    // for finite scores, makes the sum at least 1. Scores 1000 and 998 become exp(0) = 1 and
    // exp(-2) = 0.135, so p is 0.881 and 0.119.
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < k; ++c) {
      const double z = scores[c][i] + b[c];
      if (z > m) m = z;  // NaN terms compare false and are passed over
    }
    double sum = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      p[c] = std::exp(scores[c][i] + b[c] - m);
      sum += p[c];
    }
    for (std::size_t c = 0; c < k; ++c) p[c] /= sum;
    const double w = static_cast<double>(weights[i]);
    for (std::size_t c = 0; c < k; ++c) out.pred[c] += p[c] * w;
    if (!with_curvature) continue;
    for (std::size_t j = 0; j < km; ++j) {
      const double pw = p[j] * w;
      // This is the derivative of class j's total with respect to shift l. For p = (0.5, 0.3, 0.2)
      // and w = 2, entry (0,0) gains 2 * 0.5 * 0.5 = 0.5 and entry (0,1) gains -2 * 0.5 * 0.3 =
      // -0.3.
      for (std::size_t l = 0; l < km; ++l) out.curvature[j * km + l] += pw * ((j == l ? 1.0 : 0.0) - p[l]);
    }
  }
  return {};
}

// Errors are divided by the total weight before squaring, so the value compared in the line search
// does not grow with the weights' scale.
double misfit(std::span<const double> pred, std::span<const double> obs, double total) {
  double r = 0.0;
  for (std::size_t c = 0; c < obs.size(); ++c) {
    const double e = (pred[c] - obs[c]) / total;
    r += e * e;
  }
  return r;
}

// Solves (L L^T) d = g for the ridged curvature h (row-major, m x m).
std::vector<double> newton_direction(std::vector<double> h, std::span<const double> g, std::size_t m,
                                     double total) {
  for (std::size_t r = 0; r < m; ++r) h[r * m + r] += kRidge * total;
  std::vector<double> l(m * m, 0.0);
  const double floor = kPivotFloor * total;
  for (std::size_t r = 0; r < m; ++r) {
    // Row r needs the finished diagonals of the rows above it, so the factor is built row by row,
    // off-diagonal entries first.
    for (std::size_t q = 0; q < r; ++q) {
      double s = h[r * m + q];
      for (std::size_t t = 0; t < q; ++t) s -= l[r * m + t] * l[q * m + t];
      l[r * m + q] = s / l[q * m + q];
    }
    double s = h[r * m + r];
    for (std::size_t t = 0; t < r; ++t) s -= l[r * m + t] * l[r * m + t];
    // A NaN difference takes the floor too, which std::max would not give.
    l[r * m + r] = std::sqrt(std::isnan(s) || s < floor ? floor : s);
  }
  std::vector<double> y(m, 0.0);
  // Forward substitution solves L y = g; the loop after it solves L^T d = y from the last row up.
  for (std::size_t r = 0; r < m; ++r) {
    double s = g[r];
    for (std::size_t t = 0; t < r; ++t) s -= l[r * m + t] * y[t];
    y[r] = s / l[r * m + r];
  }
  std::vector<double> d(m, 0.0);
  for (std::size_t r = m; r-- > 0;) {
    double s = y[r];
    for (std::size_t t = r + 1; t < m; ++t) s -= l[t * m + r] * d[t];
    d[r] = s / l[r * m + r];
  }
  return d;
}

}  // namespace

// The labels supply only the row count here; their values are not read.
Result<SoftmaxClassTotals> softmax_class_totals(std::span<const std::vector<double>> scores,
                                                std::span<const std::uint32_t> labels,
                                                std::span<const float> weights, std::span<const double> b,
                                                std::size_t n_classes) {
  SoftmaxClassTotals out;
  VOSTREL_CHECK(
      accumulate_totals(scores.first(std::min(n_classes, scores.size())), weights, labels.size(), b, true, out));
  return out;
}

// Scaling the whole vector keeps its direction: d = (40, -10) gives 0.5 and a first step of (20,
// -5).
double multiclass_first_step_factor(std::span<const double> d) {
  double s = 0.0;
  for (const double v : d)
    if (std::fabs(v) > s) s = std::fabs(v);
  return s > kMaxFirstStep ? kMaxFirstStep / s : 1.0;
}

Result<std::vector<double>> reanchor_multiclass_intercepts(std::span<const std::vector<double>> scores,
                                                           std::span<const std::uint32_t> labels,
                                                           std::span<const float> weights, std::string_view label) {
  const std::size_t k = scores.size();
  const std::size_t n = labels.size();
  // Short columns or weights would be read out of bounds.
  for (std::size_t c = 0; c < k; ++c)
    if (scores[c].size() < n)
      return fail(CoreError::shape_mismatch(
          str_cat(label, ": class ", c, " scores len ", scores[c].size(), " < labels ", n)));
  if (weights.size() != n)
    return fail(CoreError::shape_mismatch(str_cat(label, ": weights len ", weights.size(), " != labels ", n)));

  std::vector<double> obs(k, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (labels[i] >= k)
      return fail(CoreError::invalid_input(str_cat(label, ": label ", labels[i], " >= n_classes ", k)));
    obs[labels[i]] += static_cast<double>(weights[i]);
  }
  double total = 0.0;
  for (const double o : obs) total += o;
  std::vector<double> b(k, 0.0);
  // The negated test also catches a NaN total, and it returns for k = 0 before k - 1 is formed. A
  // class without observed weight would need a shift of minus infinity, hence the same exit below.
  if (!(total > 0.0)) return b;
  for (const double o : obs)
    if (!(o > 0.0)) return b;

  const std::size_t m = k - 1;
  SoftmaxClassTotals at;
  SoftmaxClassTotals trial_totals;
  std::vector<double> g(m, 0.0);
  std::vector<double> trial(k, 0.0);
  for (int iter = 0; iter < kMaxIterations; ++iter) {
    VOSTREL_CHECK(accumulate_totals(scores, weights, n, b, true, at));
    // All K totals are tested although only K-1 shifts are solved for. The negated comparison
    // makes a NaN total count as not converged.
    bool converged = true;
    for (std::size_t c = 0; c < k; ++c)
      if (!(std::fabs(at.pred[c] - obs[c]) <= kTolerance * total)) converged = false;
    if (converged) return b;

    // Raising a shift raises its class's total, so the right-hand side is observed minus
    // predicted.
    for (std::size_t c = 0; c < m; ++c) g[c] = obs[c] - at.pred[c];
    const std::vector<double> d = newton_direction(at.curvature, g, m, total);
    const double r0 = misfit(at.pred, obs, total);
    double factor = multiclass_first_step_factor(d);
    bool accepted = false;
    for (int t = 0; t < kLineSearchTrials; ++t, factor *= 0.5) {
      trial = b;
      for (std::size_t c = 0; c < m; ++c) trial[c] += factor * d[c];
      VOSTREL_CHECK(accumulate_totals(scores, weights, n, trial, false, trial_totals));
      // A NaN misfit compares false and is never accepted.
      if (r0 > misfit(trial_totals.pred, obs, total)) {
        b = trial;
        accepted = true;
        break;
      }
    }
    if (accepted) continue;
    // No trial lowered the misfit, so each shift moves by the log of its ratio: observed 60
    // against predicted 30 adds 0.693. A predicted total of 0 is left alone because its ratio
    // would be infinite.
    for (std::size_t c = 0; c < k; ++c)
      if (at.pred[c] > 0.0) b[c] += std::log(obs[c] / at.pred[c]);
    // A common shift leaves the softmax unchanged, so subtracting the last entry restores the zero
    // reference without altering any probability.
    const double last = b[k - 1];
    for (double& v : b) v -= last;
  }
  return fail(CoreError::invalid_input(str_cat(label, ": multiclass intercept reanchor did not converge")));
}

}  // namespace vostrel
